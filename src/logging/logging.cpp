// The structured logger, building it from a configuration record, and the plain process log.
#include "logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "logging/internal.h"
#include "logging/logger_config.h"
#include "types/bytes.h"

namespace kelpwave::logging {
namespace {

constexpr std::string_view kLevelNames[7] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};

// The lowest level worth formatting: none at all for a core that does not exist or has no
// outputs, since its entries are discarded anyway.
int MinLevelOf(const Core* core) { return core && !core->outputs.empty() ? static_cast<int>(core->level) : 100; }

}  // namespace

std::string_view LevelName(Level l) noexcept {
  int i = static_cast<int>(l) + 1;
  return i >= 0 && i < 7 ? kLevelNames[i] : "info";
}

// --- the logger ---

StructuredLogger::StructuredLogger(std::shared_ptr<Core> core, std::string name)
    : core_(std::move(core)), name_(std::move(name)), min_level_(MinLevelOf(core_.get())) {}
StructuredLogger::~StructuredLogger() = default;

void StructuredLogger::Write(Level level, std::string_view message, const std::source_location& where,
                             std::span<const Field> fields) {
  if (!core_) return;
  core_->Write(level, name_, message, where, fields);
}

void StructuredLogger::WriteFormatted(Level level, fmt::string_view format, fmt::format_args args,
                                      const std::source_location& where) {
  if (!core_) return;
  internal::Buffer text;
  internal::FormatMessage(text, format, args);
  core_->Write(level, name_, std::string_view(text.data(), text.size()), where, {});
}

namespace internal {
namespace {

// Writes one argument of the plain kinds; false for anything that needs fmt's own formatting.
struct PlainArg {
  Buffer& out;
  bool operator()(fmt::string_view s) const {
    Append(out, {s.data(), s.size()});
    return true;
  }
  bool operator()(const char* s) const { return (*this)(fmt::string_view(s)); }
  bool operator()(bool b) const { return (*this)(fmt::string_view(b ? "true" : "false")); }
  bool operator()(char c) const {
    out.push_back(c);
    return true;
  }
  template <class T>
  bool operator()(T v) const {
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned> || std::is_same_v<T, long long> ||
                  std::is_same_v<T, unsigned long long>) {
      fmt::format_int text(v);
      Append(out, {text.data(), text.size()});
      return true;
    } else {
      return false;
    }
  }
};

// The first "{" or "}" in [p, end), or end; eight bytes at a time.
const char* NextBrace(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t w = types::Load8(p);
    if (types::HasByte8(w, '{') || types::HasByte8(w, '}')) break;
    p += 8;
  }
  while (p < end && *p != '{' && *p != '}') ++p;
  return p;
}

// The common message: "{}" fields filled in order with texts, flags, characters and whole
// numbers, and "{{" / "}}". False, with `out` partly written, for anything else.
bool FormatPlain(Buffer& out, fmt::string_view format, fmt::format_args args) {
  const char* p = format.data();
  const char* end = p + format.size();
  int next = 0;
  while (p < end) {
    const char* brace = NextBrace(p, end);
    Append(out, {p, static_cast<size_t>(brace - p)});
    if (brace == end) break;
    if (brace + 1 == end) return false;
    if (brace[0] == brace[1]) {  // "{{" or "}}"
      out.push_back(brace[0]);
    } else if (brace[0] == '{' && brace[1] == '}') {
      auto arg = args.get(next++);
      if (!arg || !fmt::visit_format_arg(PlainArg{out}, arg)) return false;
    } else {
      return false;  // a field with options (width, fill, type) or an argument index
    }
    p = brace + 2;
  }
  return true;
}

}  // namespace

void FormatMessage(Buffer& out, fmt::string_view format, fmt::format_args args) {
  size_t start = out.size();
  if (FormatPlain(out, format, args)) return;
  out.resize(start);
  fmt::vformat_to(fmt::appender(out), format, args);
}

}  // namespace internal

void StructuredLogger::Sync() {
  if (core_) core_->Sync();
}

void StructuredLogger::Abort(Level level, std::string_view message, const std::source_location& where) {
  if (Enabled(level)) Write(level, message, where);
  Sync();
  internal::FlushAllFiles();
  std::_Exit(2);
}

std::unique_ptr<StructuredLogger> StructuredLogger::Named(std::string_view name) const {
  std::string full = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return std::make_unique<StructuredLogger>(core_, std::move(full));
}

void Core::Write(Level lvl, std::string_view name, std::string_view message, const std::source_location& where,
                 std::span<const Field> fields) {
  internal::Entry e;
  e.level = lvl;
  e.time = internal::Clock::now();
  if (sampler && !sampler->Allow(lvl, message, e.time)) return;
  if (outputs.empty()) return;
  e.name = name;
  e.caller = with_caller ? &where : nullptr;
  e.message = message;
  e.fields = fields;
  std::string stack;
  if (static_cast<int>(lvl) >= stack_level) {
    stack = internal::Stacktrace();
    e.stack = stack;
  }
  thread_local internal::Buffer buffer;
  buffer.clear();
  encoder->Encode(e, buffer);
  std::string_view bytes(buffer.data(), buffer.size());
  bool urgent = lvl >= Level::Error;
  for (auto& out : outputs) {
    if (types::Error err = out->Write(bytes)) ReportError(err);
    if (urgent) {
      if (types::Error err = out->Flush()) ReportError(err);
    }
  }
  // One huge message must not pin its memory in every thread that logged it.
  if (buffer.capacity() > 1 << 20) buffer = internal::Buffer();
}

void Core::Sync() {
  for (auto& out : outputs) {
    if (types::Error err = out->Flush()) ReportError(err);
  }
  // A failing error output has nowhere to report to.
  for (auto& out : error_outputs) (void)out->Flush();
}

void Core::ReportError(const types::Error& err) {
  internal::Buffer b;
  internal::Encoder::AppendIso8601(b, internal::Clock::now());
  fmt::format_to(std::back_inserter(b), " write error: {}\n", err.message());
  std::string_view text(b.data(), b.size());
  for (auto& out : error_outputs) {
    // Nowhere left to report a failing error output.
    (void)out->Write(text);
    (void)out->Flush();
  }
}

// --- the configuration record ---

const types::Type* SamplingConfig::Reflect() {
  static const types::Type* t =
      types::Record<SamplingConfig>("SamplingConfig", "kelpwave/logging")
          .Field<&SamplingConfig::Initial>("Initial", R"(json:"initial")", types::Int())
          .Field<&SamplingConfig::Thereafter>("Thereafter", R"(json:"thereafter")", types::Int())
          .Build();
  return t;
}

const types::Type* EncoderConfig::Reflect() {
  using E = EncoderConfig;
  static const types::Type* t = types::Record<E>("EncoderConfig", "kelpwave/logging")
                                    .Field<&E::MessageKey>("MessageKey", R"(json:"messageKey")")
                                    .Field<&E::LevelKey>("LevelKey", R"(json:"levelKey")")
                                    .Field<&E::TimeKey>("TimeKey", R"(json:"timeKey")")
                                    .Field<&E::NameKey>("NameKey", R"(json:"nameKey")")
                                    .Field<&E::CallerKey>("CallerKey", R"(json:"callerKey")")
                                    .Field<&E::StacktraceKey>("StacktraceKey", R"(json:"stacktraceKey")")
                                    .Field<&E::LineEnding>("LineEnding", R"(json:"lineEnding")")
                                    .Field<&E::LevelEncoder>("LevelEncoder", R"(json:"levelEncoder")")
                                    .Field<&E::TimeEncoder>("TimeEncoder", R"(json:"timeEncoder")")
                                    .Field<&E::DurationEncoder>("DurationEncoder", R"(json:"durationEncoder")")
                                    .Field<&E::CallerEncoder>("CallerEncoder", R"(json:"callerEncoder")")
                                    .Field<&E::NameEncoder>("NameEncoder", R"(json:"nameEncoder")")
                                    .Build();
  return t;
}

const types::Type* Config::Reflect() {
  static const types::Type* t =
      types::Record<Config>("Config", "kelpwave/logging")
          .Field<&Config::Level>("Level", R"(json:"level")")
          .Field<&Config::Development>("Development", R"(json:"development")")
          .Field<&Config::DisableCaller>("DisableCaller", R"(json:"disableCaller")")
          .Field<&Config::DisableStacktrace>("DisableStacktrace", R"(json:"disableStacktrace")")
          .Field<&Config::Sampling>("Sampling", R"(json:"sampling")")
          .Field<&Config::Encoding>("Encoding", R"(json:"encoding")")
          .Field<&Config::EncoderConfig>("EncoderConfig", R"(json:"encoderConfig")")
          .Field<&Config::OutputPaths>("OutputPaths", R"(json:"outputPaths")")
          .Field<&Config::ErrorOutputPaths>("ErrorOutputPaths", R"(json:"errorOutputPaths")")
          .Field<&Config::InitialFields>("InitialFields", R"(json:"initialFields")")
          .Build();
  return t;
}

Config DevelopmentConfig() {
  Config c;
  c.Level = "debug";
  c.Development = true;
  c.Encoding = "console";
  c.EncoderConfig.MessageKey = "M";
  c.EncoderConfig.LevelKey = "L";
  c.EncoderConfig.TimeKey = "T";
  c.EncoderConfig.NameKey = "N";
  c.EncoderConfig.CallerKey = "C";
  c.EncoderConfig.StacktraceKey = "S";
  c.EncoderConfig.LineEnding = "\n";
  c.EncoderConfig.LevelEncoder = "capital";
  c.EncoderConfig.TimeEncoder = "ISO8601";
  c.EncoderConfig.DurationEncoder = "string";
  c.EncoderConfig.CallerEncoder = "short";
  c.OutputPaths = {"stderr"};
  c.ErrorOutputPaths = {"stderr"};
  return c;
}

namespace {

// The configured level, or the error for a name that is none.
types::Result<Level> ParseLevel(const std::string& name) {
  std::string level;
  for (char c : name) level.push_back(types::AsciiLower(c));
  if (level.empty()) return Level::Info;
  for (int i = 0; i < 7; ++i) {
    if (level == kLevelNames[i]) return static_cast<Level>(i - 1);
  }
  return types::Error("unrecognized level: " + types::Quote(name));
}

types::Error CheckEncoding(const std::string& encoding) {
  if (encoding.empty()) return types::Error("no encoder name specified");
  if (encoding != "json" && encoding != "console") {
    return types::Error("no encoder registered for name " + types::Quote(encoding));
  }
  return {};
}

}  // namespace

types::Error CheckOutput(const std::string& path) {
  if (path == "stdout" || path == "stderr") return {};
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != ENOENT) return types::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  // Missing: it would be created, which takes a directory that exists and may be written.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return types::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  return {};
}

types::Error CheckConfig(const Config& config) {
  if (types::Error err = ParseLevel(config.Level).error) return err;
  if (types::Error err = CheckEncoding(config.Encoding)) return err;
  for (const std::vector<std::string>* paths : {&config.OutputPaths, &config.ErrorOutputPaths}) {
    for (const std::string& path : *paths) {
      if (types::Error err = CheckOutput(path)) return err;
    }
  }
  return {};
}

types::Result<std::unique_ptr<StructuredLogger>> NewLogger(const Config& config) {
  auto core = std::make_shared<Core>();
  auto [level, level_err] = ParseLevel(config.Level);
  if (level_err) return level_err;
  core->level = level;
  if (types::Error err = CheckEncoding(config.Encoding)) return err;
  for (const std::string& path : config.OutputPaths) {
    auto [out, err] = internal::OpenOutput(path);
    if (err) return err;
    core->outputs.push_back(std::move(out));
  }
  for (const std::string& path : config.ErrorOutputPaths) {
    auto [out, err] = internal::OpenOutput(path);
    if (err) return err;
    core->error_outputs.push_back(std::move(out));
  }
  core->development = config.Development;
  core->with_caller = !config.DisableCaller;
  // Without a key to write it under, a stack trace is not worth taking.
  if (!config.DisableStacktrace && !config.EncoderConfig.StacktraceKey.empty()) {
    core->stack_level = static_cast<int>(config.Development ? Level::Warn : Level::Error);
  }
  if (config.Sampling) {
    core->sampler = std::make_unique<internal::Sampler>(config.Sampling->Initial, config.Sampling->Thereafter);
  }
  core->encoder =
      std::make_unique<internal::Encoder>(config.EncoderConfig, config.Encoding == "console", config.InitialFields);
  return std::make_unique<StructuredLogger>(std::move(core));
}

// --- the process logger ---

namespace {
// Set once and never replaced or destroyed: other threads may hold the reference for as long
// as the process lives.
std::atomic<StructuredLogger*> g_logger{nullptr};
}  // namespace

types::Error internal::SetProcessLogger(std::unique_ptr<StructuredLogger> logger) {
  StructuredLogger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return types::Error("Logger has been initialized already");
  }
  logger.release();
  return {};
}

StructuredLogger& Logger() {
  StructuredLogger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) PlainAbort("Initialize Logger first to use Logger");
  return *logger;
}

types::Error ReopenFiles() { return internal::ReopenAllFiles(); }

void SyncFiles() {
  if (StructuredLogger* logger = g_logger.load(std::memory_order_acquire)) logger->Sync();
  internal::FlushAllFiles();
}

void PlainAbort(std::string_view line) {
  PlainLog(line);
  if (StructuredLogger* logger = g_logger.load(std::memory_order_acquire)) logger->Sync();
  internal::FlushAllFiles();
  std::_Exit(2);
}

// --- the plain process log ---

namespace {

// The "YYYY/MM/DD HH:MM:SS " prefix of this thread's plain log lines for the second `now`. It
// has second resolution, so it is formatted once per second and reused in between: converting
// to local time and formatting cost more than the rest of a line. Kept per thread, so that no
// lock is needed.
std::string_view PlainPrefix(std::time_t now) {
  thread_local struct {
    std::time_t second = -1;
    size_t size = 0;
    char text[32];  // room for any year an int holds
  } stamp;
  if (now != stamp.second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    stamp.size = std::strftime(stamp.text, sizeof stamp.text, "%Y/%m/%d %H:%M:%S ", &tm);
    stamp.second = now;
  }
  return {stamp.text, stamp.size};
}

// Writes all of `text` to standard error: one write for the whole line; the loop only
// finishes what a short write left over.
void WriteAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t w = ::write(STDERR_FILENO, text.data(), text.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace

void PlainLog(std::string_view line) { PlainLog({line}); }

void PlainLog(std::initializer_list<std::string_view> pieces) {
  std::string_view prefix = PlainPrefix(std::time(nullptr));
  size_t size = prefix.size() + 1;
  for (std::string_view p : pieces) size += p.size();
  // The line is put together on the stack when it fits, so that the usual short line costs no
  // allocation.
  char small[512];
  std::string large;
  char* out = small;
  if (size > sizeof small) {
    large.resize(size);
    out = large.data();
  }
  char* end = std::copy(prefix.begin(), prefix.end(), out);
  for (std::string_view p : pieces) end = std::copy(p.begin(), p.end(), end);
  *end = '\n';
  WriteAll({out, size});
}

}  // namespace kelpwave::logging

/*
 * Checks the logger from the outside: the tests build one with NewLogger from a Config, log
 * through it and read back what reached the file or standard error. Most of them start from the
 * fixture's JsonConfig, change the setting under test, and let Entries flush and parse the result.
 * Files are opened for appending, so loops that reuse the output path remove it before building
 * the next logger. The sampler, the message formatter, and the duration and ISO time encoders are
 * also called directly, which gives them fixed inputs. The replaced operator new and the
 * formatting counter are global to the test program, so a test that reads them resets them first.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "logging/internal.h"
#include "logging/logger_config.h"
#include "support/temp_dir.h"

namespace kelpwave::logging {
namespace {

namespace fs = std::filesystem;

// A value that counts how often it is formatted.
struct Counted {};
// Other tests format Counted values too, so the count means something only after it has been set
// to zero.
int g_formatted = 0;
}  // namespace
}  // namespace kelpwave::logging

// Allocations made while g_count_allocations is set, counted by the replaced operator new.
namespace {
// Atomic because operator new runs on whatever thread allocates, including threads of the logger.
// Relaxed order is enough: only the number counts, and no other data is published through it.
std::atomic<bool> g_count_allocations{false};
std::atomic<int> g_allocations{0};
}  // namespace

// Replaces the global operator new for the whole test program, so allocations inside the logger
// are seen as well. It must get its memory from malloc, both to avoid calling itself and to match
// the free in the operator delete below.
void* operator new(std::size_t n) {
  if (g_count_allocations.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failed allocation here, so a request for
  // zero bytes asks for one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The pair above and below is consistent; the compiler cannot see that once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced along with the plain one, since the compiler may call either
// for memory that came from malloc above.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// Inherits the parsing of string_view, so the usual string options are accepted for a Counted. The
// specialization has to be visible before the first call that formats one.
template <>
struct fmt::formatter<kelpwave::logging::Counted> : fmt::formatter<std::string_view> {
  auto format(const kelpwave::logging::Counted&, fmt::format_context& ctx) const {
    // Counts at the moment the text is produced, not when the argument is passed, which is how a
    // test can tell that a disabled call never got as far as formatting.
    ++kelpwave::logging::g_formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace kelpwave::logging {

namespace {
using json = nlohmann::json;

// Logs from a frame of its own. With internal linkage, which only the full symbol table of the
// executable names.
[[gnu::noinline]] void StackTraceCallerFrame(StructuredLogger& logger, Level level, const char* message) {
  // Levels other than Info and Warn are logged as errors, so pass only Info, Warn or Error.
  switch (level) {
    case Level::Info: logger.Info(message); break;
    case Level::Warn: logger.Warn(message); break;
    default: logger.Error(message); break;
  }
}

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Tests build their loggers as local variables, so these are destroyed before the fixture and its
// temporary directory.
class LoggingTest : public ::testing::Test {
 protected:
  // Standard error goes to the file `path`, made empty, while this lives.
  class StderrTo {
   public:
    // The duplicate keeps the original standard error open while descriptor 2 points at the file.
    // The redirection holds for the whole process, so output of other threads lands in the file
    // too.
    explicit StderrTo(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      EXPECT_GE(fd, 0) << path;
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
    // Descriptor 2 must be put back before the duplicate is closed, because the duplicate is the
    // only handle this object has on the original stream.
    ~StderrTo() {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }

   private:
    // Owned by this object: the duplicate of the original standard error, closed in the
    // destructor.
    int saved_;
  };

  // A JSON logger at debug level writing to out_, with every part under a key of its own.
  Config JsonConfig() const {
    Config c;
    c.Level = "debug";
    c.Encoding = "json";
    // A part whose key is empty is left out of the entry, so a test drops a part by clearing its
    // key. The encoder names are not set here, which leaves their defaults in force.
    c.EncoderConfig.MessageKey = "msg";
    c.EncoderConfig.LevelKey = "level";
    c.EncoderConfig.TimeKey = "ts";
    c.EncoderConfig.NameKey = "logger";
    c.EncoderConfig.CallerKey = "caller";
    c.EncoderConfig.StacktraceKey = "stacktrace";
    c.OutputPaths = {out_};
    c.ErrorOutputPaths = {"stderr"};
    return c;
  }

  static std::unique_ptr<StructuredLogger> Build(const Config& c) {
    auto [logger, err] = NewLogger(c);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and works only in void
    // functions. The message of the error shows up in the test output.
    EXPECT_FALSE(err) << err.message();
    // The move is required: logger is a structured binding, not a local variable, so it is not
    // moved implicitly on return, and a unique_ptr cannot be copied.
    return std::move(logger);
  }

  // A file that is missing reads as an empty string, the same as an empty file. Loops that poll
  // for a text rely on this, and a test that must tell the two apart has to check for existence
  // itself.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The entries written to out_ so far, each parsed as JSON.
  std::vector<json> Entries(StructuredLogger& logger) const {
    // Entries below error level may still sit in a buffer, so they are flushed before the file is
    // read.
    logger.Sync();
    std::vector<json> entries;
    std::istringstream in(Read(out_));
    // Splits at newlines, so an entry must stay on one line. The newline after the last entry does
    // not produce an empty one.
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a bad line gives a discarded value instead of throwing, so the
      // check below can report the text of that line.
      json j = json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
      entries.push_back(j);
    }
    return entries;
  }

  // The three members are initialized in this order, and each of the later ones is built from the
  // one before it, so they must not be rearranged.
  test_support::TempDir tmp_{"kw-logging"};
  std::string dir_ = tmp_.path();
  std::string out_ = dir_ + "/out.log";
};

TEST_F(LoggingTest, JsonEntryCarriesEveryPart) {
  auto logger = Build(JsonConfig());
  // Must stay directly above the logging call: the caller check below expects the line on which
  // that call begins, and a line put between them would shift it.
  int line = __LINE__ + 1;
  logger->Infow("request served", "method", "GET", "status", 200, "ok", true, "ratio", 0.5, "err",
                types::Error("boom"));
  logger->Infof("Server[{}]: {}", "api", "Started");
  auto entries = Entries(*logger);
  ASSERT_EQ(entries.size(), 2u);
  const json& e = entries[0];
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["msg"], "request served");
  EXPECT_EQ(e["caller"], "logging/logging_test.cpp:" + std::to_string(line));
  EXPECT_EQ(e["method"], "GET");
  EXPECT_EQ(e["status"], 200);
  EXPECT_EQ(e["ok"], true);
  EXPECT_EQ(e["ratio"], 0.5);
  EXPECT_EQ(e["err"], "boom");
  // With no time encoder named, the time is written as a number of seconds rather than as text.
  EXPECT_TRUE(e["ts"].is_number());
  EXPECT_FALSE(e.contains("logger"));      // no name
  EXPECT_FALSE(e.contains("stacktrace"));  // below error
  EXPECT_EQ(entries[1]["msg"], "Server[api]: Started");
}

TEST_F(LoggingTest, LevelFilteringAcceptsNamesInAnyCase) {
  struct Case {
    std::string level;
    std::vector<std::string> written;
  };
  // Each case lists the entries that survive out of the five logged below. An empty level acts as
  // info, and "WARN" drops debug and info but keeps warn, error and dpanic. At panic and fatal
  // nothing is left.
  const Case cases[] = {
      {"", {"info", "warn", "error", "dpanic"}},
      {"debug", {"debug", "info", "warn", "error", "dpanic"}},
      {"Info", {"info", "warn", "error", "dpanic"}},
      {"WARN", {"warn", "error", "dpanic"}},
      {"eRRor", {"error", "dpanic"}},
      {"dpanic", {"dpanic"}},
      {"panic", {}},
      {"FATAL", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Without this the next logger would append to the entries of the previous case, and the
    // comparison would see both.
    fs::remove(out_);
    Config config = JsonConfig();
    config.Level = c.level;
    config.DisableStacktrace = true;
    auto logger = Build(config);
    logger->Debug("debug");
    logger->Info("info");
    logger->Warn("warn");
    logger->Error("error");
    logger->DPanic("dpanic");  // not development mode: written, no abort
    std::vector<std::string> got;
    // The names come back in lower case because the level encoder is left empty, whatever the case
    // of the configured level.
    for (const json& e : Entries(*logger)) got.push_back(e["level"]);
    EXPECT_EQ(got, c.written);
  }
}

TEST_F(LoggingTest, BuildErrors) {
  struct Case {
    std::string level, encoding, output, message;
  };
  // Level names are accepted in any case but encoder names are not, so "JSON" is refused. A level
  // that holds a quote appears escaped in the message.
  const Case cases[] = {
      {"verbose", "json", "stdout", R"(unrecognized level: "verbose")"},
      {"in\"fo", "json", "stdout", R"(unrecognized level: "in\"fo")"},
      {"info", "", "stdout", "no encoder name specified"},
      {"info", "xml", "stdout", R"(no encoder registered for name "xml")"},
      {"info", "JSON", "stdout", R"(no encoder registered for name "JSON")"},
      {"info", "json", "/nonexistent-dir/x.log", "open /nonexistent-dir/x.log: No such file or directory"},
  };
  for (const Case& c : cases) {
    Config config;
    config.Level = c.level;
    config.Encoding = c.encoding;
    config.OutputPaths = {c.output};
    auto [logger, err] = NewLogger(config);
    // A failed build gives both an error and a null logger, so callers must check the error before
    // using the pointer.
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(logger, nullptr);
  }
}

TEST_F(LoggingTest, DisabledLevelFormatsAndAllocatesNothing) {
  Config config = JsonConfig();
  config.Level = "warn";
  auto logger = Build(config);
  // A hundred characters do not fit the space a std::string keeps inside itself, so any copy of
  // this text would have to allocate and be counted. It is made before counting starts.
  const std::string text(100, 't');
  g_formatted = 0;
  g_allocations = 0;
  // Only calls between setting and clearing this flag are counted, from whichever thread. Keep
  // assertions and other test code outside, since their own allocations would add to the number.
  g_count_allocations = true;
  logger->Debugf("{} {} {}", Counted{}, 1, text);
  logger->Infow("m", "k", Counted{}, "text", text);
  logger->Info(Counted{});
  logger->Info(text);
  logger->Info(types::Error("e"));  // the argument itself allocates
  g_count_allocations = false;
  EXPECT_EQ(g_formatted, 0);
  EXPECT_EQ(g_allocations, 1);
  // The counter sees the allocations of an enabled call.
  g_count_allocations = true;
  logger->Warn(text);
  g_count_allocations = false;
  // The counter was not reset and still holds the one from before, so anything above one was added
  // by the enabled call.
  EXPECT_GT(g_allocations, 1);
  logger->Warnf("{}", Counted{});
  logger->Warnw("m", "k", Counted{});
  // Only the two enabled calls with a Counted argument add to the count, once each. The disabled
  // calls above left it at zero.
  EXPECT_EQ(g_formatted, 2);
  auto entries = Entries(*logger);
  // Three calls passed the warn level: the plain text, then Warnf and Warnw, which are the entries
  // at index 1 and 2 checked below.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1]["msg"], "counted");
  EXPECT_EQ(entries[2]["k"], "counted");
}

TEST_F(LoggingTest, LevelEncoders) {
  // The colored forms wrap the name in the terminal codes for yellow and for reset. The escape
  // character travels through the JSON text and is restored by the parser, so it can be compared
  // directly.
  const std::pair<std::string, std::string> cases[] = {
      {"capital", "WARN"},
      {"capitalColor", "\x1b[33mWARN\x1b[0m"},
      {"color", "\x1b[33mwarn\x1b[0m"},
      {"lowercase", "warn"},
      {"", "warn"},
  };
  for (const auto& [encoder, want] : cases) {
    fs::remove(out_);
    Config config = JsonConfig();
    config.EncoderConfig.LevelEncoder = encoder;
    auto logger = Build(config);
    logger->Warn("x");
    auto entries = Entries(*logger);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["level"], want) << encoder;
  }
}

TEST_F(LoggingTest, TimeEncodersAsNumbers) {
  struct Case {
    std::string encoder;
    double scale;  // units per second
    bool integer;
  };
  // Only nanos is written as an integer. The others keep a fraction, and an empty name gives the
  // same form as epoch, in seconds.
  const Case cases[] = {{"millis", 1e3, false}, {"nanos", 1e9, true}, {"", 1, false}, {"epoch", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoder);
    fs::remove(out_);
    Config config = JsonConfig();
    config.EncoderConfig.TimeEncoder = c.encoder;
    auto logger = Build(config);
    // The clock is read on both sides of the call, so the logged time has to fall between the two
    // readings whatever the speed of the machine.
    double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    logger->Info("x");
    double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto entries = Entries(*logger);
    ASSERT_EQ(entries.size(), 1u);
    const json& ts = entries[0]["ts"];
    EXPECT_EQ(ts.is_number_integer(), c.integer);
    double seconds = ts.get<double>() / c.scale;
    // The millisecond of slack absorbs rounding. A present-day time in nanoseconds is near 1.7e18,
    // where neighboring doubles are 256 apart, so the conversion to double is not exact.
    EXPECT_GE(seconds, before - 1e-3);
    EXPECT_LE(seconds, after + 1e-3);
  }
}

TEST_F(LoggingTest, Iso8601TimeInLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may overwrite or release the storage that getenv points
  // to.
  std::string saved = old ? old : "";
  // Each case a second of its own: the text up to the seconds is kept for one second.
  const std::tuple<const char*, int64_t, std::string> cases[] = {
      {"JST-9", 1525223045123, "2018-05-02T10:04:05.123+0900"},
      {"UTC0", 1525223046123, "2018-05-02T01:04:06.123Z"},
      {"EST5", 1525223047123, "2018-05-01T20:04:07.123-0500"},
      {"IST-5:30", 1525223048007, "2018-05-02T06:34:08.007+0530"},
      {"UTC0", -1500, "1969-12-31T23:59:58.500Z"},
  };
  // In a TZ value the sign is reversed: JST-9 lies nine hours ahead of UTC, so 01:04:05.123 UTC is
  // written as 10:04:05.123+0900. The time before 1970 shows that seconds are rounded down: -1500
  // ms is second -2 plus 500 ms, hence 23:59:58.500.
  for (const auto& [zone, millis, want] : cases) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    internal::Buffer b;
    internal::Encoder::AppendIso8601(b, internal::Clock::time_point(std::chrono::milliseconds(millis)));
    EXPECT_EQ(fmt::to_string(b), want) << zone;
  }
  // A variable that was not set before is removed again rather than set to an empty string, since
  // the two can select different zones.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  // Through a logger: the same form, in JSON as a string.
  Config config = JsonConfig();
  config.EncoderConfig.TimeEncoder = "ISO8601";
  auto logger = Build(config);
  logger->Info("x");
  auto entries = Entries(*logger);
  ASSERT_EQ(entries.size(), 1u);
  // The zone is now whatever the machine uses, so the pattern accepts either Z or a numeric
  // offset.
  EXPECT_THAT(
      entries[0]["ts"].get<std::string>(),
      MatchesRegex(
          R"([0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9](Z|[-+][0-9]{4}))"));
}

TEST_F(LoggingTest, DurationEncoders) {
  using namespace std::chrono_literals;
  struct Case {
    std::string encoder;
    json want;
  };
  // 1500 ms is "1.5s" as a string, 1500000000 in nanoseconds and 1.5 in seconds. An empty name
  // gives the same result as seconds.
  const Case cases[] = {{"string", "1.5s"}, {"nanos", 1500000000}, {"seconds", 1.5}, {"", 1.5}};
  for (const Case& c : cases) {
    fs::remove(out_);
    Config config = JsonConfig();
    config.EncoderConfig.DurationEncoder = c.encoder;
    // A duration inside an Any (as the initial fields hold them) takes the same form.
    config.InitialFields["timeout"] = types::Any(std::chrono::nanoseconds(1500ms));
    auto logger = Build(config);
    logger->Infow("x", "elapsed", 1500ms);
    auto entries = Entries(*logger);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["elapsed"], c.want) << c.encoder;
    EXPECT_EQ(entries[0]["timeout"], c.want) << c.encoder;
  }
}

// Runs the logger's own formatter into a fresh buffer. The format string is a fmt::format_string,
// so a mismatch with the argument types is refused when compiling.
template <class... A>
std::string Formatted(fmt::format_string<A...> format, A&&... args) {
  internal::Buffer b;
  // The arguments are passed by name, without forwarding, because the argument store may refer to
  // them instead of copying. They live until the call returns.
  internal::FormatMessage(b, format, fmt::make_format_args(args...));
  return fmt::to_string(b);
}

// Messages filled in by the logger's own plain path and those left to fmt read the same.
TEST(FormatMessage, ReadsAsFmtWould) {
// A macro keeps the format a literal in both calls, as the compile-time check needs. The arguments
// are evaluated twice, so they must have no side effects that matter.
#define EXPECT_AS_FMT(...) EXPECT_EQ(Formatted(__VA_ARGS__), fmt::format(__VA_ARGS__))
  const std::string text = "webapp";
  const std::string big(2000, 'b');
  const char* c_text = "c-text";
  EXPECT_AS_FMT("Servlet is not exist for url[{}]", text);
  EXPECT_AS_FMT("");
  EXPECT_AS_FMT("no fields at all");
  EXPECT_AS_FMT("{}{}", text, c_text);
  EXPECT_AS_FMT("{} at the start, at the end {}", std::string_view("sv"), big);
  // A char prints as a character, while a signed char prints as the number -5, so the two must not
  // be treated alike.
  EXPECT_AS_FMT("{} {} {} {}", true, false, 'x', static_cast<signed char>(-5));
  // The smallest values are included because their magnitude does not fit their own signed type,
  // so simply negating them would overflow.
  EXPECT_AS_FMT("{} {} {} {}", INT32_MIN, UINT32_MAX, INT64_MIN, UINT64_MAX);
  EXPECT_AS_FMT("{} {} {}", short{-7}, size_t{42}, 0L);
  EXPECT_AS_FMT("{{literal}} {{{}}} }}{{", 1);
  // Left to fmt: fields with options, indexes, floats, pointers and custom formatters.
  EXPECT_AS_FMT("[{:>8}] [{:x}]", text, 255);
  EXPECT_AS_FMT("{0}-{0}-{1}", text, 2);
  EXPECT_AS_FMT("{} {}", 1.5, 1e300);
  EXPECT_AS_FMT("{}", static_cast<const void*>(c_text));
  EXPECT_AS_FMT("{} then {}", text, Counted{});
#undef EXPECT_AS_FMT
}

TEST(FormatDuration, ReadableForms) {
  using namespace std::chrono;
  // Below one second a single unit with a fraction is used, so 1500us is "1.5ms". From a minute up
  // the smaller units are written even when zero, so 1h is "1h0m0s". The smallest value has a
  // magnitude one larger than the type can hold, so its sign cannot be removed by negating it as a
  // signed number.
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {hours(100) + 1ns, "100h0m0.000000001s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(internal::FormatDuration(d.count()), want);
}

TEST_F(LoggingTest, CallerEncodersAndDisableCaller) {
  struct Case {
    std::string encoder;
    bool disable;
    std::string want;  // empty: no caller
  };
  int line = 0;
  // The short form keeps the last directory and the file name, and it is also the default.
  // Disabling the caller wins over any encoder.
  const Case cases[] = {
      {"full", false, std::string(__FILE__) + ":"},
      {"short", false, "logging/logging_test.cpp:"},
      {"", false, "logging/logging_test.cpp:"},
      {"full", true, ""},
  };
  for (const Case& c : cases) {
    fs::remove(out_);
    Config config = JsonConfig();
    config.EncoderConfig.CallerEncoder = c.encoder;
    config.DisableCaller = c.disable;
    auto logger = Build(config);
    // Must stay directly above the logging call, whose line number is compared below.
    line = __LINE__ + 1;
    logger->Info("x");
    auto entries = Entries(*logger);
    ASSERT_EQ(entries.size(), 1u);
    if (c.want.empty()) {
      EXPECT_FALSE(entries[0].contains("caller"));
    } else {
      EXPECT_EQ(entries[0]["caller"], c.want + std::to_string(line)) << c.encoder;
    }
  }
}

TEST_F(LoggingTest, NamedLoggersWriteTheirName) {
  Config config = JsonConfig();
  config.EncoderConfig.NameEncoder = "full";  // any encoder: the name is written unchanged
  auto logger = Build(config);
  auto server = logger->Named("server");
  // Naming a logger that already has a name joins the two with a dot. It returns a new logger and
  // leaves the parent as it was, which the third entry shows by having no name.
  auto grpc = server->Named("grpc");
  server->Info("a");
  grpc->Info("b");
  logger->Info("c");
  auto entries = Entries(*logger);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["logger"], "server");
  EXPECT_EQ(entries[1]["logger"], "server.grpc");
  EXPECT_FALSE(entries[2].contains("logger"));
}

TEST_F(LoggingTest, EmptyKeysLeavePartsOutAndLineEndings) {
  Config config = JsonConfig();
  config.EncoderConfig = {};  // every key empty, empty line ending
  auto logger = Build(config);
  // An error from a named logger would normally carry a level, time, name, caller, message and
  // stack trace. With all keys empty only the field of the call remains, and the empty line ending
  // falls back to a newline.
  logger->Named("n")->Errorw("gone", "kept", 1);
  logger->Sync();
  EXPECT_EQ(Read(out_), "{\"kept\":1}\n");

  // The first logger still holds the old file open, but it has been synced and has nothing left to
  // write. The next build creates a new file under the same name.
  fs::remove(out_);
  config.EncoderConfig.MessageKey = "m";
  config.EncoderConfig.LineEnding = "\r\n";
  logger = Build(config);
  logger->Info("a");
  logger->Info("b");
  logger->Sync();
  // A configured line ending takes the place of the newline instead of being added to it.
  EXPECT_EQ(Read(out_), "{\"m\":\"a\"}\r\n{\"m\":\"b\"}\r\n");
}

// Every entry is valid JSON and reads back as what was logged, whatever the texts hold.
TEST_F(LoggingTest, JsonEscapingRoundTrips) {
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string in, want;  // want: the text read back
  };
  // Every byte that is not part of valid UTF-8 becomes one replacement character, so the two bytes
  // of the cut sequence give two. The text with a nul needs its explicit length of 18, because a
  // plain literal would end at the nul. The literals are split after \x01 because the digits that
  // follow would otherwise be read as part of the escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      // Around the eight-byte steps of the scanner.
      {"a\"b", "a\"b"},
      {"1234567\"", "1234567\""},
      {"12345678\\", "12345678\\"},
      {"1234567\x01"
       "89",
       "1234567\x01"
       "89"},
      {"1234567\xc3\xa9", "1234567\xc3\xa9"},
      {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
      {"nl\n cr\r tab\t bs\b ff\f", "nl\n cr\r tab\t bs\b ff\f"},
      {std::string("nul\0 soh\x01 us\x1f del\x7f", 18), std::string("nul\0 soh\x01 us\x1f del\x7f", 18)},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9d\x84\x9e \xe2\x80\xa8",
       "h\xc3\xa9llo \xe2\x82\xac \xf0\x9d\x84\x9e \xe2\x80\xa8"},
      {"bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"beyond \xf4\x90\x80\x80", "beyond \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
      {big, big},
  };
  for (const Case& c : cases) {
    fs::remove(out_);
    auto logger = Build(JsonConfig());
    // The same text serves as message, key, value and list element, so each of these places is
    // tested for escaping. A case must not equal one of the configured keys, or the lookup by key
    // below would become ambiguous.
    logger->Infow(c.in, c.in, c.in, "list", std::vector<std::string>{c.in});
    auto entries = Entries(*logger);
    // Shows only the first 40 bytes, so a failure of the one-megabyte case does not flood the
    // output.
    ASSERT_EQ(entries.size(), 1u) << c.in.substr(0, 40);
    EXPECT_EQ(entries[0]["msg"], c.want);
    EXPECT_EQ(entries[0][c.want], c.want);
    EXPECT_EQ(entries[0]["list"][0], c.want);
  }
}

TEST_F(LoggingTest, FieldValuesOfEveryKind) {
  struct Inner {
    std::string Host;
    int64_t Port = 0;
    // The description is built on the first call and kept in a function static, since a local
    // class cannot have static data members. The names given to Field become the keys of the JSON
    // object.
    static const types::Type* Reflect() {
      static const types::Type* t = types::Record<Inner>("Inner", "kelpwave/logging_test")
                                        .Field<&Inner::Host>("Host")
                                        .Field<&Inner::Port>("Port")
                                        .Build();
      return t;
    }
  };
  auto logger = Build(JsonConfig());
  std::map<std::string, types::Any> nested = {{"a", types::Any(int64_t{1})}, {"b", types::Any(std::string("x"))}};
  logger->Infow("kinds", "neg", -3, "big", uint64_t{18446744073709551615u}, "nan", std::nan(""), "inf",
                -std::numeric_limits<double>::infinity(), "absent", types::Any(), "map", nested, "record",
                Inner{"db", 5432}, "ok", types::Error(), "text", std::string("s"));
  auto entries = Entries(*logger);
  ASSERT_EQ(entries.size(), 1u);
  const json& e = entries[0];
  EXPECT_EQ(e["neg"], -3);
  // This is the largest 64-bit unsigned value. It does not fit a signed integer or a double
  // exactly, so equality shows that it was written unsigned and in full.
  EXPECT_EQ(e["big"], 18446744073709551615u);
  // JSON has no numbers for NaN and infinity, so they are written as strings and the entry stays
  // parseable.
  EXPECT_EQ(e["nan"], "NaN");
  EXPECT_EQ(e["inf"], "-Inf");
  EXPECT_TRUE(e["absent"].is_null());
  EXPECT_EQ(e["map"], json({{"a", 1}, {"b", "x"}}));
  EXPECT_EQ(e["record"], json({{"Host", "db"}, {"Port", 5432}}));
  // An Error without a failure is written as an empty string, whereas the empty Any above becomes
  // null.
  EXPECT_EQ(e["ok"], "");
  EXPECT_EQ(e["text"], "s");
}

TEST_F(LoggingTest, InitialFieldsInAscendingKeyOrderBeforeCallFields) {
  Config config = JsonConfig();
  config.EncoderConfig = {};
  config.EncoderConfig.MessageKey = "msg";
  config.InitialFields = {
      {"zeta", types::Any(int64_t{1})}, {"alpha", types::Any(std::string("a"))}, {"mid", types::Any(true)}};
  auto logger = Build(config);
  logger->Infow("x", "call", 2);
  logger->Sync();
  // Compares the raw text because the order of keys is what matters here, and a parsed json object
  // sorts its keys and would hide it.
  EXPECT_EQ(Read(out_), R"({"msg":"x","alpha":"a","mid":true,"zeta":1,"call":2})"
                        "\n");
}

TEST_F(LoggingTest, ConsoleEncoding) {
  Config config = DevelopmentConfig();
  config.OutputPaths = {out_};
  config.InitialFields = {{"service", types::Any(std::string("gw"))}};
  auto logger = Build(config);
  auto named = logger->Named("web");
  // Must stay directly above the logging call, because the caller part is checked against the line
  // after this one.
  int line = __LINE__ + 1;
  named->Infow("request served", "status", 200, "elapsed", std::chrono::milliseconds(1500));
  logger->Info("no fields");
  logger->Sync();
  std::vector<std::string> lines;
  std::istringstream in(Read(out_));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);

  std::vector<std::string> parts;
  std::istringstream p(lines[0]);
  // Splitting at tabs is enough because the JSON writer escapes tabs inside the fields.
  for (std::string part; std::getline(p, part, '\t');) parts.push_back(part);
  // The parts are time, level, name, caller, message and fields, in that order.
  ASSERT_EQ(parts.size(), 6u) << lines[0];
  EXPECT_THAT(
      parts[0],
      MatchesRegex(
          R"([0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9](Z|[-+][0-9]{4}))"));
  EXPECT_EQ(parts[1], "INFO");
  EXPECT_EQ(parts[2], "web");
  EXPECT_EQ(parts[3], "logging/logging_test.cpp:" + std::to_string(line));
  EXPECT_EQ(parts[4], "request served");
  // The initial and call fields share one JSON object at the end of the line. Parsing it makes the
  // comparison independent of spacing and key order.
  EXPECT_EQ(json::parse(parts[5]), json({{"service", "gw"}, {"status", 200}, {"elapsed", "1.5s"}}));

  // Without a name the name part is left out.
  EXPECT_THAT(lines[1],
              MatchesRegex("[^\t]+\tINFO\tlogging/logging_test.cpp:[0-9]+\tno fields\t[{]\"service\":\"gw\"[}]"));
}

// Text from outside, such as a request path, cannot end a console entry and forge another.
TEST_F(LoggingTest, ConsoleMessagesEscapeControlCharacters) {
  Config config = DevelopmentConfig();
  config.OutputPaths = {out_};
  config.DisableCaller = true;
  config.DisableStacktrace = true;
  auto logger = Build(config);
  // Control characters come out as visible escapes, while printable text and valid UTF-8 pass
  // through unchanged. The second text holds a nul, hence its explicit length.
  const std::pair<std::string, std::string> cases[] = {
      {"url[/a\r\n2026-12-21T00:00:00.000Z\tERROR\tFAKE]", "url[/a\\r\\n2026-12-21T00:00:00.000Z\\tERROR\\tFAKE]"},
      {std::string("nul\0bell\a\x1b[0m del\x7f", 18), "nul\\u0000bell\\u0007\\u001b[0m del\\u007f"},
      {"plain text, long enough for the eight-byte scan: caf\xc3\xa9 \xe2\x80\xa8", "plain text, long enough for the eight-byte scan: caf\xc3\xa9 \xe2\x80\xa8"},
  };
  for (const auto& [message, want] : cases) logger->Warn(message);
  logger->Sync();
  std::vector<std::string> lines;
  std::istringstream in(Read(out_));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // A line break that got through unescaped would split an entry and make the number of lines
  // larger than the number of messages.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], testing::EndsWith("\tWARN\t" + cases[i].second)) << i;
  }
}

TEST_F(LoggingTest, StackTraces) {
  struct Case {
    bool development, disable;
    Level from;  // lowest level with a stack trace; Fatal+1 for none
  };
  // By default stack traces start at error, and in development mode at warn. In the third case the
  // disable flag alone decides, so its level has no effect.
  const Case cases[] = {{false, false, Level::Error}, {true, false, Level::Warn}, {true, true, Level::Fatal}};
  for (const Case& c : cases) {
    fs::remove(out_);
    Config config = JsonConfig();
    config.Development = c.development;
    config.DisableStacktrace = c.disable;
    auto logger = Build(config);
    StackTraceCallerFrame(*logger, Level::Info, "info");
    StackTraceCallerFrame(*logger, Level::Warn, "warn");
    StackTraceCallerFrame(*logger, Level::Error, "error");
    auto entries = Entries(*logger);
    ASSERT_EQ(entries.size(), 3u);
    for (const json& e : entries) {
      // Turns the written name back into a Level so that it can be compared with the threshold.
      // The name other than info and warn is error, as only these three are logged.
      Level level = e["level"] == "info" ? Level::Info : e["level"] == "warn" ? Level::Warn : Level::Error;
      bool want = !c.disable && level >= c.from;
      ASSERT_EQ(e.contains("stacktrace"), want) << e.dump();
      if (want) {
        std::string stack = e["stacktrace"];
        // The first frame is the caller's, not the logger's own.
        EXPECT_THAT(stack.substr(0, stack.find('\n')), HasSubstr("StackTraceCallerFrame")) << stack;
        EXPECT_THAT(stack, Not(HasSubstr("kelpwave::logging::Core::")));
      }
    }
  }
  // Console: the stack trace follows on the next lines.
  fs::remove(out_);
  Config config = DevelopmentConfig();
  config.OutputPaths = {out_};
  auto logger = Build(config);
  StackTraceCallerFrame(*logger, Level::Error, "failed");
  logger->Sync();
  std::string text = Read(out_);
  // The entry itself ends at the first newline. It has no fields, so the message is the last thing
  // on that line and the stack begins right after it.
  std::string first = text.substr(0, text.find('\n'));
  EXPECT_THAT(first, HasSubstr("\tERROR\t"));
  EXPECT_THAT(first, testing::EndsWith("\tfailed"));
  EXPECT_THAT(text.substr(first.size() + 1),
              testing::StartsWith("kelpwave::logging::(anonymous namespace)::StackTraceCallerFrame("));
}

TEST(Sampler, FirstInitialThenEveryThereafterPerLevelAndMessage) {
  // Lets the first 2 entries pass and then every third one. Out of ten, numbers 1 and 2 pass, then
  // 5 and 8; the next would be 11.
  internal::Sampler s(2, 3);
  // A fixed time keeps the test independent of the clock. It lies at the start of a second, so
  // adding up to 10 ms stays within the same window.
  auto t = internal::Clock::time_point(std::chrono::seconds(1000));
  std::vector<int> passed;
  for (int n = 1; n <= 10; ++n) {
    if (s.Allow(Level::Info, "same", t + std::chrono::milliseconds(n))) passed.push_back(n);
  }
  EXPECT_EQ(passed, (std::vector<int>{1, 2, 5, 8}));
  // Another message and another level count on their own.
  EXPECT_TRUE(s.Allow(Level::Info, "other", t));
  EXPECT_TRUE(s.Allow(Level::Warn, "same", t));
  EXPECT_TRUE(s.Allow(Level::Warn, "same", t));
  EXPECT_FALSE(s.Allow(Level::Warn, "same", t));
  // A new second starts over.
  EXPECT_TRUE(s.Allow(Level::Info, "same", t + std::chrono::seconds(1)));
  EXPECT_TRUE(s.Allow(Level::Info, "same", t + std::chrono::seconds(1)));
  EXPECT_FALSE(s.Allow(Level::Info, "same", t + std::chrono::seconds(1)));

  // A zero for the second argument means that nothing passes after the initial entries until the
  // window ends.
  internal::Sampler none_after(1, 0);
  EXPECT_TRUE(none_after.Allow(Level::Info, "m", t));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(none_after.Allow(Level::Info, "m", t));
}

TEST_F(LoggingTest, SamplingThroughTheLogger) {
  Config config = JsonConfig();
  config.Sampling = std::make_shared<SamplingConfig>(SamplingConfig{.Initial = 3, .Thereafter = 10});
  // The window is a wall-clock second: repeat in the rare case the loop straddles two.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove(out_);
    auto logger = Build(config);
    // Cuts the time down to whole seconds, the same length as the sampling window, so equal values
    // before and after mean the loop stayed in one window.
    auto second = [] { return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()); };
    auto start = second();
    for (int i = 0; i < 25; ++i) logger->Infof("tick");
    logger->Warnf("tick");
    // The counts may have started over in the middle of this run, so its result is thrown away and
    // the next attempt begins with a new file and logger.
    if (second() != start) continue;
    auto entries = Entries(*logger);
    // 1, 2, 3, 13, 23 at info; the warn entry on its own.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries.back()["level"], "warn");
    return;
  }
  FAIL() << "every attempt straddled a second";
}

TEST_F(LoggingTest, FileOutputsAppendAndCreate0644) {
  { std::ofstream(out_) << "earlier line\n"; }
  std::string created = dir_ + "/new.log";
  // The mask is process-wide and would change the permissions of a new file, so it is fixed while
  // the logger opens its outputs and put back right after. With 022 a file created as 0644 keeps
  // exactly those bits.
  mode_t old = ::umask(022);
  Config config = JsonConfig();
  config.OutputPaths = {out_, created};
  auto logger = Build(config);
  ::umask(old);
  logger->Info("one");
  logger->Sync();
  EXPECT_THAT(Read(out_), MatchesRegex("earlier line\n\\{.*\"msg\":\"one\".*\\}\n"));
  EXPECT_THAT(Read(created), MatchesRegex("\\{.*\"msg\":\"one\".*\\}\n"));
  struct stat st {};
  ASSERT_EQ(::stat(created.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // An existing file keeps its permissions.
  ::chmod(out_.c_str(), 0600);
  // A second logger on the same paths appends after the first one's entry, and opening a file that
  // exists must not touch its mode.
  auto again = Build(config);
  again->Info("two");
  again->Sync();
  ASSERT_EQ(::stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(Read(out_), MatchesRegex("earlier line\n[{].*\"msg\":\"one\".*[}]\n[{].*\"msg\":\"two\".*[}]\n"));
}

TEST_F(LoggingTest, EmptyOutputPathsDiscard) {
  Config config = JsonConfig();
  config.OutputPaths.clear();
  // The error output goes to out_ so that the check can show that discarding entries is not
  // reported as a write failure.
  config.ErrorOutputPaths = {out_};
  auto logger = Build(config);
  logger->Info("dropped");
  logger->Error("dropped too");
  logger->Sync();
  EXPECT_EQ(Read(out_), "");
}

TEST_F(LoggingTest, FileEntriesReachTheFileWithoutSync) {
  auto logger = Build(JsonConfig());
  // Error and above go out at once.
  logger->Error("urgent");
  // Read without a Sync on purpose, since calling it would hide whether an error is flushed by
  // itself.
  EXPECT_THAT(Read(out_), HasSubstr("urgent"));
  // Lower levels within about a second, from the writer thread; again a while later (the
  // writer keeps every live file, not only those new since it last looked).
  for (std::string message : {"routine", "later"}) {
    logger->Info(message);
    // Polls for up to 200 times 50 ms, ten seconds in all, and stops as soon as the text appears.
    // The long limit only costs time when the entry never arrives.
    for (int i = 0; i < 200 && Read(out_).find(message) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_THAT(Read(out_), HasSubstr(message));
  }
}

TEST_F(LoggingTest, ConcurrentEntriesStayWhole) {
  auto logger = Build(JsonConfig());
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  // Long enough to cross buffer boundaries often.
  std::string filler(300, 'f');
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The rest is captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) logger->Infow("entry", "thread", t, "i", i, "filler", filler);
    });
  }
  for (auto& th : threads) th.join();
  auto entries = Entries(*logger);
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kEach));
  // Holds the next number expected from each thread. Threads may interleave freely, but a lost,
  // repeated or reordered entry breaks the count of its own thread.
  std::vector<int> next(kThreads, 0);
  for (const json& e : entries) {
    int t = e["thread"];
    EXPECT_EQ(e["i"], next[t]++);  // each thread's entries in its own order
  }
}

TEST_F(LoggingTest, WriteFailuresGoToTheErrorOutputs) {
  // On Linux every write to this device fails with "No space left on device", which gives a write
  // error without filling a disk.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Config config = JsonConfig();
  std::string errors = dir_ + "/errors.log";
  config.OutputPaths = {"/dev/full"};
  config.ErrorOutputPaths = {errors};
  auto logger = Build(config);
  logger->Error("lost");
  logger->Sync();
  EXPECT_THAT(Read(errors), MatchesRegex(".* write error: write: No space left on device\n"));
}

// Log rotation: the file is moved away while threads keep logging, then reopened. Every entry
// is in exactly one of the two files, each thread's entries in order across them (the old file
// first), and nothing written after the reopen reaches the old file.
TEST_F(LoggingTest, ReopenAfterARotationLosesNoEntry) {
  Config config = JsonConfig();
  config.Level = "info";
  auto logger = Build(config);
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  // Each thread writes only its own element, and the elements are read after the join, so they
  // need no atomics.
  std::vector<int> written(kThreads, 0);
  std::vector<std::thread> threads;
  std::string filler(200, 'f');
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Runs until told to stop, but for at least 500 entries, so that even a thread that starts
      // late contributes.
      for (int i = 0; !stop.load() || i < 500; ++i) {
        logger->Infow("entry", "thread", t, "i", i, "filler", filler);
        written[t] = i + 1;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string rotated = out_ + ".1";
  // Renaming does not affect a file that is already open, so the threads go on writing into the
  // renamed file until the reopen switches them to a new one at the old path.
  ASSERT_EQ(std::rename(out_.c_str(), rotated.c_str()), 0);
  ASSERT_FALSE(ReopenFiles()) << "the path can be opened";
  // Logged after ReopenFiles has returned, so this entry must be found in the new file and never
  // in the rotated one.
  logger->Info("after the reopen");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.store(true);
  for (auto& th : threads) th.join();
  logger->Sync();

  std::vector<int> next(kThreads, 0);
  bool marker_in_new = false;
  // The rotated file is read first and the expected numbers carry over into the new file, so a
  // gap, a repeat or a swap at the switch is noticed.
  for (const std::string& file : {rotated, out_}) {
    std::istringstream in(Read(file));
    for (std::string line; std::getline(in, line);) {
      json e = json::parse(line, nullptr, false);
      ASSERT_FALSE(e.is_discarded()) << file << ": " << line;
      if (e["msg"] == "after the reopen") {
        EXPECT_EQ(file, out_);
        marker_in_new = true;
        // The marker has no thread field and must be skipped before that field is read.
        continue;
      }
      int t = e["thread"];
      EXPECT_EQ(e["i"], next[t]++) << file;
    }
  }
  EXPECT_TRUE(marker_in_new);
  // The order check alone would miss entries lost at the end, so the totals are compared with what
  // each thread reports having logged.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], written[t]) << "thread " << t;
}

// A path that cannot be opened again keeps the old file: entries go on there.
TEST_F(LoggingTest, AReopenThatFailsKeepsTheOldFile) {
  const std::string sub = dir_ + "/logs";
  fs::create_directories(sub);
  Config config = JsonConfig();
  config.OutputPaths = {sub + "/gw.log"};
  auto logger = Build(config);
  logger->Info("before");
  const std::string moved = dir_ + "/moved";
  // Moves the whole directory away. Opening the configured path can create a missing file but not
  // a missing directory, so the reopen has to fail.
  ASSERT_EQ(std::rename(sub.c_str(), moved.c_str()), 0);
  types::Error err = ReopenFiles();
  EXPECT_EQ(err.message(), "open " + sub + "/gw.log: No such file or directory");
  logger->Info("after");
  logger->Sync();
  // The open file moved along with its directory, so both entries are expected under the new
  // location.
  std::string kept = Read(moved + "/gw.log");
  EXPECT_THAT(kept, HasSubstr("\"before\""));
  EXPECT_THAT(kept, HasSubstr("\"after\""));
}

// What NewLogger would refuse, found without opening or creating an output.
TEST_F(LoggingTest, CheckConfigFindsBuildErrorsAndCreatesNothing) {
  { std::ofstream(out_) << ""; }
  fs::create_directories(dir_ + "/sub");
  struct Case {
    std::string level, encoding, output, message;
  };
  const Case cases[] = {
      {"info", "json", "stdout", ""},
      {"WARN", "console", out_, ""},
      {"info", "json", dir_ + "/missing.log", ""},
      {"verbose", "json", "stdout", R"(unrecognized level: "verbose")"},
      {"info", "", "stdout", "no encoder name specified"},
      {"info", "xml", "stdout", R"(no encoder registered for name "xml")"},
      {"info", "json", "/nonexistent-dir/x.log", "open /nonexistent-dir/x.log: No such file or directory"},
      {"info", "json", dir_ + "/sub", "open " + dir_ + "/sub: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Config config;
    config.Level = c.level;
    config.Encoding = c.encoding;
    config.OutputPaths = {c.output};
    // The check has to run before NewLogger, which really creates missing.log; the file is removed
    // again further down for the next use.
    EXPECT_EQ(CheckConfig(config).message(), c.message);
    EXPECT_EQ(NewLogger(config).error.message(), c.message) << "the same verdict as building";
    fs::remove(dir_ + "/missing.log");
    config.OutputPaths.clear();
    config.ErrorOutputPaths = {c.output};
    // Error outputs are checked by the same rules as normal outputs. Only cases with a valid level
    // and encoding are used, so the verdict comes from the path.
    if (c.level == "info" && c.encoding == "json") EXPECT_EQ(CheckConfig(config).message(), c.message);
  }
  // No logger was built since the last removal of this file, so its absence shows that checking
  // alone does not create it.
  EXPECT_FALSE(fs::exists(dir_ + "/missing.log"));
  EXPECT_FALSE(CheckOutput(dir_ + "/missing.log"));
  EXPECT_FALSE(fs::exists(dir_ + "/missing.log"));
}

TEST_F(LoggingTest, PlainLogWritesOneStampedLine) {
  std::string path = dir_ + "/stderr";
  {
    // The inner scope ends the capture, and standard error is restored before the file is read and
    // any failure is printed.
    StderrTo capture(path);
    PlainLog("DI: registered MemberService");
    // An empty message still produces a line, holding the stamp and the space after it.
    PlainLog("");
  }
  EXPECT_THAT(
      Read(path),
      MatchesRegex(R"([0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] DI: registered MemberService)"
                   "\n"
                   R"([0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] )"
                   "\n"));
}

// The stamp is kept from line to line within a second: a line of a later second carries that
// second, not the one kept.
TEST_F(LoggingTest, PlainLogStampFollowsTheClock) {
  // strftime returns the number of characters written, which gives the string its length. The
  // format ends in a space, so the rest of a line after the stamp is exactly the message.
  auto stamp = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm));
  };
  std::string path = dir_ + "/stderr";
  std::vector<std::pair<std::string, std::string>> bounds;  // the stamps before and after each line
  {
    StderrTo capture(path);
    for (int i = 0; i < 2; ++i) {
      // Waits for the clock to enter a new second before the second line, so a stamp kept from the
      // first line would now be out of date.
      if (i > 0) {
        std::time_t last = std::time(nullptr);
        while (std::time(nullptr) == last) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::string before = stamp(std::time(nullptr));
      PlainLog("line");
      // The second may change while the line is being written, so the stamps from both sides are
      // kept and either one is accepted.
      bounds.emplace_back(before, stamp(std::time(nullptr)));
    }
  }
  std::istringstream lines(Read(path));
  for (const auto& [before, after] : bounds) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // The stamp has a fixed width, so the length of the expected one tells where the message
    // starts.
    std::string written = line.substr(0, before.size());
    EXPECT_TRUE(written == before || written == after) << line << " is stamped neither " << before << "nor " << after;
    EXPECT_EQ(line.substr(written.size()), "line");
  }
}

// The names are the lower-case ones that a configuration uses for its level.
TEST(LevelName, ConfigurationNames) {
  EXPECT_EQ(LevelName(Level::Debug), "debug");
  EXPECT_EQ(LevelName(Level::DPanic), "dpanic");
  EXPECT_EQ(LevelName(Level::Fatal), "fatal");
}

}  // namespace
}  // namespace kelpwave::logging

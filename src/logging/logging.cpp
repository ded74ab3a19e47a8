// Placeholder implementation: every entry goes to standard error as one plain line. Replaced by
// the configurable logger.
#include "logging/logging.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kelpwave::logging {

class Core {};

std::string_view LevelName(Level l) noexcept {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  return "info";
}

StructuredLogger::StructuredLogger(std::shared_ptr<Core> core) : core_(std::move(core)), min_level_(-1) {}
StructuredLogger::~StructuredLogger() = default;

void StructuredLogger::Write(Level level, std::string_view message, const std::source_location& where) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fprintf(stderr, "%s\t%s:%u\t%.*s\n", std::string(LevelName(level)).c_str(), where.file_name(), where.line(),
               static_cast<int>(message.size()), message.data());
}

void StructuredLogger::Sync() { std::fflush(stderr); }

void StructuredLogger::Abort(Level level, std::string_view message, const std::source_location& where) {
  Write(level, message, where);
  Sync();
  std::_Exit(2);
}

namespace {
StructuredLogger* g_logger = nullptr;
}

types::Error InitializeLogger(const std::string&) {
  if (!g_logger) g_logger = new StructuredLogger(std::make_shared<Core>());
  return {};
}

StructuredLogger& Logger() {
  if (!g_logger) {
    PlainLog("Initialize Logger first to use Logger");
    std::_Exit(2);
  }
  return *g_logger;
}

void PlainLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S ", &tm);
  std::fprintf(stderr, "%s%.*s\n", ts, static_cast<int>(line.size()), line.data());
}

}  // namespace kelpwave::logging

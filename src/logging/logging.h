// The process logger and the plain process log.
//
// InitializeLogger builds the process logger once, from a logging configuration file, or the
// development logger when the file cannot be loaded. Logger() hands it out. Every entry records
// the caller's source location.
//
// For each level there is a formatting call (fmt placeholders) and a single-value call:
//   logging::Logger().Infof("Server[{}]: {}", name, "Started");
//   logging::Logger().Warn(err);
// A disabled level costs one atomic load: nothing is formatted or allocated.
// Panic and Panicf write the entry, flush every output and end the process with exit status 2
// without orderly shutdown: the one path for fatal start-up errors.
//
// PlainLog writes one line to standard error prefixed with the local date and time
// ("2006/01/02 15:04:05 "): for messages that must not or cannot go through the process logger.
//
// Thread safety: InitializeLogger runs once in the main thread before any other thread exists.
// After that the logger may be used from every thread at once; writes to each output are
// serialised.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "types/error.h"
#include "types/format.h"

namespace kelpwave::logging {

enum class Level : int8_t { Debug = -1, Info = 0, Warn, Error, DPanic, Panic, Fatal };

// "debug", "info", ... as in configuration files.
std::string_view LevelName(Level l) noexcept;

// A format string checked at compile time, together with the caller's location.
template <class... A>
struct FormatAt {
  fmt::format_string<A...> format;
  std::source_location where;
  template <class S>
  consteval FormatAt(const S& s, std::source_location w = std::source_location::current())  // NOLINT
      : format(s), where(w) {}
};

// Where entries go and how they look; built from a configuration record (see logger_config.h).
class Core;

class StructuredLogger {
 public:
  explicit StructuredLogger(std::shared_ptr<Core> core);
  ~StructuredLogger();

  bool Enabled(Level l) const noexcept { return static_cast<int>(l) >= min_level_.load(std::memory_order_relaxed); }

#define KELPWAVE_LOG_LEVEL(Name, L)                                                                   \
  template <class... A>                                                                               \
  void Name##f(FormatAt<std::type_identity_t<A>...> f, A&&... args) {                                 \
    if (Enabled(L)) Write(L, fmt::vformat(f.format, fmt::make_format_args(args...)), f.where);        \
  }                                                                                                   \
  template <class V>                                                                                  \
  void Name(const V& value, std::source_location where = std::source_location::current()) {           \
    if (Enabled(L)) Write(L, ToText(value), where);                                                   \
  }
  KELPWAVE_LOG_LEVEL(Debug, Level::Debug)
  KELPWAVE_LOG_LEVEL(Info, Level::Info)
  KELPWAVE_LOG_LEVEL(Warn, Level::Warn)
  KELPWAVE_LOG_LEVEL(Error, Level::Error)
  KELPWAVE_LOG_LEVEL(DPanic, Level::DPanic)
#undef KELPWAVE_LOG_LEVEL

  // Write the entry, flush, exit with status 2.
  template <class... A>
  [[noreturn]] void Panicf(FormatAt<std::type_identity_t<A>...> f, A&&... args) {
    Abort(Level::Panic, fmt::vformat(f.format, fmt::make_format_args(args...)), f.where);
  }
  template <class V>
  [[noreturn]] void Panic(const V& value, std::source_location where = std::source_location::current()) {
    Abort(Level::Panic, ToText(value), where);
  }
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt<std::type_identity_t<A>...> f, A&&... args) {
    Abort(Level::Fatal, fmt::vformat(f.format, fmt::make_format_args(args...)), f.where);
  }

  // Writes one entry at `level` (no level check); the building block of the calls above.
  void Write(Level level, std::string_view message, const std::source_location& where);
  // Flushes every output.
  void Sync();

 private:
  template <class V>
  static std::string ToText(const V& v) {
    if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      return std::string(std::string_view(v));
    } else {
      return fmt::format("{}", v);
    }
  }
  [[noreturn]] void Abort(Level level, std::string_view message, const std::source_location& where);

  std::shared_ptr<Core> core_;
  std::atomic<int> min_level_;
};

// Sets up the process logger from the logging configuration file at `path`; see the top of
// this file. Returns the error of building a logger from a file that loaded but is unusable.
types::Error InitializeLogger(const std::string& path);

// The process logger. Before a successful InitializeLogger: writes "Initialize Logger first to
// use Logger" to the plain process log and ends the process.
StructuredLogger& Logger();

// One line on standard error, prefixed "YYYY/MM/DD HH:MM:SS " in local time.
void PlainLog(std::string_view line);

}  // namespace kelpwave::logging

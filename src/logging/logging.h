// The process logger and the plain process log.
//
// InitializeLogger builds the process logger once, from a logging configuration file, or the
// development logger when the file cannot be loaded. Logger() hands it out. Every entry records
// the caller's source location unless the configuration disables it.
//
// For each level there is a formatting call (fmt placeholders), a single-value call and a call
// with structured fields given as key-value pairs:
//   logging::Logger().Infof("Server[{}]: {}", name, "Started");
//   logging::Logger().Warn(err);
//   logging::Logger().Infow("request served", "method", method, "status", 200);
// A disabled level costs one atomic load: nothing is formatted or allocated.
// In console entries the message's control characters are written escaped (\n, \r, \t, and
// \u00XX for the others), so that text from outside, a request path say, cannot end its entry
// and make the log show one the gateway never wrote; JSON entries escape them as JSON does.
// Panic and Panicf write the entry, flush every output and end the process with exit status 2
// without orderly shutdown: the one path for fatal start-up errors. Fatalf does the same at
// the fatal level. DPanic only writes its entry.
//
// PlainLog writes one line to standard error prefixed with the local date and time
// ("2026/12/21 09:00:59 "): for messages that must not or cannot go through the process logger.
// PlainAbort writes such a line and ends the process with exit status 2.
//
// Thread safety: InitializeLogger runs once in the main thread before any other thread exists.
// After that the logger may be used from every thread at once; writes to each output are
// serialised and every entry reaches an output in one piece.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "types/error.h"
#include "types/format.h"
#include "types/value.h"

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

// A message text together with the caller's location.
struct MessageAt {
  std::string_view text;
  std::source_location where;
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> MessageAt(
      const S& s, std::source_location w = std::source_location::current())  // NOLINT
      : text(s), where(w) {}
};

// One structured field of an entry. Texts, numbers, flags, durations and errors are referred to
// without a copy, so a field lives no longer than the logging call that made it; other values
// (lists, maps, records, Any) are held as an Any, and anything else fmt can print as its text.
struct Field {
  enum class Kind : uint8_t { None, String, Int, Uint, Float, Bool, Duration, Any };

  Field() = default;
  template <class V>
  Field(std::string_view k, const V& v) : key(k) {
    using D = std::remove_cvref_t<V>;
    if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      kind = Kind::String;
      text = std::string_view(v);
    } else if constexpr (std::is_same_v<D, bool>) {
      kind = Kind::Bool;
      number.b = v;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      kind = Kind::Int;
      number.i = v;
    } else if constexpr (std::is_integral_v<D>) {
      kind = Kind::Uint;
      number.u = v;
    } else if constexpr (std::is_floating_point_v<D>) {
      kind = Kind::Float;
      number.f = v;
    } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
      kind = Kind::Duration;
      number.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    } else if constexpr (std::is_same_v<D, types::Error>) {
      kind = Kind::String;
      text = v.message();
    } else if constexpr (std::is_same_v<D, types::Any>) {
      kind = Kind::Any;
      any = v;
    } else if constexpr (requires { D::Reflect(); } || IsContainer<D>::value) {
      kind = Kind::Any;
      any = types::Any(v);
    } else {
      kind = Kind::Any;
      any = types::Any(fmt::format("{}", v));
    }
  }

  std::string_view key;
  Kind kind = Kind::None;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
  } number{};
  std::string_view text;
  types::Any any;

 private:
  template <class T>
  struct IsContainer : std::false_type {};
  template <class E, class A>
  struct IsContainer<std::vector<E, A>> : std::true_type {};
  template <class K, class E, class C, class A>
  struct IsContainer<std::map<K, E, C, A>> : std::true_type {};
};

// Where entries go and how they look; built from a configuration record (see logger_config.h).
class Core;

class StructuredLogger {
 public:
  explicit StructuredLogger(std::shared_ptr<Core> core, std::string name = {});
  ~StructuredLogger();
  StructuredLogger(const StructuredLogger&) = delete;
  StructuredLogger& operator=(const StructuredLogger&) = delete;

  bool Enabled(Level l) const noexcept { return static_cast<int>(l) >= min_level_.load(std::memory_order_relaxed); }

#define KELPWAVE_LOG_LEVEL(Name, L)                                                         \
  template <class... A>                                                                     \
  void Name##f(FormatAt<std::type_identity_t<A>...> f, A&&... args) {                       \
    if (Enabled(L)) WriteFormatted(L, f.format, fmt::make_format_args(args...), f.where);   \
  }                                                                                         \
  template <class V>                                                                        \
  void Name(const V& value, std::source_location where = std::source_location::current()) { \
    if (Enabled(L)) Write(L, ToText(value), where);                                         \
  }                                                                                         \
  template <class... KV>                                                                    \
  void Name##w(MessageAt m, const KV&... kv) {                                              \
    if (Enabled(L)) WriteFields(L, m, kv...);                                               \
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
  template <class V>
  [[noreturn]] void Fatal(const V& value, std::source_location where = std::source_location::current()) {
    Abort(Level::Fatal, ToText(value), where);
  }

  // Writes one entry at `level` (no level check); the building block of the calls above.
  void Write(Level level, std::string_view message, const std::source_location& where,
             std::span<const Field> fields = {});
  // Formats the message into a buffer on the stack and writes the entry: a message of a few
  // hundred bytes costs no allocation.
  void WriteFormatted(Level level, fmt::string_view format, fmt::format_args args, const std::source_location& where);
  // Flushes every output.
  void Sync();

  // A logger writing through the same outputs under `name` (appended to this logger's name
  // with a dot), written under the configured name key.
  std::unique_ptr<StructuredLogger> Named(std::string_view name) const;

 private:
  template <class V>
  static std::string ToText(const V& v) {
    if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      return std::string(std::string_view(v));
    } else {
      return fmt::format("{}", v);
    }
  }
  template <class... KV>
  void WriteFields(Level level, const MessageAt& m, const KV&... kv) {
    static_assert(sizeof...(KV) % 2 == 0, "fields are given as key-value pairs");
    if constexpr (sizeof...(KV) == 0) {
      Write(level, m.text, m.where);
    } else {
      // Built in place: no field is constructed twice.
      auto fields = MakeFields(std::forward_as_tuple(kv...), std::make_index_sequence<sizeof...(KV) / 2>());
      Write(level, m.text, m.where, fields);
    }
  }
  template <class T, size_t... I>
  static std::array<Field, sizeof...(I)> MakeFields(const T& kv, std::index_sequence<I...>) {
    return {Field(std::string_view(std::get<2 * I>(kv)), std::get<2 * I + 1>(kv))...};
  }
  [[noreturn]] void Abort(Level level, std::string_view message, const std::source_location& where);

  std::shared_ptr<Core> core_;
  std::string name_;
  std::atomic<int> min_level_;
};

// Sets up the process logger from the logging configuration file at `path`; see the top of
// this file. Returns the error of building a logger from a file that loaded but is unusable.
types::Error InitializeLogger(const std::string& path);

// The process logger. Before a successful InitializeLogger: writes "Initialize Logger first to
// use Logger" to the plain process log and ends the process with exit status 2.
StructuredLogger& Logger();

// One line on standard error, prefixed "YYYY/MM/DD HH:MM:SS " in local time, written with a
// single write so that lines of several threads never interleave.
void PlainLog(std::string_view line);
// PlainLog of the concatenation of `pieces`, put together without an allocation of its own:
//   PlainLog({"Attribute[", name, "] of Type[", type_name, "] is not exist"});
void PlainLog(std::initializer_list<std::string_view> pieces);

// Every file output of every logger (the process logger's and any other built by NewLogger,
// such as the access log's), opened again at its path: for log rotation, after the old file was
// moved away. Entries written before the call go to the old file, entries after it to the new
// one; none is lost. A path that cannot be opened keeps its old file; the first such failure
// is returned ("open /var/log/kelpwave/gw.log: Permission denied"). Safe from any thread while
// loggers are in use.
types::Error ReopenFiles();
// Writes out what every file output of every logger holds, before the process ends.
void SyncFiles();

// PlainLog(line), then the end of the process with exit status 2, as after Panic (the process
// logger, when there is one, and every file output are flushed first): the abort path of
// fatal errors that belong on the plain process log, such as start-up registration errors.
[[noreturn]] void PlainAbort(std::string_view line);

}  // namespace kelpwave::logging

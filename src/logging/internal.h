// Internal to the logging module: entry encoding, outputs, sampling and stack traces.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logging/logger_config.h"
#include "logging/logging.h"
#include "types/thread_annotations.h"

namespace kelpwave::logging::internal {

using Buffer = fmt::memory_buffer;
using Clock = std::chrono::system_clock;

// Room for `n` more bytes at the end of `out`, which the caller fills. Entries are built from
// many short pieces: one size check and a copy each, rather than the library's generic append.
inline char* Extend(Buffer& out, size_t n) {
  size_t at = out.size();
  out.resize(at + n);
  return out.data() + at;
}

inline void Append(Buffer& out, std::string_view s) {
  if (!s.empty()) std::memcpy(Extend(out, s.size()), s.data(), s.size());
}

struct Entry {
  Level level = Level::Info;
  Clock::time_point time;
  std::string_view name;
  const std::source_location* caller = nullptr;  // null: leave the caller out
  std::string_view message;
  std::span<const Field> fields;
  std::string_view stack;  // empty: no stack trace
};

// Appends `s` as a JSON string, quotes included. Control characters, quotes and backslashes are
// escaped and each byte that is not part of a valid UTF-8 sequence becomes \ufffd, so the
// result is valid JSON whatever `s` holds.
void AppendJsonString(Buffer& out, std::string_view s);

// Appends the message `format` makes of `args`, as fmt would. Messages whose fields are plain
// "{}" with texts, flags, characters or whole numbers are filled in here, with much less code
// on the way than fmt's general formatter; everything else is left to fmt.
void FormatMessage(Buffer& out, fmt::string_view format, fmt::format_args args);

// A duration as readable text: "1.5s", "1m30s", "250ms", "0s".
std::string FormatDuration(int64_t nanos);

// Turns entries into bytes: one JSON object per entry, or the tab-separated console form.
class Encoder {
 public:
  Encoder(const EncoderConfig& config, bool console, const std::map<std::string, types::Any>& initial_fields);
  void Encode(const Entry& e, Buffer& out) const;
  // The local time in the ISO 8601 form with milliseconds and zone offset.
  static void AppendIso8601(Buffer& out, Clock::time_point t);

 private:
  enum class TimeForm { Iso8601, Millis, Nanos, Seconds };
  enum class DurationForm { String, Nanos, Seconds };

  void EncodeJson(const Entry& e, Buffer& out) const;
  void EncodeConsole(const Entry& e, Buffer& out) const;
  // Appends the time as a JSON value (quoted for ISO 8601) or as plain text.
  void AppendTime(Buffer& out, Clock::time_point t, bool json) const;
  // The caller's file in the configured form.
  std::string_view CallerFile(const std::source_location& where) const;
  // "file:line", as a JSON string or as plain text.
  void AppendCaller(Buffer& out, const std::source_location& where, bool json) const;
  void AppendField(Buffer& out, const Field& f) const;
  void AppendValue(Buffer& out, const types::Value& v, int depth) const;
  void AppendDuration(Buffer& out, int64_t nanos) const;
  // Appends the encoded fields as `"k":v,...`, initial fields first.
  bool AppendFields(Buffer& out, std::span<const Field> fields, bool first) const;

  bool console_;
  // Keys already encoded as `"key":`; empty when the part is left out.
  std::string message_key_, level_key_, time_key_, name_key_, caller_key_, stack_key_;
  std::string line_ending_;
  std::string level_json_[7];     // quoted JSON strings by level
  std::string level_console_[7];  // plain texts by level
  TimeForm time_form_;
  DurationForm duration_form_;
  bool full_caller_;
  uint64_t id_;               // tells this encoder's cached caller texts from other encoders'
  std::string json_head_[7];  // by level: `{`, the level, and the time's key
  bool json_bare_;            // the head holds neither level nor time
  std::string json_tail_;     // `}` and the line ending
  std::string initial_;       // the initial fields, encoded as `"k":v,...` in ascending key order
};

// Where encoded entries go. Each Write receives one whole entry; writes are serialised.
class Output {
 public:
  virtual ~Output() = default;
  virtual types::Error Write(std::string_view data) = 0;
  virtual types::Error Flush() = 0;
};

// "stdout", "stderr", or a file opened for appending (created 0644 when missing).
types::Result<std::shared_ptr<Output>> OpenOutput(const std::string& path);

// Writes out what every file output holds; for the process's last moments.
void FlushAllFiles();
// Reopens every file output at its path (logging.h, ReopenFiles).
types::Error ReopenAllFiles();

// For each level and message, within each second: the first `initial` entries pass, and after
// that every `thereafter`-th.
class Sampler {
 public:
  Sampler(int64_t initial, int64_t thereafter) : initial_(initial), thereafter_(thereafter) {}
  bool Allow(Level level, std::string_view message, Clock::time_point t);

 private:
  int64_t initial_, thereafter_;
  types::Mutex mu_;
  int64_t second_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, int64_t> counts_[7] GUARDED_BY(mu_);
};

// The calling frames of the current thread, outermost last, leaving out the logger's own
// frames; one frame per two lines ("function" then a tab and the module with offset).
std::string Stacktrace();

// Makes `logger` the process logger, once; fails when one is set already.
types::Error SetProcessLogger(std::unique_ptr<StructuredLogger> logger);

}  // namespace kelpwave::logging::internal

namespace kelpwave::logging {

class Core {
 public:
  Level level = Level::Info;
  bool development = false;
  bool with_caller = true;
  int stack_level = 100;  // entries from this level up carry a stack trace
  std::unique_ptr<internal::Encoder> encoder;
  std::vector<std::shared_ptr<internal::Output>> outputs;
  std::vector<std::shared_ptr<internal::Output>> error_outputs;
  std::unique_ptr<internal::Sampler> sampler;

  void Write(Level level, std::string_view name, std::string_view message, const std::source_location& where,
             std::span<const Field> fields);
  void Sync();

 private:
  void ReportError(const types::Error& err);
};

}  // namespace kelpwave::logging

// The logger configuration record, as read from a logging configuration file, and building a
// logger from it.
//
// Document keys (JSON and YAML): level, development, disableCaller, disableStacktrace,
// sampling {initial, thereafter}, encoding, encoderConfig {messageKey, levelKey, timeKey,
// nameKey, callerKey, stacktraceKey, lineEnding, levelEncoder, timeEncoder, durationEncoder,
// callerEncoder, nameEncoder}, outputPaths, errorOutputPaths, initialFields.
//
// Thread safety: NewLogger may be called from any thread; the logger it returns follows the
// contract of logging.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "types/types.h"

namespace kelpwave::logging {

struct SamplingConfig {
  int64_t Initial = 0;
  int64_t Thereafter = 0;
  static const types::Type* Reflect();
};

struct EncoderConfig {
  std::string MessageKey;
  std::string LevelKey;
  std::string TimeKey;
  std::string NameKey;
  std::string CallerKey;
  std::string StacktraceKey;
  std::string LineEnding;
  std::string LevelEncoder;     // "capital", "capitalColor", "color"; otherwise lower case
  std::string TimeEncoder;      // "iso8601"/"ISO8601", "millis", "nanos"; otherwise seconds
  std::string DurationEncoder;  // "string", "nanos"; otherwise seconds
  std::string CallerEncoder;    // "full"; otherwise the short form
  std::string NameEncoder;      // the name is always written unchanged
  static const types::Type* Reflect();
};

struct Config {
  std::string Level;  // a level name in any letter case; empty means "info"
  bool Development = false;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::shared_ptr<SamplingConfig> Sampling;  // null: no sampling
  std::string Encoding;                      // "json" or "console"
  logging::EncoderConfig EncoderConfig;
  std::vector<std::string> OutputPaths;       // "stdout", "stderr" or file paths
  std::vector<std::string> ErrorOutputPaths;  // where the logger's own errors go
  std::map<std::string, types::Any> InitialFields;
  static const types::Type* Reflect();
};

// The presets of the development logger: debug level, development mode, console encoding with
// the keys M, L, T, N, C and S, capital levels, ISO 8601 times, readable durations, short
// callers, entries and errors to standard error.
Config DevelopmentConfig();

// What NewLogger(config) would fail with, found without opening or creating anything: the
// level and encoding errors below, and for each file output whether it could be opened for
// appending (an existing file writable, or a missing one creatable in its directory).
types::Error CheckConfig(const Config& config);
// The same for one output path of the forms of outputPaths.
types::Error CheckOutput(const std::string& path);

// A logger as `config` describes it. Fails with "unrecognized level: %q", "no encoder name
// specified", "no encoder registered for name %q", or the error of opening an output.
types::Result<std::unique_ptr<StructuredLogger>> NewLogger(const Config& config);

}  // namespace kelpwave::logging

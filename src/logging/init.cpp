// InitializeLogger: the process logger from the logging configuration file, read through a
// configuration loader of its own.
#include "configuration/configuration.h"
#include "logging/internal.h"
#include "logging/logger_config.h"
#include "logging/logging.h"

namespace kelpwave::logging {

// A configuration that cannot be loaded is not an error for the caller: the reason is logged
// plainly and a development logger takes over. One that loads but cannot be built into a logger is
// returned as an error, with no such fallback.
types::Error InitializeLogger(const std::string& path) {
  Config config;
  Config* target = &config;
  std::unique_ptr<configuration::Configuration> loader = configuration::New();
  if (types::Error err = loader->Load(types::Value::Of(target), {path})) {
    PlainLog("Loading of logger config has been failed [" + err.message() + "]");
    auto [logger, build_err] = NewLogger(DevelopmentConfig());
    if (build_err) return build_err;
    // Taken before the move, after which `logger` can no longer be used to reach the object.
    StructuredLogger* dev = logger.get();
    if (types::Error set_err = internal::SetProcessLogger(std::move(logger))) return set_err;
    dev->Infof("Logger has been initialized as development mode");
    return {};
  }
  auto [logger, build_err] = NewLogger(config);
  if (build_err) return build_err;
  return internal::SetProcessLogger(std::move(logger));
}

}  // namespace kelpwave::logging

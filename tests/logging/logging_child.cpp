// Runs one scenario of the process logger in a process of its own, for process_test.cpp:
//   logging_child init PATH ACTION    InitializeLogger(PATH), then ACTION through Logger()
//   logging_child none - ACTION       ACTION through Logger() without InitializeLogger
//   logging_child direct FILE ACTION  ACTION through a JSON logger (debug level) built
//                                     directly, writing to FILE
// ACTION: info (a debug, an info and a warn entry), panic (an info entry, then Panic with an
// error). The child exits with status 0 when the action returns. A failing InitializeLogger
// prints "init: <error>" on standard output and goes on with the action.
#include <cstdio>
#include <string>

#include "logging/logger_config.h"
#include "logging/logging.h"

namespace logging = kelpwave::logging;

namespace {

// The tests look for this frame in stack traces.
[[gnu::noinline]] void Run(logging::StructuredLogger& logger, const std::string& action) {
  if (action == "info") {
    logger.Debugf("debug entry {}", 0);
    logger.Infof("info entry {}", 1);
    logger.Warnf("warn entry {}", 2);
  } else if (action == "panic") {
    logger.Infof("before panic");
    logger.Panic(kelpwave::types::Error("Config: fatal start-up error"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  std::string mode = argv[1], path = argv[2], action = argv[3];
  if (mode == "direct") {
    logging::Config config;
    config.Level = "debug";
    config.Encoding = "json";
    config.EncoderConfig.MessageKey = "msg";
    config.EncoderConfig.LevelKey = "level";
    config.OutputPaths = {path};
    auto [logger, err] = logging::NewLogger(config);
    if (err) {
      std::printf("new: %s\n", err.message().c_str());
      return 65;
    }
    Run(*logger, action);
    return 0;
  }
  if (mode == "init") {
    if (kelpwave::types::Error err = logging::InitializeLogger(path)) {
      std::printf("init: %s\n", err.message().c_str());
      std::fflush(stdout);
    }
  }
  Run(logging::Logger(), action);
  return 0;
}

// Figures of the process logger: the cost of a disabled call, and of a JSON entry written to a
// file, each against the nearest thing one could write by hand or with a plain file logger.
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "figure.h"
#include "logging/logger_config.h"
#include "logging/logging.h"

namespace logging = kelpwave::logging;

int main() {
  using kelpwave::bench::PrintFigure;
  using kelpwave::bench::Ratio;

  char tmpl[] = "/tmp/kw-logging-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;

  {
    // A debug call on an info logger against the level comparison it cannot do without.
    logging::Config config;
    config.Level = "info";
    config.Encoding = "json";
    config.EncoderConfig.MessageKey = "msg";
    config.OutputPaths = {dir + "/disabled.log"};
    auto [logger, err] = logging::NewLogger(config);
    if (err) return 1;
    std::atomic<int> level{static_cast<int>(logging::Level::Info)};
    const std::string name = "member";
    int id = 42;
    double r = Ratio(
        [&] {
          benchmark::DoNotOptimize(id);
          logger->Debugf("request {} for {}", id, name);
        },
        [&] {
          benchmark::DoNotOptimize(id);
          if (level.load(std::memory_order_relaxed) <= static_cast<int>(logging::Level::Debug)) {
            benchmark::DoNotOptimize(name);
          }
        });
    PrintFigure("logging.disabled_entry_vs_level_check", r, "<=", 3);
  }
  {
    // An info entry with two fields, time, level and caller, as JSON into a file, against a
    // plain file logger writing the same message and values in its default layout.
    logging::Config config;
    config.Level = "info";
    config.Encoding = "json";
    config.EncoderConfig.MessageKey = "msg";
    config.EncoderConfig.LevelKey = "level";
    config.EncoderConfig.TimeKey = "ts";
    config.EncoderConfig.CallerKey = "caller";
    config.EncoderConfig.TimeEncoder = "iso8601";
    config.OutputPaths = {dir + "/json.log"};
    auto [logger, err] = logging::NewLogger(config);
    if (err) return 1;
    auto plain = spdlog::basic_logger_mt("plain", dir + "/plain.log", true);
    const std::string method = "GET";
    int status = 200;
    double r = Ratio([&] { logger->Infow("request served", "method", method, "status", status); },
                     [&] { plain->info("request served method={} status={}", method, status); }, 100'000, 7);
    logger->Sync();
    plain->flush();
    PrintFigure("logging.json_file_entry_vs_spdlog", r, "<=", 1.5);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

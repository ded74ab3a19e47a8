// The process logger for the web tests: JSON entries into a temporary file that the tests read
// back, so that a test can check which lines were logged and in which order.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "support/temp_dir.h"

namespace kelpwave::web::testing {

class LogCapture {
 public:
  // The one capture of the process; sets up the process logger on first use. Its directory
  // goes at exit (the logger's open file needs no name).
  static LogCapture& Get() {
    static LogCapture capture;
    return capture;
  }

  // The messages logged so far at `level` ("info", "warn").
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      if (line.find(R"("L":")" + level + R"(")") == std::string::npos) continue;
      size_t at = line.find(R"("M":")");
      if (at == std::string::npos) continue;
      at += 5;
      size_t end = line.find('"', at);
      out.push_back(line.substr(at, end - at));
    }
    return out;
  }

  std::vector<std::string> Lines() const {
    logging::Logger().Sync();
    std::vector<std::string> lines;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  LogCapture() {
    path_ = dir_ / "log.json";
    // Set up as the process does it: from a logging configuration file.
    std::string config = dir_ / "logging.json";
    {
      std::ofstream out(config);
      out << R"({"level": "debug", "encoding": "json", "encoderConfig": {"messageKey": "M", "levelKey": "L"},)"
          << R"( "outputPaths": [")" << path_ << R"("], "errorOutputPaths": ["stderr"]})";
    }
    if (logging::InitializeLogger(config)) std::abort();
  }

  kelpwave::test_support::TempDir dir_{"kw-web-log"};
  std::string path_;
};

}  // namespace kelpwave::web::testing

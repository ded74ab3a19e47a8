// The process logger seen from outside: each case runs logging_child in a process of its own,
// in a fresh temporary directory, with a controlled environment, and reads back its exit
// status, standard output and standard error.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The prefix of a plain process log line: local "YYYY/MM/DD HH:MM:SS ".
constexpr const char* kPlainStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

struct Outcome {
  int status = -1;  // the exit status, or -1 when the child did not exit normally
  std::string out, err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
  return parts;
}

class ProcessTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }

  // Runs logging_child with `args` in dir_. The environment holds HOME (dir_), the sanitizer
  // settings and TZ of this process, and `env`; nothing else, so that no variable of the
  // machine overrides a logging setting.
  Outcome Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const {
    std::vector<std::string> vars = {"HOME=" + dir_};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
      if (const char* v = std::getenv(name)) vars.push_back(std::string(name) + "=" + v);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<std::string> argv = {LOGGING_CHILD};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& v : vars) cenv.push_back(v.data());
    cenv.push_back(nullptr);
    std::string out_path = dir_ + "/child.out", err_path = dir_ + "/child.err";

    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    Outcome o;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = ReadFile(out_path);
    o.err = ReadFile(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return o;
  }

  kelpwave::test_support::TempDir tmp_{"kw-logging-proc"};
  std::string dir_ = tmp_.path();
};

TEST_F(ProcessTest, LoggerBeforeInitializeEndsTheProcessWithStatus2) {
  Outcome o = Run({"none", "-", "info"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, MatchesRegex(std::string(kPlainStamp) + "Initialize Logger first to use Logger\n"));
}

TEST_F(ProcessTest, PanicWritesAndFlushesItsEntryThenExitsWithStatus2) {
  std::string file = dir_ + "/panic.log";
  Outcome o = Run({"direct", file, "panic"});
  EXPECT_EQ(o.status, 2);
  // The file output holds entries in memory; both must have reached the file.
  std::vector<std::string> lines = Split(ReadFile(file), '\n');
  ASSERT_EQ(lines.size(), 2u) << ReadFile(file);
  EXPECT_EQ(json::parse(lines[0]), json({{"level", "info"}, {"msg", "before panic"}}));
  EXPECT_EQ(json::parse(lines[1]), json({{"level", "panic"}, {"msg", "Config: fatal start-up error"}}));
}

// When the file cannot be loaded: the loader's error on the plain log, then the development
// logger on standard error, its first entry the notice of development mode.
TEST_F(ProcessTest, DevelopmentFallbackWhenTheFileCannotBeLoaded) {
  struct Case {
    std::string path;
    std::string file, content;  // a file to create first, if any
    std::string failure;        // the plain log line after its stamp, as a regex
  };
  const Case cases[] = {
      {"", "", "", R"(Loading of logger config has been failed \[Config: have no config files in \[\[\]\]\])"},
      {"missing.json", "", "",
       R"(Loading of logger config has been failed \[Config: have no config files in \[\[missing\.json\]\]\])"},
      {"sub", "sub/keep", "",
       R"(Loading of logger config has been failed \[Config: have no config files in \[\[sub\]\]\])"},
      {"broken.json", "broken.json", "{\"level\": ", R"(Loading of logger config has been failed \[.+\])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path " + c.path);
    if (!c.file.empty()) {
      fs::create_directories(fs::path(dir_ + "/" + c.file).parent_path());
      Write(c.file, c.content);
    }
    Outcome o = Run({"init", c.path, "info"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    std::vector<std::string> lines = Split(o.err, '\n');
    ASSERT_GE(lines.size(), 5u) << o.err;
    EXPECT_THAT(lines[0], MatchesRegex(kPlainStamp + c.failure));

    // Console entries: time, capital level, short caller, message; debug level and up.
    const std::pair<std::string, std::string> want[] = {{"INFO", "Logger has been initialized as development mode"},
                                                        {"DEBUG", "debug entry 0"},
                                                        {"INFO", "info entry 1"},
                                                        {"WARN", "warn entry 2"}};
    for (size_t i = 0; i < 4; ++i) {
      std::vector<std::string> parts = Split(lines[i + 1], '\t');
      ASSERT_EQ(parts.size(), 4u) << lines[i + 1];
      EXPECT_THAT(parts[0],
                  MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[-+][0-9]{4})"));
      EXPECT_EQ(parts[1], want[i].first);
      EXPECT_THAT(parts[2], MatchesRegex(i == 0 ? "logging/init\\.cpp:[0-9]+" : "logging/logging_child\\.cpp:[0-9]+"));
      EXPECT_EQ(parts[3], want[i].second);
    }
    // Development mode: the warn entry carries a stack trace that starts at the calling frame.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_THAT(lines[5], StartsWith("(anonymous namespace)::Run(")) << o.err;
    if (!c.file.empty()) fs::remove_all(dir_ + "/" + fs::path(c.file).begin()->string());
  }
}

// A file that loads: its settings and nothing else; nothing on the plain log.
TEST_F(ProcessTest, LoadedFileConfiguresTheLogger) {
  struct Case {
    std::string name, content;
    std::map<std::string, std::string> env;
    std::vector<std::string> levels;  // of the entries written to out.log
  };
  const std::string json_warn =
      R"({"level": "warn", "encoding": "json", "outputPaths": ["out.log"],
          "encoderConfig": {"messageKey": "msg", "levelKey": "level"}})";
  const Case cases[] = {
      {"logging.json", json_warn, {}, {"warn"}},
      // Mixed case.
      {"logging.json",
       R"({"level": "Info", "encoding": "json", "outputPaths": ["out.log"],
           "encoderConfig": {"messageKey": "msg", "levelKey": "level"}})",
       {},
       {"info", "warn"}},
      // YAML under an extension of no format: found after TOML and JSON fail.
      {"logging.conf",
       "level: debug\nencoding: json\noutputPaths: [out.log]\nencoderConfig:\n  messageKey: msg\n  levelKey: level\n",
       {},
       {"debug", "info", "warn"}},
      {"logging.yaml",
       "level: ERROR\nencoding: json\noutputPaths: [out.log]\nencoderConfig:\n  messageKey: msg\n  levelKey: level\n",
       {},
       {}},
      // The environment pass runs over the record after the file.
      {"logging.json", json_warn, {{"_Level", "debug"}}, {"debug", "info", "warn"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.content);
    Write(c.name, c.content);
    fs::remove(dir_ + "/out.log");
    Outcome o = Run({"init", c.name, "info"}, c.env);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    std::vector<std::string> levels;
    for (const std::string& line : Split(ReadFile(dir_ + "/out.log"), '\n')) {
      json e = json::parse(line);
      EXPECT_EQ(e.size(), 2u) << line;  // only the two configured parts
      levels.push_back(e["level"]);
    }
    EXPECT_EQ(levels, c.levels);
    fs::remove(dir_ + "/" + c.name);
  }
}

TEST_F(ProcessTest, WarnEntriesAsJsonOnStandardOutput) {
  Write("logging.json", R"({"level": "WARN", "encoding": "json", "outputPaths": ["stdout"],
                            "encoderConfig": {"messageKey": "message"},
                            "initialFields": {"zone": {"id": [7, "b"]}, "app": "gw", "on": true}})");
  Outcome o = Run({"init", "logging.json", "info"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, R"({"message":"warn entry 2","app":"gw","on":true,"zone":{"id":[7,"b"]}})"
                   "\n");
}

// A file that loads but describes no usable logger: InitializeLogger fails, there is no
// fallback, and the first log call ends the process.
TEST_F(ProcessTest, UnusableFileLeavesNoLogger) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"level": "info", "encoding": "xml"})", R"(init: no encoder registered for name "xml")"},
      {R"({"level": "info"})", "init: no encoder name specified"},
      {R"({"level": "loud", "encoding": "json"})", R"(init: unrecognized level: "loud")"},
      {R"({"encoding": "json", "outputPaths": ["missing-dir/x.log"]})",
       "init: open missing-dir/x.log: No such file or directory"},
  };
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(content);
    Write("logging.json", content);
    Outcome o = Run({"init", "logging.json", "info"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, message + "\n");
    EXPECT_THAT(o.err, MatchesRegex(std::string(kPlainStamp) + "Initialize Logger first to use Logger\n"));
  }
}

// The example shipped with the repository loads and sets up an info-level console logger.
TEST_F(ProcessTest, ExampleConfigurationLoads) {
  Outcome o = Run({"init", KELPWAVE_EXAMPLE_LOGGING, "info"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  std::vector<std::string> lines = Split(o.err, '\n');
  ASSERT_EQ(lines.size(), 2u) << o.err;
  const std::pair<std::string, std::string> want[] = {{"INFO", "info entry 1"}, {"WARN", "warn entry 2"}};
  for (size_t i = 0; i < 2; ++i) {
    std::vector<std::string> parts = Split(lines[i], '\t');
    ASSERT_EQ(parts.size(), 4u) << lines[i];
    EXPECT_EQ(parts[1], want[i].first);
    EXPECT_EQ(parts[3], want[i].second);
  }
}

TEST_F(ProcessTest, PanicThroughTheProcessLogger) {
  Write("logging.json", R"({"level": "info", "encoding": "json", "outputPaths": ["out.log"],
                            "encoderConfig": {"messageKey": "msg", "levelKey": "level", "callerKey": "caller"}})");
  Outcome o = Run({"init", "logging.json", "panic"});
  EXPECT_EQ(o.status, 2);
  std::vector<std::string> lines = Split(ReadFile(dir_ + "/out.log"), '\n');
  ASSERT_EQ(lines.size(), 2u);
  json e = json::parse(lines[1]);
  EXPECT_EQ(e["level"], "panic");
  EXPECT_EQ(e["msg"], "Config: fatal start-up error");
  EXPECT_THAT(e["caller"].get<std::string>(), MatchesRegex("logging/logging_child\\.cpp:[0-9]+"));
}

}  // namespace

// The gateway executable (named by $KELPWAVE_BINARY, which CTest sets) in a child process, run
// in a directory of the test's with its standard output and error in files there, for the
// tests that take the whole program end to end.
//
//   GatewayProcess g(dir, {"-config-dir", dir + "/conf", "-log-config=" + dir + "/logging.json"});
//   ASSERT_TRUE(g.AwaitStderr("Server[gw]: Started"));
//   g.Signal(SIGTERM);
//   EXPECT_EQ(g.Wait(), 0);
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelpwave::test_support {

// The gateway executable's path, or empty when $KELPWAVE_BINARY is not set.
inline std::string GatewayBinary() {
  const char* b = std::getenv("KELPWAVE_BINARY");
  return b != nullptr ? b : "";
}

class GatewayProcess {
 public:
  // `env` adds "NAME=value" entries to the environment the child inherits (replacing a NAME
  // it has).
  GatewayProcess(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : out_(dir + "/stdout"), err_(dir + "/stderr") {
    // Gone before the child starts, so that nothing of an earlier run is read as this one's.
    unlink(out_.c_str());
    unlink(err_.c_str());
    std::vector<std::string> all{GatewayBinary()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      std::string name = v.substr(0, v.find('='));
      bool replaced = false;
      for (const std::string& x : env) replaced = replaced || x.substr(0, x.find('=')) == name;
      if (!replaced) vars.push_back(std::move(v));
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~GatewayProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  void Signal(int sig) const { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit status (128 + the signal for a process a signal ended), or -1 when the process did
  // not end within `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *status_;
  }

  // Whether standard error holds `text` within `limit`.
  bool AwaitStderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string Stderr() const { return Read(err_); }
  std::string Stdout() const { return Read(out_); }

  // The JSON entries of standard error as (level, message) pairs, for a logger configured with
  // the keys "level" and "msg".
  std::vector<std::pair<std::string, std::string>> Entries() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(Stderr());
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] != '{') continue;
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      out.emplace_back(j.value("level", ""), j.value("msg", ""));
    }
    return out;
  }

  // Whether an entry of `level` has a message that begins with `prefix`.
  bool Logged(const std::string& level, const std::string& prefix) const {
    for (auto& [l, m] : Entries())
      if (l == level && m.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace kelpwave::test_support

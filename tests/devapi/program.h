// Processes and ports for the tests of kelpwave-devapi and scripts/run-demo.
//
// Program: a program under test in a child process that leads a process group of its own, with its
// standard output and error in files of a directory of the test's: for kelpwave-devapi and for
// scripts/run-demo, whose whole group a test can signal as Ctrl-C in a terminal does, and then
// check for processes left behind.
//
//   Program p(dir, {"/bin/bash", script}, {"NAME=value"});
//   ASSERT_TRUE(p.Await(Program::kStderr, "ready"));
//   p.SignalGroup(SIGINT);
//   EXPECT_EQ(p.Wait(), 0);
//   EXPECT_TRUE(p.GroupGone());
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelpwave::devapi_test {

class Program {
 public:
  enum Stream { kStdout, kStderr };

  // Runs argv[0] with `argv`, in this process's environment plus `env` ("NAME=value").
  Program(const std::string& dir, std::vector<std::string> argv, std::vector<std::string> env = {})
      : out_(dir + "/stdout"), err_(dir + "/stderr") {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // Made before the fork: the child of a process with threads may only call what is safe
    // after a fork.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    for (auto& e : env) cenv.push_back(e.data());
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // also here, so that the group exists when we return
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!status_) ::waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void Signal(int sig) const { ::kill(pid_, sig); }
  // To every process of the group, as a terminal sends Ctrl-C to its foreground group.
  void SignalGroup(int sig) const { ::kill(-pid_, sig); }

  // The exit status (128 + the signal for a process a signal ended), or -1 when the program did
  // not end within `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *status_;
  }

  // Whether no process is left in the program's group; checked after Wait.
  bool GroupGone() const { return ::kill(-pid_, 0) != 0 && errno == ESRCH; }

  // Whether the stream holds `text` within `limit`; false at once when the program has ended
  // without writing it.
  bool Await(Stream s, const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Read(s).find(text) != std::string::npos) return true;
      if (Wait(std::chrono::milliseconds(0)) >= 0) return Read(s).find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Read(Stream s) const {
    std::ifstream in(s == kStdout ? out_ : err_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A listening socket on a loopback port, held while the object lives: the port is in use.
class TakenPort {
 public:
  explicit TakenPort(int port) : port_(port), fd_(Listen(port)) {}
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // A listening socket on 127.0.0.1:port, or -1.
  static int Listen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

 private:
  int port_;
  int fd_;
};

// Whether a loopback port can be listened on now.
inline bool PortFree(int port) {
  int fd = TakenPort::Listen(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

}  // namespace kelpwave::devapi_test

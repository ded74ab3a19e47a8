// A redis-server of a test's own on a free loopback port, without persistence, with a control
// connection for looking at what the code under test left in it. It can be stopped and started
// again on the same port, and paused (SIGSTOP) so that it stops answering.
//
//   RedisServer redis;
//   ASSERT_TRUE(redis.up());
//   redis.Command("DBSIZE");   // "0"
//   redis.Pause(); ... redis.Continue();
//   redis.Restart();
#pragma once

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "support/api_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kelpwave::test_support {

class RedisServer {
 public:
  RedisServer() : port_(ApiServer::FreePort()) { Start(); }
  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Whether the server answers the control connection.
  bool up() const { return control_ != nullptr; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The Unix socket it listens on besides.
  std::string socket() const { return dir_ / "redis.sock"; }

  // A command given as its words; the reply as text (an integer in decimal, nil as "<nil>", an
  // array as its elements joined by blanks), "<no reply>" when the server did not answer.
  std::string Command(std::initializer_list<std::string> words) {
    if (control_ == nullptr) return "<no reply>";
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& w : words) {
      argv.push_back(w.data());
      lens.push_back(w.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(control_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r == nullptr) return "<no reply>";
    std::string s = Text(r);
    freeReplyObject(r);
    return s;
  }

  // SIGSTOP: the server keeps its connections but answers nothing until Continue.
  void Pause() { kill(pid_, SIGSTOP); }
  void Continue() { kill(pid_, SIGCONT); }

  // Ends the server (its data goes with it) and starts a new one on the same port.
  void Restart() {
    Stop();
    Start();
  }

  void Stop() {
    if (control_ != nullptr) redisFree(control_);
    control_ = nullptr;
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }

 private:
  static std::string Text(const redisReply* r) {
    switch (r->type) {
      case REDIS_REPLY_INTEGER:
        return std::to_string(r->integer);
      case REDIS_REPLY_NIL:
        return "<nil>";
      case REDIS_REPLY_ARRAY: {
        std::string s;
        for (size_t i = 0; i < r->elements; ++i) s += (i == 0 ? "" : " ") + Text(r->element[i]);
        return s;
      }
      default:
        return std::string(r->str, r->len);
    }
  }

  void Start() {
    std::vector<std::string> args = {"redis-server", "--port",    std::to_string(port_), "--bind",
                                     "127.0.0.1",    "--save",    "",                    "--appendonly",
                                     "no",           "--dir",     dir_.path(),           "--logfile",
                                     dir_ / "redis.log", "--unixsocket", socket()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its output (there is little besides the log file) does not hold the test's pipes open.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawnp(&pid_, "redis-server", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
      pid_ = 0;
      return;
    }
    // Ready when it answers PING; a server that does not come up fails the tests, not hangs them.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      timeval tv{5, 0};
      control_ = redisConnectWithTimeout("127.0.0.1", port_, tv);
      if (control_ != nullptr && control_->err == 0) {
        redisSetTimeout(control_, tv);
        if (Command({"PING"}) == "PONG") return;
      }
      if (control_ != nullptr) redisFree(control_);
      control_ = nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  TempDir dir_{"kw-redis"};
  int port_;
  pid_t pid_ = 0;
  redisContext* control_ = nullptr;
};

}  // namespace kelpwave::test_support

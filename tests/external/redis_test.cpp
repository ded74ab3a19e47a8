// The Redis pool against a real redis-server, started on a free loopback port for these tests.
#include "external/redis.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/api_server.h"
#include "support/temp_dir.h"
#include "web/log_capture.h"

// Checks the pool from both ends, through its own counts of open, idle and waiting connections and
// through the client list of a live server. RedisServer starts that server and holds a control
// connection to it, so the server's count is the pool's connections plus one. The RedisPool
// fixture gives each test its own server, and tests borrow a Conn from a Pool, run commands on it,
// and give it back by ending its scope or overwriting it. The server notices a close a little
// later than the pool, so its count is then polled.
extern char** environ;

namespace kelpwave::external::redis {
namespace {

using namespace std::chrono_literals;

// A redis-server of its own, on tcp and on a unix socket, with a control connection for
// looking at what the pool does from the server's side.
class RedisServer {
 public:
  RedisServer() : port_(test_support::ApiServer::FreePort()), socket_(dir_ / "redis.sock") {
    std::vector<std::string> args = {"redis-server", "--port",         std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save",       "",               "--appendonly",        "no",     "--unixsocket",
                                     socket_,        "--dir",          dir_.path(),           "--logfile", dir_ / "redis.log"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not grow or change from here until
    // the spawn; the null after them marks the end of the list for posix_spawnp.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) std::abort();
    // Ready when it answers PING; a server that does not come up fails the tests, not hangs them.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      // A refused connect still yields a context, with err set, so each failed try has to be
      // freed. Clearing the pointer as well leaves up() false once the ten seconds are over.
      control_ = redisConnect("127.0.0.1", port_);
      if (control_ != nullptr && control_->err == 0 && Command("PING") == "PONG") return;
      if (control_ != nullptr) redisFree(control_);
      control_ = nullptr;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Waiting after the signal reaps the child and makes sure the server has exited before dir_, its
  // working directory, is destroyed with the other members.
  ~RedisServer() {
    if (control_ != nullptr) redisFree(control_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  bool up() const { return control_ != nullptr; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& socket() const { return socket_; }

  // Gives the reply as text, integers in decimal; an error reply comes back as its message like
  // any other text. The text is copied out before the reply that owns it is freed. cmd is a
  // hiredis format string, so a percent sign in it would call for an argument.
  std::string Command(const char* cmd) {
    auto* r = static_cast<redisReply*>(redisCommand(control_, cmd));
    if (r == nullptr) return "<no reply>";
    std::string s = r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer) : std::string(r->str, r->len);
    freeReplyObject(r);
    return s;
  }

  // The connections the server has open, this control connection included.
  int Clients() {
    std::istringstream list(Command("CLIENT LIST"));
    int n = 0;
    for (std::string line; std::getline(list, line);) n += line.empty() ? 0 : 1;
    return n;
  }
  // Waits for the server to notice closed connections; the count it settled on.
  int ClientsSettlingAt(int want) {
    auto until = std::chrono::steady_clock::now() + 5s;
    int n = Clients();
    while (n != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
      n = Clients();
    }
    return n;
  }

 private:
  // Declared before socket_, whose initializer builds a path from it; members are initialized in
  // this order.
  test_support::TempDir dir_{"kw-redis"};
  int port_;
  std::string socket_;
  pid_t pid_ = 0;
  redisContext* control_ = nullptr;
};

class RedisPool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.up()) << "redis-server did not start"; }

  std::shared_ptr<Pool> NewPool(Pool::Options options = {}) { return Pool::New("tcp", server_.address(), options); }

  // The server numbers each connection and does not give a number out twice while it runs, so
  // equal ids mean the same connection.
  static std::string Id(Conn& c) { return c.Do({"CLIENT", "ID"}).value; }

  // There is no deadline here, so the condition must be one that another thread is bound to bring
  // about.
  static void WaitUntil(const std::function<bool()>& cond) {
    while (!cond()) std::this_thread::sleep_for(1ms);
  }

  RedisServer server_;
};

TEST_F(RedisPool, InitPackageLogsAndOpensNothing) {
  auto& log = web::testing::LogCapture::Get();
  Redis settings{"tcp", server_.address()};
  InitPackage(&settings);
  EXPECT_EQ(log.Messages("info").back(), "Redis: initialized [tcp:" + server_.address() + "]");
  ASSERT_NE(ProcessPool(), nullptr);
  EXPECT_EQ(ProcessPool()->Open(), 0u);
  EXPECT_EQ(server_.Clients(), 1);

  // The process-wide pool really serves, and DestroyPackage closes its idle connection.
  {
    auto [conn, err] = ProcessPool()->Get();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(conn.Do({"PING"}).value, "PONG");
  }
  // The control connection and the one just returned, which the pool keeps open as idle.
  EXPECT_EQ(server_.Clients(), 2);
  DestroyPackage(&settings);
  EXPECT_EQ(ProcessPool()->Open(), 0u);
  EXPECT_EQ(server_.ClientsSettlingAt(1), 1);
  EXPECT_EQ(ProcessPool()->Get().error.message(), "Redis: the pool is closed");
}

TEST_F(RedisPool, ReturnedConnectionsAreReusedUntilStale) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds idle_timeout;
    // Whether the second Get is expected to receive the connection that the first one gave back.
    bool reused;
  } cases[] = {{"default 240 s", Pool::Options().idle_timeout, true}, {"stale at once", 0ns, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool::Options options;
    options.idle_timeout = c.idle_timeout;
    auto pool = NewPool(options);
    std::string first, second;
    {
      auto [conn, err] = pool->Get();
      ASSERT_FALSE(err) << err.message();
      first = Id(conn);
    }
    // True in the stale case too: age is judged at the next Get, not when the connection comes
    // back.
    EXPECT_EQ(pool->Idle(), 1u);
    {
      auto [conn, err] = pool->Get();
      ASSERT_FALSE(err) << err.message();
      second = Id(conn);
      EXPECT_EQ(pool->Open(), 1u);  // a stale one is closed, not kept beside the new one
    }
    EXPECT_EQ(first == second, c.reused) << first << " " << second;
    pool->Close();
    EXPECT_EQ(server_.ClientsSettlingAt(1), 1);
  }
}

TEST_F(RedisPool, AtMostThreeOpenAndOneIdleAndTheFourthWaits) {
  auto pool = NewPool();
  std::vector<Conn> held;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto [conn, err] = pool->Get();
    ASSERT_FALSE(err) << err.message();
    ids.push_back(Id(conn));
    held.push_back(std::move(conn));
  }
  EXPECT_EQ(pool->Open(), 3u);
  EXPECT_EQ(server_.Clients(), 4);

  std::string fourth_id;
  std::thread fourth([&] {
    auto [conn, err] = pool->Get();
    if (!err) fourth_id = Id(conn);
  });
  // The fourth caller must already be waiting when a connection is returned; otherwise it could
  // find that connection idle and the hand-over would go untested.
  WaitUntil([&] { return pool->Waiting() == 1; });
  EXPECT_EQ(pool->Open(), 3u);

  held[1] = Conn();  // handed straight to the waiting caller
  fourth.join();
  EXPECT_EQ(fourth_id, ids[1]);
  EXPECT_EQ(pool->Waiting(), 0u);

  // The fourth caller's connection came back when its thread ended, and held[1] is empty, so this
  // returns only the other two. With room for one idle connection, open falls from 3 to 1.
  held.clear();  // of the three coming back, one is kept
  EXPECT_EQ(pool->Idle(), 1u);
  EXPECT_EQ(pool->Open(), 1u);
  EXPECT_EQ(server_.ClientsSettlingAt(2), 2);
}

TEST_F(RedisPool, CloseFailsWaitersAndClosesWhatComesBack) {
  auto pool = NewPool();
  std::vector<Conn> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::move(pool->Get().value));
  std::string waiter_error;
  std::thread waiter([&] { waiter_error = pool->Get().error.message(); });
  WaitUntil([&] { return pool->Waiting() == 1; });
  pool->Close();
  // Joining first makes it sound to read waiter_error, which the other thread writes.
  waiter.join();
  EXPECT_EQ(waiter_error, "Redis: the pool is closed");
  EXPECT_EQ(held[0].Do({"PING"}).value, "PONG");  // borrowed ones still work until returned
  held.clear();
  EXPECT_EQ(pool->Open(), 0u);
  EXPECT_EQ(pool->Idle(), 0u);
  EXPECT_EQ(server_.ClientsSettlingAt(1), 1);
}

TEST_F(RedisPool, NetworksRepliesAndFailures) {
  auto unix_pool = Pool::New("unix", server_.socket());
  {
    auto [conn, err] = unix_pool->Get();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(conn.Do({"PING"}).value, "PONG");
    // The explicit length 3 carries the zero byte through; a plain C string would end after the
    // "a".
    EXPECT_EQ(conn.Do({"SET", "k", std::string_view("a\0b", 3)}).value, "OK");
    EXPECT_EQ(conn.Do({"GET", "k"}).value, std::string("a\0b", 3));
    EXPECT_EQ(conn.Do({"GET", "missing"}).value, "");
    EXPECT_EQ(conn.Do({"INCR", "n"}).value, "1");
    EXPECT_EQ(conn.Do({"NOSUCHCOMMAND"}).error.message().rfind("ERR unknown command", 0), 0u);
    EXPECT_EQ(conn.Do({"PING"}).value, "PONG");  // an error reply leaves the connection usable
  }
  EXPECT_EQ(unix_pool->Idle(), 1u);

  int closed_port = test_support::ApiServer::FreePort();
  auto refused = Pool::New("tcp", "127.0.0.1:" + std::to_string(closed_port));
  // Four tries are one more than the three places, so a place lost on each failure would leave the
  // last try waiting.
  for (int i = 0; i < 4; ++i) {  // a failed dial gives its place back: never a wait
    auto [conn, err] = refused->Get();
    EXPECT_EQ(err.message(), "Redis: dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused");
  }
  EXPECT_EQ(refused->Open(), 0u);
  EXPECT_EQ(Pool::New("udp", "x")->Get().error.message(), "Redis: dial x: unknown network \"udp\"");
  // No port, a port with a letter after the digits, and a port above 65535. New accepts them all,
  // and the error comes from Get.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:63x", "127.0.0.1:70000"})
    EXPECT_EQ(Pool::New("tcp", bad)->Get().error.message(), fmt::format("Redis: dial tcp {}: missing or bad port", bad));
}

}  // namespace
}  // namespace kelpwave::external::redis

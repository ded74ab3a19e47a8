// What a Server tells its observer, over real sockets on 127.0.0.1: each reply with its request,
// servlet, upstream note, size and duration; connections opened and closed; connections refused
// over the concurrency cap.
#include "web/observer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "task/task.h"
#include "web/log_capture.h"
#include "web/server.h"

namespace kelpwave::web {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Seen {
  size_t loop;
  std::string method, path, servlet, remote, upstream;
  int status;
  uint64_t body_bytes;
  std::chrono::nanoseconds duration;
  std::string route{};
  bool limited = false;
  std::string token_failure{};
};

class Recorder : public Observer {
 public:
  void OnConnection(size_t loop, bool open) override {
    std::lock_guard lock(mu);
    (open ? opened : closed)++;
    loops.push_back(loop);
  }
  void OnRefused(size_t) override {
    std::lock_guard lock(mu);
    ++refused;
  }
  void OnReply(const ReplyInfo& r) override {
    std::lock_guard lock(mu);
    replies.push_back({r.loop, std::string(r.method), std::string(r.path), std::string(r.servlet),
                       std::string(r.remote), std::string(r.upstream), r.status, r.body_bytes, r.duration,
                       std::string(r.route), r.limited, std::string(r.token_failure)});
  }
  // Whether `done` comes to hold (under the lock) within 10 s.
  bool Await(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(mu);
        if (done()) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::mutex mu;
  int opened = 0, closed = 0, refused = 0;
  std::vector<size_t> loops;
  std::vector<Seen> replies;
};

// Preflights are answered before routing; the listener's address is kept for the test.
class Handlers : public http::ServerHandlers {
 public:
  bool CheckOrigin(Request& req) override { return req.Method() == "OPTIONS" && req.HasHeader("Origin"); }
  types::Result<std::shared_ptr<web::Listener>> Listener(const ServerCtxPtr& ctx) override {
    // With port 0 the system picks the port, so the address is known only once the base call has
    // opened the listener. If that fails, addr stays empty and Start gives up after 10 s.
    auto result = http::ServerHandlers::Listener(ctx);
    std::lock_guard lock(mu);
    if (result.value) addr = result.value->Addr();
    return result;
  }
  std::mutex mu;
  std::string addr;
};

// "/app/fail" fails; "/app/limited" and "/app/token" note their route and a refusal;
// anything else notes an upstream after a wait that another thread ends, as the API server
// client does.
class App : public Servlets {
 public:
  types::Error Handle(const ServletCtxPtr&, Request& req) override {
    if (RequestPath(req) == "/fail") return types::Error("broken");
    if (RequestPath(req) == "/limited") {
      NoteRoute("/limited");
      NoteLimited();
      req.Response().SetStatus(429);
      return {};
    }
    if (RequestPath(req) == "/token") {
      NoteRoute("/token");
      task::Suspend([](task::Resume resume) { std::thread([resume] { resume(); }).detach(); });
      NoteTokenFailure("expired");
      return types::Error("Token is expired");
    }
    task::Suspend([](task::Resume resume) { std::thread([resume] { resume(); }).detach(); });
    NoteUpstream("Api.call");
    req.Response().SetBody("done");
    return {};
  }
};

class ObserverTest : public ::testing::Test {
 protected:
  void Start(int64_t concurrency = 0) {
    testing::LogCapture::Get();
    handlers_ = std::make_shared<Handlers>();
    handlers_->Network = "tcp";
    handlers_->Address = "127.0.0.1:0";
    handlers_->Concurrency = concurrency;
    handlers_->RegisterServlet("/app", std::make_shared<App>());
    // Two loops, which is why the tests expect loop numbers below 2.
    server_ = std::make_unique<Server>(handlers_, ServerOptions{.observer = recorder_, .io_threads = 2});
    // The server's start shows as the address below.
    serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(handlers_->mu);
        addr_ = handlers_->addr;
      }
      if (!addr_.empty()) break;
      std::this_thread::sleep_for(1ms);
    }
    // A failed ASSERT leaves only Start, not the test that called it; hence the
    // ASSERT_NO_FATAL_FAILURE around the calls.
    ASSERT_FALSE(addr_.empty());
  }
  void TearDown() override {
    if (!server_) return;
    // Clean-up: the cases have checked what they observe.
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    // Joined after the shutdown, which is what makes ListenAndServe return. A thread still
    // joinable when destroyed would terminate the process.
    serving_.join();
  }
  asio::ip::tcp::socket Connect() {
    asio::ip::tcp::socket s(io_);
    size_t colon = addr_.rfind(':');
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(addr_.substr(colon + 1)))});
    return s;
  }

  asio::io_context io_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<Handlers> handlers_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::string addr_;
};

TEST_F(ObserverTest, EachReplyIsToldWithItsRequestServletUpstreamAndSize) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    std::string method, target;
    test_support::RequestHeaders headers;
    Seen want;  // loop, remote and duration are checked for all
  };
  const std::vector<Case> cases = {
      {"GET", "/app/call?password=secret", {}, {0, "GET", "/app/call", "/app", "", "Api.call", 200, 4, {}}},
      {"POST", "/app//fail", {}, {0, "POST", "/app/fail", "/app", "", "", 500, 6, {}}},
      {"GET", "/elsewhere/x", {}, {0, "GET", "/elsewhere/x", "", "", "", 404, 9, {}}},
      {"get", "/app", {}, {0, "get", "/app", "/app", "", "Api.call", 200, 4, {}}},
      {"OPTIONS", "/app/call", {{"Origin", "https://a.example"}}, {0, "OPTIONS", "/app/call", "", "", "", 200, 0, {}}},
      {"POST", "/app/limited", {}, {0, "POST", "/app/limited", "/app", "", "", 429, 0, {}, "/limited", true}},
      {"POST", "/app/token", {}, {0, "POST", "/app/token", "/app", "", "", 500, 16, {}, "/token", false, "expired"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    test_support::Fetch(addr_, cases[i].method, cases[i].target, cases[i].headers);
    ASSERT_TRUE(recorder_->Await([&] { return recorder_->replies.size() == i + 1; })) << cases[i].target;
    std::lock_guard lock(recorder_->mu);
    const Seen& got = recorder_->replies[i];
    const Seen& want = cases[i].want;
    auto text = [](const Seen& x) {
      return x.method + " " + x.path + " [" + x.servlet + "] [" + x.upstream + "] " + std::to_string(x.status) + " " +
             std::to_string(x.body_bytes) + " route [" + x.route + "]" + (x.limited ? " limited" : "") + " token [" +
             x.token_failure + "]";
    };
    EXPECT_EQ(text(got), text(want)) << cases[i].method << " " << cases[i].target;
    EXPECT_EQ(got.remote.rfind("127.0.0.1:", 0), 0u) << got.remote;
    EXPECT_LT(got.loop, 2u);
    EXPECT_GT(got.duration.count(), 0);
  }

  // A request that cannot be read: its reply is told without method or path.
  auto s = Connect();
  asio::write(s, asio::buffer(std::string("BAD REQUEST LINE\r\n\r\n")));
  ASSERT_TRUE(recorder_->Await([&] { return recorder_->replies.size() == cases.size() + 1; }));
  std::lock_guard lock(recorder_->mu);
  const Seen& bad = recorder_->replies.back();
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.method + bad.path + bad.servlet, "");

  // Off a request coroutine the notes go nowhere.
  NoteUpstream("Nobody.listens");
  NoteRoute("/nowhere");
  NoteLimited();
  NoteTokenFailure("expired");
}

TEST_F(ObserverTest, ConnectionsAreToldOpenedAndClosedAndRefusalsOverTheCap) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  auto first = Connect();
  // Without this wait either connection could be the one that takes the only place.
  ASSERT_TRUE(recorder_->Await([&] { return recorder_->opened == 1; }));
  // The cap is reached: the next connection is answered 503 and closed without a session.
  auto second = Connect();
  std::string reply;
  boost::system::error_code ec;
  // Reads until the server closes; the end of the stream lands in ec instead of being thrown.
  asio::read(second, asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << reply;
  ASSERT_TRUE(recorder_->Await([&] { return recorder_->refused == 1; }));
  first.close();
  // The place has to be free again before the next request, or that one could be refused too.
  ASSERT_TRUE(recorder_->Await([&] { return recorder_->closed == 1; }));
  // A further connection is served again, and every connection closes once.
  test_support::Fetch(addr_, "GET", "/elsewhere");
  ASSERT_TRUE(recorder_->Await([&] { return recorder_->opened == 2 && recorder_->closed == 2; }));
  std::lock_guard lock(recorder_->mu);
  EXPECT_EQ(recorder_->refused, 1);
  // Only the fetched request counts as a reply; the 503 sent to the refused connection is told
  // through OnRefused alone.
  EXPECT_EQ(recorder_->replies.size(), 1u);
  for (size_t loop : recorder_->loops) EXPECT_LT(loop, 2u);
}

}  // namespace
}  // namespace kelpwave::web

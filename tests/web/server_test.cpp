// The Server over real sockets on 127.0.0.1: routing and error replies, the lifecycle order,
// the state table (restart, address in use, already running, Shutdown before or during a
// start, a serving loop that ends by itself) and Shutdown's deadline.
#include "web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/temp_dir.h"
#include "task/task.h"
#include "web/log_capture.h"
#include "web/parking.h"

namespace kelpwave::web {
namespace {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;
using test_support::Reply;

// What happened, in order, from any thread; tests wait for an entry to appear.
class Events {
 public:
  void Add(const std::string& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool WaitFor(const std::string& e, int times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return std::count(events_.begin(), events_.end(), e) >= times; });
  }
  size_t Count(const std::string& e) const {
    std::lock_guard lock(mu_);
    return std::count(events_.begin(), events_.end(), e);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A gate a callback waits at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The handler set under test: records every callback, answers preflights in CheckOrigin and adds
// a CORS header to everything else, as the application's handler set does.
class TestHandlers : public http::ServerHandlers {
 public:
  explicit TestHandlers(Events* events) : events_(events) {
    Network = "tcp";
    Address = "127.0.0.1:0";
  }

  types::Error Validate() override {
    events_->Add("Validate");
    return http::ServerHandlers::Validate();
  }
  ServerCtxPtr ServerCtx() override {
    events_->Add("ServerCtx");
    if (nil_ctx) return nullptr;
    ServerCtxPtr ctx = http::ServerHandlers::ServerCtx();
    std::lock_guard lock(mu_);
    contexts_.push_back(ctx);
    return ctx;
  }
  types::Error Init(const ServerCtxPtr& ctx) override {
    events_->Add("Init");
    if (init_hook) init_hook();
    if (init_error) return init_error;
    return http::ServerHandlers::Init(ctx);
  }
  types::Result<std::shared_ptr<web::Listener>> Listener(const ServerCtxPtr& ctx) override {
    events_->Add("Listener");
    auto result = http::ServerHandlers::Listener(ctx);
    if (result.value) {
      std::lock_guard lock(mu_);
      listener_ = result.value;
      addr_ = listener_->Addr();
    }
    return result;
  }
  types::Error OnStart(const ServerCtxPtr& ctx) override {
    if (start_error) {
      events_->Add("OnStart");
      return start_error;
    }
    types::Error err = http::ServerHandlers::OnStart(ctx);
    events_->Add("OnStart");
    return err;
  }
  void OnStop(const ServerCtxPtr& ctx) override {
    // The "Stopped" line comes after OnStop.
    stopped_logged_in_on_stop = Logged("Stopped");
    http::ServerHandlers::OnStop(ctx);
    events_->Add("OnStop");
  }
  void Destroy(const ServerCtxPtr& ctx) override {
    stopped_logged_in_destroy = Logged("Stopped");
    http::ServerHandlers::Destroy(ctx);
    events_->Add("Destroy");
  }
  bool CheckOrigin(Request& req) override {
    if (req.Method() == "OPTIONS" && req.HasHeader("Origin")) {
      req.Response().SetHeader("Access-Control-Allow-Origin", std::string(req.Header("Origin")));
      req.Response().SetHeader("Access-Control-Allow-Methods", "GET, POST");
      return true;
    }
    req.Response().SetHeader("Access-Control-Allow-Origin", "*");
    req.Response().SetCookie({.Name = "cors", .Value = "1"});
    std::lock_guard lock(mu_);
    first_stage_[&req] = std::this_thread::get_id();
    return false;
  }
  void OnError(const ServerCtxPtr& ctx, Request& req, const web::Error& err) override {
    events_->Add("OnError " + std::to_string(err.Code) + Where(req));
    http::ServerHandlers::OnError(ctx, req, err);
  }
  // Where the caller runs: " io" on the loop outside a coroutine, " coro" on a coroutine of the
  // loop that ran CheckOrigin for `req`, " elsewhere" anywhere else.
  std::string Where(const Request& req) {
    std::lock_guard lock(mu_);
    auto it = first_stage_.find(&req);
    if (it == first_stage_.end() || it->second != std::this_thread::get_id()) return " elsewhere";
    return task::InCoroutine() ? " coro" : " io";
  }

  std::string Addr() {
    std::lock_guard lock(mu_);
    return addr_;
  }
  std::shared_ptr<web::Listener> CurrentListener() {
    std::lock_guard lock(mu_);
    return listener_;
  }
  size_t Contexts() {
    std::lock_guard lock(mu_);
    return contexts_.size();
  }
  ServerCtxPtr Context(size_t i) {
    std::lock_guard lock(mu_);
    return contexts_.at(i);
  }

  // Whether this run logged "Server[<name>]: <text>"; lines of earlier tests in the same
  // process do not count.
  bool Logged(const std::string& text) {
    std::string line = "Server[" + GetName() + "]: " + text;
    auto now = testing::LogCapture::Get().Messages("info");
    return std::count(now.begin(), now.end(), line) > std::count(infos_before.begin(), infos_before.end(), line);
  }
  std::vector<std::string> infos_before = testing::LogCapture::Get().Messages("info");

  bool nil_ctx = false;
  types::Error init_error;
  types::Error start_error;
  std::function<void()> init_hook;
  std::atomic<bool> stopped_logged_in_on_stop{false};
  std::atomic<bool> stopped_logged_in_destroy{false};

 private:
  Events* events_;
  std::mutex mu_;
  std::string addr_;
  std::shared_ptr<web::Listener> listener_;
  std::vector<ServerCtxPtr> contexts_;
  std::map<const Request*, std::thread::id> first_stage_;
};

// Answers with what it saw; some paths fail, block (through RunBlocking) or wait (Suspend).
class EchoServlet : public Servlets {
 public:
  explicit EchoServlet(TestHandlers* h) : h_(h) {}
  types::Error Handle(const ServletCtxPtr& ctx, Request& req) override {
    std::string rest = RequestPath(req);
    // A fresh servlet context per request, over the server context of this run.
    bool fresh = !ctx->ContainsAttribute(types::Any("seen"));
    ctx->SetAttribute(types::Any("seen"), types::Any(true));
    bool same_server = ctx->ServerCtx() != nullptr && ctx->ServerCtx() == h_->Context(h_->Contexts() - 1);
    if (rest == "/bad") return NewError(400, types::Error("Missing parameter: signinID"));
    if (rest == "/plain") return types::Error("upstream went away");
    if (rest == "/base") return Servlets::Handle(ctx, req);
    if (rest == "/block") {
      blocked.fetch_add(1);
      task::RunBlocking([&] { gate.Wait(); });
    }
    if (rest == "/park") parking.Wait();
    auto [query, err] = req.QueryArgs();
    if (err) return NewError(400, err);
    const std::string* name = query->Get("name");
    req.Response().SetContentType("application/json");
    req.Response().SetBody(std::string(req.Method()) + " " + rest + " " + (name ? *name : "-") +
                           (fresh && same_server ? " ctx" : " stale") + h_->Where(req));
    return {};
  }
  Gate gate;
  std::atomic<int> blocked{0};
  testing::Parking parking;

 private:
  TestHandlers* h_;
};

using test_support::Fetch;

// Runs ListenAndServe on a thread of its own.
class Running {
 public:
  explicit Running(Server& s) : server_(s), thread_([this, &s] { result_ = s.ListenAndServe(); }) {}
  // A test that stopped early still stops the server, so that the join cannot hang.
  ~Running() {
    if (!thread_.joinable()) return;
    // Clean-up after a failed case: the join is what matters.
    (void)server_.Shutdown(std::chrono::steady_clock::now() + 10s);
    thread_.join();
  }
  types::Error Join() {
    thread_.join();
    return result_;
  }

 private:
  Server& server_;
  types::Error result_;
  std::thread thread_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::LogCapture::Get();
    handlers_ = std::make_shared<TestHandlers>(&events_);
    servlet_ = std::make_shared<EchoServlet>(handlers_.get());
    handlers_->RegisterServlet("/webapp", servlet_);
  }
  Server::Deadline Soon() { return std::chrono::steady_clock::now() + 10s; }

  Events events_;
  std::shared_ptr<TestHandlers> handlers_;
  std::shared_ptr<EchoServlet> servlet_;
};

TEST_F(ServerTest, RoutesAndRepliesOverSockets) {
  handlers_->Name = "gw";
  Server server(handlers_);
  Running run(server);
  ASSERT_TRUE(events_.WaitFor("OnStart"));
  const std::string addr = handlers_->Addr();
  size_t warns_before = testing::LogCapture::Get().Messages("warn").size();

  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string content_type;
    bool cors;  // the CheckOrigin header survives
  };
  const std::vector<Case> cases = {
      {"GET", "/webapp/account/signin?name=a+b", 200, "GET /account/signin a b ctx coro", "application/json", true},
      {"POST", "//webapp/./x/../account", 200, "POST /account - ctx coro", "application/json", true},
      {"GET", "/webapp", 200, "GET  - ctx coro", "application/json", true},
      {"GET", "/webapp/base", 200, "", "text/plain; charset=utf-8", true},
      {"GET", "/", 404, "Not Found", "text/plain; charset=utf-8", false},
      {"GET", "/webappx/a", 404, "Not Found", "text/plain; charset=utf-8", false},
      {"GET", "webapp/account", 404, "Not Found", "text/plain; charset=utf-8", false},
      {"GET", "/webapp/bad", 400, "Missing parameter: signinID", "text/plain; charset=utf-8", false},
      {"GET", "/webapp/plain", 500, "upstream went away", "text/plain; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    Reply r = Fetch(addr, c.method, c.target);
    EXPECT_EQ(r.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body(), c.body) << c.target;
    EXPECT_EQ(r[bhttp::field::content_type], c.content_type) << c.target;
    EXPECT_EQ(r[bhttp::field::server], "gw") << c.target;
    EXPECT_EQ(r.count(bhttp::field::access_control_allow_origin), c.cors ? 1u : 0u) << c.target;
    EXPECT_EQ(r.count(bhttp::field::set_cookie), c.cors ? 1u : 0u) << c.target;
  }
  // Routing's 404s are answered on the IO thread, a servlet's errors where it ran: on its
  // request coroutine.
  EXPECT_EQ(events_.Count("OnError 404 io"), 3u);
  EXPECT_EQ(events_.Count("OnError 400 coro"), 1u);
  EXPECT_EQ(events_.Count("OnError 500 coro"), 1u);
  auto warns = testing::LogCapture::Get().Messages("warn");
  warns.erase(warns.begin(), warns.begin() + static_cast<long>(warns_before));
  EXPECT_EQ(warns,
            (std::vector<std::string>{"Servlet is not exist for url[/]", "Servlet is not exist for url[/webappx/a]",
                                      "Bad Request The path[webapp/account] must started /"}));

  // A preflight is answered by CheckOrigin alone.
  Reply pre = Fetch(addr, "OPTIONS", "/webapp/account/signin", {{"Origin", "https://a.example"}});
  EXPECT_EQ(pre.result_int(), 200);
  EXPECT_EQ(pre.body(), "");
  EXPECT_EQ(pre[bhttp::field::access_control_allow_origin], "https://a.example");
  EXPECT_EQ(pre[bhttp::field::access_control_allow_methods], "GET, POST");

  // A servlet that blocks does not hold up replies that need no servlet.
  std::thread blocked([&] { EXPECT_EQ(Fetch(addr, "GET", "/webapp/block").result_int(), 200); });
  for (int i = 0; i < 1000 && servlet_->blocked.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(servlet_->blocked.load(), 1);
  EXPECT_EQ(Fetch(addr, "GET", "/nothing").result_int(), 404);
  EXPECT_EQ(Fetch(addr, "GET", "/webapp/x").result_int(), 200);
  servlet_->gate.Open();
  blocked.join();

  EXPECT_FALSE(server.Shutdown(Soon()));
  EXPECT_FALSE(run.Join());
}

// A connected socket that sends nothing.
int Connect(const std::string& addr) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST_F(ServerTest, SettingsReachTheEngine) {
  // The read time-out closes a connection that sends nothing.
  {
    handlers_->ReadTimeout = 200ms;
    Server server(handlers_);
    Running run(server);
    ASSERT_TRUE(events_.WaitFor("OnStart"));
    int fd = Connect(handlers_->Addr());
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed by the server, well before our 10 s bound
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    ::close(fd);
    EXPECT_FALSE(server.Shutdown(Soon()));
  }
  // The concurrency limit: a connection beyond it is turned away while the first one is open.
  {
    events_.Clear();
    handlers_->ReadTimeout = 0ms;
    handlers_->Concurrency = 1;
    Server server(handlers_);
    Running run(server);
    ASSERT_TRUE(events_.WaitFor("OnStart"));
    int held = Connect(handlers_->Addr());
    ASSERT_GE(held, 0);
    Reply r;
    for (int i = 0; i < 100; ++i) {  // until the engine has counted the first connection
      r = Fetch(handlers_->Addr(), "GET", "/webapp/a");
      if (r.result_int() == 503) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(r.result_int(), 503);
    ::close(held);
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
      served = Fetch(handlers_->Addr(), "GET", "/webapp/a").result_int() == 200;
      if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
    EXPECT_FALSE(server.Shutdown(Soon()));
  }
}

// Built as the Server header shows: a settings record, a handler set that routes every
// request, no servlet.
struct RoutingHandlers : http::ServerHandlers {
  using http::ServerHandlers::ServerHandlers;
  bool CheckOrigin(Request&) override { return false; }
};

TEST_F(ServerTest, WithoutServletsOrRouting) {
  kelpwave::test_support::TempDir tmp("kw-web-srv");
  const std::string dir = tmp.path();
  web::ServerHandlers settings;
  settings.Network = "unix";
  settings.Address = dir + "/gw.sock";
  struct Case {
    std::string what;
    std::shared_ptr<http::ServerHandlers> handlers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"routing, no servlet", std::make_shared<RoutingHandlers>(settings), 404, "Not Found"},
      {"the base CheckOrigin answers itself", std::make_shared<http::ServerHandlers>(settings), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.handlers->RegisterServlet("/webapp", nullptr);  // registers nothing
    Server server(c.handlers);
    Running run(server);
    // The socket file appears once the start is through.
    for (int i = 0; i < 500 && !std::filesystem::exists(settings.Address); ++i) std::this_thread::sleep_for(10ms);
    for (const char* target : {"/", "/webapp/account/signin"}) {
      Reply r = Fetch(settings.Address, "GET", target);
      EXPECT_EQ(r.result_int(), c.status) << target;
      EXPECT_EQ(r.body(), c.body) << target;
    }
    EXPECT_FALSE(server.Shutdown(Soon()));
    EXPECT_FALSE(run.Join());
    EXPECT_FALSE(std::filesystem::exists(settings.Address));
  }
}

TEST_F(ServerTest, LifecycleOrderAndRestart) {
  Server server(handlers_);
  EXPECT_EQ(server.Shutdown(Soon()).message(), "server must be started before stopping it");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    events_.Clear();
    handlers_->infos_before = testing::LogCapture::Get().Messages("info");
    Running run(server);
    ASSERT_TRUE(events_.WaitFor("OnStart"));
    EXPECT_EQ(Fetch(handlers_->Addr(), "GET", "/webapp/a").result_int(), 200);
    EXPECT_TRUE(handlers_->Logged("Started"));
    EXPECT_FALSE(server.Shutdown(Soon()));
    EXPECT_FALSE(run.Join());
    EXPECT_EQ(events_.Get(),
              (std::vector<std::string>{"Validate", "ServerCtx", "Init", "Listener", "OnStart", "OnStop", "Destroy"}));
    EXPECT_FALSE(handlers_->stopped_logged_in_on_stop.load());
    EXPECT_TRUE(handlers_->stopped_logged_in_destroy.load());
    EXPECT_EQ(server.Shutdown(Soon()).message(), "server must be started before stopping it");
  }
  // Each start made a server context of its own.
  ASSERT_EQ(handlers_->Contexts(), 2u);
  EXPECT_NE(handlers_->Context(0), handlers_->Context(1));
}

TEST_F(ServerTest, StartErrors) {
  EXPECT_EQ(Server(nullptr).ListenAndServe().message(), "Server: server handler must be specified");

  struct Case {
    std::string what;
    std::function<void(TestHandlers&)> set;
    std::string error;
    std::vector<std::string> events;
  };
  auto taken = Listen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(taken.error);
  const std::vector<Case> cases = {
      {"nil context",
       [](TestHandlers& h) {
         h.nil_ctx = true;
         h.Name = "50%s {}";
       },
       "Server[50%s {}]: ServerCtx is nil",
       {"Validate", "ServerCtx"}},
      {"init fails",
       [](TestHandlers& h) { h.init_error = types::Error("redis: connection refused"); },
       "redis: connection refused",
       {"Validate", "ServerCtx", "Init"}},
      {"address in use",
       [&](TestHandlers& h) { h.Address = taken.value->Addr(); },
       "listen tcp " + taken.value->Addr() + ": bind: Address already in use",
       {"Validate", "ServerCtx", "Init", "Listener"}},
      {"no network kind",
       [](TestHandlers& h) { h.Network = ""; },
       "listen  127.0.0.1:0: unknown network \"\" (want tcp, tcp4, tcp6 or unix)",
       {"Validate", "ServerCtx", "Init", "Listener"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.Clear();
    auto h = std::make_shared<TestHandlers>(&events_);
    c.set(*h);
    Server server(h);
    EXPECT_EQ(server.ListenAndServe().message(), c.error);
    EXPECT_EQ(events_.Get(), c.events);
    // Still idle: nothing to stop, and a start can be tried again.
    EXPECT_EQ(server.Shutdown(Soon()).message(), "server must be started before stopping it");
    EXPECT_EQ(server.ListenAndServe().message(), c.error);
  }
}

TEST_F(ServerTest, AlreadyRunning) {
  Server server(handlers_);
  Running run(server);
  ASSERT_TRUE(events_.WaitFor("OnStart"));
  EXPECT_EQ(server.ListenAndServe().message(), "Server[Server]: already running. Stop it before starting it again");
  EXPECT_EQ(Fetch(handlers_->Addr(), "GET", "/webapp/a").result_int(), 200);  // still serving
  EXPECT_FALSE(server.Shutdown(Soon()));
  EXPECT_FALSE(run.Join());
  EXPECT_EQ(events_.Count("Init"), 1u);
  EXPECT_EQ(events_.Count("Destroy"), 1u);
}

TEST_F(ServerTest, OnStartFailureEndsTheRun) {
  handlers_->start_error = types::Error("kafka: no brokers");
  Server server(handlers_);
  EXPECT_EQ(server.ListenAndServe().message(), "kafka: no brokers");
  EXPECT_EQ(events_.Get(),
            (std::vector<std::string>{"Validate", "ServerCtx", "Init", "Listener", "OnStart", "OnStop"}));
  EXPECT_TRUE(handlers_->Logged("Stopped"));
  // The socket is closed: its address can be listened on again.
  auto again = Listen("tcp", handlers_->Addr());
  EXPECT_FALSE(again.error) << again.error.message();
  // Ended: no new start until Shutdown, which calls Destroy.
  EXPECT_EQ(server.ListenAndServe().message(), "Server[Server]: already running. Stop it before starting it again");
  EXPECT_FALSE(server.Shutdown(Soon()));
  EXPECT_EQ(events_.Count("Destroy"), 1u);
  EXPECT_EQ(server.Shutdown(Soon()).message(), "server must be started before stopping it");
}

TEST_F(ServerTest, ServingLoopEndingByItself) {
  Server server(handlers_);
  Running run(server);
  ASSERT_TRUE(events_.WaitFor("OnStart"));
  // The listener closed under the engine, not by Shutdown: the serve error ends the run.
  EXPECT_FALSE(handlers_->CurrentListener()->Close());
  types::Error err = run.Join();
  EXPECT_TRUE(err);
  EXPECT_EQ(events_.Count("OnStop"), 1u);
  EXPECT_EQ(events_.Count("Destroy"), 0u);
  EXPECT_EQ(server.ListenAndServe().message(), "Server[Server]: already running. Stop it before starting it again");
  EXPECT_FALSE(server.Shutdown(Soon()));
  EXPECT_EQ(events_.Count("Destroy"), 1u);
}

TEST_F(ServerTest, ShutdownDuringStartFindsNothingToStop) {
  Gate init_gate;
  std::atomic<bool> in_init{false};
  handlers_->init_hook = [&] {
    in_init.store(true);
    init_gate.Wait();
  };
  Server server(handlers_);
  Running run(server);
  ASSERT_TRUE(events_.WaitFor("Init"));
  EXPECT_EQ(server.Shutdown(Soon()).message(), "server must be started before stopping it");
  EXPECT_EQ(server.ListenAndServe().message(), "Server[Server]: already running. Stop it before starting it again");
  init_gate.Open();
  ASSERT_TRUE(events_.WaitFor("OnStart"));
  EXPECT_EQ(Fetch(handlers_->Addr(), "GET", "/webapp/a").result_int(), 200);
  EXPECT_FALSE(server.Shutdown(Soon()));
  EXPECT_FALSE(run.Join());
  EXPECT_EQ(events_.Count("Destroy"), 1u);
}

TEST_F(ServerTest, ShutdownRacingStart) {
  // Shutdown at any moment of a start: either it comes first and finds nothing to stop, or it
  // stops the run. Nothing hangs, and Destroy runs once for each successful Shutdown.
  for (int i = 0; i < 20; ++i) {
    events_.Clear();
    Server server(handlers_);
    Running run(server);
    types::Error err;
    int destroyed = 0;
    while ((err = server.Shutdown(Soon()))) {
      ASSERT_EQ(err.message(), "server must be started before stopping it");
      std::this_thread::yield();
    }
    ++destroyed;
    EXPECT_FALSE(run.Join());
    EXPECT_EQ(events_.Count("Destroy"), static_cast<size_t>(destroyed));
    EXPECT_EQ(events_.Count("OnStop"), 1u);
  }
}

TEST_F(ServerTest, ShutdownDeadline) {
  Server server(handlers_);
  Running run(server);
  ASSERT_TRUE(events_.WaitFor("OnStart"));
  std::thread client([&] { EXPECT_EQ(Fetch(handlers_->Addr(), "GET", "/webapp/block").result_int(), 200); });
  for (int i = 0; i < 1000 && servlet_->blocked.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(servlet_->blocked.load(), 1);

  // The request in progress keeps the loop busy past the deadline.
  types::Error err = server.Shutdown(std::chrono::steady_clock::now() + 100ms);
  EXPECT_EQ(err.message(), "Server[Server]: shutdown deadline exceeded");
  EXPECT_EQ(events_.Count("Destroy"), 0u);
  // Two more Shutdowns wait together; Destroy runs once. Both must be waiting before the loop
  // can end, or the later one would find the server stopped already.
  std::thread second([&] { EXPECT_FALSE(server.Shutdown(Soon())); });
  std::thread third([&] { EXPECT_FALSE(server.Shutdown(Soon())); });
  std::this_thread::sleep_for(200ms);
  servlet_->gate.Open();
  second.join();
  third.join();
  client.join();
  EXPECT_FALSE(run.Join());
  EXPECT_EQ(events_.Count("OnStop"), 1u);
  EXPECT_EQ(events_.Count("Destroy"), 1u);
  EXPECT_EQ(server.Shutdown(Soon()).message(), "server must be started before stopping it");
}

TEST_F(ServerTest, SuspendedRequestsFinishWithinTheShutdownDeadline) {
  Server server(handlers_);
  Running run(server);
  ASSERT_TRUE(events_.WaitFor("OnStart"));
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(
        [&] { EXPECT_EQ(Fetch(handlers_->Addr(), "GET", "/webapp/park").body(), "GET /park - ctx coro"); });
  }
  ASSERT_TRUE(servlet_->parking.AwaitParked(3));
  // The deadline passes while they wait; they go on waiting.
  EXPECT_EQ(server.Shutdown(std::chrono::steady_clock::now() + 100ms).message(),
            "Server[Server]: shutdown deadline exceeded");
  EXPECT_EQ(events_.Count("OnStop"), 0u);
  // Resumed within the next Shutdown's deadline: each gets its reply and the Shutdown succeeds.
  std::thread later([&] { EXPECT_FALSE(server.Shutdown(Soon())); });
  std::this_thread::sleep_for(50ms);
  servlet_->parking.ResumeAll();
  later.join();
  for (auto& c : clients) c.join();
  EXPECT_FALSE(run.Join());
  EXPECT_EQ(events_.Count("Destroy"), 1u);
}

}  // namespace
}  // namespace kelpwave::web

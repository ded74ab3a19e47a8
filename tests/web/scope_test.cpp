// What request code reaches through its scope, over real sockets on 127.0.0.1: the request's id,
// and the watch on its client while it waits (the client leaving is told; bytes of a pipelined
// next request that come meanwhile are kept for it).
#include "web/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "web/log_capture.h"
#include "web/parking.h"
#include "web/server.h"

namespace kelpwave::web {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Binding to port 0 leaves the choice of port to the system, so the address is known only after
// listening. Listener runs on the serving thread and records it here for the test thread to poll.
class Handlers : public http::ServerHandlers {
 public:
  // False sends the request on to the servlets; true would end it here with whatever reply was
  // set.
  bool CheckOrigin(Request&) override { return false; }
  types::Result<std::shared_ptr<web::Listener>> Listener(const ServerCtxPtr& ctx) override {
    auto result = http::ServerHandlers::Listener(ctx);
    std::lock_guard lock(mu);
    // A failed listen leaves addr empty, which SetUp reports once its wait runs out.
    if (result.value) addr = result.value->Addr();
    return result;
  }
  std::mutex mu;
  std::string addr;
};

// "/app/wait" watches its client and waits until the test resumes it or the client goes;
// "/app/id" answers with its id as the scope and the request give it.
class App : public Servlets, public ClientWatch {
 public:
  types::Error Handle(const ServletCtxPtr&, Request& req) override {
    RequestScope* scope = CurrentScope();
    if (scope == nullptr) return types::Error("no scope");
    // The path here is what follows the registered prefix: "/app/id" gives "/id".
    if (RequestPath(req) == "/id") {
      req.Response().SetBody(std::string(scope->ID()) + " " + std::string(req.ID()));
      return {};
    }
    // Stored before parking, so a test that has seen AwaitParked(1) return can read it at once.
    watched = scope->WatchClient(this);
    parking.Wait();
    scope->UnwatchClient();
    req.Response().SetBody("waited");
    return {};
  }
  // Resuming lets the abandoned Handle run to its end; otherwise it would stay parked until
  // TearDown.
  void OnClientGone() noexcept override {
    ++gone;
    parking.ResumeAll();
  }

  testing::Parking parking;
  std::atomic<bool> watched{false};
  std::atomic<int> gone{0};
};

class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::LogCapture::Get();
    handlers_ = std::make_shared<Handlers>();
    handlers_->Network = "tcp";
    handlers_->Address = "127.0.0.1:0";
    handlers_->RegisterServlet("/app", app_);
    server_ = std::make_unique<Server>(handlers_, ServerOptions{.observer = nullptr, .io_threads = 1});
    // The result is dropped: a start that fails shows up as an address that never appears.
    serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(handlers_->mu);
        addr_ = handlers_->addr;
      }
      if (!addr_.empty()) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(addr_.empty());
  }
  void TearDown() override {
    // Goes first because a request still parked, say after a failed assertion, would hold Shutdown
    // up to its deadline.
    app_->parking.ResumeAll();
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    serving_.join();
  }
  asio::ip::tcp::socket Connect() {
    asio::ip::tcp::socket s(io_);
    s.connect({asio::ip::make_address("127.0.0.1"),
               static_cast<unsigned short>(std::stoi(addr_.substr(addr_.rfind(':') + 1)))});
    return s;
  }

  // Used for blocking calls only, so nothing has to run it.
  asio::io_context io_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  std::shared_ptr<Handlers> handlers_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::string addr_;
};

TEST_F(ScopeTest, ARequestHasTheIdItCameWithWhenUsableElseARandomOne) {
  // The body is the scope's id, a blank and the request's id. Splitting at the first blank also
  // catches a wrongly accepted "two words": the halves would be "two" and "words two words".
  auto id_of = [&](const test_support::RequestHeaders& headers) {
    std::string body = test_support::Fetch(addr_, "GET", "/app/id", headers).body();
    size_t blank = body.find(' ');
    EXPECT_EQ(body.substr(0, blank), body.substr(blank + 1)) << "the scope and the request differ";
    return body.substr(0, blank);
  };
  const std::regex made("[0-9a-f]{32}");
  EXPECT_EQ(id_of({{"X-Request-Id", "lb-01HZX!~"}}), "lb-01HZX!~");
  // 128 bytes is the longest id taken as sent; the 129 below gets a made one, as do a blank and
  // bytes outside ASCII.
  EXPECT_EQ(id_of({{"X-Request-Id", std::string(128, 'a')}}), std::string(128, 'a'));
  for (const std::string& unusable : {std::string(129, 'a'), std::string("two words"), std::string("caf\xc3\xa9")}) {
    std::string id = id_of({{"X-Request-Id", unusable}});
    EXPECT_TRUE(std::regex_match(id, made)) << unusable << ": " << id;
  }
  std::string a = id_of({}), b = id_of({});
  EXPECT_TRUE(std::regex_match(a, made)) << a;
  EXPECT_NE(a, b);
}

TEST_F(ScopeTest, AClientThatLeavesWhileItsRequestWaitsIsTold) {
  {
    // The socket closes at the end of this block, which is how the client leaves. Waiting for the
    // parked request first ensures that the watch was set before that.
    asio::ip::tcp::socket s = Connect();
    asio::write(s, asio::buffer(std::string("GET /app/wait HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_TRUE(app_->parking.AwaitParked(1));
    EXPECT_TRUE(app_->watched.load());
  }
  for (auto until = std::chrono::steady_clock::now() + 10s; app_->gone.load() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the client's leaving was not told";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(app_->gone.load(), 1);
}

TEST_F(ScopeTest, APipelinedRequestThatComesWhileTheFirstWaitsIsServedAfterIt) {
  asio::ip::tcp::socket s = Connect();
  asio::write(s, asio::buffer(std::string("GET /app/wait HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(app_->parking.AwaitParked(1));
  // The next request arrives while the first waits, and is read by the watch.
  asio::write(s, asio::buffer(std::string("GET /app/id HTTP/1.1\r\nHost: x\r\nX-Request-Id: second\r\n"
                                          "Connection: close\r\n\r\n")));
  // Gives the watch time to read the bytes. Were they to come later, the test could still pass,
  // but as a plain next request.
  std::this_thread::sleep_for(50ms);
  app_->parking.ResumeAll();
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string replies;
  boost::system::error_code ec;
  // Reads until the server closes, which the second request's "Connection: close" asks for. The
  // end of the stream is reported in ec, so the replies are judged by their text instead.
  asio::read(s, asio::dynamic_buffer(replies), ec);
  // The blank line that ends the headers anchors each match to the start of a body.
  size_t first = replies.find("\r\n\r\nwaited");
  size_t second = replies.find("\r\n\r\nsecond second");
  EXPECT_NE(first, std::string::npos) << replies;
  EXPECT_NE(second, std::string::npos) << replies;
  EXPECT_LT(first, second) << replies;
  // Bytes arriving during the wait must not count as the client leaving.
  EXPECT_EQ(app_->gone.load(), 0);
}

}  // namespace
}  // namespace kelpwave::web

// The admin server over real HTTP on loopback: its resources, methods and paths, the probe's
// answer, restarting, and an address already in use.
#include "ops/admin.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/prometheus_text.h"
#include "web/log_capture.h"

namespace kelpwave::ops {
namespace {

using test_support::Fetch;
using test_support::Reply;

// Supplies options for an Admin on loopback plus the state behind its readiness probe. The probe
// reads why_ under mu_, so a test can change the answer while the server is running.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override { web::testing::LogCapture::Get(); }

  // Port 0 lets the kernel pick a free port, so a test must ask Address() after Start(). The ready
  // callback captures this fixture, which outlives the Admin objects because they are locals of
  // the test bodies.
  Admin::Options Options() {
    return {.settings = {"tcp", "127.0.0.1:0"},
            .name = "gw-admin",
            .ready =
                [this] {
                  std::lock_guard lock(mu_);
                  return why_;
                },
            .metrics = metrics_,
            .key_set = R"({"keys":[]})"};
  }
  // A non-empty reason makes /readyz answer 503 with that text; an empty one makes the server
  // ready again.
  void NotReady(std::string why) {
    std::lock_guard lock(mu_);
    why_ = std::move(why);
  }

  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>(1);
  std::mutex mu_;
  std::string why_;
};

// A raw connection to "127.0.0.1:port", its reads bounded by `limit`.
class Raw {
 public:
  // Just the port is taken from addr, as the digits after the last colon. A failed connect is not
  // reported here but kept for connected().
  explicit Raw(const std::string& addr, std::chrono::seconds limit = std::chrono::seconds(10)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    // The limit applies to one recv call, not to the whole of ReadToClose, so a peer that keeps
    // sending bytes can hold a read for longer.
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { ::close(fd_); }
  // A vector of Raw moves its elements when it grows. The source is left with -1, so its
  // destructor does not close the descriptor that now belongs to the new object.
  Raw(Raw&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}
  Raw(const Raw&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error instead of a
    // SIGPIPE that would end the test program. A partial write counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Everything until the server closes; "(timed out)" appended when the read bound passed first.
  std::string ReadToClose() {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      // An orderly close (0) and other errors, such as a reset, end the text without a mark, so
      // the mark stands for the timeout alone.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) got += "(timed out)";
      return got;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The status line and body of a raw reply ("HTTP/1.1 200 OK | ok").
std::string StatusAndBody(const std::string& reply) {
  // Without a complete header block the reply comes back unchanged, so a failed comparison shows
  // what was received.
  size_t eol = reply.find("\r\n"), body = reply.find("\r\n\r\n");
  if (eol == std::string::npos || body == std::string::npos) return reply;
  return reply.substr(0, eol) + " | " + reply.substr(body + 4);
}

std::string Describe(const Reply& r) {
  return std::to_string(r.result_int()) + " [" + std::string(r[boost::beast::http::field::content_type]) + "] " +
         r.body();
}

TEST_F(AdminTest, ServesItsResources) {
  // Counted before the server starts, so that the /metrics reply further down has a refusal to
  // show.
  metrics_->OnRefused(0);
  Admin admin(Options());
  // Start() returns an error value, and one that tests false means success.
  ASSERT_FALSE(admin.Start());
  const std::string addr = admin.Address();
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    std::string method, target, want;
  };
  // Paths match exactly: "/healthz/more" is a 404, not a health check. A known path with another
  // method gives 405, and the loop below then expects an Allow header too.
  const std::vector<Case> cases = {
      {"GET", "/healthz", "200 [" + text + "] ok"},
      {"GET", "/readyz", "200 [" + text + "] ok"},
      {"GET", "/.well-known/jwks.json", R"(200 [application/json] {"keys":[]})"},
      {"POST", "/healthz", "405 [" + text + "] Method Not Allowed"},
      {"DELETE", "/.well-known/jwks.json", "405 [" + text + "] Method Not Allowed"},
      {"GET", "/healthz/more", "404 [" + text + "] Not Found"},
      {"GET", "/.well-known/openid-configuration", "404 [" + text + "] Not Found"},
      {"GET", "/", "404 [" + text + "] Not Found"},
      {"GET", "/webapp/account/email_confirm?token=t", "404 [" + text + "] Not Found"},
  };
  for (const Case& c : cases) {
    Reply r = Fetch(addr, c.method, c.target);
    EXPECT_EQ(Describe(r), c.want) << c.method << " " << c.target;
    EXPECT_EQ(r["Cache-Control"], "no-store") << c.target;
    if (r.result_int() == 405) {
      EXPECT_EQ(r["Allow"], "GET, HEAD");
    }
    EXPECT_EQ(r["Server"], "gw-admin");
  }
  // The replies the server writes by itself, for requests no handler sees, are not cached either.
  for (const char* request : {"GET /healthz HTTP/1.1\r\n\r\n",  // no Host
                              "GET /healthz HTTP/1.1\r\nHost: a b/c@d\r\n\r\n",
                              "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"}) {
    Raw raw(addr);
    ASSERT_TRUE(raw.Send(request));
    std::string reply = raw.ReadToClose();
    // Either status is accepted, since the point here is the Cache-Control header on replies made
    // outside the handlers.
    EXPECT_TRUE(reply.rfind("HTTP/1.1 400 ", 0) == 0 || reply.rfind("HTTP/1.1 501 ", 0) == 0) << reply;
    EXPECT_NE(reply.find("Cache-Control: no-store\r\n"), std::string::npos) << reply;
  }

  Reply metrics = Fetch(addr, "GET", "/metrics");
  EXPECT_EQ(metrics.result_int(), 200);
  EXPECT_EQ(metrics[boost::beast::http::field::content_type], Metrics::kContentType);
  EXPECT_EQ(test_support::ParsePrometheus(metrics.body()).Get("kelpwave_http_refused_total{}"), 1);

  // The server is already running, so this shows that readiness is asked for at request time and
  // not fixed at Start().
  NotReady("the channel to the API server is TRANSIENT_FAILURE");
  EXPECT_EQ(Describe(Fetch(addr, "GET", "/readyz")),
            "503 [" + text + "] not ready: the channel to the API server is TRANSIENT_FAILURE");
  NotReady("");
  EXPECT_EQ(Fetch(addr, "GET", "/readyz").result_int(), 200);
}

TEST_F(AdminTest, WithoutMetricsOrKeysThoseResourcesAreMissing) {
  // A null metrics pointer and an empty key set remove their resources, giving 404. A null ready
  // callback does not remove /readyz, which then answers "ok".
  Admin::Options options = Options();
  options.metrics = nullptr;
  options.key_set.clear();
  options.ready = nullptr;
  Admin admin(options);
  ASSERT_FALSE(admin.Start());
  EXPECT_EQ(Fetch(admin.Address(), "GET", "/metrics").result_int(), 404);
  EXPECT_EQ(Fetch(admin.Address(), "GET", "/.well-known/jwks.json").result_int(), 404);
  EXPECT_EQ(Fetch(admin.Address(), "GET", "/readyz").body(), "ok");
}

TEST_F(AdminTest, StopsRestartsAndReportsAnAddressInUse) {
  Admin admin(Options());
  ASSERT_FALSE(admin.Start());
  ASSERT_FALSE(admin.Start());  // running already: nothing happens
  // Copied while the server runs, because Address() is empty after Stop() and the port is needed
  // again below.
  const std::string addr = admin.Address();
  EXPECT_EQ(Fetch(addr, "GET", "/healthz").body(), "ok");
  admin.Stop();
  admin.Stop();
  EXPECT_EQ(admin.Address(), "");

  // The same address, taken by someone else meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  // This bind succeeds only if Stop() has released the listening port.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Admin::Options options = Options();
  options.settings.Address = addr;
  Admin taken(options);
  EXPECT_EQ(taken.Start().message(), "admin: listen tcp " + addr + ": bind: Address already in use");
  ::close(fd);
  // The same object is started again once the port is free, so a failed Start() must leave it
  // usable.
  ASSERT_FALSE(taken.Start());
  EXPECT_EQ(Fetch(addr, "GET", "/healthz").body(), "ok");
}

// Fills the server with 64 connections in three different ways and checks that /healthz is still
// answered while other paths get 503. The vector of held connections is destroyed at the end of a
// round, which frees the places for the next.
TEST_F(AdminTest, AFullCapStillAnswersTheLivenessCheck) {
  Admin::Options options = Options();
  // Long enough that the held connections stay for the whole test.
  options.settings.IdleTimeout = options.settings.ReadTimeout = std::chrono::minutes(5);
  Admin admin(options);
  ASSERT_FALSE(admin.Start());
  const std::string addr = admin.Address();
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
  const struct {
    const char* name;
    std::string held;  // what each of the 64 held connections sends
  } holds[] = {
      {"idle connections", ""},
      {"kept-alive connections", "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"requests that never end", "GET /readyz HTTP/1.1\r\nHost: a\r\n"},
  };
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.name);
    std::vector<Raw> held;
    for (int i = 0; i < 64; ++i) {
      held.emplace_back(addr);
      ASSERT_TRUE(held.back().connected());
      if (!hold.held.empty()) {
        ASSERT_TRUE(held.back().Send(hold.held));
      }
    }
    // Once the server has taken all of them, anything else is refused...
    std::string refused;
    // A finished connect does not mean that the server has accepted the connection yet, so an
    // early probe may still be served. It asks for the connection to be closed, to give back a
    // place it took, and the loop tries again up to 200 times.
    for (int i = 0; i < 200 && refused.find(" 503 ") == std::string::npos; ++i) {
      Raw probe(addr);
      probe.Send("GET /readyz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      refused = probe.ReadToClose();
    }
    EXPECT_EQ(StatusAndBody(refused), "HTTP/1.1 503 Service Unavailable | Service Unavailable");
    EXPECT_NE(refused.find("Cache-Control: no-store\r\n"), std::string::npos) << refused;
    // ... and the liveness check is answered as always, the connection closed after it.
    Raw live(addr);
    ASSERT_TRUE(live.Send(get));
    // The request did not ask for a close. Were the connection kept open, the read would time out
    // and the body would be "ok(timed out)", failing the comparison.
    std::string reply = live.ReadToClose();
    EXPECT_EQ(StatusAndBody(reply), "HTTP/1.1 200 OK | ok");
    EXPECT_NE(reply.find("Cache-Control: no-store\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    Raw head(addr);
    ASSERT_TRUE(head.Send("HEAD /healthz HTTP/1.1\r\nHost: a\r\n\r\n"));
    // HEAD gets the status of GET with nothing after the headers, hence the empty text behind the
    // bar.
    EXPECT_EQ(StatusAndBody(head.ReadToClose()), "HTTP/1.1 200 OK | ");
    Raw wrong(addr);
    ASSERT_TRUE(wrong.Send("POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(StatusAndBody(wrong.ReadToClose()), "HTTP/1.1 405 Method Not Allowed | Method Not Allowed");
    for (const char* other : {"/metrics", "/healthz/x", "/.well-known/jwks.json"}) {
      Raw r(addr);
      ASSERT_TRUE(r.Send("GET " + std::string(other) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
      EXPECT_EQ(StatusAndBody(r.ReadToClose()), "HTTP/1.1 503 Service Unavailable | Service Unavailable") << other;
    }
    // Still so with many checks at once, each on a connection of its own.
    std::vector<Raw> checks;
    // The requests are all sent before the first reply is read, so 32 checks are open on top of
    // the 64 held connections.
    for (int i = 0; i < 32; ++i) {
      checks.emplace_back(addr);
      ASSERT_TRUE(checks.back().Send(get));
    }
    for (Raw& c : checks) EXPECT_EQ(StatusAndBody(c.ReadToClose()), "HTTP/1.1 200 OK | ok");
  }
  // With the held connections gone, everything is served again.
  bool ready = false;
  // The server notices the closed connections in its own time, so readiness is polled, with 10 ms
  // between tries, instead of being expected at once.
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = Fetch(addr, "GET", "/readyz").result_int() == 200;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ready);
}

// The server's limits are 100 ms and the client's read bound is 10 seconds, so a read that ends
// without the timeout mark shows that the server closed the connection.
TEST_F(AdminTest, IdleAndSlowConnectionsAreClosed) {
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
  const struct {
    const char* name;
    std::string before;  // a whole request, answered first
    std::string partial;
  } cases[] = {
      {"silent after connecting", "", ""},
      {"idle after a reply", get, ""},
      {"a request that never ends", "", "GET /healthz HTTP/1.1\r\nHost: a\r\n"},
  };
  Admin::Options options = Options();
  options.settings.IdleTimeout = std::chrono::milliseconds(100);
  options.settings.ReadTimeout = std::chrono::milliseconds(100);
  Admin quick(options);
  ASSERT_FALSE(quick.Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(quick.Address());
    // For the silent case both strings are empty: send() is called with no bytes, returns 0 and
    // counts as success.
    ASSERT_TRUE(r.Send(c.before + c.partial));
    std::string got = r.ReadToClose();
    EXPECT_EQ(got.find("(timed out)"), std::string::npos) << "not closed";
    if (c.before.empty()) {
      // A connection that never completed a request is closed without any reply, not even an error
      // status.
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(StatusAndBody(got), "HTTP/1.1 200 OK | ok");
    }
  }
  quick.Stop();

  // The defaults hold without settings: an idle connection does not stay.
  Admin plain(Options());
  ASSERT_FALSE(plain.Start());
  // The longer bound leaves room for the default timeouts, which must close the connection within
  // 60 seconds; otherwise the result would be "(timed out)" and not empty.
  Raw idle(plain.Address(), std::chrono::seconds(60));
  EXPECT_EQ(idle.ReadToClose(), "");
}

}  // namespace
}  // namespace kelpwave::ops

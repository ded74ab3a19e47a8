// The HTTP engine over real sockets on 127.0.0.1, with a small handler of its own; request
// coroutines that wait (on timers, on the test, on the blocking pool) and the watchdog.
#include "web/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "task/task.h"
#include "web/exchange.h"
#include "web/listener.h"
#include "web/log_capture.h"
#include "web/parking.h"

namespace kelpwave::web::internal {
namespace {

using namespace std::chrono_literals;
using Reply = http::response<http::string_body>;

// A gate that blocked continuations wait on (through RunBlocking) until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool AwaitWaiting(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Timers on a thread of their own: a request that waits on one is resumed from that thread.
class Timers {
 public:
  Timers() : guard_(boost::asio::make_work_guard(ioc)), thread_([this] { ioc.run(); }) {}
  ~Timers() {
    guard_.reset();
    thread_.join();
  }
  // On the request coroutine.
  void Sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(ioc, d);
    task::Suspend(
        [&](task::Resume resume) { timer.async_wait([resume](const boost::system::error_code&) { resume(); }); });
  }
  boost::asio::io_context ioc;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// What the waiting paths of the test handler wait on.
struct Waits {
  Gate gate;
  web::testing::Parking parking;
  Timers timers;
};

// The test handler: routes by path.
//   /          404 "Not Found" in the first stage
//   /echo      "METHOD path body" (and the query as X-Query)
//   /json      a content type of its own
//   /block     waits on the gate in a continuation, through RunBlocking
//   /sleep     sleeps 300 ms in a continuation, through RunBlocking
//   /suspend   waits 300 ms on a timer in a continuation, through Suspend
//   /park      waits in a continuation until the test resumes it
//   /hold      holds its loop for 80 ms in a continuation
//   /big       a 32 MiB body
//   /throw     throws in the first stage; /throw-later in the continuation
//   /close     asks for the connection to be closed
Handler TestHandler(Waits* waits) {
  return [waits](Exchange& x) -> Continuation {
    const std::string& path = x.request.Path();
    auto& res = x.response;
    if (path == "/") {
      res.SetStatus(404);
      res.SetBody("Not Found");
      return nullptr;
    }
    if (path == "/echo") {
      res.SetHeader("X-Query", x.request.RawQuery());
      res.SetBody(std::string(x.request.Method()) + " " + path + " " + std::string(x.request.Body()));
      return nullptr;
    }
    if (path == "/json") {
      res.SetContentType("application/json");
      res.SetBody("{}");
      return nullptr;
    }
    if (path == "/block") {
      return [waits, &x] {
        task::RunBlocking([&] { waits->gate.Wait(); });
        x.response.SetBody("released");
      };
    }
    if (path == "/sleep") {
      return [&x] {
        task::RunBlocking([] { std::this_thread::sleep_for(300ms); });
        x.response.SetBody("slept");
      };
    }
    if (path == "/suspend") {
      return [waits, &x] {
        waits->timers.Sleep(300ms);
        x.response.SetBody("woke");
      };
    }
    if (path == "/park") {
      return [waits, &x] {
        waits->parking.Wait();
        x.response.SetBody("resumed");
      };
    }
    if (path == "/hold") {
      return [&x] {
        auto until = std::chrono::steady_clock::now() + 80ms;
        while (std::chrono::steady_clock::now() < until) {
        }
        x.response.SetBody("held");
      };
    }
    if (path == "/big") {
      res.SetBody(std::string(32 << 20, 'x'));
      return nullptr;
    }
    if (path == "/throw") throw std::runtime_error("first stage");
    if (path == "/throw-later") return [] { throw std::runtime_error("continuation"); };
    if (path == "/close") {
      res.SetHeader("Connection", "close");
      res.SetBody("bye");
      return nullptr;
    }
    res.SetStatus(500);
    return nullptr;
  };
}

// A blocking client socket with a deadline on every wait.
class Client {
 public:
  explicit Client(const std::string& addr, int rcvbuf = 0) {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  explicit Client(int fd) : fd_(fd), connected_(fd >= 0) {}
  static Client Unix(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
    return Client(fd);
  }
  Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_), buf_(std::move(o.buf_)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one reply; nullopt when the connection ends first or the deadline passes.
  std::optional<Reply> Read(bool head = false, std::chrono::milliseconds limit = 10s) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 << 20);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!buf_.empty()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(buf_), ec);
        buf_.erase(0, used);
        if (parser.is_done()) return parser.release();
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (used > 0) continue;
      }
      int got = Receive(deadline);
      if (got == 0 && parser.is_header_done() && !parser.is_done()) {
        boost::beast::error_code ec;
        parser.put_eof(ec);
        if (!ec && parser.is_done()) return parser.release();
      }
      if (got <= 0) return std::nullopt;
    }
  }

  // True when the server ends the connection (EOF or reset) before the deadline; bytes that
  // come first are dropped.
  bool Closed(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      buf_.clear();
      int got = Receive(deadline);
      if (got == 0) return true;
      if (got < 0) return got == -1;
    }
  }

  // Bytes received so far and not parsed.
  size_t Drain(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t total = buf_.size();
    buf_.clear();
    for (;;) {
      int got = Receive(deadline);
      if (got <= 0) return total;
      total += buf_.size();
      buf_.clear();
    }
  }

 private:
  // 1: bytes appended; 0: EOF; -1: reset; -2: deadline passed.
  int Receive(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -2;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -2;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) return -1;
    if (n == 0) return 0;
    buf_.append(chunk, static_cast<size_t>(n));
    return 1;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// One engine serving on a fresh listener in a thread of its own.
class Served {
 public:
  explicit Served(EngineOptions options, std::string network = "tcp4", std::string address = "127.0.0.1:0") {
    web::testing::LogCapture::Get();  // the watchdog may warn
    if (!options.handler) options.handler = TestHandler(&waits);
    if (options.name.empty()) options.name = "TestServer";
    if (options.io_threads == 0) options.io_threads = 2;
    auto [l, err] = Listen(network, address);
    EXPECT_FALSE(err) << err.message();
    listener = l;
    engine = std::make_unique<Engine>(std::move(options));
    thread = std::thread([this] {
      result = engine->Serve(listener);
      returned = true;
    });
  }
  ~Served() {
    waits.gate.Open();
    // Clean-up: the close only ends Serve.
    if (listener) (void)listener->Close();
    while (thread.joinable() && !returned) {  // requests may still park until serving ends
      waits.parking.ResumeAll();
      std::this_thread::sleep_for(1ms);
    }
    Stop();
  }
  // Closes the listener and waits for Serve.
  void Stop() {
    // The close only ends Serve, joined next.
    if (listener) (void)listener->Close();
    if (thread.joinable()) thread.join();
  }
  std::string addr() const { return listener->Addr(); }

  Waits waits;
  Gate& gate = waits.gate;
  std::shared_ptr<Listener> listener;
  std::unique_ptr<Engine> engine;
  std::thread thread;
  types::Error result;
  std::atomic<bool> returned{false};
};

EngineOptions Defaults() { return EngineOptions{}; }

class PipelineTest : public ::testing::TestWithParam<size_t> {};

TEST_P(PipelineTest, KeepAliveAnswersPipelinedRequestsInOrder) {
  EngineOptions o;
  o.read_buffer_size = GetParam();
  Served s(std::move(o));
  Client c(s.addr());
  ASSERT_TRUE(c.connected());
  // Three requests in one write, one of them HEAD: each reply must come whole and in order,
  // and the HEAD reply must carry no body that would shift the next one.
  ASSERT_TRUE(c.Send(Get("/echo?n=1") + "HEAD /echo?n=2 HTTP/1.1\r\nHost: t\r\n\r\n" +
                     "POST /echo?n=3 HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody"));
  auto r1 = c.Read();
  auto r2 = c.Read(/*head=*/true);
  auto r3 = c.Read();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->body(), "GET /echo ");
  EXPECT_EQ((*r1)["X-Query"], "n=1");
  EXPECT_EQ((*r2)["X-Query"], "n=2");
  EXPECT_EQ((*r2)[http::field::content_length], "11");  // "HEAD /echo " is not sent
  EXPECT_EQ(r3->body(), "POST /echo body");
  // Still open for more.
  ASSERT_TRUE(c.Send(Get("/echo?n=4")));
  auto r4 = c.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ((*r4)["X-Query"], "n=4");
  EXPECT_TRUE(r4->keep_alive());
}

// The read buffer's size: the default, one smaller than any request, one larger than the limits.
INSTANTIATE_TEST_SUITE_P(ReadBuffer, PipelineTest, ::testing::Values(size_t{0}, size_t{16}, size_t{2} << 20));

TEST(Engine, ManyClientsAtOnceEachGetTheirOwnReplies) {
  EngineOptions o;
  o.io_threads = 4;
  Served s(std::move(o));
  constexpr int kClients = 16;
  constexpr int kRequests = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      Client c(s.addr());
      for (int i = 0; i < kRequests; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        // Every tenth request waits in its continuation, through the blocking pool.
        std::string target = (i % 10 == 0 ? "/sleep?" : "/echo?") + id;
        if (!c.Send(Get(target))) {
          ++wrong;
          return;
        }
        auto r = c.Read(false, 20s);
        if (!r || (i % 10 != 0 && (*r)["X-Query"] != id) || (i % 10 == 0 && r->body() != "slept")) ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Engine, RequestsArrivingInPiecesAreAssembled) {
  const std::string request = "POST /echo?p=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // where the request is split between writes
  };
  const Case cases[] = {
      {"after the first byte", {1}},
      {"inside the header", {10, 30}},
      {"between header and body", {request.size() - 5}},
      {"inside the body", {request.size() - 2}},
  };
  Served s(Defaults());
  Client c(s.addr());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t from = 0;
    for (size_t cut : tc.cuts) {
      ASSERT_TRUE(c.Send(request.substr(from, cut - from)));
      std::this_thread::sleep_for(30ms);
      from = cut;
    }
    ASSERT_TRUE(c.Send(request.substr(from)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "POST /echo hello");
    EXPECT_EQ((*r)["X-Query"], "p=1");
  }
}

TEST(Engine, ConnectionPersistenceByVersionAndHeader) {
  struct Case {
    const char* name;
    std::string request;
    unsigned version;
    bool stays_open;
  };
  const Case cases[] = {
      {"1.1 default", Get("/echo"), 11, true},
      {"1.1 close", Get("/echo", "Connection: close\r\n"), 11, false},
      {"1.0 default", "GET /echo HTTP/1.0\r\n\r\n", 10, false},
      {"1.0 keep-alive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 10, true},
      {"handler closes", Get("/close"), 11, false},
  };
  Served s(Defaults());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.addr());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version(), tc.version);
    EXPECT_EQ(r->keep_alive(), tc.stays_open);
    if (tc.stays_open) {
      ASSERT_TRUE(c.Send(tc.request));
      EXPECT_TRUE(c.Read());
    } else {
      EXPECT_TRUE(c.Closed());
    }
  }
}

TEST(Engine, EveryReplyCarriesServerDateAndAContentType) {
  Served s(Defaults());
  const std::regex date(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  struct Case {
    std::string target;
    int status;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"/", 404, "text/plain; charset=utf-8", "Not Found"},
      {"/json", 200, "application/json", "{}"},
      {"/throw", 500, "text/plain; charset=utf-8", "Internal Server Error"},
      {"/throw-later", 500, "text/plain; charset=utf-8", "Internal Server Error"},
  };
  Client c(s.addr());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    ASSERT_TRUE(c.Send(Get(tc.target)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), tc.status);
    EXPECT_EQ((*r)[http::field::server], "TestServer");
    EXPECT_TRUE(std::regex_match(std::string((*r)[http::field::date]), date)) << (*r)[http::field::date];
    EXPECT_EQ((*r)[http::field::content_type], tc.content_type);
    EXPECT_EQ(r->body(), tc.body);
  }
}

// Limits, malformed requests and requests that two servers could frame differently (a request
// smuggled behind them must never be answered): each gets its error and the connection closes
// right after it.
TEST(Engine, LimitsAndMalformedRequestsAnswerThenClose) {
  std::string big_header = Get("/echo", "X-Fill: " + std::string(9 * 1024, 'a') + "\r\n");
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  const std::string smuggled = Get("/echo?smuggled");
  struct Case {
    const char* name;
    std::string request;
    int status;  // 200: served and kept open
  };
  const Case cases[] = {
      {"header over 8 KiB", big_header, 431},
      {"header just under 8 KiB", Get("/echo", "X-Fill: " + std::string(7 * 1024, 'a') + "\r\n"), 200},
      {"target over 8 KiB", Get("/" + std::string(9 * 1024, 'a')), 431},
      {"declared body over 1 MiB", post + "Content-Length: 1048577\r\n\r\n", 413},
      {"body of exactly 1 MiB", post + "Content-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'c'), 200},
      {"chunked body over 1 MiB", chunked, 413},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.x\r\n\r\n", 400},
      {"HTTP/0.9", "GET /echo\r\n\r\n", 400},
      {"bad content length", post + "Content-Length: abc\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", 400},
      {"two Host lines", Get("/echo", "Host: u\r\n"), 400},
      {"the same Host twice", Get("/echo", "Host: t\r\n"), 400},
      {"HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200},
      {"HTTP/1.0 with two Host lines", "GET /echo HTTP/1.0\r\nHost: t\r\nHost: u\r\n\r\n", 400},
      {"empty Host", "GET /echo HTTP/1.1\r\nHost:\r\n\r\n", 200},
      {"Content-Length, then chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       400},
      {"chunked, then Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled,
       400},
      {"Content-Length with another coding", post + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc" + smuggled,
       400},
      {"a coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two differing Content-Lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!" + smuggled, 400},
      {"a list of differing Content-Lengths", post + "Content-Length: 5, 6\r\n\r\nhello!" + smuggled, 400},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk size overflowing", post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk without its line end", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n" + smuggled, 400},
      {"chunk lines ending in bare LF", post + "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n" + smuggled, 400},
      {"NUL in a header value", Get("/echo", std::string("X-A: a\0b\r\n", 10)), 400},
      {"NUL in a header name", Get("/echo", std::string("X\0A: b\r\n", 8)), 400},
      {"NUL in the target", Get(std::string("/echo\0x", 7)), 400},
      {"bare LF line ends", "GET /echo HTTP/1.1\nHost: t\n\n", 400},
      {"one header line ending in bare LF", "GET /echo HTTP/1.1\r\nHost: t\nX-A: b\r\n\r\n", 400},
      {"bare CR", "GET /echo HTTP/1.1\r\nHost: t\rX-A: b\r\n\r\n", 400},
      // A field folded onto the next line, which another server might join or split.
      {"chunked on a folded line", post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"a folded line after a value", post + "Transfer-Encoding: chunked\r\n\t,chunked\r\n\r\n0\r\n\r\n", 400},
      {"folded Content-Length", post + "Content-Length:\r\n 5\r\n\r\nhello" + smuggled, 400},
      {"folded Host", "GET /echo HTTP/1.1\r\nHost: t\r\n u\r\n\r\n", 400},
      {"any folded field", Get("/echo", "X-A: a\r\n b\r\n"), 400},
      {"a field folded with a tab", Get("/echo", "X-A: a\r\n\tb\r\n"), 400},
      {"a blank line start before the first field", "GET /echo HTTP/1.1\r\n Host: t\r\n\r\n", 400},
      {"blanks inside a value", Get("/echo", "X-A: a  \t b\r\n"), 200},
      // Transfer codings: chunked is the only one understood.
      {"another coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled, 501},
      {"another coding on a line before chunked",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 501},
      {"an unknown coding before chunked",
       post + "Transfer-Encoding: x-mine ,Chunked\r\n\r\n0\r\n\r\n" + smuggled, 501},
      {"chunked in capitals", post + "Transfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200},
      // Host: a host and an optional port, or empty.
      {"Host with a blank, a slash and an at sign", "GET /echo HTTP/1.1\r\nHost: a b/c@d\r\n\r\n", 400},
      {"Host with a path", "GET /echo HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"Host with a user", "GET /echo HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
      {"Host with a letter in its port", "GET /echo HTTP/1.1\r\nHost: a:80a\r\n\r\n", 400},
      {"Host with two ports", "GET /echo HTTP/1.1\r\nHost: a:1:2\r\n\r\n", 400},
      {"Host with a bad escape", "GET /echo HTTP/1.1\r\nHost: a%zz\r\n\r\n", 400},
      {"Host with an open bracket", "GET /echo HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"Host with a bracketed name", "GET /echo HTTP/1.1\r\nHost: [example]:80\r\n\r\n", 400},
      {"Host with bytes after the bracket", "GET /echo HTTP/1.1\r\nHost: [::1]x\r\n\r\n", 400},
      {"Host of an HTTP/1.0 request", "GET /echo HTTP/1.0\r\nHost: a b\r\n\r\n", 400},
      {"Host with a port", "GET /echo HTTP/1.1\r\nHost: app.example.com:8080\r\nConnection: keep-alive\r\n\r\n", 200},
      {"IPv4 Host", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 200},
      {"IPv6 Host with a port", "GET /echo HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200},
      {"IPv6 Host", "GET /echo HTTP/1.1\r\nHost: [2001:db8::7]\r\n\r\n", 200},
      {"Host with escapes and sub-delimiters", "GET /echo HTTP/1.1\r\nHost: a%41-b_c~d!$&'()*+,;=\r\n\r\n", 200},
      {"Host with an empty port", "GET /echo HTTP/1.1\r\nHost: a:\r\n\r\n", 200},
  };
  Served s(Defaults());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.addr());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), tc.status);
    if (tc.status == 501) {
      EXPECT_EQ(r->reason(), "Not Implemented");
      EXPECT_EQ(r->body(), "Not Implemented");
    }
    if (tc.status == 200) {
      ASSERT_TRUE(c.Send(Get("/echo")));
      EXPECT_TRUE(c.Read());
    } else {
      EXPECT_FALSE(r->keep_alive());
      EXPECT_EQ((*r)[http::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(c.Drain(10s), 0u) << "bytes after the reply";
      EXPECT_TRUE(c.Closed(1s));
    }
  }
}

TEST(Engine, ExpectContinueGetsAnInterimReply) {
  Served s(Defaults());
  Client c(s.addr());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100);
  ASSERT_TRUE(c.Send("hi"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "POST /echo hi");
}

TEST(Engine, ReadTimeoutBoundsIdleWaitsAndSlowRequests) {
  EngineOptions o;
  o.read_timeout = 300ms;
  Served s(std::move(o));
  struct Case {
    const char* name;
    std::string before;  // a full request answered first
    std::string partial;
  };
  const Case cases[] = {
      {"silent after connect", "", ""},
      {"idle between keep-alive requests", Get("/echo"), ""},
      {"request that never ends", "", "GET /echo HTTP/1.1\r\nHost: t\r\n"},
      {"body that never ends", "", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.addr());
    if (!tc.before.empty()) {
      ASSERT_TRUE(c.Send(tc.before));
      ASSERT_TRUE(c.Read());
    }
    if (!tc.partial.empty()) {
      ASSERT_TRUE(c.Send(tc.partial));
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.Closed(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  }
  // A connection that keeps talking, each request after a wait shorter than the timeout, is
  // served for much longer than the timeout.
  Client c(s.addr());
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.Send(Get("/echo")));
    ASSERT_TRUE(c.Read()) << "request " << i;
  }
}

// The head handler: /refuse is answered on the loop, /refuse-later on the coroutine after a
// wait; every other request has its body read and goes on to the handler.
Handler RefusingHeadHandler(Timers* timers) {
  return [timers](Exchange& x) -> Continuation {
    auto refuse = [&x] {
      x.response.SetStatus(429);
      x.response.SetBody("no");
      x.answered = true;
    };
    if (x.request.Path() == "/refuse") {
      refuse();
      return nullptr;
    }
    if (x.request.Path() == "/refuse-later") {
      return [timers, refuse] {
        timers->Sleep(20ms);
        refuse();
      };
    }
    x.response.SetHeader("X-Head", "seen");  // kept for the reply
    return nullptr;
  };
}

TEST(Engine, AHeadHandlerAnswersBeforeTheBodyIsRead) {
  Timers timers;
  EngineOptions o;
  o.head_handler = RefusingHeadHandler(&timers);
  Served served(std::move(o));
  const std::string body(200000, 'b');
  struct Case {
    std::string name, request;
    bool kept;  // the connection serves the next request
  };
  const std::vector<Case> cases = {
      {"a body of known length is dropped unread",
       "POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" + body, true},
      {"so it is when the answer comes from the coroutine",
       "POST /refuse-later HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" + body, true},
      {"a chunked body closes the connection",
       "POST /refuse HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false},
      {"a client waiting for 100 Continue gets none, and the close",
       "POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(served.addr());
    // The next request comes right behind, in the same write.
    ASSERT_TRUE(c.Send(tc.request + Get("/echo")));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 429);
    EXPECT_EQ(r->body(), "no");
    if (tc.kept) {
      auto next = c.Read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body(), "GET /echo ");
    } else {
      EXPECT_EQ((*r)[http::field::connection], "close");
      EXPECT_TRUE(c.Closed());
    }
  }
  // Not answered: the body is read and the handler sees it, with what the head handler set.
  Client c(served.addr());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "POST /echo abc");
  EXPECT_EQ((*r)["X-Head"], "seen");
}

std::string Post(std::string_view target, size_t length, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n" + std::string(body);
}

TEST(Engine, BodiesThatDoNotFitTheBudgetGet503BeforeTheyAreRead) {
  EngineOptions o;
  o.body_memory = 100;
  o.max_body_bytes = 60;
  Served s(std::move(o));
  auto refused = [](Client& c) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 503);
    EXPECT_EQ((*r)[http::field::retry_after], "1");
    EXPECT_TRUE(c.Closed());
  };
  Client held(s.addr());
  ASSERT_TRUE(held.Send(Post("/echo", 60, "abc")));  // holds 60 until its reply
  std::this_thread::sleep_for(100ms);
  {
    Client over(s.addr());
    ASSERT_TRUE(over.Send(Post("/echo", 50, "")));
    refused(over);
  }
  {
    Client chunked(s.addr());  // counts as the largest body
    ASSERT_TRUE(chunked.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"));
    refused(chunked);
  }
  Client fits(s.addr());
  for (int i = 0; i < 3; ++i) {  // each reply gives its room back
    ASSERT_TRUE(fits.Send(Post("/echo", 40, std::string(40, 'f'))));
    auto r = fits.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "POST /echo " + std::string(40, 'f'));
  }
  ASSERT_TRUE(held.Send(std::string(57, 'c')));
  auto r = held.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  // Its room is back: a body of 50 fits now; one beyond the largest is 413.
  Client later(s.addr());
  ASSERT_TRUE(later.Send(Post("/echo", 50, std::string(50, 'l'))));
  r = later.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  Client large(s.addr());
  ASSERT_TRUE(large.Send(Post("/echo", 61, "")));
  r = large.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 413);
}

TEST(Engine, TheHeadTimeoutBoundsRequestsWithoutAReadTimeoutAndTheShorterHolds) {
  struct Setting {
    std::chrono::nanoseconds read, head;
  };
  for (Setting setting : {Setting{0ns, 300ms}, Setting{1h, 300ms}, Setting{300ms, 1h}}) {
    SCOPED_TRACE(std::to_string(setting.read.count()) + " " + std::to_string(setting.head.count()));
    EngineOptions o;
    o.read_timeout = setting.read;
    o.header_timeout = setting.head;
    Served s(std::move(o));
    for (std::string partial : {std::string(), std::string("GET /echo HTTP/1.1\r\nHost: t\r\n"),
                                Post("/echo", 10, "abc")}) {
      Client c(s.addr());
      if (!partial.empty()) {
        ASSERT_TRUE(c.Send(partial));
      }
      // A trickle does not put it off: the bound runs from the request's first byte.
      for (int i = 0; i < 3 && !partial.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        c.Send(partial.back() == '\n' ? "X: y\r\n" : "d");
      }
      auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(c.Closed(10s)) << partial;
      EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms) << partial;
    }
  }
  // The head timeout leaves the wait between keep-alive requests to the read timeout (none).
  EngineOptions o;
  o.header_timeout = 200ms;
  Served s(std::move(o));
  Client c(s.addr());
  ASSERT_TRUE(c.Send(Get("/echo")));
  ASSERT_TRUE(c.Read());
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(c.Send(Get("/echo")));
  EXPECT_TRUE(c.Read());
}

TEST(Engine, ConnectionsPerClientAreCappedByTheClientOfTheirLatestRequest) {
  EngineOptions o;
  o.max_connections_per_client = 2;
  o.client_of = [](Exchange& x) { return std::string(x.request.Header("X-Client")); };
  Served s(std::move(o));
  auto ask = [](Client& c, const std::string& client) {
    c.Send(Get("/echo", "X-Client: " + client + "\r\n"));
    auto r = c.Read();
    return r ? r->result_int() : 0u;
  };
  std::vector<Client> a;
  for (int i = 0; i < 2; ++i) {
    a.emplace_back(s.addr());
    ASSERT_EQ(ask(a.back(), "a"), 200u);
  }
  {
    Client third(s.addr());
    ASSERT_TRUE(third.Send(Get("/echo", "X-Client: a\r\n")));
    auto r = third.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 503);
    EXPECT_EQ((*r)[http::field::retry_after], "1");
    EXPECT_TRUE(third.Closed());
  }
  std::optional<Client> b(s.addr());
  EXPECT_EQ(ask(*b, "b"), 200u);
  // A connection whose next request names another client counts for that one from then on.
  EXPECT_EQ(ask(a[0], "b"), 200u);
  Client a_again(s.addr());
  EXPECT_EQ(ask(a_again, "a"), 200u);
  Client b_over(s.addr());
  EXPECT_EQ(ask(b_over, "b"), 503u);
  // A closed connection gives its place back.
  b.reset();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    Client again(s.addr());
    served = ask(again, "b") == 200u;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(Engine, AnIdleTimeoutBoundsOnlyTheWaitForARequest) {
  EngineOptions o;
  o.idle_timeout = 100ms;
  Served s(std::move(o));
  {
    Client silent(s.addr());
    EXPECT_TRUE(silent.Closed(10s));
    Client kept(s.addr());
    ASSERT_TRUE(kept.Send(Get("/echo")));
    ASSERT_TRUE(kept.Read());
    EXPECT_TRUE(kept.Closed(10s));
  }
  // Without a read timeout a request that has begun is not cut off by the idle one.
  Client slow(s.addr());
  ASSERT_TRUE(slow.Send("GET /echo HTTP/1.1\r\n"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(slow.Send("Host: t\r\n\r\n"));
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "GET /echo ");
}

TEST(Engine, WriteTimeoutDropsAReaderThatStalls) {
  EngineOptions o;
  o.write_timeout = 300ms;
  Served s(std::move(o));
  Client c(s.addr(), /*rcvbuf=*/4096);
  ASSERT_TRUE(c.Send(Get("/big")));
  std::this_thread::sleep_for(1500ms);  // the server's writes stall well past the timeout
  size_t got = c.Drain(10s);
  EXPECT_LT(got, size_t{32 << 20});
  // Without the timeout the same reader gets every byte.
  Served plain(Defaults());
  Client d(plain.addr(), 4096);
  ASSERT_TRUE(d.Send(Get("/big")));
  std::this_thread::sleep_for(500ms);
  auto r = d.Read(false, 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body().size(), size_t{32 << 20});
}

TEST(Engine, ConnectionsBeyondTheCapGet503) {
  EngineOptions o;
  o.concurrency = 2;
  Served s(std::move(o));
  std::vector<Client> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(s.addr());
    ASSERT_TRUE(held.back().Send(Get("/echo")));
    ASSERT_TRUE(held.back().Read());
  }
  {
    Client extra(s.addr());
    auto r = extra.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 503);
    EXPECT_EQ(r->body(), "Service Unavailable");
    EXPECT_TRUE(extra.Closed());
  }
  // The held connections are still served; once one leaves, a new one is taken.
  ASSERT_TRUE(held[0].Send(Get("/echo")));
  EXPECT_EQ(held[0].Read()->result_int(), 200);
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    Client again(s.addr());
    again.Send(Get("/echo"));
    auto r = again.Read();
    served = r && r->result_int() == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(Engine, BlockedContinuationsDoNotStallOtherConnections) {
  struct Case {
    const char* name;
    size_t max_blocking_threads;
    int blocked;
  };
  // Plenty of threads: every blocked request holds one. Two threads: the rest queue, and the
  // first stage still answers at once.
  const Case cases[] = {{"growing pool", 4096, 300}, {"pool of two", 2, 20}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EngineOptions o;
    o.max_blocking_threads = tc.max_blocking_threads;
    o.io_threads = 1;  // one loop: a blocked loop would show at once
    Served s(std::move(o));
    std::vector<Client> blocked;
    for (int i = 0; i < tc.blocked; ++i) {
      blocked.emplace_back(s.addr());
      ASSERT_TRUE(blocked.back().Send(Get("/block")));
    }
    ASSERT_TRUE(s.gate.AwaitWaiting(static_cast<int>(std::min<size_t>(tc.blocked, tc.max_blocking_threads)), 20s));
    Client other(s.addr());
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(other.Send(Get("/")));
      auto r = other.Read(false, 5s);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->result_int(), 404);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    s.gate.Open();
    for (Client& c : blocked) {
      auto r = c.Read(false, 20s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body(), "released");
    }
  }
}

TEST(Engine, ServeReturnsOnCloseAfterRequestsInFlightFinish) {
  Served s(Defaults());
  Client idle(s.addr());
  ASSERT_TRUE(idle.Send(Get("/echo")));
  ASSERT_TRUE(idle.Read());
  Client busy(s.addr());
  ASSERT_TRUE(busy.Send(Get("/sleep")));
  std::this_thread::sleep_for(100ms);  // the continuation is running
  ASSERT_FALSE(s.listener->Close());
  // The idle connection goes at once; the busy one gets its whole reply, told to close.
  EXPECT_TRUE(idle.Closed(5s));
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "slept");
  EXPECT_FALSE(r->keep_alive());
  EXPECT_TRUE(busy.Closed());
  s.thread.join();
  EXPECT_EQ(s.result.message(), "accept tcp4 " + s.addr() + ": use of closed network connection");
  Client late(s.addr());
  EXPECT_FALSE(late.connected());
}

TEST(Engine, StoppingDoesNotWaitForeverOnStalledClients) {
  // No timeouts are set: a reader that stalls a large reply and a client that sent half a
  // request still let Serve return once the listener is closed.
  Served s(Defaults());
  Client stalled(s.addr(), /*rcvbuf=*/4096);
  ASSERT_TRUE(stalled.Send(Get("/big")));
  Client half(s.addr());
  ASSERT_TRUE(half.Send("GET /echo HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(s.listener->Close());
  s.thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(half.Closed(1s));
}

// A Close that comes while Serve is still setting up (the listener adopted, the acceptor not
// yet made) must stop serving all the same.
TEST(Engine, ACloseRacingTheStartStillStopsServing) {
  for (int i = 0; i < 200; ++i) {
    Served s(Defaults());
    std::this_thread::sleep_for(std::chrono::microseconds((i % 50) * 20));  // 0 to 1 ms into the start
    // The case checks how Serve ends, below.
    (void)s.listener->Close();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!s.returned && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    if (!s.returned) {
      // Joining would hang the test program: end it with the failure.
      std::fprintf(stderr, "round %d: Serve did not return after its listener was closed\n", i);
      std::_Exit(1);
    }
    EXPECT_EQ(s.result.message(), "accept tcp4 " + s.addr() + ": use of closed network connection");
  }
}

TEST(Engine, ServeOnAClosedListenerReturnsAtOnce) {
  auto [l, err] = Listen("tcp4", "127.0.0.1:0");
  ASSERT_FALSE(err);
  ASSERT_FALSE(l->Close());
  EngineOptions o;
  o.handler = TestHandler(nullptr);
  Engine engine(std::move(o));
  types::Error served = engine.Serve(l);
  EXPECT_EQ(served.message(), "accept tcp4 " + l->Addr() + ": use of closed network connection");
}

TEST(Engine, ServesOnAUnixSocket) {
  test_support::TempDir dir("engine_test");
  std::string path = dir / "s.sock";
  Served s(Defaults(), "unix", path);
  Client c = Client::Unix(path);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(Get("/echo")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "GET /echo ");
}

TEST(Engine, SuspendedRequestsLeaveTheLoopToOthers) {
  // On one loop, many requests wait on timers (resumed from the timers' thread) while 404s and
  // other requests on the same loop are answered; then each gets its own reply.
  EngineOptions o;
  o.io_threads = 1;
  Served s(std::move(o));
  constexpr int kSuspended = 300;
  std::vector<Client> waiting;
  for (int i = 0; i < kSuspended; ++i) {
    waiting.emplace_back(s.addr());
    ASSERT_TRUE(waiting.back().Send(Get("/suspend?" + std::to_string(i))));
  }
  Client other(s.addr());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(other.Send(Get(i % 2 ? "/" : "/echo")));
    auto r = other.Read(false, 5s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->result_int(), i % 2 ? 404 : 200);
  }
  for (Client& c : waiting) {
    auto r = c.Read(false, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "woke");
    EXPECT_TRUE(r->keep_alive());
  }
}

TEST(Engine, ParkedRequestsRunToTheirEndWhenTheirClientsHaveLeft) {
  // Resumed from the test's thread, after half of the clients have gone: every request still
  // runs to its end, the others get their replies, and the loop serves on.
  EngineOptions o;
  o.io_threads = 1;
  Served s(std::move(o));
  constexpr int kParked = 10;
  std::vector<std::optional<Client>> clients;
  for (int i = 0; i < kParked; ++i) {
    clients.emplace_back(s.addr());
    ASSERT_TRUE(clients.back()->Send(Get("/park")));
  }
  ASSERT_TRUE(s.waits.parking.AwaitParked(kParked));
  for (int i = 0; i < kParked; i += 2) clients[i].reset();
  std::this_thread::sleep_for(50ms);  // the closes reach the server first
  s.waits.parking.ResumeAll();
  for (int i = 1; i < kParked; i += 2) {
    auto r = clients[i]->Read(false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "resumed");
  }
  Client late(s.addr());
  ASSERT_TRUE(late.Send(Get("/echo")));
  EXPECT_TRUE(late.Read());
  EXPECT_EQ(s.waits.parking.ended.load(), kParked);
}

TEST(Engine, ServingStopsOnlyOnceSuspendedRequestsHaveFinished) {
  Served s(Defaults());
  Client idle(s.addr());
  ASSERT_TRUE(idle.Send(Get("/echo")));
  ASSERT_TRUE(idle.Read());
  std::vector<Client> parked;
  for (int i = 0; i < 20; ++i) {
    parked.emplace_back(s.addr());
    ASSERT_TRUE(parked.back().Send(Get("/park")));
  }
  ASSERT_TRUE(s.waits.parking.AwaitParked(20));
  ASSERT_FALSE(s.listener->Close());
  EXPECT_TRUE(idle.Closed(5s));  // idle connections go at once
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(s.returned);  // the parked requests hold serving up
  s.waits.parking.ResumeAll();
  for (Client& c : parked) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "resumed");
    EXPECT_FALSE(r->keep_alive());
  }
  parked.clear();  // the closing connections stop lingering
  s.thread.join();
  EXPECT_EQ(s.result.message(), "accept tcp4 " + s.addr() + ": use of closed network connection");
}

TEST(Engine, WatchdogWarnsOfAContinuationThatHoldsItsLoop) {
  auto& log = web::testing::LogCapture::Get();
  auto warnings = [&] {
    std::vector<std::string> found;
    for (const std::string& m : log.Messages("warn")) {
      if (m.rfind("Request held its IO loop for ", 0) == 0) found.push_back(m);
    }
    return found;
  };
  size_t before = warnings().size();
  EngineOptions o;
  o.watchdog = 50ms;
  Served s(std::move(o));
  Client c(s.addr());
  for (const char* target : {"/suspend", "/hold", "/echo"}) {
    ASSERT_TRUE(c.Send(Get(target)));
    ASSERT_TRUE(c.Read());
  }
  auto found = warnings();
  ASSERT_EQ(found.size(), before + 1);
  EXPECT_TRUE(
      std::regex_match(found.back(), std::regex(R"(Request held its IO loop for \d+ ms without yielding: /hold)")))
      << found.back();
}

}  // namespace
}  // namespace kelpwave::web::internal

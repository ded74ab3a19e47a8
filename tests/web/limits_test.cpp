// Limits as a client meets them, over real sockets: a request that finds no coroutine stack
// (the system refuses the mapping) is answered 503 and served again once stacks come back, and
// the write timeout of the server settings drops a client that stops reading its reply.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "task/runtime.h"
#include "web/engine.h"
#include "web/exchange.h"
#include "web/log_capture.h"
#include "web/parking.h"
#include "web/server.h"

#if defined(__SANITIZE_THREAD__)
#define KELPWAVE_LIMITS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELPWAVE_LIMITS_TSAN 1
#endif
#endif

namespace kelpwave::web {
namespace {

using namespace std::chrono_literals;

int ConnectUnix(const std::string& path, int rcvbuf = 0) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes the connection, or nullopt when it has not
// closed it within `limit`.
std::optional<std::string> ReadToClose(int fd, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return got;  // closed, or reset
    got.append(chunk, static_cast<size_t>(n));
  }
}

// Reads up to the end of the first reply's body, as a keep-alive client would.
std::optional<std::string> ReadReply(int fd, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  for (;;) {
    size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t at = got.find("Content-Length: ");
      if (at != std::string::npos && at < head && got.size() >= head + 4 + std::stoul(got.substr(at + 16))) {
        return got;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    got.append(chunk, static_cast<size_t>(n));
  }
}

constexpr std::string_view kParkRequest = "GET /park HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view kRunRequest = "GET /run HTTP/1.1\r\nHost: t\r\n\r\n";

// Kilobytes of address space the process has mapped.
long MappedKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

// In a child process of its own: an engine with one loop whose requests run on coroutines, two
// of them parked so that both stacks it has made are taken; then an address-space limit leaves
// room for small allocations but not for another stack. Returns 0 when a third request got 503
// and, once the limit was lifted and the parked requests ended, a fourth one was served; else
// the number of the step that failed.
int StacklessRequest() {
  internal::EngineOptions o;
  testing::Parking parking;
  o.io_threads = 1;
  o.handler = [&](internal::Exchange& x) -> internal::Continuation {
    return [&] {
      if (x.request.Path() == "/park") parking.Wait();
      x.response.SetBody("ran");
    };
  };
  test_support::TempDir dir("kw-web-limit");
  auto [listener, err] = Listen("unix", dir / "s.sock");
  if (err) return 1;
  internal::Engine engine(std::move(o));
  // The run's outcome is the clients' replies.
  std::thread serving([&] { (void)engine.Serve(listener); });
  std::vector<int> clients;
  auto stop = [&](int code) {
    for (int fd : clients) ::close(fd);
    parking.ResumeAll();
    // Stopping: the close only ends Serve, joined below.
    (void)listener->Close();
    serving.join();
    return code;
  };

  int parked[2];
  for (int& fd : parked) {
    fd = ConnectUnix(dir / "s.sock");
    clients.push_back(fd);
    if (fd < 0 || !SendAll(fd, kParkRequest)) return stop(2);
  }
  if (!parking.AwaitParked(2)) return stop(3);

  rlimit before{};
  ::getrlimit(RLIMIT_AS, &before);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(MappedKiB()) * 1024 + task::kStackSize / 4;
  if (::setrlimit(RLIMIT_AS, &tight) != 0) return stop(4);
  int refused = ConnectUnix(dir / "s.sock");
  clients.push_back(refused);
  std::optional<std::string> reply;
  if (refused >= 0 && SendAll(refused, kRunRequest)) reply = ReadToClose(refused);
  ::setrlimit(RLIMIT_AS, &before);
  if (!reply) return stop(5);
  std::fprintf(stderr, "while no stack could be had:\n%s\n", reply->c_str());
  if (!reply->starts_with("HTTP/1.1 503 Service Unavailable\r\n") ||
      reply->find("\r\nConnection: close\r\n") == std::string::npos ||
      !reply->ends_with("\r\n\r\nService Unavailable")) {
    return stop(6);
  }

  parking.ResumeAll();
  for (int fd : parked) {
    std::optional<std::string> r = ReadReply(fd);
    if (!r || !r->ends_with("\r\n\r\nran")) return stop(7);
  }
  int again = ConnectUnix(dir / "s.sock");
  clients.push_back(again);
  std::optional<std::string> served;
  if (again >= 0 && SendAll(again, kRunRequest)) served = ReadReply(again);
  if (!served || !served->starts_with("HTTP/1.1 200 OK\r\n")) return stop(8);
  return stop(0);
}

TEST(Limits, ARequestWithoutACoroutineStackGets503AndLaterOnesAreServed) {
#if defined(KELPWAVE_LIMITS_TSAN)
  GTEST_SKIP() << "ThreadSanitizer maps memory of its own as the threads run";
#endif
  testing::LogCapture::Get();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(StacklessRequest()), ::testing::ExitedWithCode(0), "");
}

// A handler set that routes every request, and a servlet whose reply is far larger than what
// the sockets between server and client can hold.
struct Handlers : http::ServerHandlers {
  using http::ServerHandlers::ServerHandlers;
  bool CheckOrigin(Request&) override { return false; }
};
struct Big : Servlets {
  types::Error Handle(const ServletCtxPtr&, Request& req) override {
    req.Response().SetBody(std::string(32 << 20, 'x'));
    return {};
  }
};

TEST(Limits, TheWriteTimeoutSettingDropsAClientThatStopsReading) {
  testing::LogCapture::Get();
  for (bool timeout : {true, false}) {
    SCOPED_TRACE(timeout ? "writeTimeout 250 ms" : "no writeTimeout");
    test_support::TempDir dir("kw-web-limit");
    web::ServerHandlers settings;
    settings.Network = "unix";
    settings.Address = dir / "s.sock";
    settings.WriteTimeout = timeout ? Duration(250ms) : Duration(0);
    auto handlers = std::make_shared<Handlers>(settings);
    handlers->RegisterServlet("/big", std::make_shared<Big>());
    Server server(handlers);
    std::thread serving([&] { EXPECT_FALSE(server.ListenAndServe()); });
    int fd = -1;
    for (int i = 0; i < 1000 && fd < 0; ++i) {
      fd = ConnectUnix(dir / "s.sock", /*rcvbuf=*/4096);
      if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    std::this_thread::sleep_for(1000ms);  // the server's writes stall well past the timeout
    std::optional<std::string> got = ReadToClose(fd, 30s);
    ::close(fd);
    ASSERT_TRUE(got);
    if (timeout) {
      EXPECT_LT(got->size(), size_t{32 << 20});  // cut short: the connection was closed
    } else {
      EXPECT_TRUE(got->ends_with(std::string(1000, 'x'))) << got->size();
      EXPECT_GT(got->size(), size_t{32 << 20});
    }
    EXPECT_FALSE(server.Shutdown(std::chrono::steady_clock::now() + 10s));
    serving.join();
  }
}

}  // namespace
}  // namespace kelpwave::web

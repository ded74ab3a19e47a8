// Raw bytes as one client connection to the gateway's server: the server that NewServer
// assembles (the application's handler set with its CORS policy, the WebappServlets with the
// member service) serving on a unix socket, with no API server configured, so that forwarded
// calls fail with "GRPC Client is not initialized". One input may hold several pipelined
// requests.
//
// Each input gets a connection of its own: the bytes are written (as far as the server reads
// them), the sending side is shut, and everything the server sends until it closes is read.
// What comes back must be a sequence of well-formed replies, each framed by its Content-Length,
// none after one that announced the close, with a status the server gives. An input that
// takes more than kInputLimit aborts with the bytes kept.
//
// The server frees a connection's memory on its own threads, a moment after the client has seen
// the close, so most inputs end with more allocations than frees; libFuzzer would then look for
// a leak after nearly every input, which costs more than the input itself. The fuzzer turns that
// off (unless -detect_leaks is given): a leak is still reported when the run ends, by the
// sanitizer's check at exit, with the stacks of what leaked.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "configuration/configuration.h"
#include "logging/logging.h"
#include "server/server.h"
#include "startup/startup.h"
#include "support/temp_dir.h"

namespace {

using namespace kelpwave;
using Clock = std::chrono::steady_clock;

// The server needs a few milliseconds for any input, however malformed; this is a hang.
constexpr auto kInputLimit = std::chrono::seconds(8);

}  // namespace

// Where sanitizers write their reports: under libFuzzer the one output left once the target's
// standard error is closed (scripts/fuzz closes it).
extern "C" void __sanitizer_report_error_summary(const char* summary) __attribute__((weak));

namespace {

[[noreturn]] void Fail(const char* what, std::string_view replies) {
  std::string text =
      std::string("http_request: ") + what + "; the replies began: " + std::string(replies.substr(0, 1024));
  if (&__sanitizer_report_error_summary != nullptr) __sanitizer_report_error_summary(text.c_str());
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

class Gateway {
 public:
  Gateway() {
    startup::Run();
    // The process log at info, so that the policy's and the router's lines are written, to a
    // sink: the fuzzer's output stays readable.
    if (!dir_.Write("logging.json", R"({"level": "info", "encoding": "console", "outputPaths": ["/dev/null"],
                                         "errorOutputPaths": ["stderr"]})") ||
        logging::InitializeLogger(dir_ / "logging.json")) {
      std::abort();
    }
    socket_ = dir_ / "gw.sock";
    // Short timeouts bound a connection however the server reads it; the policy has origins,
    // a wildcard, credentials and exposed headers, so that each of its paths can be reached.
    std::string json = R"({"serverHandler": {"network": "unix", "address": ")" + socket_ +
                       R"(", "name": "kelpwave-gateway", "readTimeout": 2000000000, "writeTimeout": 2000000000},
      "cors": {"allowedOrigins": ["https://app.kelpwave.example", "https://*.staging.kelpwave.example"],
               "allowedMethods": ["GET", "POST"], "allowedHeaders": ["Content-Type", "X-Requested-With"],
               "exposedHeaders": ["X-Total-Count"], "allowCredentials": true, "maxAge": 600},
      "token": {"audience": "kelpwave.io"}})";
    if (!dir_.Write("config.json", json)) std::abort();
    if (types::Error err = configuration::New()->Load(types::Value::Of(cfg_), {dir_ / "config.json"})) {
      std::fprintf(stderr, "config: %s\n", err.message().c_str());
      std::abort();
    }
    std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!key) std::abort();
    cfg_.SignKey = key;
    cfg_.VerifyKey = key;
    server_ = server::NewServer(cfg_);
    serving_ = std::thread([this] {
      if (types::Error err = server_->ListenAndServe()) {
        std::fprintf(stderr, "serve: %s\n", err.message().c_str());
        std::abort();
      }
    });
    for (int i = 0; i < 1000; ++i) {
      int fd = Connect();
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "the server did not start\n");
    std::abort();
  }

  // Stops serving: at exit, before the objects the server uses go.
  void Stop() {
    if (types::Error err = server_->Shutdown(Clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "shutdown: %s\n", err.message().c_str());
      std::abort();
    }
    serving_.join();
  }

  int Connect() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, socket_.data(), socket_.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

 private:
  test_support::TempDir dir_{"kw-fuzz-http"};
  std::string socket_;
  config::Config cfg_;
  std::unique_ptr<web::Server> server_;
  std::thread serving_;
};

Gateway* gateway = nullptr;

// Writes `input` and reads until the server closes; false when the connection was reset,
// which may cut the last reply short.
bool Exchange(int fd, std::string_view input, std::string* replies) {
  if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) std::abort();
  const auto deadline = Clock::now() + kInputLimit;
  size_t sent = 0;
  bool sending = true;
  char buf[16 * 1024];
  for (;;) {
    if (sending && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) Fail("no end within the time limit", *replies);
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    if (sending && (p.revents & POLLOUT) != 0) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server has closed its reading side: the rest goes unread
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        replies->append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        return true;
      } else if (errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
  }
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool ParseSize(std::string_view s, size_t* out) {
  if (s.empty() || s.size() > 12) return false;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  *out = v;
  return true;
}

// The replies must be whole and well formed; only a reset connection may cut the last one. A
// reply to HEAD has a Content-Length and no body; the bytes sent tell whether there may have
// been one, and then a reply followed by nothing or by the next status line may lack its body
// (no body the server sends begins like a status line).
void CheckReplies(std::string_view all, bool whole, bool head_sent) {
  size_t at = 0;
  bool closed = false;
  while (at < all.size()) {
    if (closed) Fail("bytes after a reply that closed the connection", all);
    size_t head_end = all.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) {
      if (!whole) return;
      Fail("a reply without the end of its header", all);
    }
    std::string_view head = all.substr(at, head_end + 2 - at);
    size_t eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, eol);
    if (status_line.size() < 13 || (!status_line.starts_with("HTTP/1.1 ") && !status_line.starts_with("HTTP/1.0 ")) ||
        status_line[12] != ' ') {
      Fail("a malformed status line", all);
    }
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
      if (status_line[i] < '0' || status_line[i] > '9') Fail("a malformed status code", all);
      status = status * 10 + (status_line[i] - '0');
    }
    switch (status) {
      case 100:
      case 200:
      case 400:
      case 404:
      case 413:
      case 431:
      case 500:
      case 501:
      case 503: break;
      default: Fail("a status the server does not give", all);
    }
    size_t length = 0;
    int lengths = 0;
    for (size_t line = eol + 2; line < head.size();) {
      size_t end = head.find("\r\n", line);
      std::string_view field = head.substr(line, end - line);
      size_t colon = field.find(':');
      if (colon == 0 || colon == std::string_view::npos) Fail("a header line without a name", all);
      std::string_view name = field.substr(0, colon);
      for (char c : name) {
        if (!IsTokenChar(c)) Fail("a header name with a character outside the token set", all);
      }
      std::string_view value = field.substr(colon + 1);
      for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') Fail("a header value with CR, LF or NUL", all);
      }
      if (value.starts_with(' ')) value.remove_prefix(1);
      auto is = [&](std::string_view want) {
        if (name.size() != want.size()) return false;
        for (size_t i = 0; i < want.size(); ++i) {
          if ((name[i] | 0x20) != (want[i] | 0x20)) return false;
        }
        return true;
      };
      if (is("content-length")) {
        ++lengths;
        if (!ParseSize(value, &length)) Fail("a malformed Content-Length", all);
      } else if (is("transfer-encoding")) {
        Fail("a reply with Transfer-Encoding", all);
      } else if (is("connection") && value == "close") {
        closed = true;
      }
      line = end + 2;
    }
    bool bodiless = status < 200;
    if (bodiless ? lengths != 0 : lengths != 1) Fail("a reply not framed by one Content-Length", all);
    at = head_end + 4;
    if (head_sent && length > 0 && (at == all.size() || all.substr(at).starts_with("HTTP/1."))) continue;
    if (all.size() - at < length) {
      if (!whole) return;
      Fail("a reply shorter than its Content-Length", all);
    }
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  for (char* a : args) {
    if (std::string_view(a).starts_with("-detect_leaks=")) return 0;
  }
  static char flag[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, flag);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gateway == nullptr) {
    gateway = new Gateway();
    std::atexit([] {
      gateway->Stop();
      delete gateway;
    });
  }
  int fd = gateway->Connect();
  if (fd < 0) {
    std::perror("connect");
    std::abort();
  }
  std::string replies;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool whole = Exchange(fd, input, &replies);
  ::close(fd);
  CheckReplies(replies, whole, input.find("HEAD") != std::string_view::npos);
  return 0;
}

#include "types/thread_annotations.h"
#include "web/listener.h"
#include "web/socket_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelpwave::web {

namespace {

// Splits "host:port", "[v6]:port" and ":port".
bool SplitHostPort(const std::string& address, std::string* host, std::string* port, std::string* why) {
  // The last colon separates the port: "[::1]:80" splits into "[::1]" and "80", and the brackets
  // are then dropped. An unbracketed "::1" leaves ":" as its host and is refused as having too
  // many colons.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    *why = "missing port in address";
    return false;
  }
  std::string h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') {
      *why = "missing ']' in address";
      return false;
    }
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    *why = "too many colons in address";
    return false;
  }
  *host = h;
  *port = address.substr(colon + 1);
  return true;
}

}  // namespace

Listener::Listener(int fd, int family, std::string network, std::string addr)
    : fd_(fd), family_(family), network_(std::move(network)), addr_(std::move(addr)) {}

// An adopted descriptor belongs to the server and is left alone. The unix socket's file is removed
// here, not in Close, so it stays until the last owner lets go.
Listener::~Listener() {
  if (!adopted_ && fd_ >= 0) ::close(fd_);
  if (family_ == AF_UNIX && !addr_.empty()) ::unlink(addr_.c_str());
}

types::Error Listener::Close() {
  std::function<void()> notify;
  {
    types::MutexLock lock(mu_);
    if (closed_) return types::Error(fmt::format("close {} {}: use of closed network connection", network_, addr_));
    closed_ = true;
    if (adopted_) {
      notify = std::move(on_close_);
    } else if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (notify) notify();
  return {};
}

int Listener::Adopt(std::function<void()> on_close) {
  types::MutexLock lock(mu_);
  if (closed_ || adopted_) return -1;
  adopted_ = true;
  on_close_ = std::move(on_close);
  return fd_;
}

types::Error ListenInto(const std::string& network, const std::string& address, std::shared_ptr<Listener>* out) {
  auto fail = [&](const std::string& what) {
    return types::Error(fmt::format("listen {} {}: {}", network, address, what));
  };
  auto sys = [&](const char* op) { return fail(fmt::format("{}: {}", op, std::strerror(errno))); };

  if (network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (address.empty() || address.size() >= sizeof sa.sun_path) return fail("invalid unix socket path");
    std::memcpy(sa.sun_path, address.data(), address.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return sys("socket");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      types::Error err = sys("bind");
      ::close(fd);
      return err;
    }
    out->reset(new Listener(fd, AF_UNIX, network, address));
    return {};
  }

  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return fail(fmt::format("unknown network \"{}\" (want tcp, tcp4, tcp6 or unix)", network));
  }
  std::string host, port, why;
  if (!SplitHostPort(address, &host, &port, &why)) return fail(why);

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dual_stack = false;
  if (host.empty()) {
    // Every interface: one IPv6 socket that also takes IPv4, unless IPv4 alone is asked for.
    addrinfo hints{};
    hints.ai_family = family == AF_INET ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &res);
    if (rc != 0) return fail(::gai_strerror(rc));
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    ::freeaddrinfo(res);
    dual_stack = family == AF_UNSPEC;
  } else {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
    if (rc != 0) return fail(::gai_strerror(rc));
    // Prefer IPv4 for names such as localhost, as most clients try it first.
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    ::freeaddrinfo(res);
  }

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && dual_stack && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: listen on every IPv4 interface instead.
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    uint16_t p = reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port;
    ss = {};
    in->sin_family = AF_INET;
    in->sin_port = p;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
    dual_stack = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return sys("socket");
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual_stack ? &zero : &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    types::Error err = sys("bind");
    ::close(fd);
    return err;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    types::Error err = sys("listen");
    ::close(fd);
    return err;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  out->reset(new Listener(fd, bound.ss_family, network, FormatSocketAddress(reinterpret_cast<sockaddr*>(&bound))));
  return {};
}

types::Result<std::shared_ptr<Listener>> Listen(const std::string& network, const std::string& address) {
  std::shared_ptr<Listener> l;
  if (types::Error err = ListenInto(network, address, &l)) return err;
  return l;
}

}  // namespace kelpwave::web

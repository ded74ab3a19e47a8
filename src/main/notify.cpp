/*
 * Announces the gateway's state to a service manager as one datagram per Send. FromEnvironment
 * settles the socket name once, and an unusable one becomes empty, which makes each Send return
 * false before any system call.
 */
#include "main/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kelpwave::main {

Notifier Notifier::FromEnvironment() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  std::string socket = v != nullptr ? v : "";
  // A lone "/" or "@" names no socket, hence the minimum of two characters.
  if (socket.size() < 2 || (socket[0] != '/' && socket[0] != '@')) socket.clear();
  return Notifier(std::move(socket));
}

bool Notifier::Send(std::string_view state) const {
  if (socket_.empty()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A name of exactly sizeof sun_path bytes still fits; it then goes without a NUL.
  if (socket_.size() > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  if (socket_[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract: the name is the bytes after the leading NUL, no terminator
  } else if (socket_.size() < sizeof addr.sun_path) {
    len += 1;  // a path goes with its terminating NUL
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n;
  do {
    // MSG_DONTWAIT turns a full receiver queue into a failure instead of holding up the caller.
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr),
                 len);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(state.size());
}

}  // namespace kelpwave::main

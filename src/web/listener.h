// Stream listeners: a listening socket opened by network kind and address.
//
// Network kinds: "tcp" (IPv4 and IPv6), "tcp4", "tcp6" with the address "host:port" (an empty
// host listens on every interface; "[::1]:80" for IPv6 literals; port 0 picks a free port), and
// "unix" with a file system path. Any other kind, the empty one included, is an error.
//
// Thread safety: Close may be called from any thread at any time, also while a server serves
// on the listener; the other operations are safe to call concurrently.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "types/error.h"
#include "types/thread_annotations.h"

namespace kelpwave::web {

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The address the socket is bound to: "127.0.0.1:43211", "[::1]:80" or the unix path.
  const std::string& Addr() const { return addr_; }
  const std::string& Network() const { return network_; }
  int Family() const { return family_; }

  // Closes the socket: a server serving on it stops accepting. Idempotent; a second call
  // returns an error like the platform's for a closed socket.
  types::Error Close();

  // For the server that serves on the listener: takes the socket over (-1 when closed already)
  // and asks to be told when Close is called.
  int Adopt(std::function<void()> on_close);

 private:
  friend types::Error ListenInto(const std::string&, const std::string&, std::shared_ptr<Listener>*);
  Listener(int fd, int family, std::string network, std::string addr);

  types::Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  bool adopted_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> on_close_ GUARDED_BY(mu_);
  int family_;
  std::string network_;
  std::string addr_;
};

// Opens a listening socket; the error names the operation, network and address:
// "listen tcp 127.0.0.1:80: bind: address already in use".
types::Result<std::shared_ptr<Listener>> Listen(const std::string& network, const std::string& address);

}  // namespace kelpwave::web

// Word to the service manager that starts the gateway (systemd with Type=notify): the datagram
// protocol of $NOTIFY_SOCKET. Each message is one datagram of "NAME=value" lines sent to the
// unix socket the variable names: a path, or an abstract socket when it begins with "@".
//
//   main::Notifier notify = main::Notifier::FromEnvironment();
//   notify.Send("READY=1");       // both servers serve
//   notify.Send("STOPPING=1");    // a stop signal came
//
// Without the variable (not started by such a manager) Send does nothing. A failed send is
// dropped: the manager's own time-outs tell it that something is wrong.
//
// Thread safety: Send may be called from any thread at once; each call uses a socket of its own.
#pragma once

#include <string>
#include <string_view>

namespace kelpwave::main {

class Notifier {
 public:
  // From $NOTIFY_SOCKET; one that is neither an absolute path nor "@..." sends nothing.
  static Notifier FromEnvironment();
  explicit Notifier(std::string socket) : socket_(std::move(socket)) {}

  bool enabled() const { return !socket_.empty(); }
  // Sends `state` ("READY=1"); false when it could not go out (or nothing is to be told).
  bool Send(std::string_view state) const;

 private:
  std::string socket_;
};

}  // namespace kelpwave::main

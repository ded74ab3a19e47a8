// The service manager's notification protocol, received by a datagram socket of the test's.
#include "main/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>

#include "support/temp_dir.h"

namespace kelpwave::main {
namespace {

// A bound unix datagram socket: a path, or an abstract name when `name` begins with "@".
class Receiver {
 public:
  explicit Receiver(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Receiver() { ::close(fd_); }
  // The next datagram, or empty after a few seconds without one.
  std::string Next() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

TEST(Notifier, SendsEachStateAsOneDatagramToAPathOrAnAbstractSocket) {
  test_support::TempDir dir("kw-notify");
  const std::string abstract = "@kw-notify-" + std::to_string(::getpid());
  for (const std::string& name : {dir.path() + "/notify.sock", abstract}) {
    SCOPED_TRACE(name);
    Receiver r(name);
    Notifier n(name);
    ASSERT_TRUE(n.enabled());
    EXPECT_TRUE(n.Send("READY=1"));
    EXPECT_TRUE(n.Send("STOPPING=1"));
    EXPECT_EQ(r.Next(), "READY=1");
    EXPECT_EQ(r.Next(), "STOPPING=1");
  }
}

TEST(Notifier, WithoutAUsableVariableNothingIsSent) {
  for (const char* value : std::initializer_list<const char*>{"", "relative/path", "@", nullptr}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    if (value == nullptr) {
      ::unsetenv("NOTIFY_SOCKET");
    } else {
      ::setenv("NOTIFY_SOCKET", value, 1);
    }
    Notifier n = Notifier::FromEnvironment();
    EXPECT_FALSE(n.enabled());
    EXPECT_FALSE(n.Send("READY=1"));
  }
  // A socket nobody listens on: the send fails, and nothing else happens.
  EXPECT_FALSE(Notifier("/nonexistent-dir/notify.sock").Send("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace kelpwave::main

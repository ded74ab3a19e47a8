#pragma once

// The text form of an IP socket address, as the listener reports its bound address and a request
// its peer: "1.2.3.4:80" or "[::1]:80". Pure; any thread.

#include <sys/socket.h>

#include <string>

namespace kelpwave::web {

// "host:port" for AF_INET, "[host]:port" for AF_INET6, empty for any other family.
std::string FormatSocketAddress(const sockaddr* sa);

}  // namespace kelpwave::web

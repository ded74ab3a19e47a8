// The operations settings of config.json: the admin server and the access log. Both sections are
// optional; without them nothing of this module runs.
//
//   "admin":     {"network": "tcp", "address": "127.0.0.1:9100", "idleTimeout": 5000000000,
//                 "readTimeout": 5000000000}
//   "accessLog": {"enabled": true, "outputPaths": ["/var/log/kelpwave/access.log"]}
//
// Thread safety: written by the configuration loader during start-up, read-only afterwards.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "types/types.h"

namespace kelpwave::ops {

// Where the admin server (health, readiness, metrics, key set) listens: never the public
// listener's address.
struct AdminSettings {
  std::string Network;  // "tcp" (the default), "tcp4", "tcp6" or "unix"
  std::string Address;  // "host:port" or a socket path; required
  // How long a connection may wait idle for a request, and then take to send it from its first
  // byte; 0 or less: the defaults.
  std::chrono::nanoseconds IdleTimeout{0};
  std::chrono::nanoseconds ReadTimeout{0};
  static constexpr std::chrono::nanoseconds kDefaultIdleTimeout = std::chrono::seconds(5);
  static constexpr std::chrono::nanoseconds kDefaultReadTimeout = std::chrono::seconds(5);

  static const types::Type* Reflect();
};

// One JSON line per reply, written through the logger's outputs.
struct AccessLogSettings {
  bool Enabled = false;
  // As the logging configuration's: "stdout", "stderr" or file paths (relative to the working
  // directory, appended to, created 0644). Empty: nothing is written.
  std::vector<std::string> OutputPaths;

  static const types::Type* Reflect();
};

}  // namespace kelpwave::ops

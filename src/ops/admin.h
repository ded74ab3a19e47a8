// The admin server: a second server of the web framework beside the gateway's, on a listener of
// its own (never the public one), with servlets of its own:
//
//   GET /healthz                 200 "ok" while the process serves
//   GET /readyz                  200 "ok" when the probe finds nothing wrong, else 503 with the
//                                probe's reason ("not ready: ...")
//   GET /metrics                 the metrics in the Prometheus text format (metrics.h); 404
//                                without metrics
//   GET /.well-known/jwks.json   the token verification keys as a JSON Web Key Set
//                                (application/json); 404 without one
//
// HEAD is answered like GET without the body; any other method gets 405 with "Allow: GET, HEAD";
// any other path 404 "Not Found". Every reply is "Cache-Control: no-store". The server has one
// IO loop, a cap of 64 connections, and no CORS policy: nothing of it is meant for browsers.
// A connection waits idle for a request at most settings.IdleTimeout and takes at most
// settings.ReadTimeout to send it (5 s each by default). Over the cap, up to 64 more
// connections are read, and a GET /healthz among them is answered as always (the connection
// then closed), anything else 503: a full cap never fails the liveness check.
//
//   ops::Admin admin({.settings = *cfg.Admin, .name = "gw-admin", .ready = probe, .metrics = m});
//   if (types::Error err = admin.Start()) ...;   // listening and serving once it returns
//   ...
//   admin.Stop();
//
// Thread safety: Start and Stop are called from one thread at a time (the gateway's lifecycle).
// The probe and the metrics are called on the admin server's IO thread and blocking pool while
// it serves, at the same time as the gateway serves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ops/metrics.h"
#include "ops/settings.h"
#include "types/error.h"

namespace kelpwave::web {
class Server;
}

namespace kelpwave::ops {

class Admin {
 public:
  struct Options {
    AdminSettings settings;
    std::string name;  // the Server header and the name in its log lines
    // Why the gateway is not ready to serve, or empty when it is. Called on the IO thread for
    // every GET /readyz: it must neither block nor wait. None: always ready.
    std::function<std::string()> ready;
    std::shared_ptr<const Metrics> metrics;
    std::string key_set;  // the JSON Web Key Set document
  };

  explicit Admin(Options options);
  ~Admin();  // Stop
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  // Opens the listener and serves on a thread of its own; returns once the server runs, or with
  // the failure, prefixed "admin: " ("admin: listen tcp 127.0.0.1:9100: bind: address already in
  // use"). Nothing happens while it runs already.
  types::Error Start();
  // Stops serving, giving requests in progress up to 3 seconds, and waits for the thread.
  // Nothing happens when it does not run.
  void Stop();
  // Where it listens while it runs ("127.0.0.1:9100", the port resolved when 0 was asked for).
  std::string Address() const;

 private:
  const Options options_;
  std::unique_ptr<web::Server> server_;
  std::thread serving_;
  std::string address_;
};

}  // namespace kelpwave::ops

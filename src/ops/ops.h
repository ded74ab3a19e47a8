// What the gateway runs for its operators beside serving: the admin server with its metrics and
// key set (admin.h, metrics.h) and the access log (access_log.h), assembled from the "admin" and
// "accessLog" settings (settings.h). Without either setting nothing of it exists and the gateway
// runs exactly as without this module.
//
//   auto [ops, err] = ops::Operations::New({.admin = cfg.Admin.get(), .access_log = cfg.AccessLog.get(),
//                                           .key_set = cfg.KeySet});
//   web::Server server(handlers, web::ServerOptions{.observer = ops ? ops->Observer() : nullptr});
//   ...                                  // the gateway's handler set, once its servlets started:
//   ops->Start(name);                    // client observer, then the admin server
//   ...                                  // and when serving has ended:
//   ops->Stop();
//
// Readiness, as GET /readyz reports it: no stop was asked for (Stopping; else "stopping"), the
// gateway's server serves (from Start to Stop), the channel to the API server, when there is one,
// is in neither TRANSIENT_FAILURE nor SHUTDOWN (IDLE, CONNECTING and READY pass: an idle channel
// connects on the next call), and no call to it has been in flight for more than
// Options::stuck_call (kStuckCall; without a callTimeout nothing else ends such a call, and one at
// a time it holds every later call up): ready again once it ends.
//
// Thread safety: New, Start and Stop run on the gateway's start-up and lifecycle paths, one at a
// time; Observer's observer and the readiness probe are used from the serving threads meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "limits/limits.h"
#include "ops/access_log.h"
#include "ops/admin.h"
#include "ops/metrics.h"
#include "ops/settings.h"
#include "types/error.h"
#include "web/observer.h"

namespace kelpwave::ops {

class Operations {
 public:
  static constexpr std::chrono::seconds kStuckCall{30};

  struct Options {
    const AdminSettings* admin = nullptr;              // null: no admin server and no metrics
    const AccessLogSettings* access_log = nullptr;     // null, or not enabled: no access log
    std::string key_set;                               // what the admin server publishes as JWKS
    std::function<uint64_t()> limits_store_errors;     // the abuse limits' store failures; null: none
    std::shared_ptr<const limits::Limiter> limiter;    // tells the access log's `client`; null: the peer
    std::chrono::nanoseconds stuck_call = kStuckCall;  // see the top
  };

  // Null (and no error) when nothing is configured. Fails when an access log output cannot be
  // opened.
  static types::Result<std::shared_ptr<Operations>> New(const Options& options);
  ~Operations();

  // For the gateway's server: the metrics and the access log, together.
  std::shared_ptr<web::Observer> Observer() const { return observer_; }
  // Starts reporting the API server client's calls, then the admin server (named after the
  // gateway's server `name`, with "-admin"); its error is the admin server's.
  types::Error Start(const std::string& name);
  // Stops the admin server and the client's reports, and writes the access log out; lines of
  // replies still to come are written out one by one from then on.
  void Stop();
  // The gateway is about to stop: from now on it is not ready ("stopping"), while both servers
  // still serve. Safe from any thread.
  void Stopping() { stopping_.store(true); }

  // Why the gateway is not ready, or empty when it is (see the top).
  std::string NotReady() const;
  // The admin server's address while it runs; empty without one.
  std::string AdminAddress() const { return admin_ ? admin_->Address() : std::string(); }

 private:
  Operations() = default;

  Options options_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<AccessLog> access_log_;
  std::shared_ptr<web::Observer> observer_;
  std::unique_ptr<Admin> admin_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace kelpwave::ops

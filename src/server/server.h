// Assembly of the gateway's server from its configuration.
//
// NewServer, in this order: publishes the key pair as the component registry's resources
// "VerifyKey" and "SignKey" (the configured token audience as "TokenAudience", the previous
// verification keys as "PreviousVerifyKeys", the limiter of the "limits" section as "Limiter",
// null without one), has the registry make every component annotated @kelpwave:RESTService with
// its resources injected, hands them to a WebappServlets, copies the configured settings into
// the application's handler set, mounts the servlet at "/webapp" and wraps the handler set in a
// web::Server, ready for ListenAndServe. Every failure there (a "limits" section that does not
// make a limiter among them) is a fatal start-up error: logged at the panic level, exit status 2.
//
// The handler set starts and stops the external clients with the server and puts the CORS
// policy in front of every request:
//   Init        the base's Init (the servlets; its error is returned at once), then the
//               external clients of the configuration's "external" section (none without
//               one), then the CORS policy from the "cors" section (the allow-everything policy
//               without one);
//   CheckOrigin the policy's answer: true for a preflight it has answered itself (status 200,
//               no servlet runs), false when routing follows with the CORS headers set;
//   BeforeBody  the abuse limits (limits/limits.h) for a POST that the webapp servlet maps
//               to a limited member operation (sign-in, sign-up, forgotten password), once
//               its head has been read: true with the 429 reply when the client is over its
//               limit, before the body is read or parsed;
//   Destroy     the external clients torn down, then the base's Destroy (the servlets).
//
// The server's bounds on bodies, reading time and connections per client come from the
// "limits" section, at their defaults without one (limits/limits.h).
//
// With an "admin" or "accessLog" setting NewServer also assembles the operations parts (ops/ops.h)
// and gives the server their observer; the handler set starts them in OnStart, after the base's
// OnStart (the admin server listens from then on; its failure to listen fails the start), and
// stops them in OnStop, before the base's, so that one signal stops both servers.
//
// Thread safety: NewServer runs on the main thread before serving starts; Init and Destroy run
// on the server's start and stop paths. While the server runs the handler set is only read:
// CheckOrigin runs on the IO threads for many requests at once.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "limits/limits.h"
#include "cors/cors.h"
#include "ops/ops.h"
#include "rest/handlers.h"
#include "rest/rest.h"
#include "web/web.h"

namespace kelpwave::server {

// The application's handler set: the REST gateway layer's, with the external clients and behind
// the CORS policy.
class ServerHandlers : public rest::ServerHandlers {
 public:
  explicit ServerHandlers(const config::Config* cfg) : Config(cfg) {}

  // When the policy lets every origin make credentialed calls, Init logs one warn-level line.
  types::Error Init(const web::ServerCtxPtr& ctx) override;
  types::Error OnStart(const web::ServerCtxPtr& ctx) override;
  void OnStop(const web::ServerCtxPtr& ctx) override;
  void Destroy(const web::ServerCtxPtr& ctx) override;
  // Before Init: false.
  bool CheckOrigin(web::Request& req) override;
  bool BeforeBody(web::Request& req) override;

  // The configuration the server was assembled from.
  const config::Config* const Config;
  // The admin server, metrics and access log; null when none is configured. Set before start.
  std::shared_ptr<ops::Operations> Ops;
  // The abuse limits (null: none) and the servlet whose operations they guard. Set before start.
  std::shared_ptr<limits::Limiter> Limiter;
  std::shared_ptr<const rest::RESTServlets> Webapp;

 private:
  // Set by Init before the socket opens; only read while serving.
  // The documented name of the handler set's policy.
  // NOLINTBEGIN(readability-identifier-naming)
  std::shared_ptr<cors::Cors> corsHandler;
  // NOLINTEND(readability-identifier-naming)
};

// The warning of a CORS policy that lets every origin make credentialed calls (no "cors"
// section, or a permissive one): logged at warn level by Init, reported by the inputs check.
inline constexpr std::string_view kCredentialedAnyOriginWarning =
    "CORS: every origin is allowed together with credentials, so any site can make credentialed calls; "
    "list the allowed origins under cors.allowedOrigins in config.json";
// Whether the configuration's policy is such a one.
bool AllowsAnyOriginWithCredentials(const config::Config& cfg);

// The server for `cfg`, which must outlive it; a configuration without serverHandler is a
// fatal start-up error ("Config: serverHandler must be specified"). `started`, when given, is
// called at each start once both servers serve (the gateway's "Started" line written, after
// the admin server's), on the serving thread.
std::unique_ptr<web::Server> NewServer(const config::Config& cfg, std::function<void()> started = nullptr);

// Word that a stop is coming while `server` (made by NewServer) still serves: its readiness
// turns to "not ready: stopping". Nothing happens without an admin server. Any thread.
void Stopping(const web::Server& server);

}  // namespace kelpwave::server

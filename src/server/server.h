// Assembly of the gateway's server from its configuration.
//
// NewServer copies the configured settings into the application's handler set and wraps it in
// a web::Server, ready for ListenAndServe. No servlet is mounted yet, so every request that is
// routed is answered 404.
//
// The handler set puts the CORS policy in front of every request: Init builds it from the
// configuration's cors section (the allow-everything policy when there is none), and
// CheckOrigin applies it, answering preflights itself (status 200, no servlet runs).
//
// Thread safety: NewServer runs on the main thread before serving starts; Init and Destroy run
// on the server's start and stop paths. While the server runs the handler set is only read:
// CheckOrigin runs on the IO threads for many requests at once.
#pragma once

#include <memory>

#include "config/config.h"
#include "cors/cors.h"
#include "web/web.h"

namespace kelpwave::server {

// The application's handler set: the HTTP layer's, behind the CORS policy.
class ServerHandlers : public web::http::ServerHandlers {
 public:
  explicit ServerHandlers(const config::Config* cfg) : Config(cfg) {}

  // The base's Init (the servlets), then the CORS policy. When the policy lets every origin
  // make credentialed calls, one warn-level line says so.
  types::Error Init(const web::ServerCtxPtr& ctx) override;
  // The policy's answer: true for a preflight it has answered, false when routing follows
  // (the CORS headers are then set already). Before Init, false.
  bool CheckOrigin(web::Request& req) override;

  // The configuration the server was assembled from.
  const config::Config* const Config;

 private:
  // Set by Init before the socket opens; only read while serving.
  std::shared_ptr<cors::Cors> corsHandler;
};

// The server for `cfg`; a configuration without serverHandler is a fatal start-up error
// (logged at the panic level, exit status 2).
std::unique_ptr<web::Server> NewServer(const config::Config& cfg);

}  // namespace kelpwave::server

// Assembly of the gateway's server from its configuration.
//
// NewServer copies the configured settings into the application's handler set and wraps it in
// a web::Server, ready for ListenAndServe. No servlet is mounted yet, so every request that is
// routed is answered 404.
//
// Thread safety: NewServer runs on the main thread before serving starts. The handler set is
// only read while the server runs.
#pragma once

#include <memory>

#include "config/config.h"
#include "web/web.h"

namespace kelpwave::server {

// The application's handler set: the HTTP layer's, with every request going on to routing
// (the HTTP layer's own CheckOrigin answers every request itself).
class ServerHandlers : public web::http::ServerHandlers {
 public:
  explicit ServerHandlers(const config::Config* cfg) : Config(cfg) {}

  bool CheckOrigin(web::Request& req) override;

  // The configuration the server was assembled from.
  const config::Config* const Config;
};

// The server for `cfg`; a configuration without serverHandler is a fatal start-up error
// (logged at the panic level, exit status 2).
std::unique_ptr<web::Server> NewServer(const config::Config& cfg);

}  // namespace kelpwave::server

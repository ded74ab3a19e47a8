#include "server/server.h"

#include "logging/logging.h"

namespace kelpwave::server {

types::Error ServerHandlers::Init(const web::ServerCtxPtr& ctx) {
  if (types::Error err = web::http::ServerHandlers::Init(ctx)) return err;

  // The external clients' set-up belongs here: after the servlets, before the CORS policy.

  std::shared_ptr<cors::defaultCors> policy =
      Config != nullptr && Config->Cors != nullptr ? cors::New(*Config->Cors) : cors::AllowAll();
  if (policy->AllowsAnyOriginWithCredentials()) {
    logging::Logger().Warn(
        "CORS: every origin is allowed together with credentials, so any site can make credentialed calls; "
        "list the allowed origins under cors.allowedOrigins in config.json");
  }
  corsHandler = std::move(policy);
  return {};
}

bool ServerHandlers::CheckOrigin(web::Request& req) { return corsHandler != nullptr && corsHandler->Handle(req); }

std::unique_ptr<web::Server> NewServer(const config::Config& cfg) {
  if (cfg.ServerHandler == nullptr) logging::Logger().Panic("Config: serverHandler must be specified");
  auto handlers = std::make_shared<ServerHandlers>(&cfg);
  // The settings layer by value: the configured record keeps no link to the running server.
  static_cast<web::ServerHandlers&>(*handlers) = static_cast<const web::ServerHandlers&>(*cfg.ServerHandler);
  return std::make_unique<web::Server>(handlers);
}

}  // namespace kelpwave::server

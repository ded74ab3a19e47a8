#include "server/server.h"

#include "logging/logging.h"

namespace kelpwave::server {

bool ServerHandlers::CheckOrigin(web::Request&) { return false; }

std::unique_ptr<web::Server> NewServer(const config::Config& cfg) {
  if (cfg.ServerHandler == nullptr) logging::Logger().Panic("Config: serverHandler must be specified");
  auto handlers = std::make_shared<ServerHandlers>(&cfg);
  // The settings layer by value: the configured record keeps no link to the running server.
  static_cast<web::ServerHandlers&>(*handlers) = static_cast<const web::ServerHandlers&>(*cfg.ServerHandler);
  return std::make_unique<web::Server>(handlers);
}

}  // namespace kelpwave::server

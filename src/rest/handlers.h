// The REST gateway layer's handler set: the HTTP layer's as it is, so it has exactly the server
// settings and their document keys (web/settings.h), and the configuration names its type for
// the "serverHandler" section. The application's handler set (server/server.h) is built on it.
//
// Thread safety: that of web::http::ServerHandlers (web/handlers.h).
#pragma once

#include "types/types.h"
#include "web/handlers.h"

namespace kelpwave::rest {

class ServerHandlers : public web::http::ServerHandlers {
 public:
  using web::http::ServerHandlers::ServerHandlers;

  static const types::Type* Reflect();
};

}  // namespace kelpwave::rest

/*
 * Builds the type record naming this handler set and its HTTP-layer base, once, on first use.
 */
#include "rest/handlers.h"

namespace kelpwave::rest {

const types::Type* ServerHandlers::Reflect() {
  static const types::Type* t =
      types::Record<ServerHandlers>("ServerHandlers", "kelpwave/rest").Base<web::http::ServerHandlers>().Build();
  return t;
}

}  // namespace kelpwave::rest

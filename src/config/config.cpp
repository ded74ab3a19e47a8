#include "config/config.h"

namespace kelpwave::config {

const types::Type* Config::Reflect() {
  static const types::Type* t = types::Record<Config>("Config", "kelpwave/config")
                                    .Field<&Config::ServerHandler>("ServerHandler", R"(json:"serverHandler")")
                                    .Field<&Config::External>("External", R"(json:"external")")
                                    .Field<&Config::Cors>("Cors", R"(json:"cors")")
                                    .Build();
  return t;
}

}  // namespace kelpwave::config

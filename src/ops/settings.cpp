/*
 * Describes the two settings records to the type system, pairing each member with its JSON key
 * and, for the admin server, a default network and a required address.
 */
#include "ops/settings.h"

namespace kelpwave::ops {

const types::Type* AdminSettings::Reflect() {
  // Built on the first call, once even if threads race for it; later calls return the same
  // pointer, so the descriptor can be compared by address.
  static const types::Type* t = types::Record<AdminSettings>("AdminSettings", "kelpwave/ops")
                                    .Field<&AdminSettings::Network>("Network", R"(json:"network" default:"tcp")")
                                    .Field<&AdminSettings::Address>("Address", R"(json:"address" required:"true")")
                                    .Field<&AdminSettings::IdleTimeout>("IdleTimeout", R"(json:"idleTimeout")")
                                    .Field<&AdminSettings::ReadTimeout>("ReadTimeout", R"(json:"readTimeout")")
                                    .Build();
  return t;
}

const types::Type* AccessLogSettings::Reflect() {
  static const types::Type* t = types::Record<AccessLogSettings>("AccessLogSettings", "kelpwave/ops")
                                    .Field<&AccessLogSettings::Enabled>("Enabled", R"(json:"enabled")")
                                    .Field<&AccessLogSettings::OutputPaths>("OutputPaths", R"(json:"outputPaths")")
                                    .Build();
  return t;
}

}  // namespace kelpwave::ops

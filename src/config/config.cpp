/*
 * Builds the descriptions that tie each setting's member to its key and default, and bounds the
 * shutdown durations. A description is made on the first call of its Reflect, and the same pointer
 * is returned from then on. The defaults exist only as tag text, so a record built directly in
 * code does not get them.
 */
#include "config/config.h"

#include <string>

#include "service/token.h"

namespace kelpwave::config {

const types::Type* TokenSettings::Reflect() {
  // The raw literal stops just after the opening quote of the default, so the closing quote has to
  // be appended by hand.
  static const std::string tag = R"(json:"audience" default:")" + std::string(service::kDefaultTokenAudience) + "\"";
  static const types::Type* t = types::Record<TokenSettings>("TokenSettings", "kelpwave/config")
                                    .Field<&TokenSettings::Audience>("Audience", tag)
                                    .Field<&TokenSettings::PreviousVerifyKeys>("PreviousVerifyKeys",
                                                                                R"(json:"previousVerifyKeys")")
                                    .Build();
  return t;
}

// Zero and exactly 24 hours both pass; only the first failing check is reported.
types::Error ShutdownSettings::Validate() const {
  // The bound keeps the deadlines made of them far from the clock's range.
  constexpr std::chrono::hours kMost{24};
  if (DrainDelay.count() < 0) return types::Error("Config: shutdown.drainDelay must not be negative");
  if (Timeout.count() < 0) return types::Error("Config: shutdown.timeout must not be negative");
  if (DrainDelay > kMost) return types::Error("Config: shutdown.drainDelay must not exceed 24 hours");
  if (Timeout > kMost) return types::Error("Config: shutdown.timeout must not exceed 24 hours");
  return {};
}

const types::Type* ShutdownSettings::Reflect() {
  // The loader applies a default to any member that is zero, so a timeout written as 0 also
  // becomes 5 seconds.
  static const types::Type* t =
      types::Record<ShutdownSettings>("ShutdownSettings", "kelpwave/config")
          .Field<&ShutdownSettings::DrainDelay>("DrainDelay", R"(json:"drainDelay")")
          .Field<&ShutdownSettings::Timeout>("Timeout", R"(json:"timeout" default:"5000000000")")
          .Build();
  return t;
}

const types::Type* Config::Reflect() {
  // Token and Shutdown are held by value, so the loader's environment pass reaches their members
  // even without such a section; a pointer section that stays null is not entered.
  static const types::Type* t = types::Record<Config>("Config", "kelpwave/config")
                                    .Field<&Config::ServerHandler>("ServerHandler", R"(json:"serverHandler")")
                                    .Field<&Config::External>("External", R"(json:"external")")
                                    .Field<&Config::Cors>("Cors", R"(json:"cors")")
                                    .Field<&Config::Token>("Token", R"(json:"token")")
                                    .Field<&Config::Admin>("Admin", R"(json:"admin")")
                                    .Field<&Config::AccessLog>("AccessLog", R"(json:"accessLog")")
                                    .Field<&Config::Limits>("Limits", R"(json:"limits")")
                                    .Field<&Config::Shutdown>("Shutdown", R"(json:"shutdown")")
                                    .Build();
  return t;
}

}  // namespace kelpwave::config

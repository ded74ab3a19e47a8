// The application's configuration record, filled from config.json by the configuration loader
// and then completed with the key pair read from the configuration directory.
//
//   { "serverHandler": { "network": "tcp", "address": "127.0.0.1:8080", ... },
//     "external": { "grpc": { "network": "tcp", "address": "127.0.0.1:9000" }, ... },
//     "cors": { "allowedOrigins": ["https://app.example"], "allowCredentials": true },
//     "token": { "audience": "kelpwave.io", "previousVerifyKeys": ["old-public.pem"] },
//     "admin": { "network": "tcp", "address": "127.0.0.1:9100" },
//     "accessLog": { "enabled": true, "outputPaths": ["stdout"] },
//     "limits": { "signin": { "rate": 0.2, "burst": 10 }, "trustedProxies": ["10.0.0.0/8"] },
//     "shutdown": { "drainDelay": 5000000000, "timeout": 5000000000 } }
//
// The keys (and the key set made of them) are not part of the record's description, so no file
// or environment variable can set them.
//
// Thread safety: written by the main thread during start-up only, read-only afterwards.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cors/cors.h"
#include "external/external.h"
#include "ops/settings.h"
#include "limits/limits.h"
#include "rest/handlers.h"
#include "types/types.h"

namespace kelpwave::config {

// The sign-in tokens the gateway issues.
struct TokenSettings {
  // The `aud` claim: the service's public host name; service::kDefaultTokenAudience when the
  // setting is left out or empty.
  std::string Audience;
  // PEM files of public keys (or certificates) that verified tokens before the current key:
  // token sign-in accepts what they verify, so tokens already issued stay valid until they
  // expire. Relative paths are taken against the configuration directory.
  std::vector<std::string> PreviousVerifyKeys;

  static const types::Type* Reflect();
};

// How the gateway stops on a termination signal: readiness turns to "not ready: stopping" at
// once; the servers go on serving for `DrainDelay` (so that load balancers notice and send no
// more), then stop, with `Timeout` for what is in progress. The process has ended at most
// DrainDelay + Timeout after the signal.
struct ShutdownSettings {
  std::chrono::nanoseconds DrainDelay{0};  // 0: none
  std::chrono::nanoseconds Timeout{0};     // 0 (left out): 5 seconds

  // A negative duration, "Config: shutdown.drainDelay must not be negative" (or timeout), or one
  // above 24 hours ("... must not exceed 24 hours").
  types::Error Validate() const;
  static const types::Type* Reflect();
};

struct Config {
  // Listening address, limits, timeouts and name of the server; required to assemble one.
  std::shared_ptr<rest::ServerHandlers> ServerHandler;
  // The external services; absent when the file has no "external" section.
  std::shared_ptr<external::External> External;
  // The CORS policy applied to every request; absent: the allow-everything policy.
  std::shared_ptr<cors::Options> Cors;
  TokenSettings Token;
  // The admin server (health, readiness, metrics, key set); absent: none, and no metrics.
  std::shared_ptr<ops::AdminSettings> Admin;
  // The access log; absent or not enabled: none.
  std::shared_ptr<ops::AccessLogSettings> AccessLog;
  // The abuse limits of the password endpoints; absent: none.
  std::shared_ptr<limits::Settings> Limits;
  std::shared_ptr<EVP_PKEY> VerifyKey;  // public key of the sign-in tokens
  std::shared_ptr<EVP_PKEY> SignKey;    // private key of the sign-in tokens
  // The keys of Token.PreviousVerifyKeys, in that order.
  std::vector<std::shared_ptr<EVP_PKEY>> PreviousVerifyKeys;
  // VerifyKey and the previous keys as a JSON Web Key Set, for the admin server to publish.
  std::string KeySet;
  // How a stop signal is handled.
  ShutdownSettings Shutdown;

  static const types::Type* Reflect();
};

}  // namespace kelpwave::config

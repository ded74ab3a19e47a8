// Abuse limits: token buckets per client address in front of the endpoints that can be
// hammered to guess passwords or to flood mailboxes (password sign-in, sign-up, forgotten
// password).
//
// The settings are config.json's optional "limits" object:
//
//   "limits": {
//     "signin":         {"rate": 0.2,  "burst": 10},
//     "signup":         {"rate": 0.05, "burst": 5},
//     "forgotPassword": {"rate": 0.05, "burst": 5},
//     "trustedProxies": ["10.0.0.0/8", "192.0.2.7", "unix"],
//     "maxClients": 16384,
//     "bodyMemory": 67108864, "maxBodyBytes": 1048576, "headerTimeout": 60000000000,
//     "maxConnectionsPerClient": 64,
//     "store": "local", "storeTimeout": 50000000, "storeFailure": "open"
//   }
//
// Each endpoint has a bucket per client that holds up to `burst` tokens (0: 1) and gains
// `rate` tokens a second; a request takes one. An endpoint whose rate is 0 or left out is not
// limited. A request that finds the bucket empty takes nothing and is answered
//   429 "Too Many Requests", Retry-After: <whole seconds until a token is back, at least 1>
// with the CORS headers the policy set kept, and "Retry-After" added to
// Access-Control-Expose-Headers when the policy allowed the origin, so that a page can read
// the status and the wait.
//
// The client is the connection's peer, or, when the peer is one of `trustedProxies` (IP
// addresses and CIDR ranges; "unix" for connections over a Unix socket), the last address in
// X-Forwarded-For that is not itself a trusted proxy; every header line counts, in order. An
// entry that is not an address ends the walk: the trusted hop that passed it on counts as the
// client, so that nothing a client writes there makes it a new one. An IPv4 address counts
// whole (also as ::ffff:a.b.c.d); an IPv6 address by its /64 network, since one subscriber
// usually holds a whole /64.
//
// Memory is fixed, and resident, when the limiter is made: each limited endpoint tracks at most
// about `maxClients` clients (0: 16384; rounded up to a power of two times 8) in 24 bytes each.
// A client whose bucket is full again is forgotten by then; when the table is full, the client
// whose bucket is closest to full gives way, so spoofed or fresh addresses push out the clients
// that asked least, never the one that is hammering.
//
// Bounds on what any client may make the gateway hold; they apply with or without the section,
// each at its default when left out or 0:
//   bodyMemory               bytes that the bodies of all requests in progress hold together
//                            (64 MiB): a request whose body would take the total past it is
//                            answered 503 "Service Unavailable", Retry-After: 1, and closed,
//                            before its body is read;
//   maxBodyBytes             the largest body (1 MiB): 413, and the connection closed;
//   headerTimeout            nanoseconds to receive a request's head and body from its first
//                            byte, and a new connection's first byte (60 s); the connection is
//                            closed; with serverHandler.readTimeout the shorter holds;
//   maxConnectionsPerClient  connections one client may hold, counted for the client of each
//                            connection's latest request as the buckets count it (none): one
//                            more is answered 503 "Service Unavailable", Retry-After: 1, and
//                            closed.
// The buckets are asked once a request's head has been read and before its body is, so that a
// client over its limit costs neither the reading nor the parsing of its body.
//
// Where the buckets live (`store`): "local" (or left out) keeps them in the process's table as
// above; "redis" keeps them in the Redis server of external.redis (required then), so that every
// gateway in front of that Redis spends one budget per client. Each limited request is then one
// atomic script call, counted on the server's clock, under the key
// "kelpwave:limits:<signin|signup|forgotPassword>:<client>" (an IPv6 client as its /64 network),
// which expires once the bucket is full again; `maxClients` does not apply. The request waits for
// the answer at most `storeTimeout` (nanoseconds; 0: 50 ms), suspended, without holding its IO
// loop. When the store does not answer in time or cannot be reached, `storeFailure` decides:
// "open" (or left out) lets the request go on unlimited, "closed" answers
//   503 "Service Unavailable", Retry-After: 1
// with the CORS headers as for 429. Either way the failure is counted (StoreErrors) and reported
// at warn level, one line per 10 s at most. The store counts in whole microseconds: a rate above
// 10^6 a second counts as 10^6.
//
// Thread safety: a Limiter is made once and then used from many threads at once. Refuse takes
// a short lock over one group of 8 clients (one of 64 locks per endpoint), never allocates
// there and never waits for anything else. With the Redis store it suspends the request's
// coroutine for the answer (task::Suspend), so it must be called on a request coroutine (or a
// plain thread, which then waits), never on an IO loop outside one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/reflect.h"
#include "types/types.h"
#include "web/request.h"

namespace kelpwave::external::redis {
struct Redis;
}

namespace kelpwave::limits {

namespace internal {
class BucketTable;
class ProxySet;
struct SharedBuckets;
}  // namespace internal

// One endpoint's bucket.
struct Limit {
  double Rate = 0;    // tokens per second; 0: no limit
  int64_t Burst = 0;  // bucket size; 0: 1

  static const types::Type* Reflect();
};

struct Settings {
  Limit Signin;          // POST /webapp/account/signin
  Limit Signup;          // POST /webapp/account/signup
  Limit ForgotPassword;  // POST /webapp/account/forgot_password
  // Peers whose X-Forwarded-For is believed: addresses, CIDR ranges, "unix".
  std::vector<std::string> TrustedProxies;
  // Clients tracked per endpoint; 0: 16384.
  int64_t MaxClients = 0;
  int64_t BodyMemory = 0;                     // 0: kDefaultBodyMemory
  int64_t MaxBodyBytes = 0;                   // 0: kDefaultMaxBodyBytes
  std::chrono::nanoseconds HeaderTimeout{0};  // 0: kDefaultHeaderTimeout
  int64_t MaxConnectionsPerClient = 0;        // 0: no cap
  std::string Store;                          // "local" (or empty), "redis"
  std::chrono::nanoseconds StoreTimeout{0};   // 0: 50 ms
  std::string StoreFailure;                   // "open" (or empty), "closed"

  // The bounds in effect, defaults filled in; a null `settings` (no section) gives the defaults.
  static int64_t BodyMemoryOf(const Settings* settings);
  static int64_t MaxBodyBytesOf(const Settings* settings);
  static std::chrono::nanoseconds HeaderTimeoutOf(const Settings* settings);

  // Keys signin, signup, forgotPassword, trustedProxies, maxClients, bodyMemory, maxBodyBytes,
  // headerTimeout, maxConnectionsPerClient, store, storeTimeout, storeFailure; rate and burst.
  static const types::Type* Reflect();
};

inline constexpr int64_t kDefaultBodyMemory = 64 * 1024 * 1024;
inline constexpr int64_t kDefaultMaxBodyBytes = 1024 * 1024;
inline constexpr std::chrono::nanoseconds kDefaultHeaderTimeout = std::chrono::seconds(60);

enum class Endpoint { kSignin, kSignup, kForgotPassword };

// The name of the component registry's resource that holds the process's limiter (null when
// config.json has no limits).
inline constexpr std::string_view kLimiterResource = "Limiter";

class Limiter {
 public:
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // True when the request's client has no token left for the endpoint: the 429 reply (see the
  // top) is then written into the request's response. False otherwise; a token was taken when
  // the endpoint is limited.
  bool Refuse(Endpoint endpoint, web::Request& req);

  // The text form of the client `req` counts as ("203.0.113.5", "2001:db8::1", "unix").
  std::string ClientOf(const web::Request& req) const;

  // Calls to the Redis store that failed or timed out so far; 0 with the local store.
  uint64_t StoreErrors() const;

 private:
  friend types::Result<std::shared_ptr<Limiter>> New(const Settings& settings, const external::redis::Redis* redis);
  Limiter();

  std::unique_ptr<internal::ProxySet> proxies_;
  std::array<std::unique_ptr<internal::BucketTable>, 3> tables_;  // by Endpoint; null: not limited
  std::unique_ptr<internal::SharedBuckets> shared_;               // the Redis store; null: local
};

// The limiter of `settings`, with `redis` (external.redis, or null) for the Redis store. Fails,
// naming the setting, on a negative rate, burst or bound, on a maxBodyBytes over the bodyMemory
// in effect, on a trusted proxy that is neither an address, a CIDR range nor "unix", and on
// store settings it cannot use:
//   Config: limits.signin.rate must not be negative
//   Config: limits.trustedProxies: "10.0.0.300" is neither an IP address, a CIDR range nor unix
//   Config: limits.store is "redis" but external.redis is not set
types::Result<std::shared_ptr<Limiter>> New(const Settings& settings, const external::redis::Redis* redis = nullptr);

}  // namespace kelpwave::limits

namespace kelpwave::types {

// The limiter is a resource of the component registry, held by std::shared_ptr.
template <>
struct Describe<limits::Limiter> {
  static const Type* Get() {
    static const Type* t = Opaque("Limiter", "kelpwave/limits");
    return t;
  }
};

}  // namespace kelpwave::types

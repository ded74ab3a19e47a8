/*
 * Decides whether a request's client still has a token for an endpoint, and writes the refusal
 * when it has none. New checks the settings, then gives the limiter either one in-process table
 * per limited endpoint or a shared Redis store, never both. Refuse works out the client's key from
 * the peer and the forwarded lines, takes a token from whichever of the two is there and turns the
 * wait into a 429. A store that gives no answer leads to a 503 or lets the request pass, as the
 * settings say. The limiter is filled completely before New returns it, and Refuse does not change
 * its pointers.
 */
#include "limits/limits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <exception>

#include "external/redis.h"
#include "limits/internal.h"
#include "limits/redis_store.h"
#include "types/format.h"

namespace kelpwave::limits {

namespace {

constexpr int64_t kDefaultMaxClients = 16384;
// Indexed by the value of Endpoint, so the order must follow the enum. The names are part of the
// Redis keys: renaming one starts its clients on fresh, full buckets.
constexpr std::string_view kEndpointNames[] = {"signin", "signup", "forgotPassword"};

// Writes a refusal: `status` with its reason as the body and Retry-After `seconds`.
void WriteRefusal(web::Request& req, int status, std::string_view body, int64_t seconds) {
  // The longest int64_t takes 20 characters, so to_chars cannot run out of room and `ec` needs no
  // check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seconds);
  web::Response& res = req.Response();
  res.SetStatus(status);
  res.SetHeader("Retry-After", std::string_view(digits, static_cast<size_t>(end - digits)));
  // A page may read the wait only when the header is exposed to it.
  if (!res.Header("Access-Control-Allow-Origin").empty()) res.AddHeader("Access-Control-Expose-Headers", "Retry-After");
  res.SetContentType("text/plain; charset=utf-8");
  res.SetBody(std::string(body));
}

// The steady clock never goes back, so a change of the wall clock neither refills buckets nor
// lengthens waits. The tables keep these times, so every Take must use this same clock.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const types::Type* Limit::Reflect() {
  // Built on the first call and kept for the life of the process; C++ makes the initialisation of
  // a local static safe when several threads arrive together.
  static const types::Type* t = types::Record<Limit>("Limit", "kelpwave/limits")
                                    .Field<&Limit::Rate>("Rate", R"(json:"rate")")
                                    .Field<&Limit::Burst>("Burst", R"(json:"burst")")
                                    .Build();
  return t;
}

const types::Type* Settings::Reflect() {
  static const types::Type* t = types::Record<Settings>("Settings", "kelpwave/limits")
                                    .Field<&Settings::Signin>("Signin", R"(json:"signin")")
                                    .Field<&Settings::Signup>("Signup", R"(json:"signup")")
                                    .Field<&Settings::ForgotPassword>("ForgotPassword", R"(json:"forgotPassword")")
                                    .Field<&Settings::TrustedProxies>("TrustedProxies", R"(json:"trustedProxies")")
                                    .Field<&Settings::MaxClients>("MaxClients", R"(json:"maxClients")")
                                    .Field<&Settings::BodyMemory>("BodyMemory", R"(json:"bodyMemory")")
                                    .Field<&Settings::MaxBodyBytes>("MaxBodyBytes", R"(json:"maxBodyBytes")")
                                    .Field<&Settings::HeaderTimeout>("HeaderTimeout", R"(json:"headerTimeout")")
                                    .Field<&Settings::MaxConnectionsPerClient>("MaxConnectionsPerClient",
                                                                               R"(json:"maxConnectionsPerClient")")
                                    .Field<&Settings::Store>("Store", R"(json:"store")")
                                    .Field<&Settings::StoreTimeout>("StoreTimeout", R"(json:"storeTimeout")")
                                    .Field<&Settings::StoreFailure>("StoreFailure", R"(json:"storeFailure")")
                                    .Build();
  return t;
}

// Null, zero and a negative value all give the default, here and in the two functions below, so
// the result is positive even for settings that New has not checked.
int64_t Settings::BodyMemoryOf(const Settings* s) {
  return s != nullptr && s->BodyMemory > 0 ? s->BodyMemory : kDefaultBodyMemory;
}
int64_t Settings::MaxBodyBytesOf(const Settings* s) {
  return s != nullptr && s->MaxBodyBytes > 0 ? s->MaxBodyBytes : kDefaultMaxBodyBytes;
}
std::chrono::nanoseconds Settings::HeaderTimeoutOf(const Settings* s) {
  return s != nullptr && s->HeaderTimeout.count() > 0 ? s->HeaderTimeout : kDefaultHeaderTimeout;
}

Limiter::Limiter() = default;
// The header only forward-declares the types its unique_ptr members point to. Deleting them needs
// the complete types, so the destructor has to be defined here, after the internal headers.
Limiter::~Limiter() = default;

bool Limiter::Refuse(Endpoint endpoint, web::Request& req) {
  const auto i = static_cast<size_t>(endpoint);
  internal::BucketTable* table = tables_[i].get();
  // An endpoint without a limit leaves before any address is parsed. `shared_` is also null when
  // the store is Redis but no endpoint has a rate.
  if (table == nullptr && (shared_ == nullptr || !shared_->endpoints[i].limited)) return false;
  internal::Key key = internal::KeyOf(
      internal::ClientOf(internal::PeerAddress(req.RemoteAddr()), req.HeaderValues("X-Forwarded-For"), *proxies_));
  int64_t wait = 0;
  if (table != nullptr) {
    wait = table->Take(key, Now());
  } else {
    const internal::SharedBuckets::Endpoint& e = shared_->endpoints[i];
    // The store's thread holds a pointer to this local until it answers, and clears that pointer
    // before it resumes the request. The call must therefore stay in this frame until Take
    // returns.
    internal::RedisStore::Call call;
    call.key = "kelpwave:limits:";
    call.key.append(kEndpointNames[i]).append(":").append(internal::KeyText(key));
    call.interval_us = e.interval_us;
    call.tolerance_us = e.tolerance_us;
    shared_->store->Take(call);
    // Covers a timeout, a failed connection, an error reply and a store that is closing. A call
    // that timed out may still run on the server and use a token there.
    if (!call.answered) {
      if (!shared_->fail_closed) return false;
      WriteRefusal(req, 503, "Service Unavailable", 1);
      return true;
    }
    // The script counts in microseconds, the tables in nanoseconds; from here on both are
    // nanoseconds.
    wait = call.wait_us * 1000;
  }
  if (wait == 0) return false;

  constexpr int64_t kSecond = 1'000'000'000;
  // Rounded up, so that a client that waits as told finds a token: 4,200,000,000 ns gives 4 + 1 =
  // 5 seconds, and 1 ns gives 1 rather than 0.
  WriteRefusal(req, 429, "Too Many Requests", wait / kSecond + (wait % kSecond != 0 ? 1 : 0));
  return true;
}

uint64_t Limiter::StoreErrors() const { return shared_ != nullptr ? shared_->store->Errors() : 0; }

// The same walk as in Refuse, but with the whole address: two IPv6 clients of one /64 share a
// bucket there and still have different texts here.
std::string Limiter::ClientOf(const web::Request& req) const {
  return internal::ClientOf(internal::PeerAddress(req.RemoteAddr()), req.HeaderValues("X-Forwarded-For"), *proxies_)
      .String();
}

types::Result<std::shared_ptr<Limiter>> New(const Settings& settings, const external::redis::Redis* redis) {
  struct Named {
    const char* key;
    const Limit& limit;
  };
  // In the order of Endpoint, since the loops below use the same index for the endpoints and
  // tables that Refuse looks up.
  const Named limits[] = {
      {"signin", settings.Signin}, {"signup", settings.Signup}, {"forgotPassword", settings.ForgotPassword}};
  for (const Named& n : limits) {
    // Written so that a NaN fails too.
    if (!(n.limit.Rate >= 0))
      return types::Error(std::string("Config: limits.") + n.key + ".rate must not be negative");
    if (n.limit.Burst < 0) return types::Error(std::string("Config: limits.") + n.key + ".burst must not be negative");
  }
  const std::pair<const char*, int64_t> bounds[] = {{"bodyMemory", settings.BodyMemory},
                                                    {"maxBodyBytes", settings.MaxBodyBytes},
                                                    {"headerTimeout", settings.HeaderTimeout.count()},
                                                    {"maxConnectionsPerClient", settings.MaxConnectionsPerClient}};
  for (const auto& [key, value] : bounds) {
    if (value < 0) return types::Error(std::string("Config: limits.") + key + " must not be negative");
  }
  // Compares the values in effect, so setting one alone can fail: bodyMemory 524288 with
  // maxBodyBytes left out compares 1048576 with 524288 and is refused.
  if (Settings::MaxBodyBytesOf(&settings) > Settings::BodyMemoryOf(&settings)) {
    return types::Error("Config: limits.maxBodyBytes must not be more than limits.bodyMemory");
  }
  const bool shared = settings.Store == "redis";
  if (!shared && !settings.Store.empty() && settings.Store != "local")
    return types::Error("Config: limits.store must be \"local\" or \"redis\", not " + types::Quote(settings.Store));
  if (!settings.StoreFailure.empty() && settings.StoreFailure != "open" && settings.StoreFailure != "closed") {
    return types::Error("Config: limits.storeFailure must be \"open\" or \"closed\", not " +
                        types::Quote(settings.StoreFailure));
  }
  if (settings.StoreTimeout.count() < 0) return types::Error("Config: limits.storeTimeout must not be negative");
  if (shared && redis == nullptr) return types::Error("Config: limits.store is \"redis\" but external.redis is not set");
  auto [proxies, err] = internal::ProxySet::Parse(settings.TrustedProxies);
  if (err) return err;

  // The constructor is private and only this friend can call it, which rules out std::make_shared.
  std::shared_ptr<Limiter> limiter(new Limiter());
  limiter->proxies_ = std::make_unique<internal::ProxySet>(std::move(proxies));
  if (shared) {
    auto buckets = std::make_unique<internal::SharedBuckets>();
    bool any = false;
    for (size_t i = 0; i < buckets->endpoints.size(); ++i) {
      const Limit& l = limits[i].limit;
      if (!(l.Rate > 0)) continue;
      // Whole microseconds, within what the script's numbers hold exactly.
      double interval = std::clamp(std::round(1e6 / l.Rate), 1.0, 1e12);
      // Rate 0.2 and burst 10 give an interval of 5,000,000 and a tolerance of 9 * 5,000,000 =
      // 45,000,000. Ten requests at once pass, and the eleventh finds the bucket 50,000,000 from
      // full and waits 5,000,000. A burst of 0 counts as 1, which makes the tolerance 0.
      double tolerance = std::min(static_cast<double>(std::max<int64_t>(l.Burst, 1) - 1) * interval, 1e15);
      buckets->endpoints[i] = {true, static_cast<int64_t>(interval), static_cast<int64_t>(tolerance)};
      any = true;
    }
    buckets->fail_closed = settings.StoreFailure == "closed";
    // Without a limited endpoint no store is made, so there is no thread and no connection, and
    // `shared_` stays null.
    if (any) {
      internal::RedisStore::Options options{
          .network = redis->Network,
          .address = redis->Address,
          .timeout = settings.StoreTimeout.count() > 0 ? settings.StoreTimeout : std::chrono::milliseconds(50),
          .consequence = buckets->fail_closed ? "limited requests are answered 503"
                                              : "limited requests go on unlimited"};
      auto [store, serr] = internal::RedisStore::New(std::move(options));
      if (serr) return serr;
      buckets->store = std::move(store);
      limiter->shared_ = std::move(buckets);
    }
    // The tables stay null with the Redis store, which is how Refuse knows to ask the store.
    return limiter;
  }
  int64_t clients = settings.MaxClients > 0 ? settings.MaxClients : kDefaultMaxClients;
  // An exception while a table is made, such as a failed allocation, becomes an error result;
  // tables already made are freed with the limiter.
  try {
    for (size_t i = 0; i < limiter->tables_.size(); ++i) {
      // A rate of 0 leaves the entry null, which Refuse reads as not limited; BucketTable itself
      // requires a rate above 0.
      if (limits[i].limit.Rate > 0) {
        limiter->tables_[i] = std::make_unique<internal::BucketTable>(limits[i].limit.Rate, limits[i].limit.Burst,
                                                                      static_cast<size_t>(clients));
      }
    }
  } catch (const std::exception& e) {
    return types::Error(std::string("Config: limits: cannot make the tables of buckets: ") + e.what());
  }
  return limiter;
}

}  // namespace kelpwave::limits

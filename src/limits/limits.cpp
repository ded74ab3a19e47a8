#include "limits/limits.h"

#include <charconv>
#include <chrono>
#include <exception>

#include "limits/internal.h"

namespace kelpwave::limits {

namespace {

constexpr int64_t kDefaultMaxClients = 16384;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const types::Type* Limit::Reflect() {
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
                                    .Build();
  return t;
}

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
Limiter::~Limiter() = default;

bool Limiter::Refuse(Endpoint endpoint, web::Request& req) {
  internal::BucketTable* table = tables_[static_cast<size_t>(endpoint)].get();
  if (table == nullptr) return false;
  internal::Address client =
      internal::ClientOf(internal::PeerAddress(req.RemoteAddr()), req.HeaderValues("X-Forwarded-For"), *proxies_);
  int64_t wait = table->Take(internal::KeyOf(client), Now());
  if (wait == 0) return false;

  constexpr int64_t kSecond = 1'000'000'000;
  int64_t seconds = wait / kSecond + (wait % kSecond != 0 ? 1 : 0);
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seconds);
  web::Response& res = req.Response();
  res.SetStatus(429);
  res.SetHeader("Retry-After", std::string_view(digits, static_cast<size_t>(end - digits)));
  // A page may read the wait only when the header is exposed to it.
  if (!res.Header("Access-Control-Allow-Origin").empty()) res.AddHeader("Access-Control-Expose-Headers", "Retry-After");
  res.SetContentType("text/plain; charset=utf-8");
  res.SetBody("Too Many Requests");
  return true;
}

std::string Limiter::ClientOf(const web::Request& req) const {
  return internal::ClientOf(internal::PeerAddress(req.RemoteAddr()), req.HeaderValues("X-Forwarded-For"), *proxies_)
      .String();
}

types::Result<std::shared_ptr<Limiter>> New(const Settings& settings) {
  struct Named {
    const char* key;
    const Limit& limit;
  };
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
  if (Settings::MaxBodyBytesOf(&settings) > Settings::BodyMemoryOf(&settings)) {
    return types::Error("Config: limits.maxBodyBytes must not be more than limits.bodyMemory");
  }
  auto [proxies, err] = internal::ProxySet::Parse(settings.TrustedProxies);
  if (err) return err;

  std::shared_ptr<Limiter> limiter(new Limiter());
  limiter->proxies_ = std::make_unique<internal::ProxySet>(std::move(proxies));
  int64_t clients = settings.MaxClients > 0 ? settings.MaxClients : kDefaultMaxClients;
  try {
    for (size_t i = 0; i < limiter->tables_.size(); ++i) {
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

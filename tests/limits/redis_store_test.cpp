// The abuse limits with their buckets in a real redis-server: limiters in this process stand for
// gateways sharing one Redis, over requests as the server hands them to a servlet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "external/redis.h"
#include "limits/limits.h"
#include "limits/redis_store.h"
#include "support/redis_server.h"
#include "web/exchange.h"
#include "web/log_capture.h"

namespace kelpwave::limits {
namespace {

using namespace std::chrono_literals;
using test_support::RedisServer;

// A POST from a client that a trusted proxy (the Unix-socket peer) forwards.
class FromClient {
 public:
  explicit FromClient(const std::string& client) {
    web::internal::RequestMessage m;
    m.method_string("POST");
    m.target("/webapp/account/signin");
    m.version(11);
    m.set("X-Forwarded-For", client);
    exchange_.Start(std::move(m));
  }
  web::Request& get() { return exchange_.request; }
  web::Response& response() { return exchange_.request.Response(); }

 private:
  web::internal::Exchange exchange_;
};

struct Outcome {
  bool refused;
  int status;
  std::string retry_after, body;
};

Outcome Ask(Limiter& limiter, Endpoint endpoint, const std::string& client) {
  FromClient req(client);
  bool refused = limiter.Refuse(endpoint, req.get());
  return {refused, req.response().Status(), std::string(req.response().Header("Retry-After")),
          std::string(req.response().Body())};
}

class RedisLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    web::testing::LogCapture::Get();  // the store reports failures through the process logger
    ASSERT_TRUE(redis_.up()) << "redis-server did not start";
  }

  std::shared_ptr<Limiter> Make(Settings s) {
    s.Store = "redis";
    s.TrustedProxies = {"unix"};
    auto [limiter, err] = New(s, &settings_);
    EXPECT_FALSE(err) << err.message();
    return limiter;
  }

  // Waits (bounded) for `cond`; whether it came true.
  static bool Eventually(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  RedisServer redis_;
  external::redis::Redis settings_{"tcp", redis_.address()};
};

TEST_F(RedisLimits, GatewaysSpendOneBudgetPerClientAndEndpoint) {
  Settings s;
  s.Signin = {0.001, 3};  // a token back every 1000 s
  s.Signup = {0.001, 1};
  auto a = Make(s), b = Make(s);
  ASSERT_TRUE(a && b);
  const std::string ann = "203.0.113.5";
  // Three sign-ins between the two, whichever serves them; then both refuse.
  EXPECT_FALSE(Ask(*a, Endpoint::kSignin, ann).refused);
  EXPECT_FALSE(Ask(*b, Endpoint::kSignin, ann).refused);
  EXPECT_FALSE(Ask(*a, Endpoint::kSignin, ann).refused);
  for (Limiter* l : {a.get(), b.get()}) {
    Outcome o = Ask(*l, Endpoint::kSignin, ann);
    EXPECT_TRUE(o.refused);
    EXPECT_EQ(o.status, 429);
    EXPECT_EQ(o.body, "Too Many Requests");
    EXPECT_TRUE(o.retry_after == "1000" || o.retry_after == "999") << o.retry_after;
  }
  // Other clients, other endpoints, and an endpoint without a limit are untouched.
  EXPECT_FALSE(Ask(*b, Endpoint::kSignin, "203.0.113.6").refused);
  EXPECT_FALSE(Ask(*b, Endpoint::kSignup, ann).refused);
  EXPECT_TRUE(Ask(*a, Endpoint::kSignup, ann).refused);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Ask(*a, Endpoint::kForgotPassword, ann).refused);
  // IPv6 clients by their /64 network.
  EXPECT_FALSE(Ask(*a, Endpoint::kSignup, "2001:db8:1:2::1").refused);
  EXPECT_TRUE(Ask(*b, Endpoint::kSignup, "2001:db8:1:2::beef").refused);

  // One key per bucket in use, named by endpoint and client, living as long as the bucket
  // takes to fill up again: three tokens of 1000 s for ann's sign-ins.
  EXPECT_EQ(redis_.Command({"DBSIZE"}), "4");
  EXPECT_EQ(redis_.Command({"EXISTS", "kelpwave:limits:signup:2001:db8:1:2::/64"}), "1");
  EXPECT_EQ(redis_.Command({"EXISTS", "kelpwave:limits:signup:203.0.113.5"}), "1");
  int64_t ttl = std::stoll(redis_.Command({"PTTL", "kelpwave:limits:signin:203.0.113.5"}));
  EXPECT_GT(ttl, 2'000'000);
  EXPECT_LE(ttl, 3'000'000);
  ttl = std::stoll(redis_.Command({"PTTL", "kelpwave:limits:signin:203.0.113.6"}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 1'000'000);
  EXPECT_EQ(a->StoreErrors() + b->StoreErrors(), 0u);
}

TEST_F(RedisLimits, KeysGoOnceTheirBucketIsFullAgain) {
  Settings s;
  s.Signin = {20, 2};  // full again 50 ms after each token
  auto limiter = Make(s);
  ASSERT_TRUE(limiter);
  // Only the keys the asks leave behind matter here.
  for (int i = 0; i < 50; ++i) (void)Ask(*limiter, Endpoint::kSignin, "198.51.100." + std::to_string(i));
  EXPECT_TRUE(Eventually([&] { return redis_.Command({"DBSIZE"}) == "0"; })) << redis_.Command({"DBSIZE"});
  // A client that comes back finds a full bucket.
  EXPECT_FALSE(Ask(*limiter, Endpoint::kSignin, "198.51.100.1").refused);
  EXPECT_FALSE(Ask(*limiter, Endpoint::kSignin, "198.51.100.1").refused);
  EXPECT_EQ(limiter->StoreErrors(), 0u);
}

TEST_F(RedisLimits, ALostScriptOrARestartedRedisLosesNoRequestAndLimitsAgain) {
  Settings s;
  s.Signin = {1e5, 1000000};  // nothing is refused under the load
  s.Signup = {0.001, 1};
  s.StoreTimeout = 2s;  // so that calls wait on the restart rather than time out
  auto limiter = Make(s);
  ASSERT_TRUE(limiter);

  // The script is cached by the server; once flushed, the next call loads it again.
  EXPECT_FALSE(Ask(*limiter, Endpoint::kSignup, "192.0.2.1").refused);
  EXPECT_EQ(redis_.Command({"SCRIPT", "EXISTS", internal::RedisStore::ScriptSha()}), "1");
  EXPECT_EQ(redis_.Command({"SCRIPT", "FLUSH"}), "OK");
  EXPECT_TRUE(Ask(*limiter, Endpoint::kSignup, "192.0.2.1").refused);
  EXPECT_FALSE(Ask(*limiter, Endpoint::kSignup, "192.0.2.2").refused);
  EXPECT_EQ(redis_.Command({"SCRIPT", "EXISTS", internal::RedisStore::ScriptSha()}), "1");
  EXPECT_EQ(limiter->StoreErrors(), 0u);

  // Load from 8 threads before, across and after a restart of the server: every request comes
  // back, allowed (the calls the restart cut off count as failed, and go on unlimited).
  constexpr int kThreads = 8;
  std::atomic<int> answered{0}, refused{0}, started{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> load;
  for (int t = 0; t < kThreads; ++t) {
    load.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) {
        ++started;
        refused += Ask(*limiter, Endpoint::kSignin, "10.1." + std::to_string(t) + "." + std::to_string(i % 200)).refused;
        ++answered;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return answered.load() > 1000; }));
  redis_.Restart();
  ASSERT_TRUE(redis_.up());
  // The new server limits as the old one did, under the load: the store connects again and
  // loads the script; from then on no call fails.
  EXPECT_TRUE(Eventually([&] { return Ask(*limiter, Endpoint::kSignup, "192.0.2.3").refused; }));
  const uint64_t failed = limiter->StoreErrors();
  const int recovered_at = answered.load();
  ASSERT_TRUE(Eventually([&] { return answered.load() > recovered_at + 1000; }));
  done = true;
  for (std::thread& t : load) t.join();
  EXPECT_EQ(answered.load(), started.load());
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(failed, 0u);
  EXPECT_EQ(limiter->StoreErrors(), failed);
  EXPECT_EQ(redis_.Command({"EXISTS", "kelpwave:limits:signup:192.0.2.3"}), "1");
  EXPECT_EQ(redis_.Command({"SCRIPT", "EXISTS", internal::RedisStore::ScriptSha()}), "1");
}

TEST_F(RedisLimits, ARedisThatStopsAnsweringLetsRequestsThroughOrRefusesThemAsSet) {
  struct Case {
    std::string failure;
    bool refused;
    int status;
    std::string retry_after, body;
  };
  const std::vector<Case> cases = {
      {"", false, 200, "", ""},
      {"open", false, 200, "", ""},
      {"closed", true, 503, "1", "Service Unavailable"},
  };
  auto& log = web::testing::LogCapture::Get();
  for (const Case& c : cases) {
    SCOPED_TRACE("storeFailure: " + c.failure);
    Settings s;
    s.Signin = {0.001, 1};
    s.StoreFailure = c.failure;
    // Room for a loaded machine's answers before the pause; short enough that the 30 failures
    // below come within one 10-second warn window.
    s.StoreTimeout = 200ms;
    auto limiter = Make(s);
    ASSERT_TRUE(limiter);
    const std::string client = "203.0.113." + std::to_string(c.failure.size());
    EXPECT_FALSE(Ask(*limiter, Endpoint::kSignin, client).refused);
    EXPECT_TRUE(Ask(*limiter, Endpoint::kSignin, client).refused);
    const size_t warned = log.Messages("warn").size();

    redis_.Pause();
    // Past the timeout, and past the point where the silent connection is given up and a new
    // one is tried: each request gets the configured answer.
    for (int i = 0; i < 30; ++i) {
      Outcome o = Ask(*limiter, Endpoint::kSignin, client);
      EXPECT_EQ(o.refused, c.refused);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.retry_after, c.retry_after);
      EXPECT_EQ(o.body, c.body);
      if (i == 0) std::this_thread::sleep_for(1100ms);
    }
    EXPECT_EQ(limiter->StoreErrors(), 30u);
    // One warn line for them all.
    std::vector<std::string> warns = log.Messages("warn");
    ASSERT_EQ(warns.size(), warned + 1);
    EXPECT_EQ(warns.back().rfind("limits: the Redis store at tcp:" + redis_.address() + " failed 1 time(s)", 0), 0u)
        << warns.back();
    EXPECT_NE(warns.back().find(c.refused ? "are answered 503" : "go on unlimited"), std::string::npos);

    // Once Redis answers again, so does the limit.
    redis_.Continue();
    EXPECT_TRUE(Eventually([&] { return Ask(*limiter, Endpoint::kSignin, client).status == 429; }));
  }
}

TEST_F(RedisLimits, ReachRedisOverAUnixSocket) {
  Settings s;
  s.Signin = {0.001, 1};
  s.Store = "redis";
  external::redis::Redis over_unix{"unix", redis_.socket()};
  auto [limiter, err] = New(s, &over_unix);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(Ask(*limiter, Endpoint::kSignin, "unix").refused);
  EXPECT_TRUE(Ask(*limiter, Endpoint::kSignin, "unix").refused);
  EXPECT_EQ(redis_.Command({"EXISTS", "kelpwave:limits:signin:unix"}), "1");
  EXPECT_EQ(limiter->StoreErrors(), 0u);
}

TEST_F(RedisLimits, AnUnreachableRedisIsAFailureEveryRequestMeetsAtOnce) {
  Settings s;
  s.Signin = {0.001, 1};
  s.Store = "redis";
  external::redis::Redis nowhere{"tcp", "127.0.0.1:" + std::to_string(test_support::ApiServer::FreePort())};
  auto [limiter, err] = New(s, &nowhere);
  ASSERT_FALSE(err) << err.message();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(Ask(*limiter, Endpoint::kSignin, "unix").refused);
  EXPECT_EQ(limiter->StoreErrors(), 20u);
}

TEST(RedisLimitSettings, RefuseAStoreThatCannotBeUsed) {
  external::redis::Redis redis{"tcp", "127.0.0.1:6379"};
  struct Case {
    std::string store, failure;
    std::chrono::nanoseconds timeout;
    const external::redis::Redis* redis;
    std::string message;
  };
  external::redis::Redis no_port{"tcp", "127.0.0.1"}, bad_network{"udp", "127.0.0.1:6379"};
  const std::vector<Case> cases = {
      {"redis", "", 0ns, nullptr, R"(Config: limits.store is "redis" but external.redis is not set)"},
      {"memcached", "", 0ns, &redis, R"(Config: limits.store must be "local" or "redis", not "memcached")"},
      {"redis", "maybe", 0ns, &redis, R"(Config: limits.storeFailure must be "open" or "closed", not "maybe")"},
      {"redis", "", -1ns, &redis, "Config: limits.storeTimeout must not be negative"},
      {"redis", "", 0ns, &no_port, R"(Config: external.redis.address "127.0.0.1" has no port)"},
      {"redis", "", 0ns, &bad_network, R"(Config: external.redis.network must be tcp or unix, not "udp")"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.Signin = {1, 1};
    s.Store = c.store;
    s.StoreFailure = c.failure;
    s.StoreTimeout = c.timeout;
    auto [limiter, err] = New(s, c.redis);
    EXPECT_EQ(err.message(), c.message);
  }
  // The local store needs no Redis, and a Redis store without a limited endpoint none either.
  Settings local;
  local.Signin = {1, 1};
  local.Store = "local";
  EXPECT_FALSE(New(local).error);
  Settings idle;
  idle.Store = "redis";
  EXPECT_FALSE(New(idle, &no_port).error);
}

}  // namespace
}  // namespace kelpwave::limits

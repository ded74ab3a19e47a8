// The limiter's parts: the table of buckets (with times given by the test), client addresses
// and trusted proxies, and the settings' checks. The 429 replies themselves are tested through
// the gateway executable (tests/server/gateway_test.cpp).
#include "limits/limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "limits/internal.h"

namespace kelpwave::limits::internal {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

Key K(uint64_t n) { return Key{0x20010db800000000ull, n << 1}; }

TEST(BucketTable, GivesABurstThenOneTokenPerIntervalAndWaitsTellWhenTheNextIsBack) {
  BucketTable t(2.0, 3, 64);  // a token every 0.5 s, 3 at most
  const int64_t t0 = 100 * kSecond;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.Take(K(1), t0), 0) << i;
  EXPECT_EQ(t.Take(K(1), t0), kSecond / 2);
  // A refused request takes nothing: the wait only shrinks with time.
  EXPECT_EQ(t.Take(K(1), t0 + kSecond / 4), kSecond / 4);
  EXPECT_EQ(t.Take(K(1), t0 + kSecond / 2), 0);
  EXPECT_EQ(t.Take(K(1), t0 + kSecond / 2), kSecond / 2);
  // Another client has its own bucket.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.Take(K(2), t0), 0) << i;
  EXPECT_GT(t.Take(K(2), t0), 0);
  // Idle long enough, a bucket is full again, and no fuller than the burst.
  const int64_t later = t0 + 60 * kSecond;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.Take(K(1), later), 0) << i;
  EXPECT_EQ(t.Take(K(1), later), kSecond / 2);
  EXPECT_EQ(t.Tracked(later), 1u);
  EXPECT_EQ(t.Tracked(later + 2 * kSecond), 0u);
}

TEST(BucketTable, HasFixedRoomAndForgetsTheClientsThatAskedLeastFirst) {
  EXPECT_EQ(BucketTable(1, 1, 0).slots(), 8u);
  EXPECT_EQ(BucketTable(1, 1, 100).slots(), 128u);
  EXPECT_EQ(BucketTable(1, 1, 65536).slots(), 65536u);

  // One set of 8: a client that spent its burst stays limited however many others come by
  // with a request each ...
  BucketTable t(0.001, 2, 8);  // a token every 1000 s
  int64_t now = kSecond;
  const Key hammer = K(999);
  EXPECT_EQ(t.Take(hammer, now), 0);
  EXPECT_EQ(t.Take(hammer, now), 0);
  EXPECT_GT(t.Take(hammer, now), 0);
  for (uint64_t i = 0; i < 200; ++i) EXPECT_EQ(t.Take(K(i), now += 1000), 0) << i;
  EXPECT_LE(t.Tracked(now), t.slots());
  EXPECT_GT(t.Take(hammer, now), 0);
  // ... but gives way to clients that have spent more since, being the nearest to full then.
  for (uint64_t i = 1000; i < 1000 + t.slots(); ++i) {
    now += 1000;
    EXPECT_EQ(t.Take(K(i), now), 0);
    EXPECT_EQ(t.Take(K(i), now), 0);
  }
  EXPECT_EQ(t.Tracked(now), t.slots());
  EXPECT_EQ(t.Take(hammer, now), 0);
}

TEST(BucketTable, ExtremeSettingsNeitherOverflowNorWrap) {
  const int64_t late = std::numeric_limits<int64_t>::max() / 4;
  struct Case {
    double rate;
    int64_t burst;
  };
  for (Case c : {Case{1e-300, std::numeric_limits<int64_t>::max()}, Case{1e-300, 1}, Case{1e300, 1},
                 Case{std::numeric_limits<double>::infinity(), 5}, Case{0.5, 0}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.burst));
    BucketTable t(c.rate, c.burst, 8);
    for (int64_t now : {int64_t{1}, kSecond, late}) {
      EXPECT_EQ(t.Take(K(now), now), 0);
      int64_t wait = t.Take(K(now), now);
      EXPECT_GE(wait, 0);
      EXPECT_LE(wait, int64_t{1'000'000'000'000'000});
    }
  }
}

TEST(BucketTable, ConcurrentTakesSpendEachTokenOnce) {
  BucketTable t(0.001, 100, 1024);
  constexpr int kThreads = 8, kTakes = 500;
  std::atomic<int> shared_allowed{0};
  std::vector<int> own_allowed(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kTakes; ++n) {
        if (t.Take(K(7), kSecond) == 0) ++shared_allowed;
        if (t.Take(K(100 + i), kSecond) == 0) ++own_allowed[i];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(shared_allowed.load(), 100);
  EXPECT_EQ(own_allowed, std::vector<int>(kThreads, 100));
}

TEST(Addresses, ReadTheFormsForwardedForAndPeersUse) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"203.0.113.5", "203.0.113.5"},
      {"203.0.113.5:8080", "203.0.113.5"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"::ffff:198.51.100.7", "198.51.100.7"},  // the IPv4 address it stands for
      {"[::1]:51234", "::1"},
      {"", std::nullopt},
      {"unknown", std::nullopt},
      {"203.0.113.300", std::nullopt},
      {"203.0.113.5:", std::nullopt},
      {"203.0.113.5:65536", std::nullopt},
      {"203.0.113.5:http", std::nullopt},
      {"[203.0.113.5]", std::nullopt},
      {"[2001:db8::1", std::nullopt},
      {"[2001:db8::1]x", std::nullopt},
      {"2001:db8::1%eth0", std::nullopt},
      {"203.0.113.5 ", std::nullopt},
      {std::string(100, '1'), std::nullopt},
      {std::string("1.2.3.4\0", 8), std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    std::optional<Address> a = ParseAddress(text);
    EXPECT_EQ(a ? std::optional<std::string>(a->String()) : std::nullopt, want) << "[" << text << "]";
  }
  EXPECT_TRUE(PeerAddress("").local);
  EXPECT_EQ(PeerAddress("").String(), "unix");
  EXPECT_EQ(PeerAddress("127.0.0.1:40000").String(), "127.0.0.1");
}

TEST(Addresses, KeepOneBucketPerIPv4AddressAndPerIPv6Network) {
  auto key = [](const std::string& text) { return KeyOf(*ParseAddress(text)); };
  EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
  EXPECT_EQ(key("198.51.100.7"), key("::ffff:198.51.100.7"));
  EXPECT_NE(key("198.51.100.7"), key("198.51.100.8"));
  EXPECT_NE(KeyOf(PeerAddress("")), key("::"));
  EXPECT_NE(KeyOf(PeerAddress("")), key("::1"));
  EXPECT_NE(KeyOf(PeerAddress("")), key("0.0.0.1"));
}

TEST(Addresses, TheClientIsTheLastForwardedAddressThatIsNoTrustedProxy) {
  auto [proxies, err] = ProxySet::Parse({"10.0.0.0/8", "192.0.2.7", " fd00::/8 ", "unix"});
  ASSERT_FALSE(err) << err.message();
  struct Case {
    std::string peer;
    std::vector<std::string_view> forwarded;
    std::string client;
  };
  const std::vector<Case> cases = {
      // An untrusted peer is the client whatever it claims.
      {"198.51.100.1:5000", {"203.0.113.5"}, "198.51.100.1"},
      {"11.0.0.1:5000", {"203.0.113.5"}, "11.0.0.1"},
      // A trusted one passes the client on; without the header it is the client itself.
      {"10.1.2.3:5000", {"203.0.113.5"}, "203.0.113.5"},
      {"192.0.2.7:5000", {}, "192.0.2.7"},
      {"[fd00::9]:5000", {"2001:db8::5"}, "2001:db8::5"},
      {"", {"203.0.113.5"}, "203.0.113.5"},  // a Unix-socket peer, trusted as "unix"
      // The walk goes from the right over trusted hops; what lies left of the client is the
      // client's own to write, and does not count.
      {"10.0.0.1:5000", {"1.1.1.1, 203.0.113.5, 10.9.9.9 ,192.0.2.7"}, "203.0.113.5"},
      {"10.0.0.1:5000", {"1.1.1.1", "203.0.113.5", "10.9.9.9"}, "203.0.113.5"},
      {"10.0.0.1:5000", {"203.0.113.5:4711, [fd00::1]:80"}, "203.0.113.5"},
      {"10.0.0.1:5000", {"203.0.113.5,,  , "}, "203.0.113.5"},
      // Every hop trusted: the first of them.
      {"10.0.0.1:5000", {"10.0.0.2, 10.0.0.3"}, "10.0.0.2"},
      // What is no address ends the walk at the hop that passed it on.
      {"10.0.0.1:5000", {"203.0.113.5, unknown"}, "10.0.0.1"},
      {"10.0.0.1:5000", {"203.0.113.5, garbage, 10.0.0.4"}, "10.0.0.4"},
      {"10.0.0.1:5000", {"for=203.0.113.5"}, "10.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientOf(PeerAddress(c.peer), c.forwarded, proxies).String(), c.client)
        << c.peer << " " << (c.forwarded.empty() ? "" : c.forwarded.back());
  }

  // Without "unix", a Unix-socket peer is a client of its own.
  auto [no_unix, nerr] = ProxySet::Parse({"0.0.0.0/0", "::/0"});
  ASSERT_FALSE(nerr);
  EXPECT_EQ(ClientOf(PeerAddress(""), {"203.0.113.5"}, no_unix).String(), "unix");
  EXPECT_EQ(ClientOf(PeerAddress("198.51.100.1:1"), {"203.0.113.5"}, no_unix).String(), "203.0.113.5");
}

TEST(Settings, RefuseWhatCannotBeALimitOrAProxy) {
  for (const std::string bad : {"10.0.0.300", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "fd00::/129", "proxy.example",
                                "[::1]", "10.0.0.1:80"}) {
    auto [set, err] = ProxySet::Parse({"10.0.0.1", bad});
    EXPECT_EQ(err.message(),
              "Config: limits.trustedProxies: \"" + bad + "\" is neither an IP address, a CIDR range nor unix");
  }
  auto [set, err] = ProxySet::Parse({"::ffff:10.0.0.0/104", "10.0.0.1/8"});
  ASSERT_FALSE(err);
  EXPECT_TRUE(set.Contains(*ParseAddress("10.200.0.1")));
  EXPECT_FALSE(set.Contains(*ParseAddress("11.0.0.1")));

  struct Case {
    Settings settings;
    std::string error;
  };
  std::vector<Case> cases(10);
  cases[0].settings.Signin.Rate = -1;
  cases[0].error = "Config: limits.signin.rate must not be negative";
  cases[1].settings.Signup.Burst = -1;
  cases[1].error = "Config: limits.signup.burst must not be negative";
  cases[2].settings.ForgotPassword.Rate = std::nan("");
  cases[2].error = "Config: limits.forgotPassword.rate must not be negative";
  cases[3].settings.TrustedProxies = {"nowhere"};
  cases[3].error = "Config: limits.trustedProxies: \"nowhere\" is neither an IP address, a CIDR range nor unix";
  cases[4].settings.Signin = {0.5, 0};
  cases[4].settings.MaxClients = -5;
  cases[5].settings.BodyMemory = -1;
  cases[5].error = "Config: limits.bodyMemory must not be negative";
  cases[6].settings.HeaderTimeout = std::chrono::nanoseconds(-1);
  cases[6].error = "Config: limits.headerTimeout must not be negative";
  cases[7].settings.MaxConnectionsPerClient = -1;
  cases[7].error = "Config: limits.maxConnectionsPerClient must not be negative";
  // A body larger than the budget could never be read; so is one larger than the default budget.
  cases[8].settings.BodyMemory = 1000;
  cases[8].error = "Config: limits.maxBodyBytes must not be more than limits.bodyMemory";
  cases[9].settings.MaxBodyBytes = Settings::BodyMemoryOf(nullptr) + 1;
  cases[9].error = cases[8].error;
  for (const Case& c : cases) {
    auto [limiter, lerr] = New(c.settings);
    EXPECT_EQ(lerr.message(), c.error);
    EXPECT_EQ(limiter != nullptr, c.error.empty());
  }
}

TEST(Settings, TheBoundsTakeTheirDefaultsWithOrWithoutASection) {
  Settings set;
  for (const Settings* s : {static_cast<const Settings*>(nullptr), static_cast<const Settings*>(&set)}) {
    EXPECT_EQ(Settings::BodyMemoryOf(s), 64 << 20);
    EXPECT_EQ(Settings::MaxBodyBytesOf(s), 1 << 20);
    EXPECT_EQ(Settings::HeaderTimeoutOf(s), std::chrono::seconds(60));
  }
  set.BodyMemory = 1 << 30;
  set.MaxBodyBytes = 5;
  set.HeaderTimeout = std::chrono::seconds(3);
  EXPECT_EQ(Settings::BodyMemoryOf(&set), 1 << 30);
  EXPECT_EQ(Settings::MaxBodyBytesOf(&set), 5);
  EXPECT_EQ(Settings::HeaderTimeoutOf(&set), std::chrono::seconds(3));
}

}  // namespace
}  // namespace kelpwave::limits::internal

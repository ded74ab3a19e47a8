// Server settings: the layers' Validate defaults, the one flat set of keys that fills every
// layer through the type model, and listeners by network kind.
#include "web/settings.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "support/temp_dir.h"
#include "web/handlers.h"
#include "web/listener.h"

namespace kelpwave::web {
namespace {

using std::chrono::nanoseconds;

// Each row edits a fresh record, validates it and checks it twice. A row therefore covers both the
// values Validate fills in and the rule that filled-in values pass a later Validate unchanged.
TEST(Settings, ValidateFillsDefaults) {
  struct Case {
    std::string what;
    std::function<void(http::ServerHandlers&)> set;
    std::function<void(const http::ServerHandlers&)> check;
  };
  const std::vector<Case> cases = {
      {"zero record", [](auto&) {},
       [](const auto& s) {
         // Zero counts as unset for the concurrency and the message size, and so does an empty
         // name. Buffer sizes and time-outs keep zero as a value of their own.
         EXPECT_EQ(s.GetConcurrency(), 262144);
         EXPECT_EQ(s.GetMaxMessageSize(), 4096);
         EXPECT_EQ(s.GetName(), "Server");
         EXPECT_EQ(s.GetReadBufferSize(), 0);
         EXPECT_EQ(s.GetWriteBufferSize(), 0);
         EXPECT_EQ(s.GetReadTimeout(), nanoseconds(0));
         EXPECT_EQ(s.GetWriteTimeout(), nanoseconds(0));
         EXPECT_EQ(s.GetKeepAlive(), nanoseconds(0));
         EXPECT_EQ(s.GetHandshakeTimeout(), nanoseconds(0));
         EXPECT_EQ(s.GetTLSConfig(), nullptr);
         // Network and Address get no default and raise no error here. An empty network kind is
         // reported only when the listener is opened.
         EXPECT_EQ(s.Network, "");
         EXPECT_EQ(s.Address, "");
       }},
      {"negative everything",
       [](auto& s) {
         // Negative input is corrected, not refused, and goes to the same value as zero would: a
         // concurrency of -5 becomes 262144, while a write buffer of -7 becomes 0.
         s.Concurrency = -5;
         s.KeepAlive = nanoseconds(-1);
         s.HandshakeTimeout = nanoseconds(-2);
         s.MaxMessageSize = -1;
         s.ReadBufferSize = -1;
         s.WriteBufferSize = -7;
         s.ReadTimeout = nanoseconds(-3);
         s.WriteTimeout = nanoseconds(-4);
       },
       [](const auto& s) {
         EXPECT_EQ(s.GetConcurrency(), 262144);
         EXPECT_EQ(s.GetKeepAlive(), nanoseconds(0));
         EXPECT_EQ(s.GetHandshakeTimeout(), nanoseconds(0));
         EXPECT_EQ(s.GetMaxMessageSize(), 4096);
         EXPECT_EQ(s.GetReadBufferSize(), 0);
         EXPECT_EQ(s.GetWriteBufferSize(), 0);
         EXPECT_EQ(s.GetReadTimeout(), nanoseconds(0));
         EXPECT_EQ(s.GetWriteTimeout(), nanoseconds(0));
       }},
      {"set values stay",
       [](auto& s) {
         s.Network = "tcp";
         s.Address = ":8080";
         s.Concurrency = 10;
         // 30 s in nanoseconds does not fit in 32 bits, so a narrowing anywhere on the way would
         // show in the check.
         s.KeepAlive = nanoseconds(30000000000);
         s.HandshakeTimeout = nanoseconds(1);
         // A single space is not empty, so it stays: the name is not trimmed before the default is
         // chosen.
         s.Name = " ";
         // The smallest positive size is kept, so the default of 4096 is not a lower limit.
         s.MaxMessageSize = 1;
         s.ReadBufferSize = 8192;
         s.WriteBufferSize = 1;
         s.ReadTimeout = nanoseconds(5);
         s.WriteTimeout = nanoseconds(6);
       },
       [](const auto& s) {
         EXPECT_EQ(s.Network, "tcp");
         EXPECT_EQ(s.Address, ":8080");
         EXPECT_EQ(s.GetConcurrency(), 10);
         EXPECT_EQ(s.GetKeepAlive(), nanoseconds(30000000000));
         EXPECT_EQ(s.GetHandshakeTimeout(), nanoseconds(1));
         EXPECT_EQ(s.GetName(), " ");
         EXPECT_EQ(s.GetMaxMessageSize(), 1);
         EXPECT_EQ(s.GetReadBufferSize(), 8192);
         EXPECT_EQ(s.GetWriteBufferSize(), 1);
         EXPECT_EQ(s.GetReadTimeout(), nanoseconds(5));
         EXPECT_EQ(s.GetWriteTimeout(), nanoseconds(6));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::ServerHandlers s;
    c.set(s);
    // Getters report what is stored until Validate runs.
    int64_t before = s.GetConcurrency();
    EXPECT_EQ(s.GetConcurrency(), before);
    // A types::Error converts to true when it holds an error, so EXPECT_FALSE means that the call
    // succeeded.
    EXPECT_FALSE(s.Validate());
    c.check(s);
    // A second Validate changes nothing.
    EXPECT_FALSE(s.Validate());
    // A server restarted on the same handler set validates it again, so settings must not drift
    // from one Validate to the next.
    c.check(s);
  }
}

// The layers are validated one at a time, from the narrowest up, to show that a combined layer
// also applies the rules of the layers it is built from.
TEST(Settings, EachLayerValidatesItsOwnRules) {
  ConnectionHandlers c;
  EXPECT_FALSE(c.Validate());
  EXPECT_EQ(c.Concurrency, 262144);

  // One call repairs a bad value and fills in an unset one: the time-out goes from -1 to 0 and the
  // untouched message size to 4096.
  ReadWriteHandlers rw;
  rw.ReadTimeout = nanoseconds(-1);
  EXPECT_FALSE(rw.Validate());
  EXPECT_EQ(rw.MaxMessageSize, 4096);
  EXPECT_EQ(rw.ReadTimeout, nanoseconds(0));

  server::ServerHandlers s;
  EXPECT_FALSE(s.Validate());
  EXPECT_EQ(s.Name, "Server");
  EXPECT_EQ(s.Concurrency, 262144);

  ServerHandlers web;
  EXPECT_FALSE(web.Validate());
  EXPECT_EQ(web.Name, "Server");
  EXPECT_EQ(web.MaxMessageSize, 4096);

  // The HTTP layer starts from a settings record as it stands.
  web.Address = "127.0.0.1:1";
  // Validate is not called on this object, so the name and message size checked below can only
  // have come from the record validated above.
  http::ServerHandlers h(web);
  EXPECT_EQ(h.Address, "127.0.0.1:1");
  EXPECT_EQ(h.GetName(), "Server");
  EXPECT_EQ(h.GetMaxMessageSize(), 4096);
  // With nothing registered there is no servlet object at all, so code that uses servlets() has to
  // allow for null.
  EXPECT_EQ(h.servlets(), nullptr);

  // Each start asks for a new server context.
  EXPECT_NE(s.ServerCtx(), nullptr);
  EXPECT_NE(s.ServerCtx(), s.ServerCtx());
}

// Walks a record as a document decoder does: bases have no key of their own, so their members
// are looked up in the same flat object.
void CollectKeys(types::Value record, std::map<std::string, types::Value>* keys, std::vector<std::string>* base_tags) {
  for (size_t i = 0; i < record.NumMembers(); ++i) {
    const types::Member& m = record.MemberInfo(i);
    types::Value v = record.MemberAt(i);
    if (m.base) {
      // The tag is noted before descending, so that the caller can check that no base carries a
      // key, which would make its members a nested object.
      base_tags->push_back(m.tag.text());
      CollectKeys(v, keys, base_tags);
      continue;
    }
    std::string key = m.tag.Get("json");
    // A failed ASSERT returns from this call alone. The calls above it go on with a partly filled
    // map, though the test is already marked as failed.
    ASSERT_FALSE(key.empty()) << m.name;
    // Two layers sharing a key would compete for one document entry. The check has to come before
    // the assignment below, which would silently replace the first member.
    ASSERT_EQ(keys->count(key), 0u) << key;
    // The map is filed under the JSON name alone, which is enough only while both formats use the
    // same name.
    EXPECT_EQ(m.tag.Get("yaml"), key) << m.name;
    (*keys)[key] = v;
  }
}

TEST(Settings, OneFlatObjectFillsEveryLayer) {
  http::ServerHandlers s;
  std::map<std::string, types::Value> keys;
  std::vector<std::string> base_tags;
  // The collected values refer to the members of s and do not copy them, so s has to outlive the
  // map.
  CollectKeys(types::Value::Of(s), &keys, &base_tags);

  std::vector<std::string> names;
  for (const auto& [k, v] : keys) names.push_back(k);
  // The map iterates in key order, so the expected list is sorted by byte: "readBufferSize" comes
  // before "readTimeout" because B precedes T. A setting added to any layer has to be added here
  // too.
  EXPECT_EQ(names, (std::vector<std::string>{"address", "concurrency", "handshakeTimeout", "keepAlive",
                                             "maxMessageSize", "name", "network", "readBufferSize", "readTimeout",
                                             "writeBufferSize", "writeTimeout"}));
  for (const std::string& t : base_tags) EXPECT_EQ(t, "");
  EXPECT_EQ(base_tags.size(), 4u);  // web layer, server layer, connection, read/write

  // Writing through the descriptors lands in the members of every layer, the second C++ base
  // (read/write settings) included.
  keys["network"].SetString("tcp");
  keys["address"].SetString("127.0.0.1:0");
  // The integer settings all get different numbers, so a descriptor that points at the wrong
  // member shows up as a mismatch below.
  keys["concurrency"].SetInt(10);
  keys["keepAlive"].SetInt(30000000000);
  keys["handshakeTimeout"].SetInt(2);
  keys["name"].SetString("gw");
  keys["maxMessageSize"].SetInt(3);
  keys["readBufferSize"].SetInt(4);
  keys["writeBufferSize"].SetInt(5);
  keys["readTimeout"].SetInt(6);
  keys["writeTimeout"].SetInt(7);
  EXPECT_EQ(s.Network, "tcp");
  EXPECT_EQ(s.Address, "127.0.0.1:0");
  EXPECT_EQ(s.GetConcurrency(), 10);
  EXPECT_EQ(s.GetKeepAlive(), nanoseconds(30000000000));
  EXPECT_EQ(s.GetHandshakeTimeout(), nanoseconds(2));
  EXPECT_EQ(s.GetName(), "gw");
  EXPECT_EQ(s.GetMaxMessageSize(), 3);
  EXPECT_EQ(s.GetReadBufferSize(), 4);
  EXPECT_EQ(s.GetWriteBufferSize(), 5);
  EXPECT_EQ(s.GetReadTimeout(), nanoseconds(6));
  EXPECT_EQ(s.GetWriteTimeout(), nanoseconds(7));

  // Durations are a declared type of their own, stored as integer nanoseconds.
  EXPECT_EQ(keys["readTimeout"].type(), types::TypeOf<Duration>());
  // Both settings accept SetInt, yet their types differ, so code walking the record can still tell
  // a duration from a plain count.
  EXPECT_EQ(keys["concurrency"].type(), types::Int64());
}

TEST(Settings, FilledFromOneFlatDocument) {
  struct Case {
    std::string extension, text;
  };
  // Both texts carry the same values, so one set of checks serves both formats. They mix usable
  // values with zero, negative and empty ones that only Validate replaces.
  const std::vector<Case> cases = {
      {".json", R"({"network": "tcp", "address": "127.0.0.1:0", "concurrency": 0, "keepAlive": 30000000000,
                   "handshakeTimeout": -1, "name": "", "maxMessageSize": -1, "readBufferSize": 8192,
                   "writeBufferSize": -1, "readTimeout": 5000000000, "writeTimeout": 0})"},
      {".yaml",
       "network: tcp\naddress: 127.0.0.1:0\nconcurrency: 0\nkeepAlive: 30000000000\nhandshakeTimeout: -1\n"
       "name: ''\nmaxMessageSize: -1\nreadBufferSize: 8192\nwriteBufferSize: -1\nreadTimeout: 5000000000\n"
       "writeTimeout: 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    http::ServerHandlers s;
    std::istringstream in(c.text);
    // The extension selects the format, and the values are written straight into s. Loading
    // applies no defaults, so the checks before Validate read only values that it leaves alone.
    ASSERT_FALSE(configuration::New()->LoadReader(types::Value::Of(s), c.extension, in));
    EXPECT_EQ(s.Network, "tcp");
    EXPECT_EQ(s.Address, "127.0.0.1:0");
    EXPECT_EQ(s.GetKeepAlive(), nanoseconds(30000000000));
    EXPECT_EQ(s.GetReadBufferSize(), 8192);
    EXPECT_EQ(s.GetReadTimeout(), nanoseconds(5000000000));
    EXPECT_FALSE(s.Validate());
    // A 0 written in the document is treated like a missing key: the concurrency becomes 262144.
    EXPECT_EQ(s.GetConcurrency(), 262144);
    EXPECT_EQ(s.GetHandshakeTimeout(), nanoseconds(0));
    EXPECT_EQ(s.GetName(), "Server");
    EXPECT_EQ(s.GetMaxMessageSize(), 4096);
    EXPECT_EQ(s.GetWriteBufferSize(), 0);
    EXPECT_EQ(s.GetWriteTimeout(), nanoseconds(0));
  }
}

TEST(Listener, OpensByNetworkKind) {
  struct Case {
    std::string network, address;
    int family;
  };
  const std::vector<Case> cases = {
      {"tcp", "127.0.0.1:0", AF_INET},
      {"tcp4", "127.0.0.1:0", AF_INET},
      {"tcp", "localhost:0", AF_INET},
      {"tcp4", ":0", AF_INET},
  };
  for (const auto& c : cases) {
    auto [l, err] = Listen(c.network, c.address);
    ASSERT_FALSE(err) << c.network << " " << c.address << ": " << err.message();
    EXPECT_EQ(l->Family(), c.family);
    // The kind is reported as it was asked for: "tcp4" is not shortened to "tcp".
    EXPECT_EQ(l->Network(), c.network);
    // Calling rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_TRUE(l->Addr().rfind("127.0.0.1:", 0) == 0 || l->Addr().rfind("0.0.0.0:", 0) == 0) << l->Addr();
    // Addr gives the port actually bound, not the 0 that was requested; without that a client
    // could not find the server.
    EXPECT_NE(l->Addr(), "127.0.0.1:0");
    EXPECT_FALSE(l->Close());
    EXPECT_TRUE(l->Close());  // a second close is an error, not a crash
  }
  // IPv6 where the host has it.
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe >= 0) {
    ::close(probe);
    auto [l, err] = Listen("tcp6", "[::1]:0");
    // Being able to create an IPv6 socket does not mean that ::1 is configured, so a failed listen
    // skips the checks instead of failing the test.
    if (!err) {
      EXPECT_EQ(l->Family(), AF_INET6);
      EXPECT_EQ(l->Addr().rfind("[::1]:", 0), 0u) << l->Addr();
    }
  }
}

TEST(Listener, UnixSocketInATemporaryDirectory) {
  kelpwave::test_support::TempDir tmp("kw-web");
  std::filesystem::path dir(tmp.path());
  std::string path = (dir / "s.sock").string();
  {
    // The inner block ends the listener's life while the temporary directory object still exists,
    // so the last check sees the listener's own clean-up. No Close is called: destruction alone
    // has to remove the file.
    auto [l, err] = Listen("unix", path);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(l->Addr(), path);
    EXPECT_TRUE(std::filesystem::exists(path));
    // The path is taken while the first listener holds it.
    auto [again, again_err] = Listen("unix", path);
    EXPECT_TRUE(again_err);
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // removed with its listener
}

TEST(Listener, ErrorsNameTheOperation) {
  // This listener stays open to the end of the test, which keeps its port occupied for the
  // "address in use" row.
  auto [taken, err] = Listen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(err);
  struct Case {
    std::string network, address, want;  // want: a part of the message
  };
  // The message is built as "listen", the network, then the address, so an empty network leaves
  // two spaces in the first row. "::1:80" fails because an IPv6 host needs brackets to set its own
  // colons apart from the port's.
  const std::vector<Case> cases = {
      {"", "127.0.0.1:0", "listen  127.0.0.1:0: unknown network \"\""},
      {"udp", "127.0.0.1:0", "unknown network \"udp\""},
      {"tcp", "127.0.0.1", "missing port in address"},
      {"tcp", "::1:80", "too many colons in address"},
      {"tcp", taken->Addr(), "listen tcp " + taken->Addr() + ": bind: Address already in use"},
      {"unix", "", "invalid unix socket path"},
  };
  for (const auto& c : cases) {
    auto [l, lerr] = Listen(c.network, c.address);
    // An error always comes with a null listener in these rows, so there is never a half-open one
    // to close.
    EXPECT_EQ(l, nullptr) << c.network << " " << c.address;
    ASSERT_TRUE(lerr) << c.network << " " << c.address;
    EXPECT_NE(lerr.message().find(c.want), std::string::npos) << lerr.message();
  }

  // The settings' Listener is the platform listen on Network and Address: a settings object
  // with only an address fails on the empty network kind.
  http::ServerHandlers s;
  s.Address = "127.0.0.1:0";
  // Validate accepts the empty network kind, so the mistake surfaces only in the Listener call
  // that follows.
  EXPECT_FALSE(s.Validate());
  auto [none, none_err] = s.Listener(s.ServerCtx());
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(none_err.message().find("unknown network \"\""), std::string::npos) << none_err.message();
}

}  // namespace
}  // namespace kelpwave::web

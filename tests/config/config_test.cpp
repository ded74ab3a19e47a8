// The operations settings of config.json as the configuration loader reads them: the keys, the
// defaults, and the environment variables that override them (the names the operations guide
// gives).
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "support/temp_dir.h"

namespace kelpwave::config {
namespace {

// Sets variables for the length of a scope.
class Env {
 public:
  explicit Env(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    // The last argument of 1 makes setenv replace a value the process already has, so the test
    // sees its own value whatever the outer environment holds.
    for (const auto& [k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
  }
  // Unsets each name and brings back no earlier value, so the names passed in should be ones that
  // nothing else in the process relies on.
  ~Env() {
    for (const auto& [k, v] : vars_) unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

class OperationsSettings : public ::testing::Test {
 protected:
  // Writes the text to config.json, replacing what an earlier call in the same test left, and
  // reads it with a new loader, so a prefix given to one call does not carry over to the next. The
  // returned error is false in a condition when the load succeeded.
  types::Error Load(const std::string& json, Config& cfg, const std::string& prefix = "") {
    EXPECT_TRUE(dir_.Write("config.json", json));
    auto loader = configuration::New();
    if (!prefix.empty()) loader->SetEnvPrefix(prefix);
    return configuration::LoadInto(*loader, cfg, {dir_ / "config.json"});
  }
  test_support::TempDir dir_{"kw-config"};
};

TEST_F(OperationsSettings, KeysAndDefaults) {
  Config cfg;
  ASSERT_FALSE(Load(R"({"serverHandler": {"address": "127.0.0.1:8080"},
    "token": {"previousVerifyKeys": ["old/2025.pem", "/etc/kelpwave/2024.pem"]},
    "admin": {"address": "127.0.0.1:9100"},
    "accessLog": {"enabled": true, "outputPaths": ["stdout", "/var/log/kelpwave/access.log"]}})",
                    cfg));
  EXPECT_EQ(cfg.Token.PreviousVerifyKeys, (std::vector<std::string>{"old/2025.pem", "/etc/kelpwave/2024.pem"}));
  ASSERT_NE(cfg.Admin, nullptr);
  // The file gives no network for the admin section, so "tcp" can only come from the default.
  EXPECT_EQ(cfg.Admin->Network, "tcp");
  EXPECT_EQ(cfg.Admin->Address, "127.0.0.1:9100");
  ASSERT_NE(cfg.AccessLog, nullptr);
  EXPECT_TRUE(cfg.AccessLog->Enabled);
  EXPECT_EQ(cfg.AccessLog->OutputPaths, (std::vector<std::string>{"stdout", "/var/log/kelpwave/access.log"}));

  Config bare;
  ASSERT_FALSE(Load(R"({"serverHandler": {"address": "127.0.0.1:8080"}})", bare));
  // A section left out stays a null pointer and is not filled with a record of defaults, so code
  // that uses it has to test the pointer first.
  EXPECT_EQ(bare.Admin, nullptr);
  EXPECT_EQ(bare.AccessLog, nullptr);
  EXPECT_TRUE(bare.Token.PreviousVerifyKeys.empty());

  // The admin section is present but has no address. The handler has one, so the error must come
  // from admin; the message names the field and not the section.
  Config no_address;
  EXPECT_EQ(Load(R"({"serverHandler": {"address": "a:1"}, "admin": {"network": "tcp"}})", no_address).message(),
            "Field[Address] is required");
}

TEST_F(OperationsSettings, EnvironmentVariablesOverrideThem) {
  const std::string file = R"({"serverHandler": {"address": "127.0.0.1:8080"},
    "admin": {"address": "127.0.0.1:9100"}, "accessLog": {"outputPaths": ["stdout"]}})";
  {
    // A name may follow the case of the members or be all upper case; both forms appear here. With
    // no prefix it still starts with the underscore. Lists are written as YAML, so "[a.pem,
    // b.pem]" becomes two entries.
    Env env({{"_Admin_Address", "127.0.0.1:9200"},
             {"_ACCESSLOG_ENABLED", "true"},
             {"_Token_PreviousVerifyKeys", "[a.pem, b.pem]"}});
    Config cfg;
    ASSERT_FALSE(Load(file, cfg));
    EXPECT_EQ(cfg.Admin->Address, "127.0.0.1:9200");
    EXPECT_TRUE(cfg.AccessLog->Enabled);
    EXPECT_EQ(cfg.Token.PreviousVerifyKeys, (std::vector<std::string>{"a.pem", "b.pem"}));
  }
  {
    // The prefix goes in front of the same names: _ADMIN_ADDRESS becomes KWCFG_ADMIN_ADDRESS.
    Env env({{"KWCFG_ADMIN_NETWORK", "unix"},
             {"KWCFG_ADMIN_ADDRESS", "/run/kelpwave/admin.sock"},
             {"KWCFG_AccessLog_OutputPaths", "[/var/log/a.log]"},
             {"KWCFG_TOKEN_PREVIOUSVERIFYKEYS", "[c.pem]"}});
    Config cfg;
    ASSERT_FALSE(Load(file, cfg, "KWCFG"));
    EXPECT_EQ(cfg.Admin->Network, "unix");
    EXPECT_EQ(cfg.Admin->Address, "/run/kelpwave/admin.sock");
    // The variable replaces the list of the file. "stdout" is gone, not followed by the new path.
    EXPECT_EQ(cfg.AccessLog->OutputPaths, std::vector<std::string>{"/var/log/a.log"});
    EXPECT_EQ(cfg.Token.PreviousVerifyKeys, std::vector<std::string>{"c.pem"});
  }
  // A whole section from one variable, when the file has none.
  {
    Env env({{"_ADMIN", "{address: '127.0.0.1:9300'}"}, {"_ACCESSLOG", "{enabled: true, outputPaths: [stderr]}"}});
    Config cfg;
    ASSERT_FALSE(Load(R"({"serverHandler": {"address": "127.0.0.1:8080"}})", cfg));
    ASSERT_NE(cfg.Admin, nullptr);
    EXPECT_EQ(cfg.Admin->Address, "127.0.0.1:9300");
    // Defaults also reach a record that was created from a variable, since the value of _ADMIN
    // names no network.
    EXPECT_EQ(cfg.Admin->Network, "tcp");
    ASSERT_NE(cfg.AccessLog, nullptr);
    EXPECT_EQ(cfg.AccessLog->OutputPaths, std::vector<std::string>{"stderr"});
  }
}

// The bounds of the limits section by their keys, and by the variables the README names.
TEST_F(OperationsSettings, TheLimitsBoundsByKeyAndVariable) {
  Config cfg;
  ASSERT_FALSE(Load(R"({"serverHandler": {"address": "127.0.0.1:8080"}, "limits": {"bodyMemory": 1000000,
    "maxBodyBytes": 1000, "headerTimeout": 5000000000, "maxConnectionsPerClient": 64}})",
                    cfg));
  ASSERT_NE(cfg.Limits, nullptr);
  EXPECT_EQ(cfg.Limits->BodyMemory, 1000000);
  EXPECT_EQ(cfg.Limits->MaxBodyBytes, 1000);
  // Durations are plain counts of nanoseconds in the file, so 5000000000 is 5 s.
  EXPECT_EQ(cfg.Limits->HeaderTimeout, std::chrono::seconds(5));
  EXPECT_EQ(cfg.Limits->MaxConnectionsPerClient, 64);

  // Set only after the first load, whose checks need the values of the file. These stay in place
  // until the end of the test.
  Env env({{"_Limits_BodyMemory", "2000000"},
           {"_Limits_MaxBodyBytes", "2000"},
           {"_Limits_HeaderTimeout", "7000000000"},
           {"_Limits_MaxConnectionsPerClient", "8"}});
  Config over;
  // The empty section matters: it creates the record whose members the variables then fill.
  // Variables for single members do not create a record behind a null pointer.
  ASSERT_FALSE(Load(R"({"serverHandler": {"address": "127.0.0.1:8080"}, "limits": {}})", over));
  ASSERT_NE(over.Limits, nullptr);
  EXPECT_EQ(over.Limits->BodyMemory, 2000000);
  EXPECT_EQ(over.Limits->MaxBodyBytes, 2000);
  EXPECT_EQ(over.Limits->HeaderTimeout, std::chrono::seconds(7));
  EXPECT_EQ(over.Limits->MaxConnectionsPerClient, 8);
}

// The stop settings: 5 s and no drain when left out (or 0), the variables of the guide, and the
// values the start refuses.
TEST_F(OperationsSettings, ShutdownSettings) {
  using std::chrono::nanoseconds;
  const std::string handler = R"("serverHandler": {"address": "127.0.0.1:8080"})";
  struct Case {
    std::string shutdown;  // the section, or empty for none
    std::vector<std::pair<std::string, std::string>> env;
    // Expected after Load, before any validation, so a refused value such as -1 appears here
    // unchanged.
    nanoseconds drain, timeout;
    std::string refused;
  };
  // Zero takes the default but a negative number does not, so -5 survives to be refused. The last
  // case is one nanosecond over the limit: 24 h is 86,400 s, or 86'400'000'000'000 ns.
  const std::vector<Case> cases = {
      {"", {}, nanoseconds(0), nanoseconds(5'000'000'000), ""},
      {R"({"timeout": 0})", {}, nanoseconds(0), nanoseconds(5'000'000'000), ""},
      {R"({"drainDelay": 15000000000, "timeout": 2000000000})",
       {},
       nanoseconds(15'000'000'000),
       nanoseconds(2'000'000'000),
       ""},
      {"",
       {{"_Shutdown_DrainDelay", "3000000000"}, {"_SHUTDOWN_TIMEOUT", "1000000000"}},
       nanoseconds(3'000'000'000),
       nanoseconds(1'000'000'000),
       ""},
      {R"({"drainDelay": -1})",
       {},
       nanoseconds(-1),
       nanoseconds(5'000'000'000),
       "Config: shutdown.drainDelay must not be negative"},
      {R"({"timeout": -5})", {}, nanoseconds(0), nanoseconds(-5), "Config: shutdown.timeout must not be negative"},
      {R"({"drainDelay": 86400000000001})",
       {},
       nanoseconds(86'400'000'000'001),
       nanoseconds(5'000'000'000),
       "Config: shutdown.drainDelay must not exceed 24 hours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shutdown);
    // Built anew in each round, so the variables of one case are gone before the next one loads.
    Env env(c.env);
    Config cfg;
    // Joins the section to the handler only when there is one, which keeps the JSON valid without
    // it. Load has to succeed even for the refused values, because the bounds are checked by
    // Validate alone.
    ASSERT_FALSE(Load("{" + handler + (c.shutdown.empty() ? "" : R"(, "shutdown": )" + c.shutdown) + "}", cfg));
    EXPECT_EQ(cfg.Shutdown.DrainDelay, c.drain);
    EXPECT_EQ(cfg.Shutdown.Timeout, c.timeout);
    // An error that is not set has an empty message, so one comparison covers both accepted and
    // refused settings.
    EXPECT_EQ(cfg.Shutdown.Validate().message(), c.refused);
  }
}

}  // namespace
}  // namespace kelpwave::config

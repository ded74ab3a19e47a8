// The "external" section as the configuration loader reads it, and the set-up and tear-down of
// the three clients together.
#include "external/external.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "configuration/configuration.h"
#include "support/api_server.h"
#include "support/temp_dir.h"
#include "web/log_capture.h"

namespace kelpwave::external {
namespace {

using namespace std::chrono_literals;

// Checks how the settings of the gRPC, Kafka and Redis clients are loaded, then how the clients
// are started and stopped as a group. The first test fills config objects from JSON files and one
// environment variable, and opens no connection. The second drives InitPackage and DestroyPackage
// and looks at the process-wide clients and the captured log. Because that state outlives each
// call, its steps build on one another and cannot be reordered.
TEST(Settings, ReadFromConfigJsonWithEnvironmentOverrides) {
  test_support::TempDir dir("kw-external");
  ASSERT_TRUE(dir.Write("config.json", R"({
    "serverHandler": {"network": "tcp", "address": "127.0.0.1:8080"},
    "external": {
      "grpc": {"network": "tcp", "address": "api:9000", "callTimeout": 30000000000},
      "kafka": {"network": "tcp", "address": "kafka:9092"},
      "redis": {"network": "unix", "address": "/run/redis.sock"}
    }})"));
  ASSERT_TRUE(dir.Write("bare.json", R"({"serverHandler": {"address": "127.0.0.1:8080"}})"));
  auto loader = configuration::New();
  loader->SetEnvPrefix("KWEXTTEST");
  // The name is the prefix followed by the path of the setting in capitals, joined by underscores.
  // It replaces "api:9000" from the file, while the network beside it keeps the file's value.
  setenv("KWEXTTEST_EXTERNAL_GRPC_ADDRESS", "10.0.0.5:9090", 1);

  config::Config cfg;
  ASSERT_FALSE(configuration::LoadInto(*loader, cfg, {dir / "config.json"}));
  ASSERT_NE(cfg.External, nullptr);
  ASSERT_NE(cfg.External->GRPC, nullptr);
  EXPECT_EQ(cfg.External->GRPC->Network, "tcp");
  EXPECT_EQ(cfg.External->GRPC->Address, "10.0.0.5:9090");
  // The file gives nanoseconds: 30000000000 is 30 seconds.
  EXPECT_EQ(cfg.External->GRPC->CallTimeout, 30s);
  ASSERT_NE(cfg.External->Kafka, nullptr);
  EXPECT_EQ(cfg.External->Kafka->Address, "kafka:9092");
  ASSERT_NE(cfg.External->Redis, nullptr);
  EXPECT_EQ(cfg.External->Redis->Network, "unix");
  EXPECT_EQ(cfg.External->Redis->Address, "/run/redis.sock");

  // The override is still set during this load, so a section created from the environment alone
  // would show up here.
  config::Config bare;
  ASSERT_FALSE(configuration::LoadInto(*loader, bare, {dir / "bare.json"}));
  EXPECT_EQ(bare.External, nullptr);  // and its variables are not consulted
  unsetenv("KWEXTTEST_EXTERNAL_GRPC_ADDRESS");
}

// The position of the first logged message that starts with `prefix`, or -1.
long LoggedAt(const std::vector<std::string>& messages, const std::string& prefix) {
  // rfind with position 0 can match only at the start of the message. A missing message gives -1,
  // which fails both the "at least 0" check and the "after the gRPC message" check below.
  auto it = std::find_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  return it == messages.end() ? -1 : it - messages.begin();
}

TEST(Package, SetsUpOnlyWhatIsGivenInOrderAndTearsDownAllButTheChannel) {
  auto& log = web::testing::LogCapture::Get();
  // A null section is accepted by both calls and logs nothing.
  InitPackage(nullptr);
  DestroyPackage(nullptr);
  EXPECT_TRUE(log.Messages("info").empty());

  External redis_only;
  redis_only.Redis = std::make_shared<redis::Redis>(redis::Redis{"tcp", "127.0.0.1:6379"});
  InitPackage(&redis_only);
  // Comparing the whole list also shows that the two absent clients logged nothing. This and the
  // next check must precede the full set-up, since the gRPC channel stays once it is made.
  EXPECT_EQ(log.Messages("info"), std::vector<std::string>{"Redis: initialized [tcp:127.0.0.1:6379]"});
  EXPECT_EQ(grpc::Exec("MemberService.signin", {}).error.message(), "GRPC Client is not initialized");
  EXPECT_EQ(kafka::ProcessProducer(), nullptr);
  // Set-up opens no connection, so no Redis server is needed.
  EXPECT_EQ(redis::ProcessPool()->Open(), 0u);

  // Declared at test level because the last call, after the tear-down, still needs it.
  test_support::ApiServer server([](::grpc::ServerContext*, const ::ServerInput&, ::ServerOutput* out) {
    out->set_result("ok");
    return ::grpc::Status::OK;
  });
  External all;
  all.GRPC = std::make_shared<grpc::GRPC>(grpc::GRPC{"tcp", server.address(), 0ns});
  // A port other than the earlier 6379 tells this message from the one already in the log.
  all.Redis = std::make_shared<redis::Redis>(redis::Redis{"tcp", "127.0.0.1:6380"});
  // Nobody listens on this port; the producer must exist all the same.
  all.Kafka = std::make_shared<kafka::Kafka>(
      kafka::Kafka{"tcp", "127.0.0.1:" + std::to_string(test_support::ApiServer::FreePort())});
  InitPackage(&all);
  std::vector<std::string> info = log.Messages("info");
  long grpc_at = LoggedAt(info, "GRPC: connected to " + server.address());
  long redis_at = LoggedAt(info, "Redis: initialized [tcp:127.0.0.1:6380]");
  EXPECT_GE(grpc_at, 0);
  EXPECT_GT(redis_at, grpc_at);
  ASSERT_NE(kafka::ProcessProducer(), nullptr);

  DestroyPackage(&all);
  // The closed pool can still be reached and answers with an error, whereas the producer is gone
  // altogether.
  EXPECT_EQ(redis::ProcessPool()->Get().error.message(), "Redis: the pool is closed");
  EXPECT_EQ(kafka::ProcessProducer(), nullptr);
  EXPECT_TRUE(log.Messages("error").empty());  // nothing was queued, so the close succeeded
  EXPECT_EQ(grpc::Exec("MemberService.signin", {}).value, "ok");
}

}  // namespace
}  // namespace kelpwave::external

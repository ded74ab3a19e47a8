// scripts/run-demo, as `make run` runs it, over the programs of this build and on free ports:
// the gateway and kelpwave-devapi together through HTTP (sign-up, then a sign-in whose token the
// token sign-in accepts, under the example configuration's CORS policy), Ctrl-C to the whole
// process group, and a start that fails because a port is taken. After each run no process of
// its group is left and its ports are free again.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devapi/program.h"
#include "service/query.h"
#include "support/api_server.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace kelpwave::devapi_test {
namespace {

using test_support::ApiServer;
using test_support::Reply;
using test_support::TempDir;

// One run of scripts/run-demo in a directory of its own, on three free ports.
class Demo {
 public:
  Demo() {
    do {
      gateway_ = ApiServer::FreePort();
      grpc_ = ApiServer::FreePort();
      page_ = ApiServer::FreePort();
    } while (gateway_ == grpc_ || grpc_ == page_ || page_ == gateway_);
  }

  void Start() {
    const std::string build = std::filesystem::path(test_support::GatewayBinary()).parent_path().string();
    program_ = std::make_unique<Program>(
        dir_.path(), std::vector<std::string>{"/bin/bash", std::string(KELPWAVE_SOURCE_DIR) + "/scripts/run-demo"},
        std::vector<std::string>{"KELPWAVE_BUILD=" + build, "KELPWAVE_DEMO_BUILD=0",
                                 "KELPWAVE_DEMO_DIR=" + (dir_ / "demo"), "KELPWAVE_DEMO_GATEWAY=" + Address(gateway_),
                                 "KELPWAVE_DEMO_GRPC=" + Address(grpc_), "KELPWAVE_DEMO_PAGE=" + Address(page_)});
  }

  static std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }
  std::string PageOrigin() const { return "http://" + Address(page_); }
  Program& program() { return *program_; }
  std::string Output() const { return program_->Read(Program::kStdout) + program_->Read(Program::kStderr); }

  Reply Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form,
             const std::string& origin) const {
    std::string body;
    for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + k + "=" + service::QueryEscape(v);
    return test_support::Fetch(Address(gateway_), "POST", "/webapp/account/" + path,
                               {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", origin}}, body);
  }

  // After the run: nothing of it is left, and its ports are free. The ports came from the
  // ephemeral range, so a connection of a test running beside this one may hold one for a
  // moment: each gets a few seconds to come free.
  void ExpectNothingLeft() const {
    EXPECT_TRUE(program_->GroupGone()) << Output();
    for (int port : {gateway_, grpc_, page_}) {
      bool free = PortFree(port);
      for (int i = 0; !free && i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        free = PortFree(port);
      }
      EXPECT_TRUE(free) << port;
    }
  }

  int gateway_ = 0, grpc_ = 0, page_ = 0;

 private:
  TempDir dir_{"kw-run-demo"};
  std::unique_ptr<Program> program_;
};

TEST(RunDemo, ServesTheWholeSetUpUntilCtrlCStopsIt) {
  ASSERT_FALSE(test_support::GatewayBinary().empty()) << "KELPWAVE_BINARY is not set";
  Demo demo;
  demo.Start();
  ASSERT_TRUE(demo.program().Await(Program::kStderr, "run-demo: the demo page is at " + demo.PageOrigin() + "/ "))
      << demo.Output();

  Reply page = test_support::Fetch(Demo::Address(demo.page_), "GET", "/");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("content=\"http://" + Demo::Address(demo.gateway_) + "\""), std::string::npos);

  const std::string origin = demo.PageOrigin();
  const std::string member = R"({"email":"eve@example.com","name":"Eve"})";
  Reply up = demo.Post("signup", {{"member", member}, {"pw", "eve's password"}}, origin);
  ASSERT_EQ(up.result_int(), 200) << up.body();
  EXPECT_EQ(up["Access-Control-Allow-Origin"], origin);
  auto signed_up = nlohmann::json::parse(up.body());
  EXPECT_EQ(signed_up.value("email", ""), "eve@example.com");

  Reply in = demo.Post("signin", {{"signinID", "eve@example.com"}, {"signinPW", "eve's password"}}, origin);
  ASSERT_EQ(in.result_int(), 200) << in.body();
  auto signed_in = nlohmann::json::parse(in.body());
  EXPECT_EQ(signed_in["domainMember"], signed_up);
  const std::string token = signed_in.value("authToken", "");
  Reply by_token = demo.Post("signin_cookie", {{"authToken", token}}, origin);
  ASSERT_EQ(by_token.result_int(), 200) << by_token.body();
  EXPECT_EQ(nlohmann::json::parse(by_token.body()), signed_up);

  // The example configuration's CORS policy lets the demo page's origin in, and no other.
  Reply wrong = demo.Post("signin", {{"signinID", "eve@example.com"}, {"signinPW", "guess"}}, origin);
  EXPECT_EQ(wrong.result_int(), 500);
  EXPECT_EQ(wrong.body(), "rpc error: code = Unauthenticated desc = wrong e-mail address or password");
  Reply elsewhere = demo.Post("signin_cookie", {{"authToken", token}}, "https://elsewhere.example");
  EXPECT_EQ(elsewhere.result_int(), 200);
  EXPECT_EQ(elsewhere["Access-Control-Allow-Origin"], "");

  demo.program().SignalGroup(SIGINT);
  EXPECT_EQ(demo.program().Wait(), 0) << demo.Output();
  EXPECT_NE(demo.Output().find("run-demo: stopping"), std::string::npos) << demo.Output();
  demo.ExpectNothingLeft();
}

// A signal to the script alone (a supervisor's, say) stops the programs through its trap.
TEST(RunDemo, ASignalToTheScriptAloneStopsThePrograms) {
  ASSERT_FALSE(test_support::GatewayBinary().empty()) << "KELPWAVE_BINARY is not set";
  Demo demo;
  demo.Start();
  ASSERT_TRUE(demo.program().Await(Program::kStderr, "run-demo: the demo page is at ")) << demo.Output();
  demo.program().Signal(SIGTERM);
  EXPECT_EQ(demo.program().Wait(), 0) << demo.Output();
  EXPECT_NE(demo.Output().find("kelpwave-devapi: stopped"), std::string::npos) << demo.Output();
  EXPECT_NE(demo.Output().find("Server[kelpwave-gateway]: Stopped"), std::string::npos) << demo.Output();
  demo.ExpectNothingLeft();
}

TEST(RunDemo, AProgramThatCannotStartStopsTheOtherAndEndsTheRun) {
  ASSERT_FALSE(test_support::GatewayBinary().empty()) << "KELPWAVE_BINARY is not set";
  struct Case {
    int Demo::*port;
    std::string says;  // with "%s" for the taken address
  };
  const std::vector<Case> cases = {
      {&Demo::gateway_, "run-demo: the gateway could not serve on %s; stopping what was started"},
      {&Demo::grpc_, "run-demo: kelpwave-devapi ended before it served; stopping what was started"},
      {&Demo::page_, "run-demo: kelpwave-devapi ended before it served; stopping what was started"},
  };
  for (const Case& c : cases) {
    Demo demo;
    const std::string taken_address = Demo::Address(demo.*(c.port));
    SCOPED_TRACE(taken_address);
    {
      TakenPort taken(demo.*(c.port));
      ASSERT_TRUE(taken.ok());
      demo.Start();
      EXPECT_EQ(demo.program().Wait(std::chrono::seconds(30)), 1) << demo.Output();
      std::string says = c.says;
      if (size_t at = says.find("%s"); at != std::string::npos) says.replace(at, 2, taken_address);
      EXPECT_NE(demo.Output().find(says), std::string::npos) << demo.Output();
      EXPECT_TRUE(demo.program().GroupGone()) << demo.Output();
    }
    demo.ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace kelpwave::devapi_test

// The application's handler set over a real server: the CORS policy in front of routing, built
// at start from config.json's cors section (read by the configuration loader, environment
// overrides included) or the allow-everything policy when there is none.
#include "server/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "configuration/configuration.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/log_capture.h"

namespace kelpwave::server {
namespace {

using namespace std::chrono_literals;
using test_support::Fetch;
using test_support::Reply;
using test_support::RequestHeaders;
namespace bhttp = boost::beast::http;

constexpr const char* kWarning =
    "CORS: every origin is allowed together with credentials, so any site can make credentialed calls; "
    "list the allowed origins under cors.allowedOrigins in config.json";

// Counts the requests that reach it; /fail answers with a servlet error.
class Counting : public web::Servlets {
 public:
  types::Error Handle(const web::ServletCtxPtr&, web::Request& req) override {
    handled.fetch_add(1);
    if (RequestPath(req) == "/fail") return web::NewError(400, types::Error("Parameter is not valied"));
    req.Response().SetBody("served");
    return {};
  }
  std::atomic<int> handled{0};
};

// The header lines of a reply whose names begin with Access-Control- or are Vary, in order.
std::vector<std::string> CorsLines(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& f : r) {
    std::string name(f.name_string());
    if (name.starts_with("Access-Control-") || name == "Vary") out.push_back(name + ": " + std::string(f.value()));
  }
  return out;
}

size_t Count(const std::vector<std::string>& v, const std::string& s) { return std::count(v.begin(), v.end(), s); }

// The gateway's server from config.json in a scratch directory, with a counting servlet at
// /webapp, serving on a unix socket there.
class Gateway {
 public:
  // `cors` is the text of the cors member, or empty for none.
  explicit Gateway(const std::string& cors) {
    socket_ = dir_ / "gw.sock";
    std::string json = R"({"serverHandler": {"network": "unix", "address": ")" + socket_ + R"(", "name": "gw"})";
    if (!cors.empty()) json += R"(, "cors": )" + cors;
    json += "}";
    EXPECT_TRUE(dir_.Write("config.json", json));
    EXPECT_FALSE(configuration::SetConfigPath(dir_.path()));
    if (types::Error err = configuration::Load(types::Value::Of(cfg_), {"config.json"})) {
      ADD_FAILURE() << err.message();
    }
    warns_before_ = Count(web::testing::LogCapture::Get().Messages("warn"), kWarning);
    server_ = NewServer(cfg_);
    server_->ServerHandler->RegisterServlet("/webapp", servlet);
    serving_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    EXPECT_TRUE(test_support::AwaitUnixSocket(socket_));
  }
  ~Gateway() {
    EXPECT_FALSE(server_->Shutdown(std::chrono::steady_clock::now() + 10s));
    serving_.join();
    EXPECT_FALSE(result_);
  }

  Reply Fetch(const std::string& method, const std::string& target, const RequestHeaders& headers) const {
    return test_support::Fetch(socket_, method, target, headers);
  }
  // Warnings about credentialed calls from any origin since this gateway was made.
  size_t Warnings() const { return Count(web::testing::LogCapture::Get().Messages("warn"), kWarning) - warns_before_; }

  std::shared_ptr<Counting> servlet = std::make_shared<Counting>();
  const config::Config& cfg() const { return cfg_; }

 private:
  test_support::TempDir dir_{"kw-server"};
  std::string socket_;
  config::Config cfg_;
  size_t warns_before_ = 0;
  std::unique_ptr<web::Server> server_;
  std::thread serving_;
  types::Error result_;
};

const std::string kOrigin = "https://app.example";
const RequestHeaders kPreflight = {
    {"Origin", kOrigin}, {"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "content-type"}};

TEST(CheckOrigin, WithoutACorsSectionEveryOriginIsAllowedWithCredentials) {
  web::testing::LogCapture::Get();
  Gateway gw("");
  EXPECT_EQ(gw.cfg().Cors, nullptr);
  EXPECT_EQ(gw.Warnings(), 1u);

  // A preflight is answered by the policy alone: 200, its headers, no servlet.
  Reply pre = gw.Fetch("OPTIONS", "/webapp/account/signin", kPreflight);
  EXPECT_EQ(pre.result_int(), 200);
  EXPECT_EQ(pre.body(), "");
  EXPECT_EQ(CorsLines(pre),
            (std::vector<std::string>{
                "Vary: Origin", "Vary: Access-Control-Request-Method", "Vary: Access-Control-Request-Headers",
                "Access-Control-Allow-Origin: " + kOrigin, "Access-Control-Allow-Methods: POST",
                "Access-Control-Allow-Headers: Content-Type", "Access-Control-Allow-Credentials: true"}));
  // Also where no servlet is mounted: routing never sees it.
  EXPECT_EQ(gw.Fetch("OPTIONS", "/elsewhere", kPreflight).result_int(), 200);
  EXPECT_EQ(gw.servlet->handled.load(), 0);

  // An actual request gets its headers and goes on to the servlet.
  Reply get = gw.Fetch("GET", "/webapp/account/signin", {{"Origin", kOrigin}});
  EXPECT_EQ(get.result_int(), 200);
  EXPECT_EQ(get.body(), "served");
  EXPECT_EQ(CorsLines(get), (std::vector<std::string>{"Vary: Origin", "Access-Control-Allow-Origin: " + kOrigin,
                                                      "Access-Control-Allow-Credentials: true"}));
  EXPECT_EQ(gw.servlet->handled.load(), 1);

  // Error replies are cleared: none of the headers the policy added survive.
  Reply missing = gw.Fetch("GET", "/nothing", {{"Origin", kOrigin}});
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "Not Found");
  EXPECT_TRUE(CorsLines(missing).empty());
  Reply failed = gw.Fetch("POST", "/webapp/fail", {{"Origin", kOrigin}});
  EXPECT_EQ(failed.result_int(), 400);
  EXPECT_EQ(failed.body(), "Parameter is not valied");
  EXPECT_TRUE(CorsLines(failed).empty());
}

TEST(CheckOrigin, TheCorsSectionWithEnvironmentOverrides) {
  web::testing::LogCapture::Get();
  // Applied after the file: credentials on, and a longer list of origins.
  ASSERT_EQ(setenv("_CORS_ALLOWCREDENTIALS", "true", 1), 0);
  ASSERT_EQ(setenv("_Cors_AllowedOrigins", "[https://app.example, https://admin.example]", 1), 0);
  Gateway gw(R"({"allowedOrigins": ["https://old.example"], "allowedHeaders": ["x-token"], "maxAge": 600,
                 "exposedHeaders": ["x-total-count"]})");
  unsetenv("_CORS_ALLOWCREDENTIALS");
  unsetenv("_Cors_AllowedOrigins");
  ASSERT_NE(gw.cfg().Cors, nullptr);
  EXPECT_EQ(gw.Warnings(), 0u);

  RequestHeaders token = {
      {"Origin", kOrigin}, {"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "x-token"}};
  Reply pre = gw.Fetch("OPTIONS", "/webapp/account/signin", token);
  EXPECT_EQ(pre.result_int(), 200);
  EXPECT_EQ(CorsLines(pre),
            (std::vector<std::string>{"Vary: Origin", "Vary: Access-Control-Request-Method",
                                      "Vary: Access-Control-Request-Headers", "Access-Control-Allow-Origin: " + kOrigin,
                                      "Access-Control-Allow-Methods: POST", "Access-Control-Allow-Headers: X-Token",
                                      "Access-Control-Allow-Credentials: true", "Access-Control-Max-Age: 600"}));

  // Refused: an origin the setting leaves out, a header it does not list. Still 200, no servlet.
  RequestHeaders stranger = token;
  stranger[0].second = "https://old.example";
  RequestHeaders header = kPreflight;
  for (const RequestHeaders& h : {stranger, header}) {
    Reply r = gw.Fetch("OPTIONS", "/webapp/account/signin", h);
    EXPECT_EQ(r.result_int(), 200) << h[0].second;
    EXPECT_EQ(CorsLines(r), (std::vector<std::string>{"Vary: Origin", "Vary: Access-Control-Request-Method",
                                                      "Vary: Access-Control-Request-Headers"}))
        << h[0].second;
  }
  EXPECT_EQ(gw.servlet->handled.load(), 0);

  Reply get = gw.Fetch("GET", "/webapp/x", {{"Origin", "https://ADMIN.example"}});
  EXPECT_EQ(get.body(), "served");
  EXPECT_EQ(CorsLines(get),
            (std::vector<std::string>{"Vary: Origin", "Access-Control-Allow-Origin: https://ADMIN.example",
                                      "Access-Control-Expose-Headers: X-Total-Count",
                                      "Access-Control-Allow-Credentials: true"}));
}

}  // namespace
}  // namespace kelpwave::server

// The admin server over real HTTP on loopback: its resources, methods and paths, the probe's
// answer, restarting, and an address already in use.
#include "ops/admin.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/prometheus_text.h"
#include "web/log_capture.h"

namespace kelpwave::ops {
namespace {

using test_support::Fetch;
using test_support::Reply;

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override { web::testing::LogCapture::Get(); }

  Admin::Options Options() {
    return {.settings = {"tcp", "127.0.0.1:0"},
            .name = "gw-admin",
            .ready =
                [this] {
                  std::lock_guard lock(mu_);
                  return why_;
                },
            .metrics = metrics_,
            .key_set = R"({"keys":[]})"};
  }
  void NotReady(std::string why) {
    std::lock_guard lock(mu_);
    why_ = std::move(why);
  }

  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>(1);
  std::mutex mu_;
  std::string why_;
};

std::string Describe(const Reply& r) {
  return std::to_string(r.result_int()) + " [" + std::string(r[boost::beast::http::field::content_type]) + "] " +
         r.body();
}

TEST_F(AdminTest, ServesItsResources) {
  metrics_->OnRefused(0);
  Admin admin(Options());
  ASSERT_FALSE(admin.Start());
  const std::string addr = admin.Address();
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    std::string method, target, want;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", "200 [" + text + "] ok"},
      {"GET", "/readyz", "200 [" + text + "] ok"},
      {"GET", "/.well-known/jwks.json", R"(200 [application/json] {"keys":[]})"},
      {"POST", "/healthz", "405 [" + text + "] Method Not Allowed"},
      {"DELETE", "/.well-known/jwks.json", "405 [" + text + "] Method Not Allowed"},
      {"GET", "/healthz/more", "404 [" + text + "] Not Found"},
      {"GET", "/.well-known/openid-configuration", "404 [" + text + "] Not Found"},
      {"GET", "/", "404 [" + text + "] Not Found"},
      {"GET", "/webapp/account/email_confirm?token=t", "404 [" + text + "] Not Found"},
  };
  for (const Case& c : cases) {
    Reply r = Fetch(addr, c.method, c.target);
    EXPECT_EQ(Describe(r), c.want) << c.method << " " << c.target;
    EXPECT_EQ(r["Cache-Control"], "no-store") << c.target;
    if (r.result_int() == 405) {
      EXPECT_EQ(r["Allow"], "GET, HEAD");
    }
    EXPECT_EQ(r["Server"], "gw-admin");
  }

  Reply metrics = Fetch(addr, "GET", "/metrics");
  EXPECT_EQ(metrics.result_int(), 200);
  EXPECT_EQ(metrics[boost::beast::http::field::content_type], Metrics::kContentType);
  EXPECT_EQ(test_support::ParsePrometheus(metrics.body()).Get("kelpwave_http_refused_total{}"), 1);

  NotReady("the channel to the API server is TRANSIENT_FAILURE");
  EXPECT_EQ(Describe(Fetch(addr, "GET", "/readyz")),
            "503 [" + text + "] not ready: the channel to the API server is TRANSIENT_FAILURE");
  NotReady("");
  EXPECT_EQ(Fetch(addr, "GET", "/readyz").result_int(), 200);
}

TEST_F(AdminTest, WithoutMetricsOrKeysThoseResourcesAreMissing) {
  Admin::Options options = Options();
  options.metrics = nullptr;
  options.key_set.clear();
  options.ready = nullptr;
  Admin admin(options);
  ASSERT_FALSE(admin.Start());
  EXPECT_EQ(Fetch(admin.Address(), "GET", "/metrics").result_int(), 404);
  EXPECT_EQ(Fetch(admin.Address(), "GET", "/.well-known/jwks.json").result_int(), 404);
  EXPECT_EQ(Fetch(admin.Address(), "GET", "/readyz").body(), "ok");
}

TEST_F(AdminTest, StopsRestartsAndReportsAnAddressInUse) {
  Admin admin(Options());
  ASSERT_FALSE(admin.Start());
  ASSERT_FALSE(admin.Start());  // running already: nothing happens
  const std::string addr = admin.Address();
  EXPECT_EQ(Fetch(addr, "GET", "/healthz").body(), "ok");
  admin.Stop();
  admin.Stop();
  EXPECT_EQ(admin.Address(), "");

  // The same address, taken by someone else meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Admin::Options options = Options();
  options.settings.Address = addr;
  Admin taken(options);
  EXPECT_EQ(taken.Start().message(), "admin: listen tcp " + addr + ": bind: Address already in use");
  ::close(fd);
  ASSERT_FALSE(taken.Start());
  EXPECT_EQ(Fetch(addr, "GET", "/healthz").body(), "ok");
}

}  // namespace
}  // namespace kelpwave::ops

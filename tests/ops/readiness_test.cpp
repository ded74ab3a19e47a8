// Readiness and the line's metrics while a call to a real gRPC server in this process hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "external/grpc.h"
#include "ops/ops.h"
#include "support/api_server.h"
#include "support/prometheus_text.h"
#include "web/log_capture.h"

namespace kelpwave::ops {
namespace {

using namespace std::chrono_literals;

void WaitUntil(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::sleep_for(1ms);
}

// Readiness and the line's gauges together: they read the same line.
TEST(Readiness, NotReadyWhileTheOldestCallHasRunTooLongAndReadyOnceItEnds) {
  Metrics metrics(1);
  auto scrape = [&] { return test_support::ParsePrometheus(metrics.Render()); };
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // The handler holds the call open until released is set. It captures mu, cv and released by
  // reference, so they are declared before the server and outlive it.
  test_support::ApiServer api([&](::grpc::ServerContext*, const ::ServerInput&, ::ServerOutput* out) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    out->set_result("late");
    return ::grpc::Status::OK;
  });
  web::testing::LogCapture::Get();
  external::grpc::GRPC settings{.Network = "tcp", .Address = api.address()};
  external::grpc::InitPackage(&settings);
  AdminSettings admin{.Network = "tcp", .Address = "127.0.0.1:0"};
  auto [ops, err] =
      Operations::New({.admin = &admin, .access_log = nullptr, .key_set = {}, .limits_store_errors = nullptr, .limiter = nullptr, .stuck_call = 100ms});
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(ops->Start("gw"));
  EXPECT_EQ(ops->NotReady(), "");

  // Exec blocks until the handler answers, so it runs on its own thread while readiness is watched
  // from this one.
  std::thread caller([] { EXPECT_EQ(external::grpc::Exec("S.hang", {}).value, "late"); });
  WaitUntil([&] { return external::grpc::Stats().in_flight == 1; });
  // The call being in flight is not enough: NotReady stays empty until its age passes stuck_call,
  // 100ms here.
  WaitUntil([&] { return !ops->NotReady().empty(); });
  // rfind with position 0 is a prefix test; the elapsed time that follows in the message varies
  // between runs.
  EXPECT_EQ(ops->NotReady().rfind("a call to the API server has been in flight for ", 0), 0u) << ops->NotReady();
  auto held = scrape();
  EXPECT_EQ(held.Get("kelpwave_upstream_in_flight{}"), 1);
  EXPECT_EQ(held.Get("kelpwave_upstream_waiting{}"), 0);
  for (const char* reason : {"full", "timeout", "gone", "stopping"})
    EXPECT_EQ(held.Get(std::string("kelpwave_upstream_refused_total{reason=") + reason + ",}"), 0) << reason;
  EXPECT_EQ(held.types["kelpwave_upstream_in_flight"], "gauge");
  EXPECT_EQ(held.types["kelpwave_upstream_refused"], "counter");
  {
    // The inner block must end before join: while this lock is held, the woken handler cannot take
    // mu again to leave its wait, so the call would never finish.
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  caller.join();
  EXPECT_EQ(ops->NotReady(), "");
  EXPECT_EQ(scrape().Get("kelpwave_upstream_in_flight{}"), 0);
  ops->Stop();
}

}  // namespace
}  // namespace kelpwave::ops

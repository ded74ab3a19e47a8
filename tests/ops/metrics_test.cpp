// The metrics move with their events, fold the labels a client could vary, lose no count when
// many threads report at once, and render text that python3-prometheus-client reads.
#include "ops/metrics.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/prometheus_text.h"

namespace kelpwave::ops {
namespace {

using namespace std::chrono_literals;
using test_support::ParsePrometheus;

// An empty route, the default, is rendered as route=none, and an empty servlet as servlet=none.
// Strings built in the argument list live until the end of the caller's full expression, which
// covers the OnReply call around it.
web::ReplyInfo Reply(size_t loop, std::string_view method, std::string_view servlet, int status,
                     std::chrono::nanoseconds took, std::string_view route = {}) {
  web::ReplyInfo r;
  r.loop = loop;
  r.method = method;
  r.path = "/x";
  r.servlet = servlet;
  r.route = route;
  r.status = status;
  r.duration = took;
  return r;
}

TEST(Metrics, EachFamilyMovesWithItsEvent) {
  Metrics m(2);
  auto scrape = [&] { return ParsePrometheus(m.Render()); };
  auto before = scrape();
  // Get yields an optional, and an empty one does not equal 0, so these checks also demand that
  // the unlabelled samples are present before the first event.
  EXPECT_EQ(before.Get("kelpwave_http_connections_total{}"), 0);
  EXPECT_EQ(before.Get("kelpwave_http_open_connections{}"), 0);
  EXPECT_EQ(before.Get("kelpwave_http_refused_total{}"), 0);
  EXPECT_EQ(before.Get("kelpwave_upstream_waiting{}"), 0);
  EXPECT_EQ(before.Sum("kelpwave_http_requests_total"), 0);

  m.OnConnection(0, true);
  m.OnConnection(1, true);
  m.OnConnection(3, true);  // a loop beyond the shards shares one
  // Closing lowers the gauge but not the counter: three openings and one close leave 3 connections
  // counted and 2 open.
  m.OnConnection(1, false);
  m.OnRefused(1);
  // The durations fall between bucket bounds: 3ms lies above 0.0025 and below 0.005, 30ms lies
  // below 0.05, and the 2s of the POST lies between 1 and 2.5.
  m.OnReply(Reply(0, "GET", "/webapp", 200, 3ms, "/account/email_confirm"));
  m.OnReply(Reply(1, "GET", "/webapp", 204, 30ms, "/account/email_confirm"));
  m.OnReply(Reply(1, "POST", "/webapp", 500, 2s, "/account/signin"));
  m.OnReply(Reply(0, "GET", "", 404, 100us));
  m.OnReply(Reply(1, "GET", "/webapp", 404, 1ms));  // the servlet found no route
  // The call name is split at the dot into target and method, and the gRPC status number becomes
  // its name: 0 is OK and 14 is Unavailable.
  m.OnCall("MemberService.signin", 0, 2ms);
  m.OnCall("MemberService.signin", 14, 20ms);
  m.OnCall("DomainMemberService.readByMemberEmail", 0, 1ms);

  auto s = scrape();
  EXPECT_EQ(s.Get("kelpwave_http_connections_total{}"), 3);
  EXPECT_EQ(s.Get("kelpwave_http_open_connections{}"), 2);
  EXPECT_EQ(s.Get("kelpwave_http_refused_total{}"), 1);
  // Keys list their labels in alphabetical order, each followed by a comma. Route and servlet thus
  // sit side by side, after le or method and before status, and one fragment serves the counter
  // and the histogram.
  const std::string confirm = "route=/account/email_confirm,servlet=/webapp,";
  EXPECT_EQ(s.Get("kelpwave_http_requests_total{method=GET," + confirm + "status=2xx,}"), 2);
  EXPECT_EQ(s.Get("kelpwave_http_requests_total{method=POST,route=/account/signin,servlet=/webapp,status=5xx,}"), 1);
  EXPECT_EQ(s.Get("kelpwave_http_requests_total{method=GET,route=none,servlet=none,status=4xx,}"), 1);
  EXPECT_EQ(s.Get("kelpwave_http_requests_total{method=GET,route=none,servlet=/webapp,status=4xx,}"), 1);
  EXPECT_EQ(s.Sum("kelpwave_http_requests_total"), 5);
  // The histogram: cumulative buckets, count and sum in seconds.
  EXPECT_EQ(s.Get("kelpwave_http_request_duration_seconds_count{" + confirm + "}"), 2);
  EXPECT_NEAR(*s.Get("kelpwave_http_request_duration_seconds_sum{" + confirm + "}"), 0.033, 1e-9);
  EXPECT_EQ(s.Get("kelpwave_http_request_duration_seconds_bucket{le=0.0025," + confirm + "}"), 0);
  EXPECT_EQ(s.Get("kelpwave_http_request_duration_seconds_bucket{le=0.005," + confirm + "}"), 1);
  // A bucket counts each reply at or below its bound, so the 3ms reply counted at 0.005 is counted
  // again here beside the 30ms one.
  EXPECT_EQ(s.Get("kelpwave_http_request_duration_seconds_bucket{le=0.05," + confirm + "}"), 2);
  EXPECT_EQ(s.Get("kelpwave_http_request_duration_seconds_bucket{le=+Inf," + confirm + "}"), 2);
  EXPECT_EQ(s.Get("kelpwave_http_request_duration_seconds_bucket{le=1,route=/account/signin,servlet=/webapp,}"), 0);
  EXPECT_EQ(s.Get("kelpwave_http_request_duration_seconds_bucket{le=2.5,route=/account/signin,servlet=/webapp,}"), 1);
  EXPECT_EQ(s.Get("kelpwave_http_request_duration_seconds_count{route=none,servlet=none,}"), 1);
  EXPECT_EQ(s.Get("kelpwave_http_request_duration_seconds_count{route=none,servlet=/webapp,}"), 1);
  EXPECT_EQ(s.Get("kelpwave_build_info{version=" KELPWAVE_VERSION ",}"), 1);
  // Upstream calls by target, method and status name.
  EXPECT_EQ(s.Get("kelpwave_upstream_calls_total{code=OK,method=signin,target=MemberService,}"), 1);
  EXPECT_EQ(s.Get("kelpwave_upstream_calls_total{code=Unavailable,method=signin,target=MemberService,}"), 1);
  EXPECT_EQ(s.Get("kelpwave_upstream_calls_total{code=OK,method=readByMemberEmail,target=DomainMemberService,}"), 1);
  EXPECT_EQ(s.Get("kelpwave_upstream_call_duration_seconds_count{method=signin,target=MemberService,}"), 2);
  EXPECT_EQ(s.Get("kelpwave_upstream_call_duration_seconds_bucket{le=0.005,method=signin,target=MemberService,}"), 1);
  // No client in this process: no channel state.
  EXPECT_EQ(s.Sum("kelpwave_upstream_channel_state"), 0);

  // Types are filed under the family name, so counters appear here without the _total their
  // samples carry.
  EXPECT_EQ(s.types["kelpwave_http_requests"], "counter");
  EXPECT_EQ(s.types["kelpwave_http_request_duration_seconds"], "histogram");
  EXPECT_EQ(s.types["kelpwave_http_open_connections"], "gauge");
  EXPECT_EQ(s.types["kelpwave_upstream_calls"], "counter");
  EXPECT_EQ(s.types["kelpwave_upstream_waiting"], "gauge");
  EXPECT_EQ(s.types["process_cpu_seconds"], "counter");
  EXPECT_EQ(s.types["kelpwave_build_info"], "gauge");
}

// Refusals by an abuse limit count by route, refused tokens by reason; both beside the reply's
// own count.
TEST(Metrics, LimitRefusalsAndTokenFailuresAreCountedApart) {
  Metrics m(2);
  // Marks the reply as refused by a limit. The flag decides, not the 429: the forgot_password
  // reply below has the same status without it and adds nothing to the limit counter.
  auto limited = [](size_t loop, std::string_view route) {
    web::ReplyInfo r = Reply(loop, "POST", "/webapp", 429, 1ms, route);
    r.limited = true;
    return r;
  };
  auto refused = [](std::string_view reason) {
    web::ReplyInfo r = Reply(0, "POST", "/webapp", 500, 1ms, "/account/signin_cookie");
    r.token_failure = reason;
    return r;
  };
  auto s = ParsePrometheus(m.Render());
  EXPECT_EQ(s.Sum("kelpwave_limits_refused_total"), 0);
  EXPECT_EQ(s.Sum("kelpwave_token_failures_total"), 0);
  EXPECT_EQ(s.types["kelpwave_limits_refused"], "counter");
  EXPECT_EQ(s.types["kelpwave_token_failures"], "counter");

  m.OnReply(limited(0, "/account/signin"));
  m.OnReply(limited(1, "/account/signin"));
  m.OnReply(limited(1, "/account/signup"));
  m.OnReply(Reply(0, "POST", "/webapp", 429, 1ms, "/account/forgot_password"));  // a 429 of another kind
  m.OnReply(refused("expired"));
  m.OnReply(refused("signature"));
  m.OnReply(refused("signature"));
  // Distinct reasons are capped at 16. expired and signature take two places, made-up-0 to
  // made-up-13 the other 14, and the last 6 fold into other; the sum stays 1 + 2 + 20 = 23.
  for (int i = 0; i < 20; ++i) m.OnReply(refused("made-up-" + std::to_string(i)));
  s = ParsePrometheus(m.Render());
  EXPECT_EQ(s.Get("kelpwave_limits_refused_total{route=/account/signin,}"), 2);
  EXPECT_EQ(s.Get("kelpwave_limits_refused_total{route=/account/signup,}"), 1);
  EXPECT_EQ(s.Sum("kelpwave_limits_refused_total"), 3);
  EXPECT_EQ(s.Get("kelpwave_token_failures_total{reason=expired,}"), 1);
  EXPECT_EQ(s.Get("kelpwave_token_failures_total{reason=signature,}"), 2);
  EXPECT_EQ(s.Sum("kelpwave_token_failures_total"), 23);
  EXPECT_EQ(s.Get("kelpwave_token_failures_total{reason=other,}"), 6);  // 16 reasons kept
  EXPECT_EQ(s.Get("kelpwave_http_requests_total{method=POST,route=/account/signin,servlet=/webapp,status=4xx,}"), 2);
  EXPECT_EQ(s.Get("kelpwave_http_requests_total{method=POST,route=/account/signin_cookie,servlet=/webapp,status=5xx,}"),
            23);
}

TEST(Metrics, TheProcessReportsItsOwnFigures) {
  Metrics m;
  // Filling with 1 writes to each page, which makes the 8 MiB (8388608 bytes) count as resident
  // and gives the memory figure a known floor.
  std::vector<char> touched(8 << 20, 1);  // resident
  auto s = ParsePrometheus(m.Render());
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(s.Get("process_resident_memory_bytes{}").value_or(0), static_cast<double>(touched.size()));
  // The fallbacks make missing samples fail: with both absent this compares 0 with 1, and an
  // absent CPU figure becomes -1.
  EXPECT_GE(s.Get("process_virtual_memory_bytes{}").value_or(0), s.Get("process_resident_memory_bytes{}").value_or(1));
  EXPECT_GE(s.Get("process_open_fds{}").value_or(0), 3);  // the standard streams at least
  EXPECT_GE(s.Get("process_max_fds{}").value_or(0), s.Get("process_open_fds{}").value_or(1));
  EXPECT_GE(s.Get("process_cpu_seconds_total{}").value_or(-1), 0);
  // Started before now, and not long before: this test process is young.
  double start = s.Get("process_start_time_seconds{}").value_or(0);
  // std::time drops the fraction of a second, so a start later in the same second could exceed
  // now; the extra second allows for that.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
}

TEST(Metrics, LabelsAClientCouldVaryAreFolded) {
  Metrics m(1);
  // Each servlet without a route is a pair of its own, so these 20 leave room for 10 more of the
  // 30. The next loop offers 12 routes; /r10 and /r11 find no place and both land in other/other.
  for (int i = 0; i < 20; ++i) m.OnReply(Reply(0, "GET", "/s" + std::to_string(i), 200, 1ms));
  for (int i = 0; i < 12; ++i) m.OnReply(Reply(0, "GET", "/s0", 200, 1ms, "/r" + std::to_string(i)));
  // The pair of /s0 without a route is already kept, so only the method label is tried here.
  // Matching is case-sensitive: get folds into other although GET is known.
  for (std::string_view method : {"get", "BREW", "OPTIONS", "PATCH"}) m.OnReply(Reply(0, method, "/s0", 200, 1ms));
  m.OnReply(Reply(0, "GET", "/s0", 999, 1ms));
  m.OnReply(Reply(0, "GET", "/s0", 0, 1ms));
  // 64 targets keep their names and the 6 left over share target=other, with an empty method so
  // that the methods cannot vary either.
  for (int i = 0; i < 70; ++i) m.OnCall("S" + std::to_string(i) + ".m", 0, 1ms);
  auto s = ParsePrometheus(m.Render());
  // 30 pairs of servlet and route: the 20 servlets without a route, 10 routes of /s0.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(s.Get("kelpwave_http_request_duration_seconds_count{route=none,servlet=/s" + std::to_string(i) + ",}"))
        << i;
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(s.Get("kelpwave_http_request_duration_seconds_count{route=/r" + std::to_string(i) + ",servlet=/s0,}"))
        << i;
  }
  EXPECT_EQ(s.Get("kelpwave_http_request_duration_seconds_count{route=other,servlet=other,}"), 2);
  EXPECT_FALSE(s.Get("kelpwave_http_request_duration_seconds_count{route=/r10,servlet=/s0,}"));
  EXPECT_EQ(s.Get("kelpwave_http_requests_total{method=other,route=none,servlet=/s0,status=2xx,}"), 2);  // get, BREW
  EXPECT_EQ(s.Get("kelpwave_http_requests_total{method=OPTIONS,route=none,servlet=/s0,status=2xx,}"), 1);
  EXPECT_EQ(s.Get("kelpwave_http_requests_total{method=GET,route=none,servlet=/s0,status=other,}"), 2);
  EXPECT_EQ(s.Sum("kelpwave_upstream_calls_total"), 70);
  EXPECT_EQ(s.Get("kelpwave_upstream_calls_total{code=OK,method=,target=other,}"), 6);
}

// Loops report at once, on their own shards and on shared ones (more loops than shards), while
// the metrics are rendered: no count is lost.
TEST(Metrics, ConcurrentReportsAreAllCounted) {
  Metrics m(4);
  // Six loops over 4 shards force some to share. Odd loops report /a and even ones /b, three of
  // each, which gives 3 * 20000 = 60000 replies per servlet and 120000 in all.
  constexpr int kLoops = 6, kEach = 20000;
  std::vector<std::thread> loops;
  for (int l = 0; l < kLoops; ++l) {
    loops.emplace_back([&m, l] {
      for (int i = 0; i < kEach; ++i) {
        m.OnConnection(l, true);
        m.OnReply(Reply(l, "GET", l % 2 ? "/a" : "/b", 200, 1ms));
        m.OnConnection(l, false);
      }
    });
  }
  for (int i = 0; i < 5; ++i) (void)m.Render();
  // Joining first ensures that each report has finished before the totals are read; the matched
  // opens and closes then bring the gauge back to 0.
  for (auto& t : loops) t.join();
  auto s = ParsePrometheus(m.Render());
  EXPECT_EQ(s.Sum("kelpwave_http_requests_total"), kLoops * kEach);
  EXPECT_EQ(s.Get("kelpwave_http_request_duration_seconds_count{route=none,servlet=/a,}"), kLoops / 2 * kEach);
  EXPECT_EQ(s.Get("kelpwave_http_connections_total{}"), kLoops * kEach);
  EXPECT_EQ(s.Get("kelpwave_http_open_connections{}"), 0);
}

}  // namespace
}  // namespace kelpwave::ops

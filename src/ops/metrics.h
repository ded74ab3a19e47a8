// The gateway's metrics, gathered from the hooks of its server (web::Observer) and of the API
// server client (external::grpc::CallObserver), and rendered in the Prometheus text format
// (version 0.0.4) through prometheus-cpp's text serialiser:
//
//   kelpwave_http_requests_total{servlet,route,method,status}  replies by the servlet's context
//                                                       path ("none" when no servlet served the
//                                                       request), the route within it (the
//                                                       REST servlet's mapping entry such as
//                                                       "/account/signin"; "none" when no route
//                                                       served it), the method (GET, HEAD,
//                                                       POST, PUT, DELETE, PATCH, OPTIONS, else
//                                                       "other") and the status class ("2xx")
//   kelpwave_http_request_duration_seconds{servlet,route}  histogram: first byte to reply written
//   kelpwave_limits_refused_total{route}                requests refused by an abuse limit (429)
//   kelpwave_token_failures_total{reason}               sign-in tokens refused, by the reason of
//                                                       service::TokenFailureReason
//   kelpwave_http_connections_total, kelpwave_http_open_connections
//   kelpwave_http_refused_total                         connections answered 503 over the cap
//   kelpwave_upstream_calls_total{target,method,code}   API server calls by gRPC status ("OK")
//   kelpwave_upstream_call_duration_seconds{target,method}  histogram of those calls
//   kelpwave_upstream_waiting                           callers waiting for their turn
//   kelpwave_upstream_in_flight                         calls in flight now
//   kelpwave_upstream_refused_total{reason}             callers that left the line without their
//                                                       call: "full" (maxWaiting), "timeout"
//                                                       (waitTimeout), "gone" (client left),
//                                                       "stopping" (shutdown)
//   kelpwave_upstream_channel_state{state}              1 for the channel's state (with a client)
//   kelpwave_limits_store_errors_total                  calls to the abuse limits' Redis store
//                                                       that failed or timed out (with limits)
//   kelpwave_build_info{version}                        1, with the version of the build
//   process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
//   process_open_fds, process_max_fds, process_start_time_seconds
//
// Label values that a client could vary without bound are folded: methods as above, servlet and
// route pairs beyond the first 30 seen as servlet and route "other", upstream names beyond 64 and
// token failure reasons beyond 16 as "other". Routes come from the servlets' own tables, never
// from the request, so their number is bounded by those tables.
//
// The hot path is a reply: its counters live in one shard per IO loop, each shard on cache lines
// of its own, written by that loop's thread with uncontended atomic adds and summed only when
// the metrics are rendered; no lock, no allocation, no prometheus-cpp object is touched per
// request. Upstream calls are far fewer than replies (and by default go out one at a time), so
// theirs sit behind one mutex; refused tokens, each of which cost a signature check, behind
// another.
//
// Thread safety: the observer calls may come from every IO thread and the client's callers at
// once; Render may run at the same time from any thread. Render reads /proc and the
// client's state: a request coroutine calls it through task::RunBlocking.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "external/grpc.h"
#include "types/thread_annotations.h"
#include "web/observer.h"

namespace kelpwave::ops {

class Metrics final : public web::Observer, public external::grpc::CallObserver {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // `shards` counter sets, one per IO loop of the observed server (more loops than shards share
  // some, correctly, but with the contention the shards avoid); 0: one per usable core, which is
  // what a server with the default number of loops runs.
  explicit Metrics(size_t shards = 0);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void OnConnection(size_t loop, bool open) override;
  void OnRefused(size_t loop) override;
  void OnReply(const web::ReplyInfo& reply) override;
  void OnCall(std::string_view name, int code, std::chrono::nanoseconds took) override;

  // Where kelpwave_limits_store_errors_total comes from; without it the family is left out.
  // Set before the metrics are rendered; `read` is called from any thread.
  void ReadLimitsStoreErrors(std::function<uint64_t()> read) { limits_store_errors_ = std::move(read); }

  // Every family above, as the text a Prometheus server scrapes.
  std::string Render() const;

  // Histogram bounds in seconds, of requests and of upstream calls alike.
  static constexpr std::array<double, 14> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  static constexpr size_t kLabelSlots = 32;  // servlet and route "none", 30 pairs, "other"
  static constexpr size_t kMaxTokenReasons = 16;
  static constexpr size_t kMethods = 8;
  static constexpr size_t kClasses = 6;  // 1xx ... 5xx, other

 private:
  struct Shard;
  struct Histogram {
    std::array<uint64_t, kBounds.size() + 1> buckets{};  // per bucket, the last one +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  struct Upstream {
    std::map<int, uint64_t> calls;  // by status code
    Histogram latency;
  };

  Shard& ShardOf(size_t loop) { return *shards_[loop < shards_.size() ? loop : loop % shards_.size()]; }
  // The slot of a servlet and route pair: 0 for none, the last one for pairs beyond the others.
  size_t Slot(std::string_view servlet, std::string_view route);
  struct Labels {
    std::string servlet, route;
  };

  std::vector<std::unique_ptr<Shard>> shards_;
  // Slots 1 .. label_count_-1 hold labels; each is written once, under labels_mu_, before the
  // count that makes it visible, and only read afterwards.
  std::array<Labels, kLabelSlots> labels_;
  std::atomic<size_t> label_count_{1};
  types::Mutex labels_mu_;

  mutable types::Mutex upstream_mu_;
  std::map<std::string, Upstream, std::less<>> upstream_ GUARDED_BY(upstream_mu_);  // by the name called
  std::function<uint64_t()> limits_store_errors_;

  mutable types::Mutex tokens_mu_;
  std::map<std::string, uint64_t, std::less<>> token_failures_ GUARDED_BY(tokens_mu_);  // by reason
};

}  // namespace kelpwave::ops

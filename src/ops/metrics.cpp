/*
 * Counts replies, connections and API server calls as they happen and turns the counts into
 * Prometheus text on demand. Reply and connection events bump atomics in the shard of their IO
 * loop, while upstream calls and token failures go to maps under a mutex each. A label table
 * shared by the shards maps servlet and route to a slot, the first index of the per-route arrays.
 * Render sums the shards, copies the maps and reads /proc while counting goes on, so its figures
 * need not all belong to one instant.
 */
#include "ops/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sstream>

#include "server_grpc/server_grpc.h"
#include "task/runtime.h"
#include "types/thread_annotations.h"

namespace kelpwave::ops {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The position here is the method index in Shard::requests. MethodIndex returns the last entry for
// whatever it does not know, so "other" must stay at the end.
constexpr std::array<std::string_view, Metrics::kMethods> kMethodNames = {"GET",    "HEAD",  "POST",    "PUT",
                                                                         "DELETE", "PATCH", "OPTIONS", "other"};
// ClassIndex computes positions from the status code, so "1xx" to "5xx" must stay in this order
// with "other" last.
constexpr std::array<std::string_view, Metrics::kClasses> kClassNames = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};
// One more than the bounds, for durations above the largest of them.
constexpr size_t kBuckets = Metrics::kBounds.size() + 1;
// Limits how many distinct names OnCall keeps; later new ones share the entry "other", which comes
// on top of this number.
constexpr size_t kMaxUpstreamNames = 64;

// The bounds in nanoseconds, for comparing durations without converting each one.
constexpr std::array<int64_t, Metrics::kBounds.size()> kBoundsNs = [] {
  std::array<int64_t, Metrics::kBounds.size()> ns{};
  // Adding 0.5 before the cast rounds to the nearest nanosecond: a product that lands just below a
  // whole number, such as 4999999.9999, gives 5000000 and not 4999999.
  for (size_t i = 0; i < ns.size(); ++i) ns[i] = static_cast<int64_t>(Metrics::kBounds[i] * 1e9 + 0.5);
  return ns;
}();

// A duration equal to a bound belongs to that bound's bucket, as Prometheus upper bounds are
// inclusive; one above the last bound gets the extra index kBoundsNs.size().
size_t BucketOf(std::chrono::nanoseconds d) {
  size_t i = 0;
  while (i < kBoundsNs.size() && d.count() > kBoundsNs[i]) ++i;
  return i;
}

// The comparison is case-sensitive, so "get" counts as "other". Folding unknown methods together
// keeps clients from creating new label values.
size_t MethodIndex(std::string_view m) {
  for (size_t i = 0; i + 1 < kMethodNames.size(); ++i) {
    if (m == kMethodNames[i]) return i;
  }
  return kMethodNames.size() - 1;
}

size_t ClassIndex(int status) {
  // 404 / 100 is 4, which gives index 3, "4xx"; 0 or 600 falls outside 1 to 5 and gives the last
  // index, "other".
  int c = status / 100;
  return c >= 1 && c <= 5 ? static_cast<size_t>(c - 1) : kClassNames.size() - 1;
}

// Relaxed order suffices because each counter stands alone: no increment is lost, and nothing else
// is published through it.
void Bump(std::atomic<uint64_t>& c, uint64_t by = 1) { c.fetch_add(by, std::memory_order_relaxed); }
uint64_t Read(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

ClientMetric::Label Label(std::string name, std::string value) { return {std::move(name), std::move(value)}; }

MetricFamily Family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Types other than Counter are written to the gauge field; histograms are built by HistogramMetric
// instead.
ClientMetric Value(MetricType type, double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return m;
}

// A histogram from per-bucket counts (the last one +Inf) and the sum in seconds.
ClientMetric HistogramMetric(const std::array<uint64_t, kBuckets>& buckets, double sum,
                             std::vector<ClientMetric::Label> labels) {
  ClientMetric m;
  m.label = std::move(labels);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    // Prometheus buckets are cumulative while the stored ones are not: stored counts 3, 2, 0 and 1
    // come out as 3, 5, 5 and 6.
    cumulative += buckets[i];
    m.histogram.bucket.push_back(
        {cumulative, i < Metrics::kBounds.size() ? Metrics::kBounds[i] : std::numeric_limits<double>::infinity()});
  }
  // Taken from the same bucket values, so the count equals the +Inf bucket even when replies are
  // counted meanwhile.
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = sum;
  return m;
}

// ---- the process ----

std::optional<std::string> ReadText(const char* path) {
  // Reads to the end of the stream instead of asking for the size, since files under /proc report
  // a size of 0.
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A value that could not be read stays empty, and AddProcessFamilies then leaves its family out
// rather than report a false 0.
struct ProcessStats {
  std::optional<double> cpu_seconds, resident_bytes, virtual_bytes, open_fds, max_fds, start_time;
};

ProcessStats ReadProcess() {
  ProcessStats p;
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    // Seconds and microseconds are summed apart, and the microseconds may pass one million without
    // a carry: 1.7 s user and 0.6 s system give 1 + 1300000 / 1e6 = 2.3.
    p.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (auto statm = ReadText("/proc/self/statm")) {
    std::istringstream in(*statm);
    double size = 0, resident = 0;
    // The first two numbers of statm are the total and the resident size in pages; with 4096-byte
    // pages, 1000 pages are 4096000 bytes. Both values are set or neither.
    if (in >> size >> resident) {
      p.virtual_bytes = size * page;
      p.resident_bytes = resident * page;
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    // The descriptor that reads the directory is left out.
    const std::string own = std::to_string(dirfd(dir));
    double n = 0;
    while (dirent* e = readdir(dir)) {
      // Skips "." and "..", and the descriptor opendir itself holds for the duration of this
      // count.
      if (e->d_name[0] != '.' && own != e->d_name) ++n;
    }
    closedir(dir);
    p.open_fds = n;
  }
  rlimit rl{};
  // An unlimited setting has no number to show, so max_fds stays empty.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) p.max_fds = static_cast<double>(rl.rlim_cur);
  // The start: clock ticks after boot (field 22 of /proc/self/stat, counted after the command
  // name, which may hold blanks and parentheses) plus the boot time of /proc/stat.
  auto stat = ReadText("/proc/self/stat");
  auto sys = ReadText("/proc/stat");
  if (stat && sys) {
    // The last ")" ends the command name even if the name holds one: in "42 (a) b) S 1" the fields
    // go on at "S".
    size_t close = stat->rfind(')');
    // The leading newline makes the match start at a line's beginning; the 7 added below is the
    // length of this search text, so the two change together.
    size_t btime_at = sys->find("\nbtime ");
    if (close != std::string::npos && btime_at != std::string::npos) {
      std::istringstream fields(stat->substr(close + 1));
      std::string field;
      // After ")": state is field 3; starttime is field 22.
      for (int i = 3; i <= 22 && fields >> field; ++i) {
      }
      double boot = std::strtod(sys->c_str() + btime_at + 7, nullptr);
      double ticks = std::strtod(field.c_str(), nullptr);
      long hz = sysconf(_SC_CLK_TCK);
      // A line with fewer than 22 fields leaves the stream failed, and an unreadable boot time
      // parses as 0; both leave the start unset. With boot 1700000000, 12345 ticks and 100 ticks a
      // second, the result is 1700000123.45.
      if (fields && hz > 0 && boot > 0) p.start_time = boot + ticks / static_cast<double>(hz);
    }
  }
  return p;
}

void AddProcessFamilies(std::vector<MetricFamily>& out) {
  ProcessStats p = ReadProcess();
  auto add = [&](const std::optional<double>& v, const char* name, const char* help, MetricType type) {
    if (!v) return;
    MetricFamily f = Family(name, help, type);
    f.metric.push_back(Value(type, *v));
    out.push_back(std::move(f));
  };
  add(p.cpu_seconds, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      MetricType::Counter);
  add(p.open_fds, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge);
  add(p.max_fds, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge);
  add(p.virtual_bytes, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge);
  add(p.resident_bytes, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge);
  add(p.start_time, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      MetricType::Gauge);
}

}  // namespace

// One IO loop's counters, on cache lines of its own.
struct alignas(64) Metrics::Shard {
  // Indexed by the slot from Slot, then MethodIndex, then ClassIndex. The arrays have a fixed
  // size, so counting a reply here needs no allocation and no lock.
  std::atomic<uint64_t> requests[kLabelSlots][kMethods][kClasses];
  // Each reply is counted in a single bucket; the cumulative form is made in HistogramMetric.
  std::atomic<uint64_t> buckets[kLabelSlots][kBuckets];
  // Whole nanoseconds, so that the sum can be kept with an integer fetch_add; Render converts to
  // seconds.
  std::atomic<uint64_t> sum_ns[kLabelSlots];
  std::atomic<uint64_t> limited[kLabelSlots];
  std::atomic<uint64_t> opened, closed, refused;
};

Metrics::Metrics(size_t shards) {
  if (shards == 0) shards = task::UsableCores();
  // make_unique value-initializes the shard, so its counters start at zero.
  for (size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
  // The two fixed slots: 0 for replies with neither servlet nor route, the last for label pairs
  // that come after the table is full. Slot fills those between.
  labels_[0] = {"none", "none"};
  labels_[kLabelSlots - 1] = {"other", "other"};
}

Metrics::~Metrics() = default;

// Finds the slot of a label pair or assigns the next free one. A slot's labels are written once,
// before label_count_ is raised past it, and not changed afterwards; that is why the search here
// and Render can read them without labels_mu_.
size_t Metrics::Slot(std::string_view servlet, std::string_view route) {
  if (servlet.empty() && route.empty()) return 0;
  if (servlet.empty()) servlet = "none";
  if (route.empty()) route = "none";
  auto find = [&](size_t n) -> size_t {
    // Starts at 1 because slot 0 is answered above, which frees 0 to mean "not found".
    for (size_t i = 1; i < n; ++i) {
      if (labels_[i].route == route && labels_[i].servlet == servlet) return i;
    }
    return 0;
  };
  // The acquire pairs with the release store below: whoever sees the count n also sees the
  // finished strings of the slots below n.
  size_t n = label_count_.load(std::memory_order_acquire);
  if (size_t i = find(n)) return i;
  types::MutexLock lock(labels_mu_);
  n = label_count_.load(std::memory_order_relaxed);
  // Searches again under the lock, as another thread may have added the same pair since the first
  // search; without this the pair would get two slots and appear twice in the output.
  if (size_t i = find(n)) return i;
  if (n == kLabelSlots - 1) return n;  // "other"
  labels_[n] = {std::string(servlet), std::string(route)};
  // Must follow the write of the labels, or a reader without the lock could compare half-written
  // strings.
  label_count_.store(n + 1, std::memory_order_release);
  return n;
}

void Metrics::OnConnection(size_t loop, bool open) { Bump(open ? ShardOf(loop).opened : ShardOf(loop).closed); }

void Metrics::OnRefused(size_t loop) { Bump(ShardOf(loop).refused); }

void Metrics::OnReply(const web::ReplyInfo& reply) {
  // Shards are picked by the loop that served the reply, while the slot numbers are common to all
  // shards, so Render can add the same slot across them.
  Shard& s = ShardOf(reply.loop);
  size_t slot = Slot(reply.servlet, reply.route);
  Bump(s.requests[slot][MethodIndex(reply.method)][ClassIndex(reply.status)]);
  Bump(s.buckets[slot][BucketOf(reply.duration)]);
  // A negative duration counts as 0; cast to unsigned, it would add a huge number to the sum.
  Bump(s.sum_ns[slot], static_cast<uint64_t>(std::max<int64_t>(reply.duration.count(), 0)));
  if (reply.limited) Bump(s.limited[slot]);
  if (!reply.token_failure.empty()) {
    // Taken just for replies that carry a token failure, so other replies do not wait on this
    // mutex.
    types::MutexLock lock(tokens_mu_);
    auto it = token_failures_.find(reply.token_failure);
    if (it == token_failures_.end()) {
      // Once kMaxTokenReasons entries exist, a new reason goes to "other". emplace returns the
      // existing "other" entry when there is one, so its count carries on.
      it = token_failures_
               .emplace(token_failures_.size() < kMaxTokenReasons ? std::string(reply.token_failure) : "other", 0)
               .first;
    }
    ++it->second;
  }
}

// Keeps a count per status code and one latency histogram per call name, all under upstream_mu_,
// since the maps may grow on any call.
void Metrics::OnCall(std::string_view name, int code, std::chrono::nanoseconds took) {
  types::MutexLock lock(upstream_mu_);
  auto it = upstream_.find(name);
  if (it == upstream_.end()) {
    it = upstream_.emplace(upstream_.size() < kMaxUpstreamNames ? std::string(name) : "other", Upstream{}).first;
  }
  Upstream& u = it->second;
  ++u.calls[code];
  ++u.latency.buckets[BucketOf(took)];
  ++u.latency.count;
  u.latency.sum += std::chrono::duration<double>(took).count();
}

// Gathers the families in a vector and serializes them at the end. The two map mutexes are held
// one after the other, each just while its map is copied, so OnReply and OnCall do not wait for
// the text to be built.
std::string Metrics::Render() const {
  std::vector<MetricFamily> families;

  // Requests, summed over the shards.
  MetricFamily build = Family("kelpwave_build_info", "1, with the version of the gateway's build.", MetricType::Gauge);
  build.metric.push_back(Value(MetricType::Gauge, 1, {Label("version", KELPWAVE_VERSION)}));
  families.push_back(std::move(build));

  MetricFamily requests =
      Family("kelpwave_http_requests_total", "HTTP replies by servlet context path, route, method and status class.",
             MetricType::Counter);
  MetricFamily durations = Family("kelpwave_http_request_duration_seconds",
                                  "Time from a request's first byte to its reply written, by servlet and route.",
                                  MetricType::Histogram);
  std::map<std::string, uint64_t> limited;  // by route
  // Read once, with acquire, so that the labels of the slots below it are complete. A slot added
  // after this point waits for the next call.
  size_t labelled = label_count_.load(std::memory_order_acquire);
  for (size_t slot = 0; slot < kLabelSlots; ++slot) {
    // Slots not yet assigned are skipped, but the last one is looked at in any case, as it can
    // hold counts for "other".
    if (slot >= labelled && slot != kLabelSlots - 1) continue;
    const Labels& labels = labels_[slot];
    for (size_t m = 0; m < kMethods; ++m) {
      for (size_t c = 0; c < kClasses; ++c) {
        uint64_t n = 0;
        for (const auto& s : shards_) n += Read(s->requests[slot][m][c]);
        // Combinations without a reply get no series, which keeps the many empty cells of the
        // table out of the text.
        if (n == 0) continue;
        requests.metric.push_back(Value(MetricType::Counter, static_cast<double>(n),
                                        {Label("method", std::string(kMethodNames[m])), Label("route", labels.route),
                                         Label("servlet", labels.servlet),
                                         Label("status", std::string(kClassNames[c]))}));
      }
    }
    uint64_t refused = 0;
    for (const auto& s : shards_) refused += Read(s->limited[slot]);
    // Several servlets may share a route, and this metric has the route as its single label, so
    // their counts are added; separate entries would repeat the same series.
    if (refused > 0) limited[labels.route] += refused;
    std::array<uint64_t, kBuckets> buckets{};
    uint64_t sum_ns = 0, count = 0;
    for (const auto& s : shards_) {
      for (size_t b = 0; b < kBuckets; ++b) buckets[b] += Read(s->buckets[slot][b]);
      sum_ns += Read(s->sum_ns[slot]);
    }
    // The count comes from the buckets just read, not from the requests counters, which may have
    // moved on.
    for (uint64_t b : buckets) count += b;
    if (count == 0) continue;
    durations.metric.push_back(HistogramMetric(buckets, static_cast<double>(sum_ns) / 1e9,
                                               {Label("route", labels.route), Label("servlet", labels.servlet)}));
  }
  families.push_back(std::move(requests));
  families.push_back(std::move(durations));

  MetricFamily limits = Family("kelpwave_limits_refused_total", "Requests refused by an abuse limit, by route.",
                               MetricType::Counter);
  for (const auto& [route, n] : limited) {
    limits.metric.push_back(Value(MetricType::Counter, static_cast<double>(n), {Label("route", route)}));
  }
  families.push_back(std::move(limits));
  MetricFamily tokens = Family("kelpwave_token_failures_total", "Sign-in tokens refused, by reason.",
                               MetricType::Counter);
  {
    types::MutexLock lock(tokens_mu_);
    for (const auto& [reason, n] : token_failures_) {
      tokens.metric.push_back(Value(MetricType::Counter, static_cast<double>(n), {Label("reason", reason)}));
    }
  }
  families.push_back(std::move(tokens));

  // Connections: the closed ones read first, so that no shard shows more closed than opened.
  uint64_t closed = 0, opened = 0, refused = 0;
  for (const auto& s : shards_) closed += Read(s->closed);
  for (const auto& s : shards_) {
    opened += Read(s->opened);
    refused += Read(s->refused);
  }
  MetricFamily total = Family("kelpwave_http_connections_total", "Connections accepted and served.",
                              MetricType::Counter);
  total.metric.push_back(Value(MetricType::Counter, static_cast<double>(opened)));
  families.push_back(std::move(total));
  MetricFamily open = Family("kelpwave_http_open_connections", "Connections open now.", MetricType::Gauge);
  // The subtraction is unsigned: a closed total above the opened one would wrap to about 1.8e19
  // instead of going below zero.
  open.metric.push_back(Value(MetricType::Gauge, static_cast<double>(opened - closed)));
  families.push_back(std::move(open));
  MetricFamily refusals = Family("kelpwave_http_refused_total",
                                 "Connections answered 503 and closed over the concurrency cap.", MetricType::Counter);
  refusals.metric.push_back(Value(MetricType::Counter, static_cast<double>(refused)));
  families.push_back(std::move(refusals));

  // The API server.
  MetricFamily calls = Family("kelpwave_upstream_calls_total", "Calls to the API server by target, method and gRPC status.",
                              MetricType::Counter);
  MetricFamily latency = Family("kelpwave_upstream_call_duration_seconds",
                                "Time of API server calls from leaving to their answer, time in line not counted.",
                                MetricType::Histogram);
  {
    types::MutexLock lock(upstream_mu_);
    for (const auto& [name, u] : upstream_) {
      // Splits at the first dot: "MemberService.signin" gives target "MemberService" and method
      // "signin". The shared entry "other" has no dot, so it becomes the target with an empty
      // method.
      size_t dot = name.find('.');
      std::string target = name.substr(0, dot);
      std::string method = dot == std::string::npos ? "" : name.substr(dot + 1);
      for (const auto& [code, n] : u.calls) {
        calls.metric.push_back(Value(MetricType::Counter, static_cast<double>(n),
                                     {Label("code", server_grpc::CodeName(static_cast<::grpc::StatusCode>(code))),
                                      Label("method", method), Label("target", target)}));
      }
      latency.metric.push_back(
          HistogramMetric(u.latency.buckets, u.latency.sum, {Label("method", method), Label("target", target)}));
    }
  }
  families.push_back(std::move(calls));
  families.push_back(std::move(latency));
  MetricFamily waiting = Family("kelpwave_upstream_waiting",
                                "Callers waiting for their turn to call the API server, the one in flight not counted.",
                                MetricType::Gauge);
  // Asked once, so that the waiting, in-flight and refused families below all come from the same
  // answer.
  external::grpc::LineStats line = external::grpc::Stats();
  waiting.metric.push_back(Value(MetricType::Gauge, static_cast<double>(line.waiting)));
  families.push_back(std::move(waiting));
  MetricFamily in_flight = Family("kelpwave_upstream_in_flight", "Calls to the API server in flight now.",
                                  MetricType::Gauge);
  in_flight.metric.push_back(Value(MetricType::Gauge, static_cast<double>(line.in_flight)));
  families.push_back(std::move(in_flight));
  MetricFamily left = Family("kelpwave_upstream_refused_total",
                                "Callers that left the line to the API server without their call, by reason.",
                                MetricType::Counter);
  for (auto [reason, n] : {std::pair{"full", line.full}, std::pair{"timeout", line.timed_out},
                           std::pair{"gone", line.gone}, std::pair{"stopping", line.cancelled}}) {
    left.metric.push_back(Value(MetricType::Counter, static_cast<double>(n), {Label("reason", reason)}));
  }
  families.push_back(std::move(left));
  external::grpc::ChannelState state = external::grpc::State();
  // In state kNone the family is left out altogether, instead of showing 0 for each state.
  if (state != external::grpc::ChannelState::kNone) {
    MetricFamily states = Family("kelpwave_upstream_channel_state",
                                 "1 for the state the channel to the API server is in, 0 for the others.",
                                 MetricType::Gauge);
    using S = external::grpc::ChannelState;
    // Each listed state gets a series on every call, so the one just left drops to 0 rather than
    // vanishing from the text.
    for (S s : {S::kIdle, S::kConnecting, S::kReady, S::kTransientFailure, S::kShutdown}) {
      states.metric.push_back(Value(MetricType::Gauge, s == state ? 1 : 0,
                                    {Label("state", std::string(external::grpc::StateName(s)))}));
    }
    families.push_back(std::move(states));
  }

  // An optional callback: without it the family is missing, which differs from a store that
  // reports 0 errors.
  if (limits_store_errors_) {
    MetricFamily store = Family("kelpwave_limits_store_errors_total",
                                "Calls to the abuse limits' Redis store that failed or timed out.", MetricType::Counter);
    store.metric.push_back(Value(MetricType::Counter, static_cast<double>(limits_store_errors_())));
    families.push_back(std::move(store));
  }

  // Reads files under /proc on each call, so Render can block and does not belong on an IO loop.
  AddProcessFamilies(families);
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace kelpwave::ops

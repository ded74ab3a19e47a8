// Figures of the API server client, against a gRPC server in this process on loopback:
//   grpc.exec_vs_stub       Exec called one call after another, against synchronous calls of the
//                           generated stub to the same server: calls per second of Exec over
//                           those of the stub.
//   grpc.exec_fifo_64_vs_1  64 threads calling Exec at once against one thread calling it, in
//                           calls per second: what the line of waiting callers costs (it cannot
//                           make calls overlap, so more callers cannot be faster).
//   grpc.exec_tls_vs_plain  Exec called one call after another over a mutual TLS channel, against
//                           the same over a plaintext one, to servers of the same service: calls
//                           per second over TLS over those in plaintext.
// The process, server and clients alike, runs on two of its allowed cores, as on CI, so that
// a busy machine moves neither side's threads about more than the other's.
#include <grpcpp/grpcpp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "external/grpc.h"
#include "figure.h"
#include "logging/logging.h"
#include "server_grpc/server_grpc.h"
#include "support/test_ca.h"

namespace {

namespace grpc_client = kelpwave::external::grpc;
namespace bench = kelpwave::bench;
using Clock = std::chrono::steady_clock;

class Echo final : public ::KelpwaveApiServer::Service {
  ::grpc::Status exec(::grpc::ServerContext*, const ::ServerInput* in, ::ServerOutput* out) override {
    out->set_result(in->params(0));
    return ::grpc::Status::OK;
  }
};

const std::vector<std::string> kParams = {"{\"memberEmail\":\"someone@example.com\"}"};

void ExecOnce() {
  auto r = grpc_client::Exec("MemberService.readByMemberEmail", kParams);
  if (r.error) {
    std::fprintf(stderr, "exec: %s\n", r.error.message().c_str());
    std::exit(1);
  }
}

// `threads` threads share `calls` calls of Exec; the time per call, in nanoseconds.
class Callers {
 public:
  explicit Callers(int threads) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~Callers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  double TimePerCall(long calls) {
    auto start = Clock::now();
    {
      std::lock_guard lock(mu_);
      per_worker_ = calls / static_cast<long>(workers_.size());
      busy_ = static_cast<int>(workers_.size());
      ++round_;
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return busy_ == 0; });
    long made = per_worker_ * static_cast<long>(workers_.size());
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(made);
  }

 private:
  void Work() {
    long seen = 0;
    for (;;) {
      long n;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        n = per_worker_;
      }
      for (long i = 0; i < n; ++i) ExecOnce();
      std::lock_guard lock(mu_);
      if (--busy_ == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, done_;
  bool stop_ = false;
  long round_ = 0, per_worker_ = 0;
  int busy_ = 0;
  std::vector<std::thread> workers_;
};

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Exec's time per call over the client InitPackage makes of `settings`, after a warm-up that
// connects it.
double ExecTimeOver(const grpc_client::GRPC& settings, long calls) {
  grpc_client::InitPackage(&settings);
  bench::TimePerCall(ExecOnce, calls / 10);
  return bench::TimePerCall(ExecOnce, calls);
}

// Calls per second over TLS against plaintext: a TLS server beside the plaintext one at
// `plain_address`, certificates of a test authority in a scratch directory, the process-wide
// client made anew for each side of each round.
double TLSAgainstPlain(const std::string& plain_address) {
  char dir_template[] = "/tmp/kw-bench-tls-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) std::exit(1);
  const std::string dir = dir_template;
  kelpwave::test_support::TestCA ca("bench API CA"), clients("bench client CA");
  auto api = ca.Issue("api", {}, {"127.0.0.1"});
  auto gw = clients.Issue("gateway");
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  auto tls = std::make_shared<grpc_client::TLS>(
      grpc_client::TLS{write("ca.pem", ca.cert()), write("gw.pem", gw.cert), write("gw.key", gw.key), ""});

  Echo echo;
  ::grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_key_cert_pairs.push_back({api.key, api.cert});
  options.pem_root_certs = clients.cert();
  int port = 0;
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(options), &port);
  builder.RegisterService(&echo);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) std::exit(1);

  const grpc_client::GRPC plain{.Network = "tcp", .Address = plain_address, .CallTimeout = std::chrono::seconds(30)};
  const grpc_client::GRPC secure{.Network = "tcp",
                                 .Address = "127.0.0.1:" + std::to_string(port),
                                 .CallTimeout = std::chrono::seconds(30),
                                 .TLS = tls};
  // Short rounds, many of them, each plain-TLS-TLS-plain: the sides alternate often, so that a
  // neighbour's burst falls on few rounds and the median passes them over, and a load that
  // grows or falls within a round weighs on both sides alike.
  constexpr long kCalls = 500;
  std::vector<double> ratios;
  for (int r = 0; r < 31; ++r) {
    double over_plain = ExecTimeOver(plain, kCalls);
    double over_tls = ExecTimeOver(secure, kCalls);
    over_tls += ExecTimeOver(secure, kCalls);
    over_plain += ExecTimeOver(plain, kCalls);
    ratios.push_back(over_plain / over_tls);
  }
  server->Shutdown();
  std::filesystem::remove_all(dir);
  return Median(ratios);
}

}  // namespace

// Keeps the process on the first two cores it may use.
void PinToTwoCores() {
  cpu_set_t allowed, pinned;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  CPU_ZERO(&pinned);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &pinned);
      ++n;
    }
  }
  (void)sched_setaffinity(0, sizeof pinned, &pinned);
}

int main() {
  PinToTwoCores();
  // The process logger, quiet: the client logs its set-up.
  char path[] = "/tmp/kw-bench-log-XXXXXX";
  int fd = mkstemp(path);
  const char config[] = R"({"level": "error", "encoding": "json", "outputPaths": []})";
  if (fd < 0 || write(fd, config, sizeof config - 1) < 0) return 1;
  close(fd);
  std::string logging_config = std::string(path);
  std::rename(path, (logging_config + ".json").c_str());
  if (kelpwave::logging::InitializeLogger(logging_config + ".json")) return 1;
  std::remove((logging_config + ".json").c_str());

  Echo echo;
  int port = 0;
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&echo);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  const std::string address = "127.0.0.1:" + std::to_string(port);

  grpc_client::GRPC settings{"tcp", address, std::chrono::seconds(30)};
  grpc_client::InitPackage(&settings);
  auto stub = ::KelpwaveApiServer::NewStub(::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials()));
  auto stub_once = [&] {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ::ServerInput in;
    in.set_target("MemberService");
    in.set_method("readByMemberEmail");
    in.add_params(kParams[0]);
    ::ServerOutput out;
    if (!stub->exec(&ctx, in, &out).ok()) std::exit(1);
  };

  // Time per stub call over time per Exec: Exec's rate over the stub's.
  bench::PrintFigure("grpc.exec_vs_stub", bench::Ratio(stub_once, ExecOnce, 1000, 11), ">=", 0.9);

  constexpr long kCalls = 64 * 16;
  Callers one(1), many(64);
  one.TimePerCall(kCalls / 4);  // warm up
  many.TimePerCall(kCalls / 4);
  std::vector<double> ratios;
  for (int r = 0; r < 11; ++r) {
    double single = one.TimePerCall(kCalls);
    double crowd = many.TimePerCall(kCalls);
    ratios.push_back(single / crowd);
  }
  bench::PrintFigure("grpc.exec_fifo_64_vs_1", Median(ratios), ">=", 0.9);
  bench::PrintFigure("grpc.exec_tls_vs_plain", TLSAgainstPlain(address), ">=", 0.8);
  server->Shutdown();
  return 0;
}

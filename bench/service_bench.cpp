// Figures of the sign-in token code against the bare RSA operations it is built on:
//   token.sign_vs_rsa_sign      issuing a whole token (claims, base64url, the RS512 signature)
//                               over one EVP_DigestSign RS512 of the same bytes
//   token.verify_vs_rsa_verify  verifying a token (split, decode, JSON, claims, signature) over
//                               one EVP_DigestVerify RS512 of the same bytes
// The times per call go to standard error.
//
// With arguments it is a tool of bench/service_http.sh (and its api of bench/fleet):
//   bench_service api PORT_FILE DELAY_MS RESULT [HOST]
//       the API server on HOST (default 127.0.0.1; a port of the system's choice, written to
//       PORT_FILE): every call is answered with RESULT after DELAY_MS, by one thread that serves
//       the calls asynchronously; runs until it is killed.
//   bench_service sign SECONDS THREADS
//       prints the RSA-2048 PKCS #1 v1.5 SHA-512 signatures per second that THREADS threads
//       make with OpenSSL in SECONDS.
//   bench_service exec ADDRESS SECONDS CALLERS
//       prints the Exec calls per second that CALLERS threads make to the API server at ADDRESS
//       in SECONDS (one call in flight at a time, as the gateway makes them).
//   bench_service client ADDRESS SECONDS INFLIGHT
//       prints the sign-ins per second of a bare grpc++ client: INFLIGHT MemberService.signin
//       calls kept in flight on one channel to the API server at ADDRESS, each answer signed as
//       a token is (RS512) in grpc's callback, which then starts the next call. No HTTP, no
//       line, no coroutines: what the gateway's sign-in could reach at best on those cores.
//
// And a tool of bench/soak:
//   bench_service echo PORT SLOW_MS
//       the API server on 127.0.0.1:PORT, answering each call with what it was given, so that
//       every reply can be traced to its request: MemberService.signin with the JSON object
//       {"signinID": <first parameter>}, every other call with its first parameter. SIGUSR1
//       makes every call from then on wait SLOW_MS before its answer, SIGUSR2 ends that. It
//       prints "ready" once it listens and runs until it is killed.
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "external/grpc.h"
#include "figure.h"
#include "logging/logging.h"
#include "server_grpc/server_grpc.h"
#include "service/token.h"

namespace {

namespace service = kelpwave::service;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string FromBase64URL(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Microseconds per call: the median of `rounds` timings.
double MedianMicros(const std::function<void()>& fn, long iterations, int rounds = 5) {
  std::vector<double> t;
  for (int r = 0; r < rounds; ++r) t.push_back(kelpwave::bench::TimePerCall(fn, iterations) / 1000);
  std::nth_element(t.begin(), t.begin() + rounds / 2, t.end());
  return t[rounds / 2];
}

// Answers every call with `result` after `delay`, from one thread that drains the server's
// completion queue: a call costs the API server one wake-up and no hand-over between threads, so
// the round trip the gateway sees is mostly its own. Calls after a delay wait on an alarm, and
// others are answered meanwhile.
class FixedAnswer {
 public:
  FixedAnswer(std::chrono::milliseconds delay, std::string result) : delay_(delay), result_(std::move(result)) {}

  int Serve(const char* port_file, const std::string& host) {
    int port = 0;
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort(host + ":0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    queue_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    if (server_ == nullptr || port == 0) return 1;
    std::ofstream(port_file) << port << "\n";
    new Call(this);
    void* tag = nullptr;
    bool ok = false;
    while (queue_->Next(&tag, &ok)) static_cast<Call*>(tag)->Step(ok);
    return 0;
  }

 private:
  // One call: requested, then answered (at once or when its alarm rings), then freed.
  struct Call {
    explicit Call(FixedAnswer* s) : server(s), writer(&ctx) {
      server->service_.Requestexec(&ctx, &in, &writer, server->queue_.get(), server->queue_.get(), this);
    }
    void Step(bool ok) {
      switch (stage) {
        case kRequested:
          if (!ok) return delete this;  // the server is shutting down
          new Call(server);
          if (server->delay_.count() > 0) {
            stage = kDelayed;
            alarm.Set(server->queue_.get(), std::chrono::system_clock::now() + server->delay_, this);
            return;
          }
          [[fallthrough]];
        case kDelayed:
          stage = kAnswered;
          out.set_result(server->result_);
          writer.Finish(out, ::grpc::Status::OK, this);
          return;
        case kAnswered: delete this; return;
      }
    }
    enum { kRequested, kDelayed, kAnswered } stage = kRequested;
    FixedAnswer* server;
    ::grpc::ServerContext ctx;
    ::ServerInput in;
    ::ServerOutput out;
    ::grpc::ServerAsyncResponseWriter<::ServerOutput> writer;
    ::grpc::Alarm alarm;
  };

  std::chrono::milliseconds delay_;
  std::string result_;
  ::KelpwaveApiServer::AsyncService service_;
  std::unique_ptr<::grpc::ServerCompletionQueue> queue_;
  std::unique_ptr<::grpc::Server> server_;
};

int Api(const char* port_file, int delay_ms, const char* result, const char* host) {
  FixedAnswer service(std::chrono::milliseconds(delay_ms), result);
  return service.Serve(port_file, host);
}

// Set from the signal handlers of `echo`: lock-free, so safe to write there.
std::atomic<bool> echo_slow{false};

class Echo final : public ::KelpwaveApiServer::Service {
 public:
  explicit Echo(std::chrono::milliseconds slow) : slow_(slow) {}
  ::grpc::Status exec(::grpc::ServerContext*, const ::ServerInput* in, ::ServerOutput* out) override {
    if (echo_slow.load()) std::this_thread::sleep_for(slow_);
    const std::string first = in->params_size() > 0 ? in->params(0) : "";
    if (in->target() == "MemberService" && in->method() == "signin") {
      out->set_result(nlohmann::json{{"signinID", first}}.dump());
    } else {
      out->set_result(first);
    }
    return ::grpc::Status::OK;
  }

 private:
  std::chrono::milliseconds slow_;
};

int EchoServer(int port, int slow_ms) {
  static_assert(std::atomic<bool>::is_always_lock_free);
  signal(SIGUSR1, [](int) { echo_slow.store(true); });
  signal(SIGUSR2, [](int) { echo_slow.store(false); });
  Echo service{std::chrono::milliseconds(slow_ms)};
  int bound = 0;
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), ::grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(&service);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound == 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  server->Wait();
  return 0;
}

// Runs `call` on `threads` threads for `seconds`; calls per second.
double Rate(int threads, int seconds, const std::function<void()>& call) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> workers;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        call();
        ++n;
      }
      calls += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : workers) t.join();
  return static_cast<double>(calls.load()) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One RS512 signature of about the bytes of a sign-in token's first two parts.
void SignOnce(EVP_PKEY* key) {
  static const std::string data(300, 'x');
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[512];
  size_t n = sizeof sig;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    std::abort();
}

int Sign(int seconds, int threads) {
  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return 1;
  double rate = Rate(threads, seconds, [&] { SignOnce(key.get()); });
  std::printf("%.1f\n", rate);
  return 0;
}

int Client(const char* address, int seconds, int inflight) {
  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return 1;
  auto stub = ::KelpwaveApiServer::NewStub(::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials()));
  std::atomic<long> answered{0};
  std::atomic<bool> stop{false};
  std::atomic<int> running{inflight};
  // One slot per call in flight; a slot's callback starts its next call.
  struct Slot {
    std::unique_ptr<::grpc::ClientContext> ctx;
    ::ServerInput in;
    ::ServerOutput out;
    std::function<void(::grpc::Status)> done;
  };
  std::vector<Slot> slots(static_cast<size_t>(inflight));
  auto start = [&](Slot& slot) {
    slot.ctx = std::make_unique<::grpc::ClientContext>();
    slot.ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    slot.out.Clear();
    stub->async()->exec(slot.ctx.get(), &slot.in, &slot.out, slot.done);
  };
  for (Slot& slot : slots) {
    slot.in.set_target("MemberService");
    slot.in.set_method("signin");
    slot.in.add_params("ann.member@example.com");
    slot.in.add_params("pw");
    slot.done = [&, self = &slot](::grpc::Status status) {
      if (!status.ok()) {
        std::fprintf(stderr, "client: %s\n", status.error_message().c_str());
        std::_Exit(1);
      }
      SignOnce(key.get());
      answered.fetch_add(1, std::memory_order_relaxed);
      if (stop.load()) {
        running.fetch_sub(1);
        return;
      }
      start(*self);
    };
  }
  for (Slot& slot : slots) start(slot);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the channel connects, the caches warm
  long before = answered.load();
  auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long after = answered.load();
  auto to = std::chrono::steady_clock::now();
  stop = true;
  while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("%.1f\n", static_cast<double>(after - before) / std::chrono::duration<double>(to - from).count());
  return 0;
}

int Exec(const char* address, int seconds, int callers) {
  // The development logger on standard error: the client logs its set-up.
  (void)kelpwave::logging::InitializeLogger("");
  kelpwave::external::grpc::GRPC settings{"tcp", address, std::chrono::seconds(30)};
  kelpwave::external::grpc::InitPackage(&settings);
  const std::vector<std::string> params = {"ann.member@example.com"};
  auto once = [&] { return kelpwave::external::grpc::Exec("DomainMemberService.readByMemberEmail", params); };
  for (int i = 0; i < 100 && once().error; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double rate = Rate(callers, seconds, [&] {
    if (auto r = once(); r.error) {
      std::fprintf(stderr, "exec: %s\n", r.error.message().c_str());
      std::exit(1);
    }
  });
  std::printf("%.1f\n", rate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "api" && (argc == 5 || argc == 6))
    return Api(argv[2], std::atoi(argv[3]), argv[4], argc == 6 ? argv[5] : "127.0.0.1");
  if (cmd == "sign" && argc == 4) return Sign(std::atoi(argv[2]), std::atoi(argv[3]));
  if (cmd == "exec" && argc == 5) return Exec(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (cmd == "client" && argc == 5) return Client(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (cmd == "echo" && argc == 4) return EchoServer(std::atoi(argv[2]), std::atoi(argv[3]));
  if (!cmd.empty()) {
    std::fprintf(
        stderr,
        "usage: bench_service [api PORT_FILE DELAY_MS RESULT [HOST] | sign SECONDS THREADS | exec ADDRESS SECONDS "
        "CALLERS | client ADDRESS SECONDS INFLIGHT | echo PORT SLOW_MS]\n");
    return 2;
  }

  using kelpwave::bench::PrintFigure;
  using kelpwave::bench::Ratio;

  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return 1;
  const std::string subject = "ann.member@example.com";
  auto [token, err] = service::IssueToken(key, service::kDefaultTokenAudience, subject);
  if (err || service::VerifyToken(token, key).error) {
    std::fprintf(stderr, "token round trip failed: %s\n", err.message().c_str());
    return 1;
  }
  const size_t dot = token.rfind('.');
  const std::string signed_part = token.substr(0, dot);
  const std::string signature = FromBase64URL(token.substr(dot + 1));
  const auto* data = reinterpret_cast<const unsigned char*>(signed_part.data());

  auto issue = [&] {
    auto t = service::IssueToken(key, service::kDefaultTokenAudience, subject);
    benchmark::DoNotOptimize(t);
  };
  auto rsa_sign = [&] {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned char sig[512];
    size_t n = sizeof sig;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key.get());
    EVP_DigestSign(ctx.get(), sig, &n, data, signed_part.size());
    benchmark::DoNotOptimize(sig);
  };
  auto verify = [&] {
    auto v = service::VerifyToken(token, key);
    benchmark::DoNotOptimize(v);
  };
  auto rsa_verify = [&] {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key.get());
    int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              data, signed_part.size());
    benchmark::DoNotOptimize(ok);
  };

  double sign_ratio = Ratio(issue, rsa_sign, 300, 11);
  std::fprintf(stderr, "token issuing: %.1f us per token, RSA-2048 RS512 signature alone: %.1f us\n",
               MedianMicros(issue, 100), MedianMicros(rsa_sign, 100));
  PrintFigure("token.sign_vs_rsa_sign", sign_ratio, "<=", 1.05);

  double verify_ratio = Ratio(verify, rsa_verify, 5000, 11);
  std::fprintf(stderr, "token verification: %.1f us per token, RSA-2048 RS512 verification alone: %.1f us\n",
               MedianMicros(verify, 2000), MedianMicros(rsa_verify, 2000));
  PrintFigure("token.verify_vs_rsa_verify", verify_ratio, "<=", 1.25);
  return 0;
}

// The gateway's entry: options, process logger, configuration, keys (with the previous ones and,
// for an admin server, their key set), server; then serving in a background thread until a
// termination signal asks for an orderly shutdown.
//
// Exit status: 0 after a shutdown (also when the server never started), 2 after an option
// error or a fatal start-up error (configuration, keys, server assembly, the API server channel's
// TLS files), which is logged at the panic level and ends the process at once.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "configuration/configuration.h"
#include "external/grpc.h"
#include "logging/logging.h"
#include "main/keys.h"
#include "main/options.h"
#include "server/server.h"
#include "service/jwks.h"
#include "startup/startup.h"

namespace {

using namespace kelpwave;

constexpr std::chrono::seconds kShutdownGrace{5};
// How long before the shutdown's deadline the callers still waiting for a turn with the API
// server are answered (503), so that their replies and access log lines are written in time.
constexpr std::chrono::seconds kAnswerWaiting{1};

// Runs `shutdown` (which returns by `deadline`); if it is still running kAnswerWaiting before the
// deadline, every caller still waiting for its turn with the API server gets its 503 then.
template <class F>
auto ShutdownAnsweringWaiters(std::chrono::steady_clock::time_point deadline, F shutdown) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread answer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline - kAnswerWaiting, [&] { return done; })) external::grpc::CancelWaiting();
  });
  auto result = shutdown();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  answer.join();
  return result;
}

// The termination signals, blocked in every thread (the mask is inherited), so that they
// reach only the sigwait below and never end the process by their default action. A signal
// that arrives while one is pending is merged with it: the queue holds one.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  // The modules' start-up steps (the annotation catalogue, then the component types) come
  // before anything of the entry point's own.
  startup::Run();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  main::ParsedOptions parsed = main::ParseOptions(args, argc > 0 ? argv[0] : "kelpwave-gateway");
  if (parsed.stop) {
    std::fputs(parsed.diagnostic.c_str(), stderr);
    return parsed.exit_status;
  }
  const main::Options& options = parsed.values;

  // Its outcome is reported by the logging set-up itself (the development fallback).
  (void)logging::InitializeLogger(options.log_config);
  logging::StructuredLogger& log = logging::Logger();

  config::Config cfg;
  (void)configuration::SetConfigPath(options.config_dir);
  if (types::Error err = configuration::Load(types::Value::Of(cfg), {"config.json"})) log.Panic(err.message());

  auto [keys, key_err] = main::LoadKeys(options.config_dir);
  if (key_err) log.Panic(key_err.message());
  cfg.SignKey = keys.sign_key;
  cfg.VerifyKey = keys.verify_key;
  auto [previous, previous_err] = main::LoadPublicKeys(options.config_dir, cfg.Token.PreviousVerifyKeys);
  if (previous_err) log.Panic(previous_err.message());
  cfg.PreviousVerifyKeys = std::move(previous);
  if (cfg.Admin != nullptr) {
    std::vector<std::shared_ptr<EVP_PKEY>> published{cfg.VerifyKey};
    published.insert(published.end(), cfg.PreviousVerifyKeys.begin(), cfg.PreviousVerifyKeys.end());
    auto [key_set, set_err] = service::JWKSet(published);
    if (set_err) log.Panic(set_err.message());
    cfg.KeySet = std::move(key_set);
  }

  // The TLS files of the API server's channel, like the key files, are relative to the
  // configuration directory; the channel reads them when the server starts.
  if (cfg.External != nullptr && cfg.External->GRPC != nullptr && cfg.External->GRPC->TLS != nullptr) {
    external::grpc::TLS& tls = *cfg.External->GRPC->TLS;
    for (std::string* path : {&tls.CaFile, &tls.CertFile, &tls.KeyFile})
      if (!path->empty() && (*path)[0] != '/') *path = main::JoinPath(options.config_dir, *path);
  }

  std::unique_ptr<web::Server> server = server::NewServer(cfg);

  // Blocked before the serving thread exists, so that it and every thread it starts inherit
  // the mask; a signal that comes early waits for the sigwait instead of killing the process.
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::atomic<bool> serving_done{false};
  std::thread serving([&] {
    if (types::Error err = server->ListenAndServe()) logging::PlainLog("err: " + err.message());
    serving_done.store(true);
  });

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }

  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  types::Error err = ShutdownAnsweringWaiters(deadline, [&] { return server->Shutdown(deadline); });
  if (err) log.Errorf("error: {}", err.message());
  log.Sync();
  if (!err || serving_done.load()) {
    serving.join();
    return 0;
  }
  // The serving loop outlived the deadline: end without waiting for it, and without running
  // destructors under a thread that still uses what they destroy.
  std::fflush(nullptr);
  std::_Exit(0);
}

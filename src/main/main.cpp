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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "configuration/configuration.h"
#include "logging/logging.h"
#include "main/keys.h"
#include "main/options.h"
#include "server/server.h"
#include "service/jwks.h"
#include "startup/startup.h"

namespace {

using namespace kelpwave;

constexpr std::chrono::seconds kShutdownGrace{5};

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

  types::Error err = server->Shutdown(std::chrono::steady_clock::now() + kShutdownGrace);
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

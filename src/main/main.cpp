// The gateway's entry: options, process logger, configuration, keys (with the previous ones and,
// for an admin server, their key set), server; then serving in a background thread until a
// termination signal asks for an orderly shutdown.
//
// -version prints the version and -check checks the inputs (main/check.h); both end the process
// before anything is opened, with exit status 0 (for -check: 1 when the gateway would not
// start).
//
// Signals: SIGHUP, SIGINT, SIGTERM and SIGQUIT stop the gateway. Readiness turns to "stopping"
// at once, both servers go on serving for shutdown.drainDelay, and then stop with
// shutdown.timeout (5 s) for the requests in progress; the process has ended by then, whatever
// still runs. Further stop signals are dropped. SIGUSR1 reopens the log files (rotation), at any
// time from the start on.
//
// Under a service manager that passes $NOTIFY_SOCKET (systemd's Type=notify) the gateway sends
// READY=1 once both servers serve and STOPPING=1 when a stop signal comes; a server that cannot
// start sends no READY=1, so the manager fails the start.
//
// Exit status: 0 after a shutdown (also when the server never started), 2 after an option
// error or a fatal start-up error (configuration, keys, server assembly, the API server channel's
// TLS files), which is logged at the panic level and ends the process at once. Every file
// output is written out on each way.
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
#include "logging/logger_config.h"
#include "logging/logging.h"
#include "main/check.h"
#include "main/keys.h"
#include "main/notify.h"
#include "main/options.h"
#include "server/server.h"
#include "service/jwks.h"
#include "startup/startup.h"

#ifndef KELPWAVE_VERSION
#define KELPWAVE_VERSION "unknown"
#endif

namespace {

using namespace kelpwave;
using Clock = std::chrono::steady_clock;

// How long before the shutdown's deadline the callers still waiting for a turn with the API
// server are answered (503), so that their replies and access log lines are written in time; half
// the stop's time when that is shorter.
constexpr std::chrono::seconds kAnswerWaiting{1};

// Runs `shutdown` (which returns by `deadline`); if it is still running `lead` before the
// deadline, every caller still waiting for its turn with the API server gets its 503 then.
template <class F>
auto ShutdownAnsweringWaiters(Clock::time_point deadline, Clock::duration lead, F shutdown) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread answer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline - lead, [&] { return done; })) external::grpc::CancelWaiting();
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

// Blocked in every thread (the mask is inherited by the threads made after it), so that they
// reach only the sigwait calls below and never end the process by their default action. A
// signal that arrives while one is pending is merged with it: the queue holds one.
sigset_t Signals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  return set;
}

void Wait(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

// Log rotation: on each SIGUSR1 every file output is opened again at its path. Runs on a thread
// of its own for the life of the process, so that a rotation is served during a stop as well.
void ReopenOnSignal(const sigset_t& set) {
  // Made with every signal blocked, so that no signal meant for the process is taken by it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread([set] {
    for (;;) {
      Wait(set);
      if (types::Error err = logging::ReopenFiles()) {
        logging::Logger().Errorf("Log files: {}", err.message());
      } else {
        logging::Logger().Info("Log files reopened");
      }
    }
  }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The end of the process without waiting for what still runs (a call that does not return),
// and without running destructors under threads that still use what they destroy.
[[noreturn]] void EndNow(int status) {
  logging::SyncFiles();
  std::fflush(nullptr);
  std::_Exit(status);
}

int CheckOnly(const main::Options& options) {
  std::vector<main::Finding> found = main::Check(options);
  size_t errors = 0;
  for (const main::Finding& f : found) {
    std::printf("%s\n", f.Line().c_str());
    if (f.error) ++errors;
  }
  bool starts = main::WouldStart(found);
  std::printf("%s: %zu error(s), %zu warning(s)\n", starts ? "the gateway would start" : "the gateway would not start",
              errors, found.size() - errors);
  return starts ? 0 : 1;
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
  if (options.version) {
    std::printf("kelpwave-gateway %s\n", KELPWAVE_VERSION);
    return 0;
  }
  if (options.check) return CheckOnly(options);

  // Before the logger's writer thread exists, so that it inherits the mask: a rotation that
  // comes during start-up waits for the reopening thread instead of ending the process.
  const sigset_t reopen = Signals({SIGUSR1});
  pthread_sigmask(SIG_BLOCK, &reopen, nullptr);

  // Its outcome is reported by the logging set-up itself (the development fallback).
  (void)logging::InitializeLogger(options.log_config);
  logging::StructuredLogger& log = logging::Logger();
  ReopenOnSignal(reopen);
  if (!options.log_config.empty()) {
    for (const auto& s : configuration::New()->UnknownSettings(logging::Config::Reflect(), {options.log_config})) {
      log.Warn("Config: " + main::UnknownSettingMessage(s));
    }
  }

  config::Config cfg;
  // A directory that cannot be read shows as the missing file in Load below.
  (void)configuration::SetConfigPath(options.config_dir);
  if (types::Error err = configuration::Load(types::Value::Of(cfg), {"config.json"})) log.Panic(err.message());
  for (const auto& s : configuration::UnknownSettings(config::Config::Reflect(), {"config.json"})) {
    log.Warn("Config: " + main::UnknownSettingMessage(s));
  }
  for (const std::string& name : main::UnknownVariables(cfg, options.log_config)) {
    log.Warn("Config: " + main::UnknownVariableMessage(name));
  }
  if (types::Error err = cfg.Shutdown.Validate()) log.Panic(err.message());

  auto [keys, key_err] = main::LoadKeys(options.config_dir);
  if (key_err) log.Panic(key_err.message());
  if (!main::IsPair(keys)) log.Warn("Keys: " + main::NotAPairMessage(options.config_dir));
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

  const main::Notifier notify = main::Notifier::FromEnvironment();
  std::unique_ptr<web::Server> server = server::NewServer(cfg, [&notify] { notify.Send("READY=1"); });

  // Blocked before the serving thread exists, so that it and every thread it starts inherit
  // the mask; a signal that comes early waits for the sigwait instead of killing the process.
  const sigset_t stop = Signals({SIGHUP, SIGINT, SIGTERM, SIGQUIT});
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::atomic<bool> serving_done{false};
  std::thread serving([&] {
    if (types::Error err = server->ListenAndServe()) {
      logging::PlainLog("err: " + err.message());
      notify.Send("STATUS=err: " + err.message());
    }
    serving_done.store(true);
  });

  Wait(stop);
  const Clock::time_point signalled = Clock::now();
  notify.Send("STOPPING=1");
  server::Stopping(*server);
  // Serving goes on meanwhile, for the load balancers to see the readiness change.
  std::this_thread::sleep_until(signalled + cfg.Shutdown.DrainDelay);

  // The deadline holds for the whole stop: a stop that has not ended by then (the servers'
  // clean-up or the external clients' tear-down stuck) ends the process as a missed deadline
  // does.
  const Clock::time_point deadline = Clock::now() + cfg.Shutdown.Timeout;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::atomic<bool> ending{false};
  // The name as the server has it (from the configured record, which the server only copied).
  const std::string name = cfg.ServerHandler->GetName().empty() ? "Server" : cfg.ServerHandler->GetName();
  const std::string late = "error: Server[" + name + "]: shutdown deadline exceeded";
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (cv.wait_until(lock, deadline, [&] { return stopped; })) return;
    if (ending.exchange(true)) return;
    log.Error(late);
    EndNow(0);
  });

  const Clock::duration lead =
      std::min<Clock::duration>(kAnswerWaiting, std::chrono::duration_cast<Clock::duration>(cfg.Shutdown.Timeout) / 2);
  types::Error err = ShutdownAnsweringWaiters(deadline, lead, [&] { return server->Shutdown(deadline); });
  if (ending.exchange(true)) watchdog.join();  // too late: the watchdog is ending the process
  {
    std::lock_guard lock(mu);
    stopped = true;
  }
  cv.notify_all();
  watchdog.join();
  if (err) log.Errorf("error: {}", err.message());
  if (err && !serving_done.load()) EndNow(0);  // the serving loop outlived the deadline
  serving.join();
  log.Sync();
  return 0;
}

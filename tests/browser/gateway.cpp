// The gateway side of the browser tests: the application's handler set (the CORS policy of
// config.json's cors section in front of routing) with the gateway's servlet at /webapp over a
// probe service, as the gateway assembles them.
//
//   browser_gateway CONFIG_DIR
//
// reads CONFIG_DIR/config.json through the configuration loader (environment overrides
// included) and CONFIG_DIR/logging.json when present (development logging on standard error
// otherwise), serves, and prints one line "listening http://ADDRESS" on standard output once
// the socket is open (give "127.0.0.1:0" as the address for a free port). It stops on SIGINT or
// SIGTERM, or when its standard input ends, so that it never outlives the harness that started
// it.
//
// The probe service:
//   POST /webapp/account/signin   form signinID, signinPW   -> "signin ID"
//   GET  /webapp/account/whoami   query name, header X-Kelpwave-Token -> "whoami NAME token=TOKEN"
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "annotation/annotation.h"
#include "config/config.h"
#include "configuration/configuration.h"
#include "logging/logging.h"
#include "registry/registry.h"
#include "server/server.h"
#include "servlet/servlet.h"
#include "startup/startup.h"

namespace {

using namespace kelpwave;
using types::Error;

struct ProbeService : annotation::TypeAnnotation {
  annotation::MethodAnnotation signin_, whoami_;

  Error Signin(web::ServletCtxPtr ctx, web::Request* req, std::string id, std::string pw) {
    req->Response().Write("signin " + id);
    return {};
  }
  Error Whoami(web::ServletCtxPtr ctx, web::Request* req, std::string name) {
    req->Response().Write("whoami " + name + " token=" + std::string(req->Header("X-Kelpwave-Token")));
    return {};
  }

  static const types::Type* Reflect() {
    static const types::Type* t =
        types::Record<ProbeService>("ProbeService", "kelpwave/browser_test")
            .Base<annotation::TypeAnnotation>(annotation::Tag("@kelpwave:RESTService()"))
            .Field<&ProbeService::signin_>("_Signin",
                                           annotation::Tag("@kelpwave:RequestMapping(method='POST', "
                                                           "entry='/account/signin', params='[signinID, signinPW]')"))
            .Field<&ProbeService::whoami_>(
                "_Whoami",
                annotation::Tag("@kelpwave:RequestMapping(method='GET', entry='/account/whoami', params='[name]')"))
            .Method<&ProbeService::Signin>("Signin")
            .Method<&ProbeService::Whoami>("Whoami")
            .Build();
    return t;
  }
};

KELPWAVE_STARTUP(browser_gateway, annotation) { registry::RegisterType(types::TypeOf<ProbeService*>()); }

// The application's handler set, telling the harness where it listens.
class Handlers : public server::ServerHandlers {
 public:
  using server::ServerHandlers::ServerHandlers;
  types::Result<std::shared_ptr<web::Listener>> Listener(const web::ServerCtxPtr& ctx) override {
    auto result = server::ServerHandlers::Listener(ctx);
    if (result.value) {
      std::printf("listening http://%s\n", result.value->Addr().c_str());
      std::fflush(stdout);
    }
    return result;
  }
};

}  // namespace

int main(int argc, char** argv) {
  startup::Run();
  if (argc != 2) {
    std::fprintf(stderr, "usage: browser_gateway CONFIG_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string log_config = dir + "/logging.json";
  // Its outcome is reported by the logging set-up itself (the development fallback).
  (void)logging::InitializeLogger(std::filesystem::exists(log_config) ? log_config : "");

  config::Config cfg;
  // A directory that cannot be read shows as the missing file in Load below.
  (void)configuration::SetConfigPath(dir);
  if (Error err = configuration::Load(types::Value::Of(cfg), {dir + "/config.json"})) {
    std::fprintf(stderr, "browser_gateway: %s\n", err.message().c_str());
    return 2;
  }
  if (cfg.ServerHandler == nullptr) {
    std::fprintf(stderr, "browser_gateway: config.json has no serverHandler\n");
    return 2;
  }

  auto handlers = std::make_shared<Handlers>(&cfg);
  static_cast<web::ServerHandlers&>(*handlers) = static_cast<const web::ServerHandlers&>(*cfg.ServerHandler);
  auto webapp = std::make_shared<servlet::WebappServlets>();
  auto [services, err] = registry::GetInstancesByAnnotationType(types::TypeOf<annotation::RESTServiceAnnotation*>());
  if (!err) err = webapp->RegisterRESTServices(services);
  if (err) {
    std::fprintf(stderr, "browser_gateway: %s\n", err.message().c_str());
    return 2;
  }
  handlers->RegisterServlet("/webapp", webapp);
  web::Server server(handlers);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every thread started below

  std::thread serving([&] {
    if (Error e = server.ListenAndServe()) {
      std::fprintf(stderr, "browser_gateway: %s\n", e.message().c_str());
      kill(getpid(), SIGTERM);
    }
  });
  // The end of standard input (the harness gone) stops the gateway as a signal does.
  std::thread watch([] {
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    kill(getpid(), SIGTERM);
  });
  watch.detach();

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  Error stop = server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
  logging::Logger().Sync();
  return stop ? 1 : 0;
}

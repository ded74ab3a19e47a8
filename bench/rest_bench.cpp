// The server behind bench/rest_http.sh; run without arguments it has no figure of its own to
// print (that needs wrk and a second process).
//
//   bench_rest serve PORT_FILE LOG_CONFIG
//       serves on 127.0.0.1 (a free port, written to PORT_FILE) a web::Server that routes every
//       request (no CORS in front) with the REST servlet at /webapp over one service:
//       GET /webapp/account/email_confirm?token=T invokes a method that writes the seven bytes
//       "confirm"; any other context path gets the routing's 404. The process logger comes from
//       LOG_CONFIG. Stops on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "annotation/annotation.h"
#include "logging/logging.h"
#include "registry/registry.h"
#include "rest/rest.h"
#include "startup/startup.h"
#include "web/web.h"

namespace {

using namespace kelpwave;

struct ConfirmService : annotation::TypeAnnotation {
  annotation::MethodAnnotation confirm_;
  types::Error EmailConfirm(web::ServletCtxPtr ctx, web::Request* req, std::string token) {
    req->Response().Write("confirm");
    return {};
  }
  static const types::Type* Reflect() {
    static const types::Type* t =
        types::Record<ConfirmService>("ConfirmService", "kelpwave/bench")
            .Base<annotation::TypeAnnotation>(annotation::Tag("@kelpwave:RESTService()"))
            .Field<&ConfirmService::confirm_>("_EmailConfirm",
                                              annotation::Tag("@kelpwave:RequestMapping(method='GET', "
                                                              "entry='/account/email_confirm', params='[token]')"))
            .Method<&ConfirmService::EmailConfirm>("EmailConfirm")
            .Build();
    return t;
  }
};

KELPWAVE_STARTUP(bench_rest, annotation) { registry::RegisterType(types::TypeOf<ConfirmService*>()); }

class Handlers : public web::http::ServerHandlers {
 public:
  explicit Handlers(std::string port_file) : port_file_(std::move(port_file)) {
    Network = "tcp";
    Address = "127.0.0.1:0";
  }
  bool CheckOrigin(web::Request&) override { return false; }
  types::Result<std::shared_ptr<web::Listener>> Listener(const web::ServerCtxPtr& ctx) override {
    auto result = web::http::ServerHandlers::Listener(ctx);
    if (result.value) {
      std::string addr = result.value->Addr();
      std::ofstream(port_file_) << addr.substr(addr.rfind(':') + 1) << "\n";
    }
    return result;
  }

 private:
  std::string port_file_;
};

int Serve(const std::string& port_file, const std::string& log_config) {
  startup::Run();
  if (types::Error err = logging::InitializeLogger(log_config)) {
    std::fprintf(stderr, "bench_rest: %s\n", err.message().c_str());
    return 1;
  }
  auto servlet = std::make_shared<rest::RESTServlets>();
  auto [services, err] = registry::GetInstancesByAnnotationType(types::TypeOf<annotation::RESTServiceAnnotation*>());
  if (!err) err = servlet->RegisterRESTServices(services);
  if (err) {
    std::fprintf(stderr, "bench_rest: %s\n", err.message().c_str());
    return 1;
  }
  auto handlers = std::make_shared<Handlers>(port_file);
  handlers->RegisterServlet("/webapp", servlet);
  web::Server server(handlers);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started below inherits it
  std::thread serving([&] {
    if (types::Error e = server.ListenAndServe()) std::fprintf(stderr, "bench_rest: %s\n", e.message().c_str());
  });
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd.empty()) return 0;
  if (cmd == "serve" && argc == 4) return Serve(argv[2], argv[3]);
  std::fprintf(stderr, "usage: bench_rest [serve PORT_FILE LOG_CONFIG]\n");
  return 2;
}

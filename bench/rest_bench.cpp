// The server behind bench/rest_http.sh; run without arguments it has no figure of its own to
// print (that needs wrk and a second process).
//
//   bench_rest serve ADDRESS LOG_CONFIG
//       serves on ADDRESS ("127.0.0.1:8080") a web::Server that routes every request (no CORS in
//       front) with the REST servlet at /webapp over one service:
//       GET /webapp/account/email_confirm?token=T invokes a method that writes the seven bytes
//       "confirm"; any other context path gets the routing's 404. The process logger comes from
//       LOG_CONFIG. A signal ends it.
#include <cstdio>
#include <memory>
#include <string>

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

// Routes every request: no CORS in front.
struct Handlers : web::http::ServerHandlers {
  bool CheckOrigin(web::Request&) override { return false; }
};

int Serve(const std::string& address, const std::string& log_config) {
  startup::Run();
  if (types::Error err = logging::InitializeLogger(log_config)) {
    std::fprintf(stderr, "bench_rest: %s\n", err.message().c_str());
    return 1;
  }
  auto servlet = std::make_shared<rest::RESTServlets>();
  auto [services, err] = registry::GetInstancesByAnnotationType(types::TypeOf<annotation::RESTServiceAnnotation*>());
  if (!err) err = servlet->RegisterRESTServices(services);
  auto handlers = std::make_shared<Handlers>();
  handlers->Network = "tcp";
  handlers->Address = address;
  handlers->RegisterServlet("/webapp", servlet);
  // Serves until a signal ends the process.
  if (!err) err = web::Server(handlers).ListenAndServe();
  std::fprintf(stderr, "bench_rest: %s\n", err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd.empty()) return 0;
  if (cmd == "serve" && argc == 4) return Serve(argv[2], argv[3]);
  std::fprintf(stderr, "usage: bench_rest [serve ADDRESS LOG_CONFIG]\n");
  return 2;
}

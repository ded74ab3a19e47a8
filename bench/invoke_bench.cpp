// Figure of invocation by name against a hand-written dispatch doing the same job.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "context/context.h"
#include "figure.h"
#include "invoke/rest_registry.h"
#include "types/types.h"
#include "web/exchange.h"
#include "web/servlet.h"

namespace {

namespace types = kelpwave::types;
namespace web = kelpwave::web;

// Shaped like the member service's operations: (servlet context, request, string, string).
struct MemberService {
  // The one operation that is timed. The barriers make each argument count as used, so the
  // compiler cannot drop the work of preparing it. The strings come by value, so both ways of
  // calling must supply strings of their own.
  types::Error Signin(web::ServletCtxPtr ctx, web::Request* req, std::string signinID, std::string signinPW) {
    benchmark::DoNotOptimize(ctx.get());
    benchmark::DoNotOptimize(req);
    benchmark::DoNotOptimize(signinID.data());
    benchmark::DoNotOptimize(signinPW.data());
    return {};
  }
  // Registered but not called in the timed loop, like EmailConfirm below.
  types::Error Signup(web::ServletCtxPtr ctx, web::Request* req, std::string email, std::string pw) { return {}; }
  types::Error EmailConfirm(web::ServletCtxPtr ctx, web::Request* req, std::string token) { return {}; }

  // The record name and the method name given here are the two halves of "MemberService.Signin",
  // the name main invokes.
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<MemberService>("MemberService", "kelpwave/service")
                                      .Method<&MemberService::Signin>("Signin")
                                      .Method<&MemberService::Signup>("Signup")
                                      .Method<&MemberService::EmailConfirm>("EmailConfirm")
                                      .Build();
    return t;
  }
};

}  // namespace

int main() {
  using kelpwave::bench::PrintFigure;
  using kelpwave::bench::Ratio;

  // Declared before the registry and the table, and so destroyed after them: the registry is given
  // its address and the table's lambdas capture it by reference.
  MemberService service;
  auto registry = kelpwave::invoke::NewRESTRegistry();
  if (types::Error err = registry->RegisterService(types::Any(&service), "")) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }

  using Handler = std::function<types::Error(web::ServletCtxPtr, web::Request*, std::string, std::string)>;
  // The key is the whole "Service.Method" text, so the hand-written side needs one hash lookup and
  // one call through std::function.
  std::unordered_map<std::string, Handler> table;
  table["MemberService.Signin"] = [&](web::ServletCtxPtr ctx, web::Request* req, std::string a, std::string b) {
    return service.Signin(std::move(ctx), req, std::move(a), std::move(b));
  };
  table["MemberService.Signup"] = [&](web::ServletCtxPtr ctx, web::Request* req, std::string a, std::string b) {
    return service.Signup(std::move(ctx), req, std::move(a), std::move(b));
  };

  // The request is set up once, outside the timing, and both sides share it. req points into this
  // object, which therefore has to outlive the loop.
  web::internal::Exchange exchange;
  web::internal::RequestMessage message;
  message.method_string("POST");
  message.target("/webapp/account/signin");
  message.version(11);
  exchange.Start(std::move(message));
  web::Request* req = &exchange.request;
  web::ServletCtxPtr ctx = kelpwave::context::NewServletCtx(kelpwave::context::NewServerCtx());
  const std::string name = "MemberService.Signin";
  // These fill the two string parameters of Signin; ctx and req are passed separately.
  const std::vector<std::string> params = {"id", "pw"};

  // One million calls per round, with Ratio's default of 11 rounds.
  double r = Ratio(
      [&] {
        auto result = registry->Invoke(name, params, ctx, req);
        benchmark::DoNotOptimize(result);
      },
      [&] {
        auto it = table.find(name);
        // Copies are made because params is needed again on the next call; only the copies are
        // moved into the handler. The lookup needs no check for a miss, since the key was inserted
        // above.
        std::string a = params[0], b = params[1];
        types::Error err = it->second(ctx, req, std::move(a), std::move(b));
        benchmark::DoNotOptimize(err);
      },
      1'000'000);
  PrintFigure("invoke.rest_vs_handwritten", r, "<=", 5);
  return 0;
}

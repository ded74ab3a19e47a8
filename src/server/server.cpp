/*
 * Builds the gateway's server and ties its parts to the server's life cycle. NewServer publishes
 * the configured values as registry resources, has the REST services made from them, and gives one
 * ServerHandlers object the servlet, the limiter and the operations parts. The server then drives
 * that object through its overrides, which add external clients, CORS, limits and operations to
 * what the base class does. The limiter is one shared object, used by the handler set, the
 * registry, the operations parts and the connection cap alike.
 */
#include "server/server.h"

#include <string>
#include <vector>

#include "annotation/annotation.h"
#include "external/external.h"
#include "limits/limits.h"
#include "logging/logging.h"
#include "registry/registry.h"
#include "service/member_service.h"
#include "servlet/servlet.h"
#include "types/openssl.h"
#include "web/observer.h"

namespace kelpwave::server {

namespace {
// Null both without a configuration and without its external section, so Init and Destroy hand the
// same pointer to the external package.
const external::External* ExternalOf(const config::Config* cfg) {
  return cfg != nullptr ? cfg->External.get() : nullptr;
}
}  // namespace

types::Error ServerHandlers::Init(const web::ServerCtxPtr& ctx) {
  if (types::Error err = rest::ServerHandlers::Init(ctx)) return err;

  external::InitPackage(ExternalOf(Config));

  // Held as the concrete type because the credentials question is put to it before it is stored as
  // the cors::Cors that CheckOrigin uses.
  std::shared_ptr<cors::defaultCors> policy =
      Config != nullptr && Config->Cors != nullptr ? cors::New(*Config->Cors) : cors::AllowAll();
  if (policy->AllowsAnyOriginWithCredentials()) logging::Logger().Warn(kCredentialedAnyOriginWarning);
  corsHandler = std::move(policy);
  return {};
}

types::Error ServerHandlers::OnStart(const web::ServerCtxPtr& ctx) {
  if (types::Error err = rest::ServerHandlers::OnStart(ctx)) return err;
  return Ops != nullptr ? Ops->Start(GetName()) : types::Error();
}

void ServerHandlers::OnStop(const web::ServerCtxPtr& ctx) {
  if (Ops != nullptr) Ops->Stop();
  rest::ServerHandlers::OnStop(ctx);
}

void ServerHandlers::Destroy(const web::ServerCtxPtr& ctx) {
  external::DestroyPackage(ExternalOf(Config));
  rest::ServerHandlers::Destroy(ctx);
}

bool ServerHandlers::CheckOrigin(web::Request& req) { return corsHandler != nullptr && corsHandler->Handle(req); }

// False lets the request go on, so whatever cannot be matched to a limited operation passes here
// unlimited.
bool ServerHandlers::BeforeBody(web::Request& req) {
  if (Limiter == nullptr || Webapp == nullptr || req.Method() != "POST") return false;
  auto [context_path, err] = web::getContextPath(req.Path());
  if (err || context_path != Webapp->ContextPath) return false;
  const rest::MethodMapping* mapping = Webapp->Mapping(req);
  if (mapping == nullptr) return false;
  // Matched on the mapped method, not the URL, so changing an entry path keeps its limit while
  // renaming a method needs a change here. The comparison is exact: a POST mapped to
  // MemberService.SigninByCookie equals no row and returns false.
  static const std::pair<std::string_view, limits::Endpoint> kLimited[] = {
      {"MemberService.Signin", limits::Endpoint::kSignin},
      {"MemberService.Signup", limits::Endpoint::kSignup},
      {"MemberService.ForgotPassword", limits::Endpoint::kForgotPassword},
  };
  for (const auto& [method, endpoint] : kLimited) {
    if (mapping->Method != method) continue;
    if (!Limiter->Refuse(endpoint, req)) return false;
    // For the observer: the refusal and the route it refused, no servlet having run.
    web::NoteRoute(Webapp->Route(req));
    web::NoteLimited();
    return true;
  }
  return false;
}

// Makes the same choice of policy as Init, on a temporary one and without a server; the two must
// stay in step.
bool AllowsAnyOriginWithCredentials(const config::Config& cfg) {
  return (cfg.Cors != nullptr ? cors::New(*cfg.Cors) : cors::AllowAll())->AllowsAnyOriginWithCredentials();
}

void Stopping(const web::Server& server) {
  // The cast gives null for a handler set of another type, and Ops may be null too; either way
  // nothing is done.
  if (auto* handlers = dynamic_cast<const ServerHandlers*>(server.ServerHandler.get()); handlers && handlers->Ops) {
    handlers->Ops->Stopping();
  }
}

std::unique_ptr<web::Server> NewServer(const config::Config& cfg, std::function<void()> started) {
  logging::StructuredLogger& log = logging::Logger();
  if (cfg.ServerHandler == nullptr) log.Panic("Config: serverHandler must be specified");

  // A name already taken keeps its first value; nothing else can fail here.
  (void)registry::RegisterResource("VerifyKey", types::Any(cfg.VerifyKey));
  (void)registry::RegisterResource("SignKey", types::Any(cfg.SignKey));
  (void)registry::RegisterResource(service::kTokenAudienceResource, types::Any(cfg.Token.Audience));
  (void)registry::RegisterResource(service::kPreviousVerifyKeysResource, types::Any(cfg.PreviousVerifyKeys));
  std::shared_ptr<limits::Limiter> limiter;
  if (cfg.Limits != nullptr) {
    auto [made, lerr] = limits::New(*cfg.Limits, cfg.External != nullptr ? cfg.External->Redis.get() : nullptr);
    if (lerr) log.Panic(lerr.message());
    limiter = std::move(made);
  }
  // A name already taken keeps its first value.
  (void)registry::RegisterResource(limits::kLimiterResource, types::Any(limiter));

  // The instances get their resources injected here, so every RegisterResource call above has to
  // come first.
  auto [services, err] = registry::GetInstancesByAnnotationType(types::TypeOf<annotation::RESTServiceAnnotation*>());
  if (err) log.Panic(err.message());
  auto webapp = std::make_shared<servlet::WebappServlets>();
  if (types::Error rerr = webapp->RegisterRESTServices(services)) log.Panic(rerr.message());

  // The handler set keeps this pointer to cfg, which Init and Destroy read later. The assignment
  // below copies only the web::ServerHandlers part, leaving Config and the other derived members
  // alone.
  auto handlers = std::make_shared<ServerHandlers>(&cfg);
  // The settings layer by value: the configured record keeps no link to the running server.
  static_cast<web::ServerHandlers&>(*handlers) = static_cast<const web::ServerHandlers&>(*cfg.ServerHandler);
  handlers->Limiter = limiter;
  // Has to precede the next line, which moves webapp away and would leave null to store.
  handlers->Webapp = webapp;
  handlers->RegisterServlet("/webapp", std::move(webapp));

  std::function<uint64_t()> store_errors;
  // The lambda owns a share of the limiter, so it stays valid after NewServer returns; without a
  // limiter the function stays empty.
  if (limiter != nullptr) store_errors = [limiter] { return limiter->StoreErrors(); };
  auto [ops, ops_err] = ops::Operations::New({.admin = cfg.Admin.get(),
                                              .access_log = cfg.AccessLog.get(),
                                              .key_set = cfg.KeySet,
                                              .limits_store_errors = store_errors,
                                              .limiter = limiter});
  if (ops_err) log.Panic(ops_err.message());
  handlers->Ops = ops;
  const limits::Settings* bounds = cfg.Limits.get();
  web::ServerOptions options{.observer = ops ? ops->Observer() : nullptr, .started = std::move(started)};
  options.max_body_bytes = limits::Settings::MaxBodyBytesOf(bounds);
  options.body_memory = limits::Settings::BodyMemoryOf(bounds);
  options.header_timeout = limits::Settings::HeaderTimeoutOf(bounds);
  // With a setting of 0 neither option is assigned. The cap and the function that tells clients
  // apart are set together, since counting per client needs both.
  if (bounds != nullptr && bounds->MaxConnectionsPerClient > 0 && limiter != nullptr) {
    options.max_connections_per_client = bounds->MaxConnectionsPerClient;
    options.client_of = [limiter](const web::Request& req) { return limiter->ClientOf(req); };
  }
  return std::make_unique<web::Server>(handlers, std::move(options));
}

}  // namespace kelpwave::server

#include "web/handlers.h"

#include <fmt/format.h>

#include "logging/logging.h"
#include "types/bytes.h"

namespace kelpwave::web {

types::Result<std::string> getContextPath(const std::string& path) {
  std::string_view p(path);
  p = types::TrimWhiteSpace(p);
  if (p.empty() || p.front() != '/') return types::Error(fmt::format("The path[{}] must started /", path));
  p.remove_prefix(1);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string_view first = p.substr(0, p.find('/'));
  types::Result<std::string> out;
  out.value.reserve(first.size() + 1);
  out.value += '/';
  out.value += first;
  return out;
}

namespace http {

// Copies of this object made after the first registration share the table, so a change here shows
// in them too; a copy made earlier starts its own.
void ServerHandlers::RegisterServlet(const std::string& path, std::shared_ptr<web::Servlet> servlet) {
  if (!servlets_) servlets_ = std::make_shared<std::map<std::string, std::shared_ptr<web::Servlet>>>();
  if (!servlet) {  // nothing to serve the path: as if never registered
    servlets_->erase(path);
    return;
  }
  // Must come before the move below, which leaves the pointer empty.
  servlet->setContextPath(path);
  (*servlets_)[path] = std::move(servlet);
}

// The lookup is an exact match on the context path. A path without a leading "/", such as "*", has
// none and also ends in null.
std::shared_ptr<web::Servlet> ServerHandlers::Servlet(const ServerCtxPtr&, const Request& req) {
  auto [context_path, err] = getContextPath(req.Path());
  if (err) {
    logging::Logger().Warnf("Bad Request {}", err.message());
    return nullptr;
  }
  if (servlets_) {
    auto it = servlets_->find(context_path);
    if (it != servlets_->end() && it->second) return it->second;
  }
  logging::Logger().Warnf("Servlet is not exist for url[{}]", req.Path());
  return nullptr;
}

bool ServerHandlers::CheckOrigin(Request&) { return true; }

void ServerHandlers::OnError(const ServerCtxPtr& ctx, Request& req, const web::Error& err) {
  if (ErrorServelt) {
    ServletCtxPtr sctx = ErrorServelt->ServletCtx(ctx);
    // The whole web::Error travels inside the types::Error, so the error servlet can recover the
    // code with As as well as the text.
    sctx->SetAttribute(context::ErrorKey(), types::Any(types::Error::Of(err, err.Message())));
    // The error servlet's own failure has nowhere further to go: it is the last handler.
    (void)ErrorServelt->Handle(sctx, req);
    return;
  }
  Response& res = req.Response();
  res.Reset();
  // A code outside 100 to 999 cannot be sent as a three-digit status: 0, the default of
  // web::Error, becomes 500.
  res.SetStatus(err.Code >= 100 && err.Code <= 999 ? static_cast<int>(err.Code) : 500);
  res.SetContentType("text/plain; charset=utf-8");
  res.SetBody(err.Message());
}

types::Error ServerHandlers::Init(const ServerCtxPtr& ctx) {
  if (!servlets_) return {};
  // Servlets run in the map's order, sorted by path, not in order of registration. After an error
  // the later ones are not called, and the earlier ones are not undone here.
  for (auto& [path, servlet] : *servlets_) {
    if (types::Error err = servlet->Init(ctx)) return err;
  }
  return {};
}

types::Error ServerHandlers::OnStart(const ServerCtxPtr& ctx) {
  if (!servlets_) return {};
  for (auto& [path, servlet] : *servlets_) {
    if (types::Error err = servlet->OnStart(ctx)) return err;
  }
  return {};
}

void ServerHandlers::OnStop(const ServerCtxPtr& ctx) {
  if (!servlets_) return;
  for (auto& [path, servlet] : *servlets_) servlet->OnStop(ctx);
}

void ServerHandlers::Destroy(const ServerCtxPtr& ctx) {
  if (!servlets_) return;
  for (auto& [path, servlet] : *servlets_) servlet->Destroy(ctx);
}

const types::Type* ServerHandlers::Reflect() {
  static const types::Type* t =
      types::Record<ServerHandlers>("ServerHandlers", "kelpwave/web/http").Base<web::ServerHandlers>().Build();
  return t;
}

}  // namespace http
}  // namespace kelpwave::web

// Servlets: the request handlers that the server mounts by context path.
//
// A servlet is registered under a context path ("/webapp") with the handler set's
// RegisterServlet, which also tells the servlet its path (setContextPath). For each request
// whose first path segment matches, the server makes a fresh servlet context with ServletCtx
// and calls Handle with it; Handle writes the reply through the request's Response, or returns
// an error that the server turns into the reply (a web::Error gives the status code, any other
// error gives 500).
//
// A concrete servlet derives from Servlets and overrides what it needs, calling the base's
// operation explicitly where it extends it.
//
// Thread safety: Init, OnStart, OnStop, Destroy and setContextPath are called from one thread
// at a time (registration and the server's lifecycle). Handle, ServletCtx and RequestPath are
// called for many requests at once, each on a request coroutine on an IO loop (several loops
// run at once): Handle must not block the thread, and waits only through task::Suspend or
// task::RunBlocking (task/task.h); a servlet guards any state it changes while serving, with
// locks held only for short sections and never across a wait.
#pragma once

#include <memory>
#include <string>

#include "context/context.h"
#include "types/error.h"
#include "web/request.h"

namespace kelpwave::web {

using ServerCtxPtr = std::shared_ptr<context::ServerCtx>;
using ServletCtxPtr = std::shared_ptr<context::ServletCtx>;

class Servlet {
 public:
  virtual ~Servlet() = default;

  // Once, when the server is shut down.
  virtual void Destroy(const ServerCtxPtr& ctx) = 0;
  // For each request routed to the servlet; an error becomes the reply.
  virtual types::Error Handle(const ServletCtxPtr& ctx, Request& req) = 0;
  // Once per start, before the socket is opened.
  virtual types::Error Init(const ServerCtxPtr& ctx) = 0;
  // Once per start, when serving begins.
  virtual types::Error OnStart(const ServerCtxPtr& ctx) = 0;
  // Once per start, when serving ends.
  virtual void OnStop(const ServerCtxPtr& ctx) = 0;
  // The request's path below the servlet's context path.
  virtual std::string RequestPath(const Request& req) const = 0;
  // A new servlet context for one request, holding the server context.
  virtual ServletCtxPtr ServletCtx(const ServerCtxPtr& ctx) = 0;
  // Once, at registration.
  virtual void setContextPath(const std::string& path) = 0;
};

// The servlet base: does nothing and answers every request with the default reply (status 200,
// empty body).
class Servlets : public Servlet {
 public:
  std::string ContextPath;

  void Destroy(const ServerCtxPtr&) override {}
  types::Error Handle(const ServletCtxPtr&, Request&) override { return {}; }
  types::Error Init(const ServerCtxPtr&) override { return {}; }
  types::Error OnStart(const ServerCtxPtr&) override { return {}; }
  void OnStop(const ServerCtxPtr&) override {}
  // The request's path with every occurrence of ContextPath removed (not only the leading
  // one): "/webapp/x/webapp/y" under "/webapp" gives "/x/y", "/webapp" gives "".
  std::string RequestPath(const Request& req) const override;
  ServletCtxPtr ServletCtx(const ServerCtxPtr& ctx) override { return context::NewServletCtx(ctx); }
  void setContextPath(const std::string& path) override { ContextPath = path; }
};

namespace internal {
// RequestPath's rule on a plain path.
std::string StripAll(const std::string& path, const std::string& context_path);
}  // namespace internal

}  // namespace kelpwave::web

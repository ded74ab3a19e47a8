// The handler set a Server runs: the ServerHandler interface and its HTTP-layer implementation.
//
// web::http::ServerHandlers is the settings of web::ServerHandlers (settings.h) plus the servlet
// table, routing by context path, the error reply and the fan-out of the lifecycle callbacks to
// the servlets. An application derives from it, overrides what it needs (Init, OnStart, OnStop,
// Destroy, CheckOrigin) and calls the base's operation explicitly where it extends it. It is
// reflected with the settings' keys only, so one flat settings object fills it, and it copies
// by value (the copy shares the registered servlets).
//
// Routing: the context path is "/" followed by the first segment of the request's normalised
// path ("/webapp/account/signin" -> "/webapp"; "/" -> "/"); a servlet registered under any other
// form ("/webapp/", "webapp") is never reached.
//
// Thread safety: RegisterServlet, the settings and ErrorServelt are written before the server
// starts and only read while it serves; nothing here takes a lock. CheckOrigin, Servlet and
// OnError are called for many requests at once, all on IO threads: CheckOrigin and Servlet in
// the first stage, outside any coroutine, where they must neither block nor wait; OnError there
// too for the 404 replies of routing, and on the request's coroutine after a servlet's error
// (so an error servlet answers a 404 without waiting, and waits only through task::Suspend or
// task::RunBlocking otherwise).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "types/error.h"
#include "web/error.h"
#include "web/listener.h"
#include "web/request.h"
#include "web/servlet.h"
#include "web/settings.h"

namespace kelpwave::web {

// Everything a Server asks of its handler set.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;

  // True when the request has been answered completely (a CORS preflight, say) and no servlet
  // is to run. Runs on an IO thread outside any coroutine: must neither block nor wait.
  virtual bool CheckOrigin(Request& req) = 0;
  virtual void Destroy(const ServerCtxPtr& ctx) = 0;
  virtual int64_t GetConcurrency() const = 0;
  virtual Duration GetHandshakeTimeout() const = 0;
  virtual Duration GetKeepAlive() const = 0;
  virtual int64_t GetMaxMessageSize() const = 0;
  virtual std::string GetName() const = 0;
  virtual int64_t GetReadBufferSize() const = 0;
  virtual Duration GetReadTimeout() const = 0;
  virtual std::shared_ptr<const TLSSettings> GetTLSConfig() const = 0;
  virtual int64_t GetWriteBufferSize() const = 0;
  virtual Duration GetWriteTimeout() const = 0;
  virtual types::Error Init(const ServerCtxPtr& ctx) = 0;
  virtual types::Result<std::shared_ptr<web::Listener>> Listener(const ServerCtxPtr& ctx) = 0;
  // Renders `err` as the reply.
  virtual void OnError(const ServerCtxPtr& ctx, Request& req, const web::Error& err) = 0;
  virtual types::Error OnStart(const ServerCtxPtr& ctx) = 0;
  virtual void OnStop(const ServerCtxPtr& ctx) = 0;
  virtual void RegisterServlet(const std::string& path, std::shared_ptr<web::Servlet> servlet) = 0;
  // A new server context; the server asks for one at every start.
  virtual ServerCtxPtr ServerCtx() = 0;
  // The servlet for the request, or null. Runs on an IO thread outside any coroutine: must
  // neither block nor wait.
  virtual std::shared_ptr<web::Servlet> Servlet(const ServerCtxPtr& ctx, const Request& req) = 0;
  virtual types::Error Validate() = 0;
  // Asked once per request that reaches a servlet or has a body, on its request coroutine (so
  // it may wait through task::Suspend), before the body is read: for a request with a body
  // right after CheckOrigin (routing comes after the body), for one without right before its
  // servlet. True when it has answered the request (the response holds the reply): the body is
  // then not read and no servlet runs. The default asks nothing.
  virtual bool BeforeBody(Request& req) { return false; }
};

namespace http {

class ServerHandlers : public web::ServerHandlers, public ServerHandler {
 public:
  ServerHandlers() = default;
  // The given settings, no servlet yet.
  explicit ServerHandlers(const web::ServerHandlers& settings) : web::ServerHandlers(settings) {}

  // Renders error replies when set; set only in code.
  std::shared_ptr<web::Servlet> ErrorServelt;

  // Stores `servlet` under `path` as given (replacing an earlier one) and tells it the path.
  void RegisterServlet(const std::string& path, std::shared_ptr<web::Servlet> servlet) override;
  // Routing (see the top); logs a warning and returns null when no servlet serves the path.
  std::shared_ptr<web::Servlet> Servlet(const ServerCtxPtr& ctx, const Request& req) override;
  // Answers every request itself: true, and the reply stays the default (200, empty body).
  // Handler sets that route to servlets override it.
  bool CheckOrigin(Request& req) override;
  // With ErrorServelt: hands it the error under the context key "ErrorKey" (as a types::Error
  // of kind web::Error). Otherwise clears the reply completely (status, headers, cookies, body)
  // and answers err.Code with "text/plain; charset=utf-8" and the cause's text.
  void OnError(const ServerCtxPtr& ctx, Request& req, const web::Error& err) override;

  // The servlets' Init / OnStart in turn; the first error is returned at once.
  types::Error Init(const ServerCtxPtr& ctx) override;
  types::Error OnStart(const ServerCtxPtr& ctx) override;
  // The servlets' OnStop / Destroy.
  void OnStop(const ServerCtxPtr& ctx) override;
  void Destroy(const ServerCtxPtr& ctx) override;

  // The settings layer's.
  types::Error Validate() override { return web::ServerHandlers::Validate(); }
  types::Result<std::shared_ptr<web::Listener>> Listener(const ServerCtxPtr& ctx) override {
    return web::ServerHandlers::Listener(ctx);
  }
  ServerCtxPtr ServerCtx() override { return web::ServerHandlers::ServerCtx(); }
  int64_t GetConcurrency() const override { return web::ServerHandlers::GetConcurrency(); }
  Duration GetHandshakeTimeout() const override { return web::ServerHandlers::GetHandshakeTimeout(); }
  Duration GetKeepAlive() const override { return web::ServerHandlers::GetKeepAlive(); }
  int64_t GetMaxMessageSize() const override { return web::ServerHandlers::GetMaxMessageSize(); }
  std::string GetName() const override { return web::ServerHandlers::GetName(); }
  int64_t GetReadBufferSize() const override { return web::ServerHandlers::GetReadBufferSize(); }
  Duration GetReadTimeout() const override { return web::ServerHandlers::GetReadTimeout(); }
  std::shared_ptr<const TLSSettings> GetTLSConfig() const override { return web::ServerHandlers::GetTLSConfig(); }
  int64_t GetWriteBufferSize() const override { return web::ServerHandlers::GetWriteBufferSize(); }
  Duration GetWriteTimeout() const override { return web::ServerHandlers::GetWriteTimeout(); }

  // The servlet table; null until the first registration.
  const std::shared_ptr<std::map<std::string, std::shared_ptr<web::Servlet>>>& servlets() const { return servlets_; }

  static const types::Type* Reflect();

 private:
  std::shared_ptr<std::map<std::string, std::shared_ptr<web::Servlet>>> servlets_;
};

}  // namespace http

// The context path of a request path: "/" and its first segment; an error when the path does
// not begin with "/" ("The path[%s] must started /").
types::Result<std::string> getContextPath(const std::string& path);

}  // namespace kelpwave::web

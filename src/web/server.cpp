#include "types/thread_annotations.h"
#include "web/server.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "logging/logging.h"
#include "web/engine.h"
#include "web/exchange.h"

namespace kelpwave::web {

struct Server::Bound {
  std::shared_ptr<web::ServerHandler> handler;
  ServerCtxPtr ctx;
};

Server::~Server() = default;

std::string Server::serverMessage(const std::string& text) const {
  // Concatenated, not formatted: a per cent sign or brace in the name is copied as it is.
  return "Server[" + ServerHandler->GetName() + "]: " + text;
}

types::Error Server::ListenAndServe() {
  if (!ServerHandler) return types::Error("Server: server handler must be specified");
  web::ServerHandler& h = *ServerHandler;
  {
    // Validate writes the settings: never while another start reads them.
    types::MutexLock lock(mu_);
    if (stopChan_ || starting_) return types::Error(serverMessage("already running. Stop it before starting it again"));
    starting_ = true;
  }
  // Until the socket is open a failure leaves the server idle.
  auto fail = [this](types::Error err) {
    types::MutexLock lock(mu_);
    starting_ = false;
    cv_.NotifyAll();
    return err;
  };
  if (types::Error err = h.Validate()) return fail(err);
  ServerCtxPtr ctx = h.ServerCtx();
  if (!ctx) return fail(types::Error(serverMessage("ServerCtx is nil")));

  if (types::Error err = h.Init(ctx)) return fail(err);
  auto [listener, err] = h.Listener(ctx);
  if (err) return fail(err);
  if (!listener) return fail(types::Error(serverMessage("Listener gave no socket")));

  // A new engine for every start, made once the socket is open (before, it would only start
  // threads to throw them away).
  internal::EngineOptions options;
  options.handler = [bound = std::make_shared<const Bound>(Bound{ServerHandler, ctx})](internal::Exchange& x) {
    return httpHandler(*bound, x);
  };
  options.name = h.GetName();
  options.concurrency = h.GetConcurrency();
  if (h.GetReadBufferSize() > 0) options.read_buffer_size = static_cast<size_t>(h.GetReadBufferSize());
  if (h.GetWriteBufferSize() > 0) options.write_buffer_size = static_cast<size_t>(h.GetWriteBufferSize());
  options.read_timeout = h.GetReadTimeout();
  options.write_timeout = h.GetWriteTimeout();
  options.observer = options_.observer;
  options.io_threads = options_.io_threads;
  options.head_handler = [bound = std::make_shared<const Bound>(Bound{ServerHandler, ctx})](internal::Exchange& x) {
    return headHandler(*bound, x);
  };
  options.max_body_bytes = static_cast<size_t>(std::max<int64_t>(options_.max_body_bytes, 0));
  options.body_memory = static_cast<size_t>(std::max<int64_t>(options_.body_memory, 0));
  options.header_timeout = std::max(options_.header_timeout, Duration::zero());
  options.max_connections_per_client = options_.max_connections_per_client;
  if (options_.client_of) {
    options.client_of = [client_of = options_.client_of](internal::Exchange& x) { return client_of(x.request); };
  }
  options.idle_timeout = options_.idle_timeout;
  options.over_cap_path = options_.over_cap_path;
  options.no_store = options_.no_store;
  auto engine = std::make_shared<internal::Engine>(std::move(options));

  {
    types::MutexLock lock(mu_);
    starting_ = false;
    stopChan_ = true;
    stopClosed_ = false;
    stopWg_ = 1;
    ctx_ = ctx;
    hs_ = engine;
  }
  return handleServer(listener, ctx);
}

types::Error Server::handleServer(const std::shared_ptr<Listener>& listener, const ServerCtxPtr& ctx) {
  web::ServerHandler& h = *ServerHandler;
  std::shared_ptr<Listener> cell = listener;
  // The clean-up step, on every way out.
  auto cleanup = [&] {
    // On the way out a failed close leaves nothing to undo; the run's own outcome is what is returned.
    if (cell) (void)cell->Close();
    h.OnStop(ctx);
    logging::Logger().Info(serverMessage("Stopped"));
    types::MutexLock lock(mu_);
    stopWg_ = 0;
    cv_.NotifyAll();
  };

  if (types::Error err = h.OnStart(ctx)) {
    cleanup();
    return err;
  }

  // The serving task and its one result; the stop flag tells a failure of our own making
  // (the listener closed by Shutdown) from a real one.
  struct Outcome {
    std::atomic<bool> stop{false};
    bool ready = false;
    types::Error error;
  };
  auto outcome = std::make_shared<Outcome>();
  std::shared_ptr<internal::Engine> engine;
  {
    types::MutexLock lock(mu_);
    engine = hs_;
  }
  std::thread serving;
  try {
    serving = std::thread([this, engine, listener, outcome] {
      types::Error err = engine->Serve(listener);
      types::MutexLock lock(mu_);
      outcome->ready = true;
      if (err && !outcome->stop.load()) outcome->error = err;
      cv_.NotifyAll();
    });
  } catch (const std::system_error& e) {
    cleanup();
    return types::Error(serverMessage(std::string("cannot start serving: ") + e.what()));
  }

  logging::Logger().Info(serverMessage("Started"));
  if (options_.started) options_.started();

  types::Error result;
  {
    types::MutexLock lock(mu_);
    while (!outcome->ready && !stopClosed_) cv_.Wait(mu_);
    if (outcome->ready) {
      result = outcome->error;
    } else {
      outcome->stop.store(true);
      lock.Unlock();
      // The close only ends the accept loop, whose outcome is awaited below.
      (void)listener->Close();
      lock.Lock();
      while (!outcome->ready) cv_.Wait(mu_);
      cell.reset();
    }
  }
  serving.join();
  cleanup();
  return result;
}

types::Error Server::Shutdown(Deadline deadline) {
  types::MutexLock lock(mu_);
  if (!stopChan_) return types::Error("server must be started before stopping it");
  if (!stopClosed_) {
    stopClosed_ = true;
    cv_.NotifyAll();
  }
  while (stopWg_ != 0) {
    if (!cv_.WaitUntil(mu_, deadline) && stopWg_ != 0) return types::Error(serverMessage("shutdown deadline exceeded"));
  }
  if (destroying_ || !stopChan_) {
    // Another Shutdown calls Destroy: wait for it to finish.
    while (destroying_) cv_.Wait(mu_);
    return {};
  }
  destroying_ = true;
  ServerCtxPtr ctx = ctx_;
  lock.Unlock();
  ServerHandler->Destroy(ctx);
  lock.Lock();
  destroying_ = false;
  stopChan_ = false;
  stopClosed_ = false;
  ctx_.reset();
  hs_.reset();
  cv_.NotifyAll();
  return {};
}

void Server::onError(const std::shared_ptr<web::ServerHandler>& handler, const ServerCtxPtr& ctx, Request& req,
                     const types::Error& err) {
  if (const web::Error* e = err.As<web::Error>()) {
    handler->OnError(ctx, req, *e);
  } else {
    // A servlet that returns a plain error: a failure on the server's side.
    handler->OnError(ctx, req, web::Error{500, err});
  }
}

internal::Continuation Server::httpHandler(const Bound& bound, internal::Exchange& x) {
  const std::shared_ptr<web::ServerHandler>& handler = bound.handler;
  const ServerCtxPtr& ctx = bound.ctx;
  Request& req = x.request;
  // For a request with a body, CheckOrigin and BeforeBody ran before it was read.
  if (!x.head_done && handler->CheckOrigin(req)) return nullptr;
  std::shared_ptr<web::Servlet> servlet = handler->Servlet(ctx, req);
  if (!servlet) {
    // Answered here, on the IO thread: requests nobody serves stay cheap however busy the
    // servlets are.
    // One shared cause for every such reply: errors are immutable, and a 404 flood should not
    // allocate one each.
    static const types::Error kNotFound("Not Found");
    handler->OnError(ctx, req, web::Error{404, kNotFound});
    return nullptr;
  }
  // The servlet's label for an observer: the context path routing matched, the path's first
  // segment, which the path begins with.
  size_t end = x.path.find('/', 1);
  x.servlet = std::string_view(x.path).substr(0, end);
  // The run's state by reference (the engine's handler holds it, and serving ends only after
  // every request has), the servlet by value: the continuation fits inside itself.
  return [&bound, servlet = std::move(servlet), &x] {
    Request& req = x.request;
    if (!x.head_done && bound.handler->BeforeBody(req)) return;
    ServletCtxPtr sctx = servlet->ServletCtx(bound.ctx);
    if (types::Error err = servlet->Handle(sctx, req)) onError(bound.handler, bound.ctx, req, err);
  };
}

}  // namespace kelpwave::web

namespace kelpwave::web {

internal::Continuation Server::headHandler(const Bound& bound, internal::Exchange& x) {
  if (bound.handler->CheckOrigin(x.request)) {
    x.answered = true;
    return nullptr;
  }
  return [&bound, &x] {
    if (bound.handler->BeforeBody(x.request)) x.answered = true;
  };
}

}  // namespace kelpwave::web

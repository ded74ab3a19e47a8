// Server: runs a handler set over its listening socket and drives the handler set's lifecycle.
//
// Building and running one (settings usually come from the configuration loader):
//
//   web::ServerHandlers settings;          // or a record filled by the configuration loader
//   settings.Network = "tcp";
//   settings.Address = "127.0.0.1:8080";
//   struct Handlers : web::http::ServerHandlers {   // the application's handler set
//     using web::http::ServerHandlers::ServerHandlers;
//     bool CheckOrigin(web::Request&) override { return false; }   // route every request
//   };
//   auto handlers = std::make_shared<Handlers>(settings);
//   handlers->RegisterServlet("/webapp", my_servlet);   // without it every request gets 404
//   web::Server server(handlers);
//   std::thread serving([&] { if (auto err = server.ListenAndServe()) ...; });   // blocks
//   ...
//   types::Error err = server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
//   serving.join();
//
// A handler set that keeps http::ServerHandlers::CheckOrigin answers every request itself
// (status 200, empty body) and never reaches a servlet; the application's handler set
// overrides it.
//
// One run, in order: Validate, ServerCtx (a new server context), Init, Listener, OnStart,
// serving, then OnStop and the log line "Server[<name>]: Stopped" when serving ends, and
// Destroy only through Shutdown. A failing Init or Listener leaves the server idle (nothing is
// undone); a failing OnStart closes the socket and runs OnStop. ListenAndServe returns the
// error that ended the run, or success when Shutdown ended it. A server can be started again
// after Shutdown has returned; each start makes a new server context and a new engine.
//
// States: idle -> starting (ListenAndServe until the socket is open) -> running -> ended (the
// serving loop stopped by itself or OnStart failed) or stopping (Shutdown) -> idle (Shutdown
// done). ListenAndServe while starting, running or ended fails with "Server[<name>]: already
// running. Stop it before starting it again"; Shutdown while idle or starting fails with
// "server must be started before stopping it".
//
// With an observer (ServerOptions) the server tells it of every connection and reply, each reply
// with the context path of the servlet that served it (web/observer.h).
//
// Requests: CheckOrigin, routing and the 404 replies run on the engine's IO threads, in the
// request's first stage; a servlet's Handle (and an error reply that follows it) then runs on a
// request coroutine on the same IO loop, with a new servlet context per request. Handle waits
// only through task::Suspend or task::RunBlocking (task/task.h), which yield the loop to other
// connections meanwhile.
//
// Thread safety: ListenAndServe and Shutdown may be called from any threads, also at the same
// time; the server's state is guarded by one mutex and the stop flag of a run is atomic. The
// handler set and its servlets must not be changed while the server runs. A Server must be
// idle, or its ListenAndServe must have returned and Shutdown been called, before it is
// destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "types/error.h"
#include "types/thread_annotations.h"
#include "web/continuation.h"
#include "web/handlers.h"
#include "web/observer.h"

namespace kelpwave::web {

namespace internal {
class Engine;
struct Exchange;
}  // namespace internal

// How a server runs, beyond its handler set's settings; the defaults are those of a plain server.
struct ServerOptions {
  // Told of every connection and reply (observer.h); null: nobody is, at no cost.
  std::shared_ptr<Observer> observer;
  // IO loops (threads) of each run; 0: one per core the process may run on.
  int io_threads = 0;
  // The largest request body (413 beyond it), and the most that the bodies of the requests in
  // progress may hold together (503 with Retry-After for one that does not fit; 0: no bound).
  int64_t max_body_bytes = 1024 * 1024;
  int64_t body_memory = 64 * 1024 * 1024;
  // Bounds the reading of a request, head and body (and a new connection's wait for its first
  // byte); the connection closes when it passes. With the settings' read timeout the shorter
  // holds. 0 or less: none.
  Duration header_timeout = std::chrono::seconds(60);
  // Connections that one client may hold (the client of a connection's latest request, as
  // `client_of` names it); one more is answered 503 with Retry-After and closed. 0: no cap.
  int64_t max_connections_per_client = 0;
  std::function<std::string(const Request&)> client_of{};
  // When above 0, bounds how long a connection may wait idle for its next request; the read
  // timeout then bounds only the reading of a request from its first byte. 0: the read timeout
  // bounds both.
  std::chrono::nanoseconds idle_timeout{0};
  // A path still served over the concurrency cap: up to as many connections again as the cap
  // are read, a request for exactly this path is served (and the connection closed after it),
  // any other answered 503. Empty: a connection over the cap gets 503 unread.
  std::string over_cap_path{};
  // The replies the server writes by itself, for requests that no handler sees (malformed,
  // too large, over a bound), carry "Cache-Control: no-store".
  bool no_store = false;
  // Called at each start once the server serves, right after its "Started" line, on the thread
  // of ListenAndServe; it must not wait for the server. None: nothing is.
  std::function<void()> started;
};

class Server {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  explicit Server(std::shared_ptr<web::ServerHandler> handler, ServerOptions options = {})
      : ServerHandler(std::move(handler)), options_(std::move(options)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the server and blocks until serving ends (see the top).
  types::Error ListenAndServe();
  // Stops a running (or ended) server: wakes the serving loop, waits for it to finish (OnStop
  // and "Stopped"), then calls Destroy and leaves the server idle. The wait ends at `deadline`
  // at the latest: then the error "Server[<name>]: shutdown deadline exceeded" is returned,
  // the loop goes on finishing and Destroy is left to a later Shutdown. A Shutdown that finds
  // another one in progress waits with it and returns its outcome without a second Destroy.
  types::Error Shutdown(Deadline deadline);

  // The handler set; given at creation.
  const std::shared_ptr<web::ServerHandler> ServerHandler;

 private:
  std::string serverMessage(const std::string& text) const;
  types::Error handleServer(const std::shared_ptr<Listener>& listener, const ServerCtxPtr& ctx);
  // What the requests of one run share: the handler set and the server context.
  struct Bound;
  // The engine's request handler: the first stage on the IO thread, the servlet in the
  // returned continuation (on a request coroutine).
  static internal::Continuation httpHandler(const Bound& bound, internal::Exchange& x);
  // The first stage's part for a request with a body, once its head is read: CheckOrigin, then
  // BeforeBody on the request coroutine.
  static internal::Continuation headHandler(const Bound& bound, internal::Exchange& x);
  static void onError(const std::shared_ptr<web::ServerHandler>& handler, const ServerCtxPtr& ctx, Request& req,
                      const types::Error& err);

  const ServerOptions options_;
  mutable types::Mutex mu_;
  types::CondVar cv_;
  bool starting_ GUARDED_BY(mu_) = false;    // ListenAndServe between its checks and the open socket
  bool stopChan_ GUARDED_BY(mu_) = false;    // stopChan present: from a successful start until Shutdown is done
  bool stopClosed_ GUARDED_BY(mu_) = false;  // stopChan closed: a Shutdown has asked the serving loop to stop
  int stopWg_ GUARDED_BY(mu_) = 0;           // serving loops not yet finished (0 or 1)
  bool destroying_ GUARDED_BY(mu_) = false;  // a Shutdown is calling Destroy
  ServerCtxPtr ctx_ GUARDED_BY(mu_);
  std::shared_ptr<internal::Engine> hs_ GUARDED_BY(mu_);
};

}  // namespace kelpwave::web

// The HTTP/1.1 engine under Server: Beast over Asio, internal to the web module.
//
// `Serve` may be called once per Engine: the server makes a new engine for each start.
//
// IO runs on one event loop per thread (by default one thread per core the process may run
// on), each connection on one loop, async all the way: no IO thread blocks. Each request is
// first handed to the handler on its loop, outside any coroutine; the handler may return a
// second stage (servlet work), which runs at once as a stackful coroutine on the same loop
// (task/runtime.h): work that does not wait costs a switch onto a pooled stack and back, and
// work that waits does so through task::Suspend or task::RunBlocking, yielding the loop to the
// other connections meanwhile. RunBlocking hands its function to a blocking pool shared by the
// loops, of about one thread per core, which grows up to `max_blocking_threads` only while its
// threads are blocked (further work queues). The reply is written from the loop once the
// coroutine has ended. A request that cannot get a stack is answered 503 and its connection
// closed.
//
// Replies: HTTP/1.1 keep-alive (HTTP/1.0 only when the client asks for it), pipelined requests
// answered in order, a Server header with `name` and a Date header on every reply,
// "text/plain; charset=utf-8" when the handler set no Content-Type, HEAD answered without the
// body (its Content-Length is the body's). Content-Length, Transfer-Encoding and Connection
// are the engine's to write; a handler that sets "Connection: close" has the connection closed
// after its reply. Headers over kHeaderLimit get 431, bodies over max_body_bytes 413, malformed
// requests 400 (so does an HTTP/1.1 request without a Host line, any request with two or with a
// Host that is not a host and optional port, a field folded onto a next line, and one whose
// framing is ambiguous: a Transfer-Encoding that does not end in chunked, or one beside a
// Content-Length), a chunked request whose Transfer-Encoding also names another coding 501;
// each then closes the connection. A handler or continuation that throws gets a
// plain 500.
//
// Thread safety: Serve runs on one thread and blocks; Close of the listener it serves on may
// come from any thread and makes Serve return once every open connection has finished, the
// requests in progress included: a suspended request goes on until its operation resumes it.
// The handler is called on several IO threads at once; one Exchange is only ever used by one
// thread at a time (its loop's: the handler's first stage, then its continuation on the
// coroutine, then the engine). The Engine must outlive its Serve call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "task/runtime.h"
#include "types/error.h"
#include "web/continuation.h"
#include "web/listener.h"
#include "web/observer.h"

namespace kelpwave::web::internal {

struct Exchange;

// The first stage of a request, on its loop; the Continuation it returns (web/continuation.h) is
// the servlet work, run on a request coroutine, and is empty when the reply is ready.
using Handler = std::function<Continuation(Exchange&)>;

struct EngineOptions {
  Handler handler;
  std::string name;  // the Server header; none when empty
  // Connections served at once; one more is answered 503 and closed. 0 or less: no cap.
  int64_t concurrency = 256 * 1024;
  // A request's first bytes land in a small buffer of the connection; a request that does not
  // fit goes on in a buffer of this size (0: 4096), given back once the connection is idle.
  size_t read_buffer_size = 4096;
  // Replies are written straight from the response, the header block from a buffer of the
  // connection; that buffer is kept between requests while it is no larger than this (0: 4096).
  size_t write_buffer_size = 4096;
  // Bounds the idle wait for a request, and then the reading of that request from its first
  // byte; the connection is closed when it passes. 0: none.
  std::chrono::nanoseconds read_timeout{0};
  // Bounds the writing of each reply; the connection is closed when it passes. 0: none.
  std::chrono::nanoseconds write_timeout{0};
  // When above 0, bounds the idle wait for a request in place of read_timeout (which then
  // bounds only the reading of a request from its first byte).
  std::chrono::nanoseconds idle_timeout{0};
  // When set (with a cap), a connection over the cap is still read, up to `concurrency` such
  // connections besides the capped ones: a request for exactly this path (a liveness check,
  // say) is served as any other, anything else answered 503; either reply closes it. Only
  // beyond those is a connection answered 503 without its request being read.
  std::string over_cap_path{};
  // The replies the engine writes itself (400, 413, 431, 501 and 503, the one over the cap
  // included) carry "Cache-Control: no-store", as a server whose every reply must not be
  // cached wants them to.
  bool no_store = false;
  int io_threads = 0;  // 0: one per usable core
  // The bound of the blocking pool that RunBlocking uses.
  size_t max_blocking_threads = 4096;
  // A request coroutine that holds its loop longer than this without yielding is logged as a
  // warning (with its path); 0: never.
  std::chrono::nanoseconds watchdog = task::kDefaultWatchdog;
  // Told of connections and replies (web/observer.h); none when null.
  std::shared_ptr<Observer> observer;
  // The largest request body; a longer one is answered 413 and the connection closed.
  size_t max_body_bytes = 1024 * 1024;
  // The most memory the bodies of all the requests being read or served hold at once (a body
  // counts its declared length, a chunked one max_body_bytes). A request whose body would take
  // the total past it is answered 503 with "Retry-After: 1" before its body is read, and the
  // connection closed. 0: no bound.
  size_t body_memory = 64 * 1024 * 1024;
  // Bounds the reading of each request, head and body, from its first byte, and a new
  // connection's wait for its first request; the connection is closed when it passes. With a
  // read_timeout as well, the shorter holds. 0: none.
  std::chrono::nanoseconds header_timeout{std::chrono::seconds(60)};
  // The connections one client may hold: a connection counts for the client that `client_of`
  // names for its latest request, from that request's head on. A request that would make one
  // more is answered 503 with "Retry-After: 1" and its connection closed. 0 (or no client_of):
  // no cap.
  int64_t max_connections_per_client = 0;
  std::function<std::string(Exchange&)> client_of{};
  // For a request whose body follows its head: the part of the first stage that runs once the
  // head has been read, on the loop, before the body is read (Exchange::head_done tells the
  // first stage it ran). A continuation it returns runs on a request coroutine, still before
  // the body is read. Either may answer the request by setting Exchange::answered: its body is
  // then not read (dropped unread when its length is known and the client is not waiting for
  // "100 Continue", else the connection is closed after the reply) and `handler` is not called.
  // Empty: the body is read at once.
  Handler head_handler{};
};

class Engine {
 public:
  explicit Engine(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Serves connections accepted on `listener` until it is closed; then stops accepting, closes
  // idle connections, lets requests in progress finish (a read or write in progress gets a few
  // seconds at most, a continuation as long as it takes, its reply then closing the
  // connection) and returns an error like the
  // platform's for an accept on a closed socket: "accept tcp 127.0.0.1:8080: use of closed
  // network connection". Any other accept failure also ends serving, with its own error.
  types::Error Serve(const std::shared_ptr<Listener>& listener);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Limits that are fixed, not settings.
inline constexpr size_t kHeaderLimit = 8 * 1024;

}  // namespace kelpwave::web::internal

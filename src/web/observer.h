// What a server tells an observer about its connections and replies: the hooks that metrics and
// an access log are built on. A server without an observer makes none of these calls and reads
// no clock for them.
//
//   struct Counting : web::Observer {
//     void OnReply(const web::ReplyInfo& r) override { ++replies[r.loop]; }   // one slot per loop
//   };
//   web::Server server(handlers, web::ServerOptions{.observer = std::make_shared<Counting>()});
//
// Every call comes on the IO thread of the connection concerned, inside the engine: it must be
// short and must neither block nor wait (no Suspend, no RunBlocking, no lock held for long).
// `loop` is the index of that IO loop, 0 up to the number of loops of the run, the same for every
// call about one connection: an observer that keeps one set of counters per loop has each set
// written by one thread only, so counters bumped for every request never share a contended
// cache line. The texts of a ReplyInfo are valid for the length of the call.
//
// NoteUpstream, NoteRoute, NoteLimited and NoteTokenFailure are for code on a request coroutine
// (a servlet and what it calls): they record what the request called or met, which its ReplyInfo
// then carries.
//
// Thread safety: the calls come from several IO threads at once, each about its own connections;
// an observer guards whatever it shares between loops. It must outlive the server's runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelpwave::web {

class Request;

// One reply, once it has been written (or its writing failed because the client left).
struct ReplyInfo {
  size_t loop = 0;
  // The request as sent; method and path are empty for a request that could not be read (400,
  // 413, 431). The path is the normalised one, without the query.
  std::string_view method;
  std::string_view path;
  // The context path of the servlet that served the request; empty when none did (routing found
  // none, the CORS policy answered it, it could not be read).
  std::string_view servlet;
  std::string_view remote;    // "127.0.0.1:51234", empty when unknown
  std::string_view upstream;  // the last target NoteUpstream recorded for the request, or empty
  // The route within the servlet that served the request (NoteRoute), or empty.
  std::string_view route;
  // The request was refused by an abuse limit (NoteLimited).
  bool limited = false;
  // Why the request's sign-in token was refused (NoteTokenFailure), or empty.
  std::string_view token_failure;
  int status = 0;
  uint64_t body_bytes = 0;  // the body as sent (0 for HEAD and bodiless statuses)
  // From the request's first byte to the end of the reply's writing.
  std::chrono::nanoseconds duration{0};
  // The request answered (its headers and peer), valid for the call; an empty one for a
  // request that could not be read.
  const Request* request = nullptr;
  std::string_view request_id;  // see scope.h
  // The gRPC status name of the request's upstream call, empty when none was made, and the time
  // it waited for its turn (RequestScope::NoteUpstream).
  std::string_view upstream_code;
  std::chrono::nanoseconds upstream_wait{0};
};

class Observer {
 public:
  virtual ~Observer() = default;

  // A connection was accepted and is served on `loop` (open), or it has ended (closed); each
  // opened connection is closed exactly once.
  virtual void OnConnection(size_t loop, bool open) {}
  // A connection beyond the concurrency cap: answered 503 and closed without being read.
  virtual void OnRefused(size_t loop) {}
  // A reply to a request (see ReplyInfo); not called for the refused connections above.
  virtual void OnReply(const ReplyInfo& reply) {}
};

// On a request coroutine of an observed server: records `target` for the request being served
// (a later call replaces it). Anywhere else, or on a server without observer, it does nothing.
void NoteUpstream(std::string_view target);
// The same for the route that serves the request: a servlet's own name for the entry it found,
// such as "/account/signin". Only the view is kept: the text must stay as it is while the server
// runs (an entry of a table built before serving does).
void NoteRoute(std::string_view route);
// The same for a refusal by an abuse limit.
void NoteLimited();
// The same for a sign-in token that was refused, by a short reason from a fixed set; the text
// must stay as it is while the server runs (a literal does).
void NoteTokenFailure(std::string_view reason);

}  // namespace kelpwave::web

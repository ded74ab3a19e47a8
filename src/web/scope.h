// What code on a request coroutine (a servlet and everything it calls) may ask of the request it
// serves, and tell it, without the request being passed down every call in between:
//
//   if (web::RequestScope* scope = web::CurrentScope()) {
//     client_context.AddMetadata("x-request-id", std::string(scope->ID()));
//     if (!scope->WatchClient(&waiter)) ...;     // the client has gone already
//     ...                                         // wait; waiter.OnClientGone() may come meanwhile
//     scope->UnwatchClient();
//     scope->NoteUpstream("MemberService.signin", "OK", waited);
//   }
//
// The request's id is its X-Request-Id header when that is 1 to 128 visible ASCII characters
// (0x21 to 0x7E), else 32 random lower-case hex digits (128 bits) made for it once; Request::ID
// gives the same. It is not sent back to the client.
//
// A watched client is one whose connection the server reads while the request is served: when
// the client closes it (end of stream; a half-closed connection counts as gone) or resets it,
// the watcher is told, once, on the request's IO loop, while the coroutine waits. Bytes of a
// next request that come meanwhile are kept for it (up to the request buffer's bound; beyond
// that the watch ends quietly). The reply is still written as usual.
//
// Thread safety: everything here is for the request's own coroutine (and, for OnClientGone, its
// IO loop, which runs one of them at a time): a scope is never used from two threads.
#pragma once

#include <chrono>
#include <string_view>

namespace kelpwave::web {

class ClientWatch {
 public:
  // The client of the watched request has gone. Called on the request's IO loop while its
  // coroutine is suspended; must not block.
  virtual void OnClientGone() noexcept = 0;

 protected:
  ~ClientWatch() = default;
};

class RequestScope {
 public:
  // The request's id (see the top); valid while the request is served.
  virtual std::string_view ID() = 0;
  // Has `watch` told when the client goes, until UnwatchClient (one watch at a time: a second
  // replaces the first). False, and `watch` is never told, when the client is gone already.
  virtual bool WatchClient(ClientWatch* watch) = 0;
  virtual void UnwatchClient() = 0;
  // For the reply's report (ReplyInfo): the upstream target the request called, the gRPC status
  // name its call ended with (empty when no call was made) and how long it waited for its turn.
  // A later note replaces an earlier one.
  virtual void NoteUpstream(std::string_view target, std::string_view code, std::chrono::nanoseconds wait) = 0;

 protected:
  ~RequestScope() = default;
};

// The scope of the request served on the calling request coroutine; null anywhere else.
RequestScope* CurrentScope();

}  // namespace kelpwave::web

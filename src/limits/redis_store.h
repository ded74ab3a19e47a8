// Token buckets kept in Redis, so that every gateway in front of one Redis spends the same
// budget per client; internal to the limits module (and its tests).
//
// Each limited request is one atomic step in Redis: a Lua script, loaded on every new
// connection and called by its SHA1 (EVALSHA; a NOSCRIPT answer, as after a restart or a
// SCRIPT FLUSH, has the call sent again as EVAL, which loads it anew). The script reads the
// server's clock (TIME), so that instances whose clocks disagree count alike, and keeps a
// bucket as the microsecond at which it is full again, under a key that expires at that moment:
// Redis holds a key only for a client whose bucket is not full.
//
// How the calls travel: one connection, pipelined, served by a thread of the store's own that
// runs hiredis's asynchronous client over poll(). A caller (a request coroutine) queues its call,
// wakes the thread through an eventfd and suspends (task::Suspend); the thread sends whatever is
// queued in one write, reads replies as they come and resumes each caller on its own loop. One
// thread and one connection keep every caller's wait to one round trip however many IO loops
// there are, never block an IO thread, and do not take any of the process's Redis pool's three
// connections. The blocking alternative (a thread per connection waiting on replies) would need
// a second thread to keep the deadlines while the first waits on a stalled server.
//
// Failure: a call not answered within `timeout` of being queued ends as failed (its reply, should
// it come later, is dropped). So does every call while there is no connection: the thread
// connects on the first call, and after a failed connection on the first call 50 ms later
// (doubling up to 1 s while it keeps failing), answering the calls in between at once. A
// connect that has not completed within 1 s, or a connection that answers nothing for
// max(1 s, 2 x timeout) while calls are out, is closed, so that a server that stopped answering
// costs bounded memory. Failures are counted (Errors) and reported at warn level, one line per
// 10 s at most.
//
// Thread safety: Take may be called from any number of threads at once; Errors too.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "limits/internal.h"
#include "types/error.h"

namespace kelpwave::limits::internal {

class RedisStore {
 public:
  struct Options {
    std::string network;  // "tcp" (address host:port, an IPv6 host in brackets) or "unix" (a path)
    std::string address;
    std::chrono::nanoseconds timeout{std::chrono::milliseconds(50)};
    // Appended to the warn lines: what the gateway does while the store fails.
    std::string consequence;
  };

  // One limited request: the bucket's key and its settings in, the outcome out.
  struct Call {
    std::string key;
    int64_t interval_us = 1;   // microseconds per token, >= 1
    int64_t tolerance_us = 0;  // (burst - 1) tokens' worth
    // Out: whether the store answered, and then the microseconds until a token is back (0: one
    // was taken).
    bool answered = false;
    int64_t wait_us = 0;
  };

  // Starts the thread (which connects on the first call). Fails on an address it cannot use.
  static types::Result<std::unique_ptr<RedisStore>> New(Options options);
  // Ends the thread; calls still out end as failed.
  ~RedisStore();
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  // Takes a token for `call`, waiting (task::Suspend) for the answer or the timeout.
  void Take(Call& call);

  // Calls that ended as failed so far.
  uint64_t Errors() const;

  // The script, and its SHA1 in hex (for tests).
  static const std::string& Script();
  static const std::string& ScriptSha();

 private:
  class Loop;
  explicit RedisStore(std::unique_ptr<Loop> loop);

  std::unique_ptr<Loop> loop_;
};

// A limiter's use of the store: the store and each endpoint's bucket settings in its units.
struct SharedBuckets {
  struct Endpoint {
    bool limited = false;
    int64_t interval_us = 1;
    int64_t tolerance_us = 0;
  };
  std::unique_ptr<RedisStore> store;
  std::array<Endpoint, 3> endpoints;  // by limits::Endpoint
  bool fail_closed = false;
};

}  // namespace kelpwave::limits::internal

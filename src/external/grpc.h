// The process-wide client of the API server.
//
// InitPackage opens one plaintext HTTP/2 channel to the settings' address (used unchanged as the
// gRPC target; `network` is not used) and keeps it, with the client over it, for the rest of the
// process. Opening does not wait for the API server: the channel connects in the background,
// and calls made while the server is unreachable fail with the Unavailable status. A channel
// that cannot be made at all is a fatal start-up error (panic level, exit status 2).
//
// Exec is what request code calls:
//   auto [json, err] = external::grpc::Exec("MemberService.signin", {id, password});
// It splits the name at its dots (the first piece is the target, the second the method; more
// pieces are ignored), sends the parameters in order, empty ones included, and returns the
// reply's result or the call's error ("rpc error: code = %s desc = %s"). Without a client it
// fails with "GRPC Client is not initialized".
//
// At most one call to the API server is in flight in the whole process. Callers wait for their
// turn in arrival order, in a list of suspended callers (task::Suspend: a request coroutine
// yields and holds no thread; a plain thread blocks). When a call completes, grpc's callback
// thread starts the next caller's call at once and then resumes the finished caller. A waiting
// caller costs one call record in its own frame (about 700 bytes), the copies of its
// parameters, and what task::Suspend keeps for one wait; the list itself allocates nothing and
// has no limit of its own: every waiting caller is one request in service, so the server's
// concurrency bounds it.
//
// With `callTimeout` above 0 a call that runs longer fails with the DeadlineExceeded status and
// frees its turn; its time in line does not count. 0 (the default) lets a call run until the
// API server answers or the connection fails.
//
// Thread safety: InitPackage runs at server start, before requests are served; Exec may be
// called from any thread or request coroutine at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.h"

namespace kelpwave::external::grpc {

struct GRPC {
  std::string Network;                       // not used
  std::string Address;                       // the gRPC target, such as host:port
  std::chrono::nanoseconds CallTimeout{0};   // 0: no limit

  static const types::Type* Reflect();
};

// Sets the process-wide client up; nothing happens when `settings` is null.
void InitPackage(const GRPC* settings);

// Calls Service.method of the API server with `params`; see the top of this file.
types::Result<std::string> Exec(std::string_view name, const std::vector<std::string>& params);

namespace internal {
// How many callers wait for their turn at this moment, the one in flight not counted.
size_t Waiting();
}  // namespace internal

}  // namespace kelpwave::external::grpc

// The API server's protocol and the client of its one method.
//
// proto/server_grpc.proto is compiled at build time. It has no package, so its messages
// ServerInput {target, method, params}, ServerOutput {result} and ServerParam {type, data,
// isCollection} and its service KelpwaveApiServer live in the global namespace, and the method's
// path on the wire is "/KelpwaveApiServer/exec". They are named here in this module's namespace
// too. A peer that serves the API server's side implements KelpwaveApiServer::Service from
// "server_grpc/server_grpc.grpc.pb.h".
//
// KelpwaveApiServerClient makes the unary call over one channel:
//   auto client = server_grpc::NewKelpwaveApiServerClient(channel);
//   grpc::ClientContext ctx;                          // per-call options (deadline, metadata)
//   auto [out, err] = client->Exec(&ctx, input);      // waits through task::Suspend
// StartExec is the same call without the wait: it returns at once and reports the status to a
// callback, for callers that chain calls.
//
// A failed call's error reads "rpc error: code = Unavailable desc = <the status message>", with
// the status code's name in CamelCase (StatusError, CodeName).
//
// Thread safety: a client may be used from any number of threads at once; its channel is shared
// by all calls. The functions are pure.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string_view>

#include "server_grpc/server_grpc.grpc.pb.h"
#include "server_grpc/server_grpc.pb.h"
#include "types/types.h"

namespace kelpwave::server_grpc {

using ServerInput = ::ServerInput;
using ServerOutput = ::ServerOutput;
using ServerParam = ::ServerParam;
using KelpwaveApiServer = ::KelpwaveApiServer;

inline constexpr std::string_view kExecMethod = "/KelpwaveApiServer/exec";

class KelpwaveApiServerClient {
 public:
  // Gets the call's status; runs once, on one of grpc's threads, or on the calling thread
  // before StartExec returns.
  using Done = std::function<void(::grpc::Status)>;

  virtual ~KelpwaveApiServerClient() = default;

  // Starts the call "/KelpwaveApiServer/exec" with `in` and the options set on `ctx`, and
  // returns. `ctx`, `in` and `out` must stay alive until `done` has been called; `out` is filled
  // from the reply when the status is OK. `done` must not block.
  virtual void StartExec(::grpc::ClientContext* ctx, const ServerInput* in, ServerOutput* out, Done done) = 0;

  // The call, waited for through task::Suspend: the reply, or the status error.
  types::Result<ServerOutput> Exec(::grpc::ClientContext* ctx, const ServerInput& in);
};

// The client over `channel` (made with grpc::CreateChannel), through grpc's callback API.
std::shared_ptr<KelpwaveApiServerClient> NewKelpwaveApiServerClient(std::shared_ptr<::grpc::Channel> channel);

// "OK", "Canceled", "Unknown", "InvalidArgument", ... "Unauthenticated"; "Code(N)" for a code
// outside the canonical ones.
std::string CodeName(::grpc::StatusCode code);

// The error of a failed call: "rpc error: code = %s desc = %s" with CodeName and the status
// message. Success for an OK status.
types::Error StatusError(const ::grpc::Status& status);

}  // namespace kelpwave::server_grpc

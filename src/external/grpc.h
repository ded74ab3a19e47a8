// The process-wide client of the API server.
//
// InitPackage opens one plaintext HTTP/2 channel to the settings' address (used unchanged as the
// gRPC target; `network` is not used) and keeps it, with the client over it, for the rest of the
// process. Opening does not wait for the API server: the channel connects in the background,
// and calls made while the server is unreachable fail with the Unavailable status. A channel
// that cannot be made at all is a fatal start-up error (panic level, exit status 2).
//
// With `tls` the channel is TLS instead:
//   "grpc": {"address": "api.internal:9443",
//            "tls": {"caFile": "api-ca.pem", "certFile": "gw.pem", "keyFile": "gw.key"}}
// caFile holds the PEM certificates that verify the API server (empty: grpc's default roots,
// which are $GRPC_DEFAULT_SSL_ROOTS_FILE_PATH when set, else the system's); certFile and
// keyFile, given together or not at all, the certificate chain and unencrypted private key the
// gateway shows for mutual TLS; serverName the name the server's certificate must carry when it
// differs from the address's host. InitPackage reads the files as their paths are given (the
// entry point makes relative ones relative to the configuration directory). A file that cannot
// be read or holds no such PEM block, or a key that is not the certificate's, is a fatal
// start-up error naming the file. A server the channel cannot verify is never sent a call:
// calls fail with the Unavailable status.
//
// Exec is what request code calls:
//   auto [json, err] = external::grpc::Exec("MemberService.signin", {id, password});
// It splits the name at its dots (the first piece is the target, the second the method; more
// pieces are ignored), sends the parameters in order, empty ones included, and returns the
// reply's result or the call's error ("rpc error: code = %s desc = %s"). Without a client it
// fails with "GRPC Client is not initialized". A parameter that is not valid UTF-8 cannot be a
// string of the message: it fails with the Internal status before anything is sent.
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
// For health checks and metrics the client reports, without changing what it does: the
// channel's connectivity as grpc has it (State: asking never starts a connection), the callers
// waiting for their turn (Waiting), and each completed call to a CallObserver.
//
// Thread safety: InitPackage runs at server start, before requests are served; Exec, State,
// Waiting and SetCallObserver may be called from any thread or request coroutine at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.h"

namespace kelpwave::external::grpc {

// Transport security of the channel; see the top of this file.
struct TLS {
  std::string CaFile{};      // empty: the default roots
  std::string CertFile{};    // with KeyFile: the client certificate
  std::string KeyFile{};
  std::string ServerName{};  // empty: the address's host

  static const types::Type* Reflect();
};

struct GRPC {
  std::string Network;                       // not used
  std::string Address;                       // the gRPC target, such as host:port
  std::chrono::nanoseconds CallTimeout{0};   // 0: no limit
  std::shared_ptr<grpc::TLS> TLS{};          // null: plaintext

  static const types::Type* Reflect();
};

// Sets the process-wide client up; nothing happens when `settings` is null.
void InitPackage(const GRPC* settings);

// Calls Service.method of the API server with `params`; see the top of this file.
types::Result<std::string> Exec(std::string_view name, const std::vector<std::string>& params);

// The connectivity of the channel to the API server; kNone without a client.
enum class ChannelState { kNone, kIdle, kConnecting, kReady, kTransientFailure, kShutdown };
ChannelState State();
// "none", then grpc's names: "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
std::string_view StateName(ChannelState state);

// How many callers wait for their turn at this moment, the one in flight not counted.
size_t Waiting();

// Told of every call that went to the API server, once it has completed: on the caller's own
// thread or request coroutine, after its wait and before Exec returns. Calls that fail before
// leaving ("GRPC Client is not initialized", a malformed name) are not told.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // `name` as given to Exec ("MemberService.signin"), the status code (grpc::StatusCode as a
  // number: 0 is OK) and how long the call took from leaving to its answer, its time in line
  // not counted.
  virtual void OnCall(std::string_view name, int code, std::chrono::nanoseconds took) = 0;
};
// Replaces the observer; null: none, and calls read no clock for it. Calls already under way
// report to the observer they started with, which they keep alive until then.
void SetCallObserver(std::shared_ptr<CallObserver> observer);

namespace internal {
inline size_t Waiting() { return grpc::Waiting(); }
}  // namespace internal

}  // namespace kelpwave::external::grpc

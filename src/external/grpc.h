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
// Calls wait for their turn in a line, in arrival order: with `maxInFlight` 0 or 1 (the default)
// one call is in flight in the whole process at a time; with N above 1 up to N are, side by side
// on the one channel, and their answers may come back in any order. Callers are admitted in the
// order they came, never overtaking an earlier one. A waiting caller is suspended (task::Suspend:
// a request coroutine yields and holds no thread; a plain thread blocks); when a call completes,
// grpc's callback thread starts the next caller's call at once and then resumes the finished
// caller. A waiting caller costs one call record in its own frame (about 800 bytes), the copies
// of its parameters, and what task::Suspend keeps for one wait; waiting allocates nothing.
//
// A caller leaves the line without its call being sent, with an error of kind NoTurn (message
// "Service Unavailable"; the caller answers 503 with a Retry-After), when
//   - `maxWaiting` (0: no bound) callers wait already (it is refused at once);
//   - it has waited `waitTimeout` (nanoseconds, 0: no limit);
//   - it runs for a request whose client has gone meanwhile (web::RequestScope::WatchClient);
//   - CancelWaiting has been called (the shutdown's deadline comes).
// Wait times are kept by one thread of the client's, started by the first InitPackage with a
// waitTimeout, which sleeps until the first waiter's deadline (waiters share the timeout, so
// their deadlines come in line order). The client's going is heard on the request's IO loop.
// A call in flight runs to its answer or to its `callTimeout`. On a request coroutine the call
// carries the request's id as the metadata "x-request-id", and the request's report notes the
// call's target, status name and time in line (web::RequestScope::NoteUpstream).
//
// With `callTimeout` above 0 a call that runs longer fails with the DeadlineExceeded status and
// frees its turn; its time in line does not count. 0 (the default) lets a call run until the
// API server answers or the connection fails.
//
// For health checks and metrics the client reports, without changing what it does: the
// channel's connectivity as grpc has it (State: asking never starts a connection), the callers
// waiting for their turn (Waiting), the line's figures (Stats), and each completed call to a
// CallObserver.
//
// Thread safety: InitPackage runs at server start, before requests are served; Exec, State,
// Waiting, Stats, CancelWaiting and SetCallObserver may be called from any thread or request
// coroutine at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "task/task.h"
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
  std::string Network;                      // not used
  std::string Address;                      // the gRPC target, such as host:port
  std::chrono::nanoseconds CallTimeout{0};  // 0: no limit
  std::shared_ptr<grpc::TLS> TLS{};         // null: plaintext
  int64_t MaxInFlight = 0;                  // calls in flight at once; 0 or 1: one at a time
  int64_t MaxWaiting = 0;                   // callers waiting at most; 0: no bound
  std::chrono::nanoseconds WaitTimeout{0};  // longest wait for a turn; 0: no limit

  static const types::Type* Reflect();
};

// Sets the process-wide client up; nothing happens when `settings` is null. A negative
// maxInFlight, maxWaiting or waitTimeout is a fatal start-up error naming the setting.
void InitPackage(const GRPC* settings);

// The kind of the error of a call that got no turn and was never sent (see the top).
struct NoTurn {
  enum class Why { kFull, kTimedOut, kGone, kCancelled };
  Why why = Why::kFull;
  // What the caller tells its client in Retry-After.
  static constexpr int64_t kRetryAfterSeconds = 1;

  std::string Error() const { return "Service Unavailable"; }
};

// Every caller waiting for its turn at this moment leaves the line with a NoTurn error of
// kCancelled, and so does every later caller that would have to wait, until the next
// InitPackage (callers with a free turn still make their calls). Returns how many left now.
size_t CancelWaiting();

// Calls Service.method of the API server with `params`; see the top of this file.
types::Result<std::string> Exec(std::string_view name, const std::vector<std::string>& params);

// Exec, and then `then` on the reply's result, for computation that follows the call and must
// not hold the caller's loop (a signature): what it returns is what Exec returns. It runs only
// for a call that was answered OK, once, before the call is noted in the request's report and by
// the observer; any other outcome is returned as Exec returns it. On a request coroutine it runs
// on grpc's callback thread that took the answer, or on the blocking pool (task::SuspendThen)
// while other callers wait for their turn, for an answer over 64 KiB, and for an answer that came
// before the caller had parked: at least one turn of the loop fewer than Exec then RunBlocking.
// So `then` computes and does not wait: no sleeping, locks only for short sections, no calls of
// this client; on a plain thread it runs on the caller.
types::Result<std::string> Exec(std::string_view name, const std::vector<std::string>& params,
                                task::FunctionRef<types::Result<std::string>(std::string& result)> then);

// The connectivity of the channel to the API server; kNone without a client.
enum class ChannelState { kNone, kIdle, kConnecting, kReady, kTransientFailure, kShutdown };
ChannelState State();
// "none", then grpc's names: "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
std::string_view StateName(ChannelState state);

// How many callers wait for their turn at this moment, the ones in flight not counted.
size_t Waiting();

// The line at this moment, and what it has refused since the process started.
struct LineStats {
  size_t waiting = 0;
  size_t in_flight = 0;
  // How long the oldest call in flight has run; 0 when none is.
  std::chrono::nanoseconds oldest{0};
  // Callers that left without their call, by NoTurn::Why.
  uint64_t full = 0, timed_out = 0, gone = 0, cancelled = 0;
};
LineStats Stats();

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
// Replaces the observer; null: none. Calls already under way
// report to the observer they started with, which they keep alive until then.
void SetCallObserver(std::shared_ptr<CallObserver> observer);

namespace internal {
inline size_t Waiting() { return grpc::Waiting(); }
}  // namespace internal

}  // namespace kelpwave::external::grpc

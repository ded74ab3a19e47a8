// The access log: one JSON line per reply of the gateway's server, written through the process
// logger's output machinery (the same "stdout", "stderr" and file outputs, files buffered and
// written behind by the logger's writer thread):
//
//   {"time":"2026-12-21T09:00:59.959+0900","remote":"10.0.0.7:51234","method":"POST",
//    "path":"/webapp/account/signin","status":200,"size":212,"duration":0.004117,
//    "upstream":"MemberService.signin","request_id":"4f0c9a...","client":"203.0.113.5",
//    "upstream_code":"OK","upstream_wait":0.000312}
//
// `time` is the local time the reply was written, `path` the normalised path without its query,
// `size` the bytes of the body sent, `duration` seconds from the request's first byte to the reply
// written, `upstream` the API server call the request made (empty when none). `request_id` is the
// request's id (web/scope.h: the X-Request-Id it came with, or one made for it), `client` the
// address the abuse limits count (limits::Limiter::ClientOf: the forwarded address when the peer
// is a trusted proxy, else the peer's), `upstream_code` the gRPC status name the API server call
// ended with (empty when no call was made, also when the call got no turn), `upstream_wait` the
// seconds it waited for its turn. Query strings,
// bodies, headers (cookies and tokens among them) are never written, so no password, token or
// form field reaches the log through it. Connections refused over the concurrency cap are not
// requests and have no line (the metrics count them).
//
// Thread safety: OnReply may be called from every IO thread at once; lines are written whole.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "limits/limits.h"
#include "logging/logging.h"
#include "types/error.h"
#include "web/observer.h"

namespace kelpwave::ops {

class AccessLog final : public web::Observer {
 public:
  // Opens `output_paths` as the logging configuration opens its outputs; fails with the error of
  // the first that cannot be opened. `clients` tells the client of a request; null: a limiter
  // that trusts no proxy (the peer's address).
  static types::Result<std::shared_ptr<AccessLog>> Open(const std::vector<std::string>& output_paths,
                                                        std::shared_ptr<const limits::Limiter> clients = nullptr);

  void OnReply(const web::ReplyInfo& reply) override;
  // Writes out what the file outputs hold.
  void Sync();
  // From now on (on), or no longer, each line is written out at once: while the server stops,
  // so that the lines of its last replies are not lost to a process that ends at its deadline.
  void SyncEachLine(bool on) { sync_each_.store(on, std::memory_order_relaxed); }

 private:
  AccessLog(std::unique_ptr<logging::StructuredLogger> log, std::shared_ptr<const limits::Limiter> clients)
      : log_(std::move(log)), clients_(std::move(clients)) {}
  std::unique_ptr<logging::StructuredLogger> log_;
  std::shared_ptr<const limits::Limiter> clients_;
  std::atomic<bool> sync_each_{false};
};

}  // namespace kelpwave::ops

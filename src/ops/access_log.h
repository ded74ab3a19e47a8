// The access log: one JSON line per reply of the gateway's server, written through the process
// logger's output machinery (the same "stdout", "stderr" and file outputs, files buffered and
// written behind by the logger's writer thread):
//
//   {"time":"2026-12-21T09:00:59.959+0900","remote":"10.0.0.7:51234","method":"POST",
//    "path":"/webapp/account/signin","status":200,"size":212,"duration":0.004117,
//    "upstream":"MemberService.signin"}
//
// `time` is the local time the reply was written, `path` the normalised path without its query,
// `size` the bytes of the body sent, `duration` seconds from the request's first byte to the reply
// written, `upstream` the API server call the request made (empty when none). Query strings,
// bodies, headers (cookies and tokens among them) are never written, so no password, token or
// form field reaches the log through it. Connections refused over the concurrency cap are not
// requests and have no line (the metrics count them).
//
// Thread safety: OnReply may be called from every IO thread at once; lines are written whole.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "types/error.h"
#include "web/observer.h"

namespace kelpwave::ops {

class AccessLog final : public web::Observer {
 public:
  // Opens `output_paths` as the logging configuration opens its outputs; fails with the error of
  // the first that cannot be opened.
  static types::Result<std::shared_ptr<AccessLog>> Open(const std::vector<std::string>& output_paths);

  void OnReply(const web::ReplyInfo& reply) override;
  // Writes out what the file outputs hold.
  void Sync();

 private:
  explicit AccessLog(std::unique_ptr<logging::StructuredLogger> log) : log_(std::move(log)) {}
  std::unique_ptr<logging::StructuredLogger> log_;
};

}  // namespace kelpwave::ops

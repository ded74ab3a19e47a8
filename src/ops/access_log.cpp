/*
 * Writes one structured line per finished reply. Open builds a dedicated logger and settles who
 * names the client; the server then calls OnReply, which hands the fields to that logger and
 * flushes at once while SyncEachLine is on.
 */
#include "ops/access_log.h"

#include "logging/logger_config.h"

namespace kelpwave::ops {

types::Result<std::shared_ptr<AccessLog>> AccessLog::Open(const std::vector<std::string>& output_paths,
                                                          std::shared_ptr<const limits::Limiter> clients) {
  // Ensures clients_ is set, since OnReply calls it without a check.
  if (clients == nullptr) {
    auto [plain, perr] = limits::New(limits::Settings{});
    if (perr) return perr;
    clients = std::move(plain);
  }
  // A logger of its own: JSON lines with the time and the fields, no level, message or caller.
  logging::Config config;
  // OnReply logs at info, so a higher level here would drop its lines.
  config.Level = "info";
  config.Encoding = "json";
  config.DisableCaller = true;
  config.DisableStacktrace = true;
  config.EncoderConfig.TimeKey = "time";
  config.EncoderConfig.TimeEncoder = "iso8601";
  config.OutputPaths = output_paths;
  config.ErrorOutputPaths = {"stderr"};
  auto [log, err] = logging::NewLogger(config);
  if (err) return types::Error("accessLog: " + err.message());
  return std::shared_ptr<AccessLog>(new AccessLog(std::move(log), std::move(clients)));
}

void AccessLog::OnReply(const web::ReplyInfo& r) {
  std::string client = r.request != nullptr ? clients_->ClientOf(*r.request) : std::string();
  log_->Infow("", "remote", r.remote, "method", r.method, "path", r.path, "status", r.status, "size", r.body_bytes,
              "duration", r.duration, "upstream", r.upstream, "request_id", r.request_id, "client", client,
              "upstream_code", r.upstream_code, "upstream_wait", r.upstream_wait);
  // Relaxed order is enough: the flag guards no other data, and a reply racing with the switch may
  // just miss one flush.
  if (sync_each_.load(std::memory_order_relaxed)) log_->Sync();
}

void AccessLog::Sync() { log_->Sync(); }

}  // namespace kelpwave::ops

/*
 * Wraps the generated gRPC stub so that its one unary call can be made with a callback or as a
 * waiting call. Exec is built on StartExec: it suspends, and the callback stores the status and
 * resumes it. A failed status then goes through StatusError and CodeName to become the error text.
 */
#include "server_grpc/server_grpc.h"

#include <array>
#include <string>
#include <utility>

#include "task/task.h"

namespace kelpwave::server_grpc {

namespace {

class StubClient final : public KelpwaveApiServerClient {
 public:
  explicit StubClient(std::shared_ptr<::grpc::Channel> channel) : stub_(KelpwaveApiServer::NewStub(channel)) {}

  void StartExec(::grpc::ClientContext* ctx, const ServerInput* in, ServerOutput* out, Done done) override {
    stub_->async()->exec(ctx, in, out, std::move(done));
  }

 private:
  std::unique_ptr<KelpwaveApiServer::Stub> stub_;
};

}  // namespace

types::Result<ServerOutput> KelpwaveApiServerClient::Exec(::grpc::ClientContext* ctx, const ServerInput& in) {
  ServerOutput out;
  ::grpc::Status status;
  // The callback writes to `status` and the call fills `out`, both in this frame, so the frame
  // must stay in place until resume is called.
  task::Suspend([&](task::Resume resume) {
    // Nothing of this frame is touched after resume: the waiting side may go on at once.
    StartExec(ctx, &in, &out, [&status, resume](::grpc::Status s) {
      // Stored before resume, because Exec reads it as soon as it goes on.
      status = std::move(s);
      resume();
    });
  });
  if (!status.ok()) return StatusError(status);
  return out;
}

std::shared_ptr<KelpwaveApiServerClient> NewKelpwaveApiServerClient(std::shared_ptr<::grpc::Channel> channel) {
  return std::make_shared<StubClient>(std::move(channel));
}

std::string CodeName(::grpc::StatusCode code) {
  // Indexed by the numeric code, so the order must match grpc's numbering: 14 gives "Unavailable",
  // while 17 is past the end and gives "Code(17)".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",          "Unknown",           "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",     "OutOfRange",
      "Unimplemented", "Internal",       "Unavailable",       "DataLoss",        "Unauthenticated"};
  auto n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[n]);
  return "Code(" + std::to_string(n) + ")";
}

types::Error StatusError(const ::grpc::Status& status) {
  if (status.ok()) return {};
  return types::Error(fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                                  status.error_message()));
}

}  // namespace kelpwave::server_grpc

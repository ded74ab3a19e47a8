#include "server_grpc/server_grpc.h"

#include <pthread.h>

#include <array>
#include <string>
#include <thread>
#include <utility>

#include "task/task.h"

namespace kelpwave::server_grpc {

namespace {

// One call in flight: what its completion needs. Made by StartExec, freed by the completion.
struct Pending {
  std::unique_ptr<::grpc::ClientAsyncResponseReader<ServerOutput>> reader;
  ::grpc::Status status;
  KelpwaveApiServerClient::Done done;

  void Complete() {
    KelpwaveApiServerClient::Done d = std::move(done);
    ::grpc::Status s = std::move(status);
    delete this;
    d(std::move(s));
  }
};

// The completion queue of every client's calls and the one thread that takes their completions
// and calls their callbacks, in the order they come. One thread that polls the queue and runs the
// callbacks, rather than several that hand each completion on to one another, keeps a call's
// answer to one thread's wake-up. Never destroyed: calls may complete while the process exits.
class Completions {
 public:
  static Completions& Get() {
    static Completions* c = new Completions;
    return *c;
  }
  ::grpc::CompletionQueue* queue() { return &queue_; }

 private:
  Completions() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "kw-grpc-calls");
      void* tag = nullptr;
      bool ok = false;
      // A unary call's completion always comes, with its status (ok is true for it).
      while (queue_.Next(&tag, &ok)) static_cast<Pending*>(tag)->Complete();
    }).detach();
  }
  ::grpc::CompletionQueue queue_;
};

class StubClient final : public KelpwaveApiServerClient {
 public:
  explicit StubClient(std::shared_ptr<::grpc::Channel> channel) : stub_(KelpwaveApiServer::NewStub(channel)) {}

  void StartExec(::grpc::ClientContext* ctx, const ServerInput* in, ServerOutput* out, Done done) override {
    auto* p = new Pending{nullptr, {}, std::move(done)};
    p->reader = stub_->PrepareAsyncexec(ctx, *in, Completions::Get().queue());
    p->reader->StartCall();
    p->reader->Finish(out, &p->status, p);
  }

 private:
  std::unique_ptr<KelpwaveApiServer::Stub> stub_;
};

}  // namespace

types::Result<ServerOutput> KelpwaveApiServerClient::Exec(::grpc::ClientContext* ctx, const ServerInput& in) {
  ServerOutput out;
  ::grpc::Status status;
  task::Suspend([&](task::Resume resume) {
    // Nothing of this frame is touched after resume: the waiting side may go on at once.
    StartExec(ctx, &in, &out, [&status, resume](::grpc::Status s) {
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

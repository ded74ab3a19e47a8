/*
 * Builds the observers the settings ask for, joins them into the one the gateway's server reports
 * to, and runs the admin server beside it. New creates metrics only for an admin server and opens
 * the access log only when it is enabled with outputs. Start then installs the client's call
 * observer, starts the admin server and raises the serving flag; Stop takes these down again. The
 * admin server's readiness probe reads the flags and the client's state while the lifecycle calls
 * run elsewhere, so the flags are atomic.
 */
#include "ops/ops.h"

#include <fmt/format.h>

#include <utility>

namespace kelpwave::ops {

namespace {

// The gateway server's observers, both told of everything.
class Both final : public web::Observer {
 public:
  Both(std::shared_ptr<web::Observer> a, std::shared_ptr<web::Observer> b) : a_(std::move(a)), b_(std::move(b)) {}
  void OnConnection(size_t loop, bool open) override {
    a_->OnConnection(loop, open);
    b_->OnConnection(loop, open);
  }
  void OnRefused(size_t loop) override {
    a_->OnRefused(loop);
    b_->OnRefused(loop);
  }
  void OnReply(const web::ReplyInfo& reply) override {
    a_->OnReply(reply);
    b_->OnReply(reply);
  }

 private:
  std::shared_ptr<web::Observer> a_, b_;
};

// The client's calls, counted (the client notes each on the request that made it itself).
class Calls final : public external::grpc::CallObserver {
 public:
  explicit Calls(std::shared_ptr<Metrics> metrics) : metrics_(std::move(metrics)) {}
  void OnCall(std::string_view name, int code, std::chrono::nanoseconds took) override {
    if (metrics_) metrics_->OnCall(name, code, took);
  }

 private:
  std::shared_ptr<Metrics> metrics_;
};

}  // namespace

types::Result<std::shared_ptr<Operations>> Operations::New(const Options& options) {
  bool logging = options.access_log != nullptr && options.access_log->Enabled && !options.access_log->OutputPaths.empty();
  // An access log that is enabled but has no output paths counts as not configured, so alone it
  // gives null here too.
  if (options.admin == nullptr && !logging) return std::shared_ptr<Operations>();
  std::shared_ptr<Operations> ops(new Operations());
  // The copy still points at the caller's AdminSettings, which Start reads: they must live until
  // then. The access log's settings are read only in this call.
  ops->options_ = options;
  if (options.admin != nullptr) ops->metrics_ = std::make_shared<Metrics>();
  if (ops->metrics_ && options.limits_store_errors) ops->metrics_->ReadLimitsStoreErrors(options.limits_store_errors);
  if (logging) {
    auto [log, err] = AccessLog::Open(options.access_log->OutputPaths, options.limiter);
    if (err) return err;
    ops->access_log_ = std::move(log);
  }
  // At least one of the two exists here, as the early return took the case of neither, so
  // observer_ is never null.
  if (ops->metrics_ && ops->access_log_) {
    ops->observer_ = std::make_shared<Both>(ops->metrics_, ops->access_log_);
  } else if (ops->metrics_) {
    ops->observer_ = ops->metrics_;
  } else {
    ops->observer_ = ops->access_log_;
  }
  return ops;
}

Operations::~Operations() { Stop(); }

types::Error Operations::Start(const std::string& name) {
  // With only an access log metrics_ is null, and Calls then drops each report.
  external::grpc::SetCallObserver(std::make_shared<Calls>(metrics_));
  if (options_.admin != nullptr && !admin_) {
    // A second Start keeps a running admin server. The probe captures `this`, which is why the
    // destructor goes through Stop before the members go.
    admin_ = std::make_unique<Admin>(Admin::Options{.settings = *options_.admin,
                                                    .name = name + "-admin",
                                                    .ready = [this] { return NotReady(); },
                                                    .metrics = metrics_,
                                                    .key_set = options_.key_set});
    // On failure the client's observer is removed again and serving_ stays false.
    if (types::Error err = admin_->Start()) {
      admin_.reset();
      external::grpc::SetCallObserver(nullptr);
      return err;
    }
  }
  if (access_log_) access_log_->SyncEachLine(false);
  serving_.store(true);
  return {};
}

// May run again after an explicit Stop, as it does from the destructor: admin_ is then null and is
// skipped.
void Operations::Stop() {
  serving_.store(false);
  if (admin_) {
    admin_->Stop();
    admin_.reset();
  }
  external::grpc::SetCallObserver(nullptr);
  if (access_log_) {
    access_log_->Sync();
    access_log_->SyncEachLine(true);
  }
}

std::string Operations::NotReady() const {
  // Tested first, so that once a stop was asked for the answer stays "stopping" even after Stop
  // clears serving_.
  if (stopping_.load()) return "stopping";
  if (!serving_.load()) return "the gateway's server is not serving";
  external::grpc::ChannelState state = external::grpc::State();
  if (state == external::grpc::ChannelState::kTransientFailure || state == external::grpc::ChannelState::kShutdown) {
    return "the channel to the API server is " + std::string(external::grpc::StateName(state));
  }
  std::chrono::nanoseconds oldest = external::grpc::Stats().oldest;
  // With the default limit of 30 s, a call of exactly 30 s still passes; one of 31.7 s is reported
  // as "31 s", as the cast truncates.
  if (oldest > options_.stuck_call) {
    return fmt::format("a call to the API server has been in flight for {} s",
                       std::chrono::duration_cast<std::chrono::seconds>(oldest).count());
  }
  return {};
}

}  // namespace kelpwave::ops

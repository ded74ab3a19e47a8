#include "external/grpc.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "external/internal.h"
#include "external/tls.h"
#include "logging/logging.h"
#include "server_grpc/server_grpc.h"
#include "task/task.h"
#include "types/format.h"
#include "types/thread_annotations.h"
#include "web/scope.h"

namespace kelpwave::external::grpc {

const types::Type* GRPC::Reflect() {
  static const types::Type* t = types::Record<GRPC>("GRPC", "kelpwave/external/grpc")
                                    .Field<&GRPC::Network>("Network", R"(json:"network")")
                                    .Field<&GRPC::Address>("Address", R"(json:"address")")
                                    .Field<&GRPC::CallTimeout>("CallTimeout", R"(json:"callTimeout")")
                                    .Field<&GRPC::TLS>("TLS", R"(json:"tls")")
                                    .Field<&GRPC::MaxInFlight>("MaxInFlight", R"(json:"maxInFlight")")
                                    .Field<&GRPC::MaxWaiting>("MaxWaiting", R"(json:"maxWaiting")")
                                    .Field<&GRPC::WaitTimeout>("WaitTimeout", R"(json:"waitTimeout")")
                                    .Build();
  return t;
}

namespace {

using server_grpc::KelpwaveApiServerClient;
using Clock = std::chrono::steady_clock;

struct Client {
  std::shared_ptr<KelpwaveApiServerClient> api;
  std::chrono::nanoseconds timeout{0};
  std::shared_ptr<::grpc::Channel> channel;  // for State
  size_t max_in_flight = 1;
  size_t max_waiting = 0;  // 0: no bound
  std::chrono::nanoseconds wait_timeout{0};
};

// Where a caller stands: in line, admitted (its call went out), or gone from the line without a
// call for one of NoTurn's reasons.
enum class Turn { kWaiting, kAdmitted, kLeft };

// One caller's call, in the caller's frame, which stays put while the caller is suspended.
struct Call final : web::ClientWatch {
  std::shared_ptr<const Client> client;
  server_grpc::ServerInput in;
  server_grpc::ServerOutput out;
  std::optional<::grpc::ClientContext> ctx;  // made when the call starts, so that waiting is cheap
  ::grpc::Status status;
  std::optional<task::Resume> resume;
  std::string_view request_id;  // the request's, empty without one
  // On the line's lists (waiting, then in flight); guarded by the line's lock like `turn`.
  Call* prev = nullptr;
  Call* next = nullptr;
  Turn turn = Turn::kWaiting;
  NoTurn::Why why = NoTurn::Why::kFull;
  Clock::time_point queued;   // when it began to wait, if it waited
  Clock::time_point started;  // when it was admitted
  // With an observer: how long the call took from leaving to its answer.
  std::shared_ptr<CallObserver> observer;
  std::chrono::nanoseconds took{0};

  void OnClientGone() noexcept override;
};

// The process-wide client and the line of callers. `mu` guards only the bookkeeping: no grpc call
// and no resume is made while it is held, so grpc's threads never wait on it for long.
struct Line {
  types::Mutex mu;
  std::shared_ptr<const Client> client GUARDED_BY(mu);
  std::shared_ptr<CallObserver> observer GUARDED_BY(mu);
  external::internal::List<Call> waiting GUARDED_BY(mu);
  external::internal::List<Call> flying GUARDED_BY(mu);  // in admission order: the oldest first
  uint64_t left[4] GUARDED_BY(mu) = {};                  // by NoTurn::Why
  bool cancelled GUARDED_BY(mu) = false;  // CancelWaiting was called: nobody waits until InitPackage
  // The thread that sends waiters whose waitTimeout has passed away: it sleeps until the
  // deadline of the first in line (waiters share the timeout, so theirs come in line order).
  types::CondVar keeper;
  bool keeper_started GUARDED_BY(mu) = false;
};

// Never destroyed: grpc's threads may finish a call while the process exits.
Line& TheLine() {
  static Line* line = new Line;
  return *line;
}

bool IsUTF8(std::string_view s) {
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (size_t n = types::DecodeRune(s, i, &r); n > 0) {
      i += n;
    } else {
      return false;
    }
  }
  return true;
}

// Takes a waiting caller out of the line for `why`; with the line's lock held. Its resume is
// then the taker's to call, after the lock is released.
task::Resume TakeOut(Line& line, Call* c, NoTurn::Why why) REQUIRES(line.mu) {
  line.waiting.Remove(c);
  c->turn = Turn::kLeft;
  c->why = why;
  ++line.left[static_cast<size_t>(why)];
  return std::move(*c->resume);
}

// The first waiter admitted, if there is one and room; with the line's lock held.
Call* Admit(Line& line, Clock::time_point now) REQUIRES(line.mu) {
  Call* next = line.waiting.Front();
  if (next == nullptr || line.flying.size() >= next->client->max_in_flight) return nullptr;
  line.waiting.Remove(next);
  next->turn = Turn::kAdmitted;
  next->started = now;
  line.flying.PushBack(next);
  return next;
}

void Call::OnClientGone() noexcept {
  Line& line = TheLine();
  task::Resume resume;
  {
    types::MutexLock lock(line.mu);
    if (turn != Turn::kWaiting) return;  // its call is out already, or it left
    resume = TakeOut(line, this, NoTurn::Why::kGone);
  }
  resume();
}

void KeepDeadlines() {
  Line& line = TheLine();
  std::vector<task::Resume> expired;
  types::MutexLock lock(line.mu);
  for (;;) {
    Call* first = line.waiting.Front();
    if (first == nullptr || first->client->wait_timeout.count() <= 0) {
      line.keeper.Wait(line.mu);
      continue;
    }
    Clock::time_point now = Clock::now();
    for (Call* c = first;
         c != nullptr && c->client->wait_timeout.count() > 0 && now >= c->queued + c->client->wait_timeout;
         c = line.waiting.Front()) {
      expired.push_back(TakeOut(line, c, NoTurn::Why::kTimedOut));
    }
    if (expired.empty()) {
      line.keeper.WaitUntil(line.mu, first->queued + first->client->wait_timeout);
      continue;
    }
    lock.Unlock();
    for (task::Resume& r : expired) r();
    expired.clear();
    lock.Lock();
  }
}

void Start(Call* c);

// The longest answer whose continuation runs on grpc's callback thread (Finish): a sign-in's
// record is a few hundred bytes, and 64 KiB of JSON take about as long to read as a signature.
constexpr size_t kLongestAnswerHere = 64 * 1024;

// Runs on a grpc thread when c's call has completed: hands the turn to the next caller, whose
// call goes out at once, and then resumes c's caller. c is not touched after that.
//
// Where the caller's continuation runs (Exec with `then`) depends on the line. With nobody
// waiting for the freed turn this thread does the work itself (Resume::Here): one handover and
// one wake-up fewer, which is most of what a sign-in costs beside its signature. With a caller
// waiting, the continuation goes to the blocking pool: the line then moves only as fast as
// grpc's callback threads take completions, and a callback thread busy with a signature would
// hold it up (one call at a time, sign-ins ran at 0.53 of the signing rate with their signatures
// on these threads against 0.67 on the pool). A long answer goes to the pool too: reading a record
// of megabytes would hold this thread, and the answers of other calls behind it, for milliseconds.
void Finish(Call* c, ::grpc::Status status) {
  c->status = std::move(status);
  Clock::time_point now = Clock::now();
  if (c->observer) c->took = now - c->started;
  Line& line = TheLine();
  Call* next;
  {
    types::MutexLock lock(line.mu);
    line.flying.Remove(c);
    next = Admit(line, now);
  }
  task::Resume resume = std::move(*c->resume);
  if (next != nullptr) {
    Start(next);
    resume();
  } else if (c->out.result().size() <= kLongestAnswerHere) {
    resume.Here();
  } else {
    resume();
  }
}

void Start(Call* c) {
  c->ctx.emplace();
  if (c->client->timeout.count() > 0) c->ctx->set_deadline(std::chrono::system_clock::now() + c->client->timeout);
  if (!c->request_id.empty()) c->ctx->AddMetadata("x-request-id", std::string(c->request_id));
  c->client->api->StartExec(&*c->ctx, &c->in, &c->out, [c](::grpc::Status s) { Finish(c, std::move(s)); });
}

size_t Setting(const GRPC& settings, int64_t value, const char* key) {
  if (value < 0) logging::Logger().Panicf("Config: external.grpc.{} must not be negative: {}", key, value);
  return static_cast<size_t>(value);
}

// A TLS channel to `address`; files that do not make credentials are a fatal start-up error.
std::shared_ptr<::grpc::Channel> TLSChannel(const std::string& address, const TLS& tls) {
  auto [files, err] = external::internal::ReadTLSFiles(tls);
  if (err) logging::Logger().Panic(err.message());
  ::grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(files.roots);
  options.pem_cert_chain = std::move(files.cert_chain);
  options.pem_private_key = std::move(files.private_key);
  std::shared_ptr<::grpc::ChannelCredentials> credentials = ::grpc::SslCredentials(options);
  // The credentials keep their own copy of the key.
  OPENSSL_cleanse(options.pem_private_key.data(), options.pem_private_key.size());
  ::grpc::ChannelArguments args;
  if (!tls.ServerName.empty()) args.SetSslTargetNameOverride(tls.ServerName);
  logging::Logger().Infof("GRPC: TLS to {}, verified by {}{}{}", address,
                          tls.CaFile.empty() ? "the default roots" : types::Quote(tls.CaFile),
                          tls.ServerName.empty() ? "" : " as " + types::Quote(tls.ServerName),
                          tls.CertFile.empty() ? "" : ", client certificate " + types::Quote(tls.CertFile));
  return ::grpc::CreateCustomChannel(address, credentials, args);
}

}  // namespace

void InitPackage(const GRPC* settings) {
  if (settings == nullptr) return;
  // The system's build of absl, under grpc, keeps its debug-mode checks on: every lock of a grpc
  // mutex would look for a lock-order cycle in one process-wide graph, under one spin lock that
  // every thread of the client shares (in a profile of sign-ins, 0.3% of the process's time).
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  size_t max_in_flight = Setting(*settings, settings->MaxInFlight, "maxInFlight");
  size_t max_waiting = Setting(*settings, settings->MaxWaiting, "maxWaiting");
  (void)Setting(*settings, settings->WaitTimeout.count(), "waitTimeout");
  std::shared_ptr<::grpc::Channel> channel =
      settings->TLS != nullptr ? TLSChannel(settings->Address, *settings->TLS)
                               : ::grpc::CreateChannel(settings->Address, ::grpc::InsecureChannelCredentials());
  // Asking for the state with try_to_connect starts connecting in the background. A new channel
  // is idle at this first look; one that grpc could not make (a target it cannot use) comes
  // back broken, failing every call, and says so here.
  grpc_connectivity_state state = channel == nullptr ? GRPC_CHANNEL_SHUTDOWN : channel->GetState(true);
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
    logging::Logger().Panicf("GRPC: cannot open a channel to {}: the target is not usable",
                             types::Quote(settings->Address));
  auto client = std::make_shared<Client>();
  client->channel = channel;
  client->api = server_grpc::NewKelpwaveApiServerClient(std::move(channel));
  client->timeout = settings->CallTimeout;
  client->max_in_flight = std::max<size_t>(max_in_flight, 1);
  client->max_waiting = max_waiting;
  client->wait_timeout = settings->WaitTimeout;
  bool keeper = client->wait_timeout.count() > 0;
  {
    Line& line = TheLine();
    types::MutexLock lock(line.mu);
    line.client = std::move(client);
    line.cancelled = false;
    keeper = keeper && !line.keeper_started;
    if (keeper) line.keeper_started = true;
  }
  // It lives as long as the line, which is never destroyed.
  if (keeper) std::thread(KeepDeadlines).detach();
  logging::Logger().Infof("GRPC: connected to {}", settings->Address);
}

namespace {

using Then = task::FunctionRef<types::Result<std::string>(std::string& result)>;

types::Result<std::string> ExecCall(std::string_view name, const std::vector<std::string>& params, const Then* then) {
  Line& line = TheLine();
  Call c;
  {
    types::MutexLock lock(line.mu);
    c.client = line.client;
    c.observer = line.observer;
  }
  if (c.client == nullptr) return types::Error("GRPC Client is not initialized");
  size_t dot = name.find('.');
  if (dot == std::string_view::npos)
    return types::Error(fmt::format("GRPC: {} is not of the form Service.method", types::Quote(name)));
  std::string_view method = name.substr(dot + 1);
  method = method.substr(0, method.find('.'));
  // A parameter string of the message must be UTF-8: protobuf would log each one that is not
  // (outside input filling the process's standard error) and the API server refuse the call.
  for (size_t i = 0; i < params.size(); ++i) {
    if (!IsUTF8(params[i]))
      return server_grpc::StatusError(::grpc::Status(::grpc::StatusCode::INTERNAL,
                                                     fmt::format("ServerInput.params[{}] is not valid UTF-8", i)));
  }
  c.in.set_target(std::string(name.substr(0, dot)));
  c.in.set_method(std::string(method));
  c.in.mutable_params()->Add(params.begin(), params.end());
  web::RequestScope* scope = web::CurrentScope();
  if (scope != nullptr) c.request_id = scope->ID();

  bool watched = false;
  auto start = [&c, &line, scope, &watched](task::Resume resume) {
    c.resume.emplace(std::move(resume));  // before c can be seen by another thread
    const Client& client = *c.client;
    Clock::time_point now = Clock::now();
    bool start = false, refused = false, wake_keeper = false;
    {
      types::MutexLock lock(line.mu);
      if (line.waiting.empty() && line.flying.size() < client.max_in_flight) {
        c.turn = Turn::kAdmitted;
        c.started = now;
        line.flying.PushBack(&c);
        start = true;
      } else if (line.cancelled || (client.max_waiting > 0 && line.waiting.size() >= client.max_waiting)) {
        c.turn = Turn::kLeft;
        c.why = line.cancelled ? NoTurn::Why::kCancelled : NoTurn::Why::kFull;
        ++line.left[static_cast<size_t>(c.why)];
        refused = true;
      } else {
        c.queued = now;
        wake_keeper = line.waiting.empty() && client.wait_timeout.count() > 0;
        line.waiting.PushBack(&c);
      }
    }
    if (start) return Start(&c);  // may complete, and resume, before it returns
    if (refused) return (*c.resume)();
    if (wake_keeper) line.keeper.NotifyOne();
    // The client's going is heard on the request's loop, which runs this code now: it cannot
    // come before the watch is in place.
    if (scope != nullptr) {
      watched = scope->WatchClient(&c);
      if (!watched) c.OnClientGone();
    }
  };
  // What `then` made of an answered call's result; the thread that runs it (Finish) writes it
  // before the coroutine goes on.
  std::optional<types::Result<std::string>> made;
  std::exception_ptr failure;  // thrown by `then`: thrown again once the call is noted
  if (then == nullptr) {
    task::Suspend(start);
  } else {
    // Once resumed, no other thread touches c: its turn and status are final.
    task::SuspendThen(start, [&c, &made, &failure, then] {
      if (c.turn != Turn::kAdmitted || !c.status.ok()) return;
      try {
        made.emplace((*then)(*c.out.mutable_result()));
      } catch (...) {
        failure = std::current_exception();
      }
    });
  }
  if (watched) scope->UnwatchClient();
  std::chrono::nanoseconds waited{0};
  if (c.queued != Clock::time_point()) {
    waited = (c.turn == Turn::kAdmitted ? c.started : Clock::now()) - c.queued;
  }
  if (c.turn != Turn::kAdmitted) {
    if (scope != nullptr) scope->NoteUpstream(name, "", waited);
    return types::Error::Of(NoTurn{c.why});
  }
  if (c.observer) c.observer->OnCall(name, static_cast<int>(c.status.error_code()), c.took);
  if (scope != nullptr) scope->NoteUpstream(name, server_grpc::CodeName(c.status.error_code()), waited);
  if (!c.status.ok()) return server_grpc::StatusError(c.status);
  if (failure) std::rethrow_exception(failure);
  if (made) return std::move(*made);
  return std::move(*c.out.mutable_result());
}

}  // namespace

types::Result<std::string> Exec(std::string_view name, const std::vector<std::string>& params) {
  return ExecCall(name, params, nullptr);
}

types::Result<std::string> Exec(std::string_view name, const std::vector<std::string>& params, Then then) {
  return ExecCall(name, params, &then);
}

size_t CancelWaiting() {
  Line& line = TheLine();
  std::vector<task::Resume> cancelled;
  {
    types::MutexLock lock(line.mu);
    line.cancelled = true;
    cancelled.reserve(line.waiting.size());
    while (Call* c = line.waiting.Front()) cancelled.push_back(TakeOut(line, c, NoTurn::Why::kCancelled));
  }
  for (task::Resume& r : cancelled) r();
  return cancelled.size();
}

LineStats Stats() {
  Line& line = TheLine();
  Clock::time_point now = Clock::now();
  types::MutexLock lock(line.mu);
  LineStats s;
  s.waiting = line.waiting.size();
  s.in_flight = line.flying.size();
  if (Call* oldest = line.flying.Front()) s.oldest = std::max(now - oldest->started, Clock::duration::zero());
  s.full = line.left[static_cast<size_t>(NoTurn::Why::kFull)];
  s.timed_out = line.left[static_cast<size_t>(NoTurn::Why::kTimedOut)];
  s.gone = line.left[static_cast<size_t>(NoTurn::Why::kGone)];
  s.cancelled = line.left[static_cast<size_t>(NoTurn::Why::kCancelled)];
  return s;
}

size_t Waiting() {
  Line& line = TheLine();
  types::MutexLock lock(line.mu);
  return line.waiting.size();
}

ChannelState State() {
  std::shared_ptr<const Client> client;
  {
    Line& line = TheLine();
    types::MutexLock lock(line.mu);
    client = line.client;
  }
  if (client == nullptr || client->channel == nullptr) return ChannelState::kNone;
  switch (client->channel->GetState(false)) {
    case GRPC_CHANNEL_IDLE: return ChannelState::kIdle;
    case GRPC_CHANNEL_CONNECTING: return ChannelState::kConnecting;
    case GRPC_CHANNEL_READY: return ChannelState::kReady;
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return ChannelState::kTransientFailure;
    case GRPC_CHANNEL_SHUTDOWN: return ChannelState::kShutdown;
  }
  return ChannelState::kShutdown;
}

std::string_view StateName(ChannelState state) {
  switch (state) {
    case ChannelState::kNone: return "none";
    case ChannelState::kIdle: return "IDLE";
    case ChannelState::kConnecting: return "CONNECTING";
    case ChannelState::kReady: return "READY";
    case ChannelState::kTransientFailure: return "TRANSIENT_FAILURE";
    case ChannelState::kShutdown: return "SHUTDOWN";
  }
  return "none";
}

void SetCallObserver(std::shared_ptr<CallObserver> observer) {
  Line& line = TheLine();
  types::MutexLock lock(line.mu);
  line.observer = std::move(observer);
}

}  // namespace kelpwave::external::grpc

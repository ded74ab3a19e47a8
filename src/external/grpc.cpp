#include "external/grpc.h"

#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "external/internal.h"
#include "external/tls.h"
#include "logging/logging.h"
#include "server_grpc/server_grpc.h"
#include "task/task.h"
#include "types/format.h"

namespace kelpwave::external::grpc {

const types::Type* GRPC::Reflect() {
  static const types::Type* t = types::Record<GRPC>("GRPC", "kelpwave/external/grpc")
                                    .Field<&GRPC::Network>("Network", R"(json:"network")")
                                    .Field<&GRPC::Address>("Address", R"(json:"address")")
                                    .Field<&GRPC::CallTimeout>("CallTimeout", R"(json:"callTimeout")")
                                    .Field<&GRPC::TLS>("TLS", R"(json:"tls")")
                                    .Build();
  return t;
}

namespace {

using server_grpc::KelpwaveApiServerClient;

struct Client {
  std::shared_ptr<KelpwaveApiServerClient> api;
  std::chrono::nanoseconds timeout{0};
  std::shared_ptr<::grpc::Channel> channel;  // for State
};

// One caller's call, in the caller's frame, which stays put while the caller is suspended.
struct Call {
  std::shared_ptr<const Client> client;
  server_grpc::ServerInput in;
  server_grpc::ServerOutput out;
  std::optional<::grpc::ClientContext> ctx;  // made when the call starts, so that waiting is cheap
  ::grpc::Status status;
  std::optional<task::Resume> resume;
  Call* next = nullptr;
  // With an observer: when the call left, and how long it took.
  std::shared_ptr<CallObserver> observer;
  std::chrono::steady_clock::time_point started;
  std::chrono::nanoseconds took{0};
};

// The process-wide client and the line of callers. `mu` guards only the bookkeeping: no grpc call
// and no resume is made while it is held, so grpc's threads never wait on it for long.
struct Line {
  std::mutex mu;
  std::shared_ptr<const Client> client;
  std::shared_ptr<CallObserver> observer;
  bool busy = false;  // a call is in flight
  external::internal::Fifo<Call> waiting;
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

void Start(Call* c);

// Runs on a grpc thread when c's call has completed: hands the turn to the next caller, whose
// call goes out at once, and then resumes c's caller. c is not touched after that.
void Finish(Call* c, ::grpc::Status status) {
  c->status = std::move(status);
  if (c->observer) c->took = std::chrono::steady_clock::now() - c->started;
  Line& line = TheLine();
  Call* next;
  {
    std::lock_guard lock(line.mu);
    next = line.waiting.Pop();
    if (next == nullptr) line.busy = false;
  }
  task::Resume resume = std::move(*c->resume);
  if (next != nullptr) Start(next);
  resume();
}

void Start(Call* c) {
  c->ctx.emplace();
  if (c->observer) c->started = std::chrono::steady_clock::now();
  if (c->client->timeout.count() > 0) c->ctx->set_deadline(std::chrono::system_clock::now() + c->client->timeout);
  c->client->api->StartExec(&*c->ctx, &c->in, &c->out, [c](::grpc::Status s) { Finish(c, std::move(s)); });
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
  {
    Line& line = TheLine();
    std::lock_guard lock(line.mu);
    line.client = std::move(client);
  }
  logging::Logger().Infof("GRPC: connected to {}", settings->Address);
}

types::Result<std::string> Exec(std::string_view name, const std::vector<std::string>& params) {
  Line& line = TheLine();
  Call c;
  {
    std::lock_guard lock(line.mu);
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

  task::Suspend([&c, &line](task::Resume resume) {
    c.resume.emplace(std::move(resume));  // before c can be seen by another thread
    bool now;
    {
      std::lock_guard lock(line.mu);
      now = !line.busy;
      if (now) {
        line.busy = true;
      } else {
        line.waiting.Push(&c);
      }
    }
    if (now) Start(&c);  // may complete, and resume, before it returns
  });
  if (c.observer) c.observer->OnCall(name, static_cast<int>(c.status.error_code()), c.took);
  if (!c.status.ok()) return server_grpc::StatusError(c.status);
  return std::move(*c.out.mutable_result());
}

size_t Waiting() {
  Line& line = TheLine();
  std::lock_guard lock(line.mu);
  return line.waiting.size();
}

ChannelState State() {
  std::shared_ptr<const Client> client;
  {
    Line& line = TheLine();
    std::lock_guard lock(line.mu);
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
  std::lock_guard lock(line.mu);
  line.observer = std::move(observer);
}

}  // namespace kelpwave::external::grpc

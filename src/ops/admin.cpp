#include "ops/admin.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "logging/logging.h"
#include "task/task.h"
#include "types/thread_annotations.h"
#include "web/web.h"

namespace kelpwave::ops {

namespace {

constexpr int64_t kConcurrency = 64;
// Added to the current time to make the absolute deadline that Shutdown takes.
constexpr auto kStopGrace = std::chrono::seconds(3);

// One resource: GET and HEAD of the servlet's own path (with `sub`, of that path below it).
class Resource : public web::Servlets {
 public:
  using Answer = std::function<void(web::Response&)>;
  Resource(std::string sub, Answer answer) : sub_(std::move(sub)), answer_(std::move(answer)) {}

  types::Error Handle(const web::ServletCtxPtr&, web::Request& req) override {
    // The path is checked before the method, so a POST to an unknown path gets 404, not 405. With
    // an empty sub_ only the servlet's own path matches.
    if (RequestPath(req) != sub_) return web::NewError(404, types::Error("Not Found"));
    web::Response& res = req.Response();
    res.SetHeader("Cache-Control", "no-store");
    if (req.Method() != "GET" && req.Method() != "HEAD") {
      res.SetStatus(405);
      res.SetHeader("Allow", "GET, HEAD");
      res.SetBody("Method Not Allowed");
      return {};
    }
    answer_(res);
    return {};
  }

 private:
  std::string sub_;
  Answer answer_;
};

// The admin server's handler set: routing to the resources for every request, on the listener
// Start opened, and word to Start once it serves.
class Handlers : public web::http::ServerHandlers {
 public:
  Handlers(const web::ServerHandlers& settings, std::shared_ptr<web::Listener> listener)
      : web::http::ServerHandlers(settings), listener_(std::move(listener)) {}

  bool CheckOrigin(web::Request&) override { return false; }
  // The error replies too (404 for a path no resource has) are not to be cached.
  void OnError(const web::ServerCtxPtr& ctx, web::Request& req, const web::Error& err) override {
    web::http::ServerHandlers::OnError(ctx, req, err);
    req.Response().SetHeader("Cache-Control", "no-store");
  }
  types::Result<std::shared_ptr<web::Listener>> Listener(const web::ServerCtxPtr&) override {
    types::MutexLock lock(mu_);
    if (!listener_) return types::Error("admin: the listener was used already");
    return std::move(listener_);
  }
  enum class State { kStarting, kServing, kEnded };
  void Tell(State s) {
    types::MutexLock lock(mu_);
    if (state_ == State::kStarting) state_ = s;
    cv_.NotifyAll();
  }
  State Await() {
    types::MutexLock lock(mu_);
    while (state_ == State::kStarting) cv_.Wait(mu_);
    return state_;
  }

 private:
  types::Mutex mu_;
  types::CondVar cv_;
  std::shared_ptr<web::Listener> listener_ GUARDED_BY(mu_);
  State state_ GUARDED_BY(mu_) = State::kStarting;
};

}  // namespace

Admin::Admin(Options options) : options_(std::move(options)) {}

Admin::~Admin() { Stop(); }

std::string Admin::Address() const { return address_; }

types::Error Admin::Start() {
  if (server_) return {};
  std::string network = options_.settings.Network.empty() ? "tcp" : options_.settings.Network;
  auto [listener, err] = web::Listen(network, options_.settings.Address);
  if (err) return types::Error("admin: " + err.message());

  web::ServerHandlers settings;
  settings.Network = network;
  settings.Address = listener->Addr();
  settings.Name = options_.name;
  settings.Concurrency = kConcurrency;
  const AdminSettings& own = options_.settings;
  settings.ReadTimeout = own.ReadTimeout.count() > 0 ? own.ReadTimeout : AdminSettings::kDefaultReadTimeout;
  settings.WriteTimeout = std::chrono::seconds(30);
  auto handlers = std::make_shared<Handlers>(settings, listener);

  handlers->RegisterServlet("/healthz", std::make_shared<Resource>("", [](web::Response& res) { res.SetBody("ok"); }));
  handlers->RegisterServlet("/readyz", std::make_shared<Resource>("", [ready = options_.ready](web::Response& res) {
                              std::string why = ready ? ready() : std::string();
                              if (why.empty()) return res.SetBody("ok");
                              res.SetStatus(503);
                              res.SetBody("not ready: " + why);
                            }));
  if (std::shared_ptr<const Metrics> metrics = options_.metrics) {
    handlers->RegisterServlet("/metrics", std::make_shared<Resource>("", [metrics](web::Response& res) {
                                // /proc is read and the text built off the loop.
                                res.SetBody(task::RunBlocking([&] { return metrics->Render(); }));
                                res.SetContentType(Metrics::kContentType);
                              }));
  }
  if (!options_.key_set.empty()) {
    handlers->RegisterServlet("/.well-known",
                              std::make_shared<Resource>("/jwks.json", [keys = options_.key_set](web::Response& res) {
                                res.SetContentType("application/json");
                                res.SetBody(keys);
                              }));
  }

  // One loop: the admin server answers a few scrapes and probes, not the gateway's traffic. Idle
  // connections go soon, and a full cap still lets the liveness check through. Start returns
  // once the server's "Started" line is written, so that it comes before the gateway server's.
  auto server = std::make_unique<web::Server>(
      handlers, web::ServerOptions{
                    .observer = nullptr,
                    .io_threads = 1,
                    .idle_timeout = own.IdleTimeout.count() > 0 ? own.IdleTimeout : AdminSettings::kDefaultIdleTimeout,
                    .over_cap_path = "/healthz",
                    .no_store = true,
                    .started = [h = handlers.get()] { h->Tell(Handlers::State::kServing); }});
  web::Server* s = server.get();
  std::thread serving([s, handlers] {
    if (types::Error err = s->ListenAndServe()) logging::Logger().Errorf("admin: {}", err.message());
    handlers->Tell(Handlers::State::kEnded);
  });
  if (handlers->Await() != Handlers::State::kServing) {
    serving.join();
    // The start failure is what the caller is told; the stop of a server that never served adds nothing.
    (void)s->Shutdown(std::chrono::steady_clock::now() + kStopGrace);
    return types::Error("admin: the server did not start");
  }
  address_ = listener->Addr();
  server_ = std::move(server);
  serving_ = std::move(serving);
  return {};
}

void Admin::Stop() {
  if (!server_) return;
  // A shutdown error is logged and not returned; the join and the cleanup follow either way.
  if (types::Error err = server_->Shutdown(std::chrono::steady_clock::now() + kStopGrace)) {
    logging::Logger().Errorf("admin: {}", err.message());
  }
  // Joining has to precede the reset, since the thread may still be inside the server, and a
  // std::thread destroyed while joinable terminates the process.
  serving_.join();
  server_.reset();
  address_.clear();
}

}  // namespace kelpwave::ops

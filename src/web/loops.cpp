// The engine's loops: one event loop per thread, the acceptor on the first of them, and Serve,
// which starts the loops, waits for serving to end and winds them up.
//
// Connections are accepted on the first loop, which takes each new descriptor and hands it to
// a loop in turn; the socket is made on that loop, so each loop's sockets and timers are only
// touched by its own thread. A connection beyond the concurrency cap is answered 503 here,
// without a session, unless it may still ask for over_cap_path (engine.h). Each loop has its
// own stack pool for request coroutines; the blocking pool that RunBlocking uses is shared by
// the loops of one Serve call.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "logging/logging.h"
#include "types/thread_annotations.h"
#include "web/engine_internal.h"

namespace kelpwave::web::internal {

namespace {

// Pause after an accept failed for lack of descriptors or memory, so the loop does not spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// A descriptor closed with its holder unless something took it over.
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Answers a connection beyond the concurrency cap with 503 and closes it, without reading the
// request (the acceptor never waits on it).
class Rejection : public std::enable_shared_from_this<Rejection> {
 public:
  Rejection(Socket socket, Loop* loop, const std::string& name, bool no_store)
      : socket_(std::move(socket)), timer_(loop->ioc) {
    std::string_view body = "Service Unavailable";
    text_ = "HTTP/1.1 503 Service Unavailable\r\n";
    if (!name.empty()) text_ += fmt::format("Server: {}\r\n", name);
    if (no_store) text_ += "Cache-Control: no-store\r\n";
    text_ += fmt::format(
        "Date: {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        loop->date.Now(), body.size(), body);
  }

  void Start() {
    timer_.expires_after(kLingerTime);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
    asio::async_write(socket_, asio::buffer(text_),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        if (ec) return self->Stop();
                        boost::system::error_code ignored;
                        self->socket_.shutdown(Socket::shutdown_send, ignored);
                        self->Drain();
                      });
  }

 private:
  void Drain() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= kLingerBytes) return self->Stop();
                              self->Drain();
                            });
  }
  void Stop() {
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  Socket socket_;
  asio::steady_timer timer_;
  std::string text_;
  char scratch_[512];
  size_t drained_ = 0;
};

// The watchdog's warning: a request coroutine kept its loop, and every connection on it, waiting.
void WarnSlow(std::string_view path, std::chrono::nanoseconds held) {
  logging::Logger().Warnf("Request held its IO loop for {} ms without yielding: {}",
                          std::chrono::duration_cast<std::chrono::milliseconds>(held).count(), path);
}

}  // namespace

const std::string& DateCache::Now() {
  std::time_t now = std::time(nullptr);
  if (now != second_) {
    second_ = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    text_ = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                        kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return text_;
}

// The acceptor waits for the listening socket to be readable and then takes every pending
// connection itself, so that each connection's socket is made and registered on the loop that
// serves it: a loop's IO objects are only ever touched by its own thread.
void Run::StartAccepting(int fd) {
  if (stopping.load()) {
    ::close(fd);
    return AcceptDone(Closed());
  }
  int proto = listener->Family() == AF_UNIX ? 0 : IPPROTO_TCP;
  boost::system::error_code ec;
  try {
    acceptor.emplace(loops[0]->ioc);
    retry.emplace(loops[0]->ioc);
    acceptor->assign(Protocol(listener->Family(), proto), fd, ec);
  } catch (const std::exception&) {
    ec = asio::error::no_memory;
  }
  if (ec) {
    if (!acceptor || !acceptor->is_open()) ::close(fd);
    AcceptDone(types::Error(fmt::format("accept {} {}: {}", listener->Network(), listener->Addr(), ec.message())));
    return BeginStop();
  }
  Accept();
}

void Run::Accept() {
  acceptor->async_wait(Acceptor::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) { self->OnReadable(ec); });
}

types::Error Run::Closed() const {
  return types::Error(
      fmt::format("accept {} {}: use of closed network connection", listener->Network(), listener->Addr()));
}

void Run::OnReadable(const boost::system::error_code& ec) {
  if (ec) {
    if (stopping.load() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return AcceptDone(Closed());
    }
    AcceptDone(types::Error(fmt::format("accept {} {}: {}", listener->Network(), listener->Addr(), ec.message())));
    return BeginStop();
  }
  for (int i = 0; i < 256; ++i) {
    int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Hand(fd);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;  // that client is gone
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory: try again shortly instead of spinning.
      retry->expires_after(kAcceptRetry);
      retry->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->stopping.load()) return self->AcceptDone(self->Closed());
        self->Accept();
      });
      return;
    }
    // Anything else ends serving, like a closed listener, with the platform's error.
    AcceptDone(
        types::Error(fmt::format("accept {} {}: {}", listener->Network(), listener->Addr(), std::strerror(err))));
    return BeginStop();
  }
  Accept();
}

void Run::Hand(int raw) {
  auto fd = std::make_shared<OwnedFd>(raw);
  int family = listener->Family();
  if (family == AF_INET || family == AF_INET6) {
    int one = 1;
    ::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  Loop* loop = loops[next_loop].get();
  next_loop = (next_loop + 1) % loops.size();
  const int64_t over = over_cap.load();
  bool reject = options.concurrency > 0 && active.load() - over >= options.concurrency;
  const bool extra = reject && !options.over_cap_path.empty() && over < options.concurrency;
  if (extra) {
    reject = false;
    over_cap.fetch_add(1);
  }
  if (!reject) active.fetch_add(1);
  asio::post(loop->ioc, [self = shared_from_this(), loop, fd, family, reject, extra] {
    Socket socket(loop->ioc);
    boost::system::error_code ec;
    socket.assign(Protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd->fd, ec);
    if (!ec) fd->fd = -1;  // the socket owns it now
    if (reject) {
      if (ec) return;
      std::make_shared<Rejection>(std::move(socket), loop, self->options.name, self->options.no_store)->Start();
      if (self->options.observer) self->options.observer->OnRefused(loop->index);
      return;
    }
    if (ec) {
      if (extra) self->over_cap.fetch_sub(1);
      return self->SessionDone();
    }
    StartSession(self, loop, std::move(socket), extra);
  });
}

// Runs on loops[0]: closes the acceptor (a pending accept ends with operation_aborted) and tells
// every loop to close its idle connections.
void Run::BeginStop() {
  stopping.store(true);
  boost::system::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  if (retry) retry->cancel();
  for (auto& loop : loops) {
    asio::post(loop->ioc, [self = shared_from_this(), l = loop.get()] {
      // OnStop may end a session, which leaves the set: walk a copy.
      std::vector<Session*> sessions(l->sessions.begin(), l->sessions.end());
      for (Session* s : sessions) {
        if (l->sessions.count(s) != 0) StopSession(s);
      }
    });
  }
  types::MutexLock lock(mu);
  cv.NotifyAll();
}

struct Engine::State {
  EngineOptions options;
  std::atomic<bool> used{false};
};

Engine::Engine(EngineOptions options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

Engine::~Engine() = default;

types::Error Engine::Serve(const std::shared_ptr<Listener>& listener) {
  if (!listener) return types::Error("serve: no listener");
  if (state_->used.exchange(true)) return types::Error("serve: this engine has served already");
  const EngineOptions& options = state_->options;

  auto run = std::make_shared<Run>(options, listener);
  size_t threads = options.io_threads > 0 ? static_cast<size_t>(options.io_threads) : task::UsableCores();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> io;
  // Ends the loops and their threads; what is left in a loop (timers of finished sessions,
  // rejections) goes with it.
  auto wind_up = [&] {
    {
      types::MutexLock lock(run->mu);
      run->serving = false;
    }
    guards.clear();
    for (auto& loop : run->loops) loop->ioc.stop();
    for (auto& t : io) t.join();
    run->blocking.Stop();
    run->acceptor.reset();
    run->retry.reset();
    run->loops.clear();
  };

  try {
    for (size_t i = 0; i < threads; ++i) {
      Loop& loop = *run->loops.emplace_back(std::make_unique<Loop>());
      loop.index = run->loops.size() - 1;
      loop.scheduler = task::Scheduler{&loop.ioc, &loop.stacks, &run->blocking, options.watchdog, WarnSlow};
      guards.push_back(asio::make_work_guard(loop.ioc));
    }
    for (auto& loop : run->loops) {
      io.emplace_back([l = loop.get()] {
        for (;;) {
          try {
            l->ioc.run();
            return;
          } catch (...) {
            // A handler threw: keep the loop serving the other connections.
          }
        }
      });
    }
  } catch (const std::exception&) {
    // Fewer loops or threads than asked for: serve on those that run.
  }
  if (io.empty()) {
    wind_up();
    return types::Error(fmt::format("serve {} {}: cannot start a thread", listener->Network(), listener->Addr()));
  }
  while (guards.size() > io.size()) guards.pop_back();
  run->loops.resize(io.size());

  // Told from any thread when the listener is closed.
  std::weak_ptr<Run> weak = run;
  int fd = listener->Adopt([weak] {
    auto r = weak.lock();
    if (!r) return;
    types::MutexLock lock(r->mu);
    if (r->serving) asio::post(r->loops[0]->ioc, [r] { r->BeginStop(); });
  });
  if (fd < 0) {
    wind_up();
    return run->Closed();
  }
  // The acceptor is made on the first loop, where BeginStop runs too, so that a Close racing
  // this start is seen either by BeginStop (the acceptor is open) or by StartAccepting
  // (stopping is set): never by neither.
  asio::post(run->loops[0]->ioc, [run, fd] { run->StartAccepting(fd); });

  types::Error result;
  {
    types::MutexLock lock(run->mu);
    while (!(run->accept_done && run->stopping.load() && run->active.load() == 0)) run->cv.Wait(run->mu);
    result = run->accept_error;
  }
  wind_up();
  return result;
}

}  // namespace kelpwave::web::internal

/*
 * Lends out a bounded number of hiredis connections and runs commands on them. Pool::Get hands
 * over an idle connection, dials a new one or parks the caller as a Waiter; the Conn it returns
 * gives the connection back through Pool::Put. Put serves the oldest waiter before it lets a
 * connection go idle. The shared bookkeeping sits in Pool::State under one mutex, and connections
 * are dialled, freed and resumed for outside it. InitPackage sets one pool for the process and
 * DestroyPackage closes it.
 */
#include "external/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <charconv>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "external/internal.h"
#include "logging/logging.h"
#include "task/task.h"
#include "types/thread_annotations.h"

namespace kelpwave::external::redis {

const types::Type* Redis::Reflect() {
  static const types::Type* t = types::Record<Redis>("Redis", "kelpwave/external/redis")
                                    .Field<&Redis::Network>("Network", R"(json:"network")")
                                    .Field<&Redis::Address>("Address", R"(json:"address")")
                                    .Build();
  return t;
}

using Clock = std::chrono::steady_clock;

// A caller of Get waiting in its own frame. Exactly one of the outcomes is set before it is
// resumed: a connection, a place to dial one, or the pool's closing.
struct Pool::Waiter {
  redisContext* conn = nullptr;
  bool may_dial = false;
  bool closed = false;
  // Filled in before the node joins the list, so whoever pops the node can resume it.
  std::optional<task::Resume> resume;
  Waiter* next = nullptr;

  bool Decided() const { return conn != nullptr || may_dial || closed; }
};

// While anyone waits, `idle` is empty and `open` has reached max_open: Put hands a place straight
// to a waiter instead of lowering `open`, so a newcomer cannot overtake the queue.
struct Pool::State {
  struct Idle {
    redisContext* ctx;
    Clock::time_point since;
  };
  mutable types::Mutex mu;  // bookkeeping only: no IO and no resume while held
  bool closed GUARDED_BY(mu) = false;
  size_t open GUARDED_BY(mu) = 0;        // idle, borrowed, and places handed out for dialling
  std::deque<Idle> idle GUARDED_BY(mu);  // most recently returned first
  external::internal::Fifo<Waiter> waiting GUARDED_BY(mu);
};

Pool::Pool(std::string network, std::string address, Options options)
    : network_(std::move(network)), address_(std::move(address)), options_(options), state_(new State) {}

// Each Conn holds a shared_ptr to its pool, so no connection is still borrowed here and only idle
// ones are left to free.
Pool::~Pool() {
  for (const State::Idle& i : state_->idle) redisFree(i.ctx);
}

std::shared_ptr<Pool> Pool::New(std::string network, std::string address, Options options) {
  return std::shared_ptr<Pool>(new Pool(std::move(network), std::move(address), options));
}

types::Result<Conn> Pool::Get() {
  State& s = *state_;
  Waiter w;
  // Expired connections collected under the lock and freed after it, since closing a socket is IO.
  std::vector<redisContext*> stale;
  // Under s.mu: decides w if the pool can serve it now.
  auto take = [&]() REQUIRES(s.mu) {
    if (s.closed) {
      w.closed = true;
      return;
    }
    Clock::time_point now = Clock::now();
    while (!s.idle.empty()) {
      State::Idle i = s.idle.front();
      s.idle.pop_front();
      // The front is the most recently returned, so once it has expired the ones behind it have
      // too, and the loop drains them all. With a 240 s timeout, 239 s idle is handed out and
      // exactly 240 s is not.
      if (now - i.since < options_.idle_timeout) {
        w.conn = i.ctx;
        return;
      }
      stale.push_back(i.ctx);
      --s.open;
    }
    if (s.open < options_.max_open) {
      // The place is taken before dialling, so callers dialling at once stay within the limit:
      // with max_open 3 and 2 open, the first caller makes it 3 and the second has to wait.
      ++s.open;
      w.may_dial = true;
    }
  };
  {
    types::MutexLock lock(s.mu);
    take();
  }
  if (!w.Decided()) {
    task::Suspend([&](task::Resume resume) {
      w.resume.emplace(std::move(resume));
      {
        types::MutexLock lock(s.mu);
        take();  // things may have changed since the first look
        if (!w.Decided()) {
          // From here the node belongs to whoever pops it; once the lock is released `w` may be
          // decided and resumed by another thread, so it is not touched again here.
          s.waiting.Push(&w);
          return;
        }
      }
      (*w.resume)();
    });
  }
  for (redisContext* c : stale) redisFree(c);
  if (w.closed) return types::Error("Redis: the pool is closed");
  if (w.conn != nullptr) return Conn(shared_from_this(), w.conn);
  auto [ctx, err] = Dial();
  if (err) {
    // A failed dial gives back the place that take() counted, or passes it to the oldest waiter;
    // otherwise each failure would shrink the pool for good.
    Put(nullptr);
    return err;
  }
  return Conn(shared_from_this(), ctx);
}

void Pool::Put(redisContext* ctx) {
  State& s = *state_;
  Waiter* w = nullptr;
  redisContext* to_close = nullptr;
  {
    types::MutexLock lock(s.mu);
    // hiredis cannot reuse a context once its `err` is set, so such a connection is closed, and
    // its place lives on only if someone is waiting.
    bool usable = ctx != nullptr && ctx->err == 0 && !s.closed;
    if (!usable) to_close = ctx;
    if ((w = s.waiting.Pop()) != nullptr) {
      // The place passes on to the oldest waiter, with the connection when it is still good.
      if (usable) {
        w->conn = ctx;
      } else {
        w->may_dial = true;
      }
    } else if (usable) {
      s.idle.push_front({ctx, Clock::now()});
      // The longest idle connection goes first. With max_idle 1, returning A and then B keeps B,
      // closes A and lowers `open` from 2 to 1.
      if (s.idle.size() > options_.max_idle) {
        to_close = s.idle.back().ctx;
        s.idle.pop_back();
        --s.open;
      }
    } else {
      --s.open;
    }
  }
  if (to_close != nullptr) redisFree(to_close);
  if (w != nullptr) {
    // Moved out of the node first: the node is in the waiter's frame, which may be gone as soon as
    // the waiter runs.
    task::Resume resume = std::move(*w->resume);
    resume();
  }
}

void Pool::Close() {
  State& s = *state_;
  std::deque<State::Idle> idle;
  std::vector<Waiter*> waiters;
  {
    types::MutexLock lock(s.mu);
    // Set under the same lock that empties the queue, so no caller can join it afterwards: take()
    // sees `closed` and fails the call.
    s.closed = true;
    idle.swap(s.idle);
    // Borrowed connections stay counted until Put takes them back: 3 open with 1 idle leaves 2.
    s.open -= idle.size();
    while (Waiter* w = s.waiting.Pop()) waiters.push_back(w);
  }
  for (const State::Idle& i : idle) redisFree(i.ctx);
  for (Waiter* w : waiters) {
    w->closed = true;
    task::Resume resume = std::move(*w->resume);
    resume();
  }
}

size_t Pool::Open() const {
  types::MutexLock lock(state_->mu);
  return state_->open;
}

size_t Pool::Idle() const {
  types::MutexLock lock(state_->mu);
  return state_->idle.size();
}

size_t Pool::Waiting() const {
  types::MutexLock lock(state_->mu);
  return state_->waiting.size();
}

namespace {

// Splits into whole seconds and the remaining microseconds: 1.5 s gives {1, 500000}. Anything
// below a microsecond is cut off.
timeval ToTimeval(std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

}  // namespace

types::Result<redisContext*> Pool::Dial() const {
  return task::RunBlocking([&]() -> types::Result<redisContext*> {
    timeval tv = ToTimeval(options_.io_timeout);
    redisContext* ctx = nullptr;
    if (network_ == "tcp") {
      // host:port, the host of an IPv6 address in brackets
      size_t colon = address_.rfind(':');
      // The last colon splits off the port, so "[::1]:6379" gives host "::1" and port 6379.
      std::string host = address_.substr(0, colon == std::string::npos ? address_.size() : colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      int port = 0;
      if (colon != std::string::npos) {
        const char* end = address_.data() + address_.size();
        // Trailing characters make the port 0; an empty or overflowing number leaves it 0. The
        // range check below refuses them all.
        if (std::from_chars(address_.data() + colon + 1, end, port).ptr != end) port = 0;
      }
      if (port <= 0 || port > 65535)
        return types::Error(fmt::format("Redis: dial tcp {}: missing or bad port", address_));
      ctx = redisConnectWithTimeout(host.c_str(), port, tv);
    } else if (network_ == "unix") {
      ctx = redisConnectUnixWithTimeout(address_.c_str(), tv);
    } else {
      return types::Error(fmt::format("Redis: dial {}: unknown network {}", address_, types::Quote(network_)));
    }
    if (ctx == nullptr) return types::Error(fmt::format("Redis: dial {} {}: out of memory", network_, address_));
    // The connect timeout covers only connecting; this one bounds each later command. It can fail
    // and set `err` itself, so `err` is checked after it.
    if (ctx->err == 0) redisSetTimeout(ctx, tv);
    if (ctx->err != 0) {
      types::Error err(fmt::format("Redis: dial {} {}: {}", network_, address_, ctx->errstr));
      redisFree(ctx);
      return err;
    }
    return ctx;
  });
}

Conn::Conn(Conn&& other) noexcept : pool_(std::move(other.pool_)), ctx_(std::exchange(other.ctx_, nullptr)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool before `pool_` is overwritten.
    if (ctx_ != nullptr) pool_->Put(ctx_);
    pool_ = std::move(other.pool_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Conn::~Conn() {
  if (ctx_ != nullptr) pool_->Put(ctx_);
}

types::Result<std::string> Conn::Do(std::initializer_list<std::string_view> args) {
  if (ctx_ == nullptr) return types::Error("Redis: no connection");
  if (ctx_->err != 0) return types::Error(fmt::format("Redis: {}", ctx_->errstr));
  std::vector<const char*> argv;
  // Lengths are passed along with the pointers, so arguments may hold zero bytes and need no
  // terminator.
  std::vector<size_t> lens;
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return task::RunBlocking([&]() -> types::Result<std::string> {
    auto* reply =
        static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    // A null reply means the connection failed and `err` is set, so Put will close it. An error
    // reply from the server leaves `err` at 0, and the connection stays usable.
    if (reply == nullptr) return types::Error(fmt::format("Redis: {}", ctx_->errstr));
    types::Result<std::string> out;
    switch (reply->type) {
      case REDIS_REPLY_STATUS:
      case REDIS_REPLY_STRING:
        out.value.assign(reply->str, reply->len);
        break;
      case REDIS_REPLY_INTEGER:
        out.value = std::to_string(reply->integer);
        break;
      case REDIS_REPLY_NIL:
        break;
      case REDIS_REPLY_ERROR:
        out.error = types::Error(std::string(reply->str, reply->len));
        break;
      default:
        out.error = types::Error("Redis: a reply of a kind this client does not read");
    }
    freeReplyObject(reply);
    return out;
  });
}

namespace {

struct Process {
  types::Mutex mu;
  std::shared_ptr<Pool> pool GUARDED_BY(mu);
};

Process& TheProcess() {
  static Process* p = new Process;
  return *p;
}

}  // namespace

void InitPackage(const Redis* settings) {
  if (settings == nullptr) return;
  {
    Process& p = TheProcess();
    types::MutexLock lock(p.mu);
    p.pool = Pool::New(settings->Network, settings->Address);
  }
  logging::Logger().Infof("Redis: initialized [{}:{}]", settings->Network, settings->Address);
}

void DestroyPackage(const Redis* settings) {
  if (settings == nullptr) return;
  // The closed pool stays in place, so a later ProcessPool still returns it and its Get reports an
  // error.
  if (std::shared_ptr<Pool> pool = ProcessPool()) pool->Close();
}

std::shared_ptr<Pool> ProcessPool() {
  Process& p = TheProcess();
  types::MutexLock lock(p.mu);
  return p.pool;
}

}  // namespace kelpwave::external::redis

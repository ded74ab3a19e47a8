#include "limits/redis_store.h"

#include <fmt/format.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "task/task.h"
#include "types/format.h"

namespace kelpwave::limits::internal {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr Clock::duration kConnectLimit = 1s;
constexpr Clock::duration kFirstBackoff = 50ms;
constexpr Clock::duration kMaxBackoff = 1s;
constexpr Clock::duration kWarnEvery = 10s;

// KEYS[1]: the bucket. ARGV[1]: microseconds per token; ARGV[2]: the burst's span, (burst - 1)
// tokens' worth of microseconds. The bucket's value is the microsecond (of the server's clock)
// at which it is full again; a missing key is a full bucket. Answers 0 when a token was taken,
// otherwise the microseconds until one is back (and takes nothing). All values stay below 2^53,
// where Lua's numbers are exact.
constexpr std::string_view kScript = R"lua(
if redis.replicate_commands then redis.replicate_commands() end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local interval = tonumber(ARGV[1])
local tolerance = tonumber(ARGV[2])
local full = tonumber(redis.call('GET', KEYS[1])) or now
if full < now then full = now end
if full - now > tolerance then return full - tolerance - now end
full = full + interval
redis.call('SET', KEYS[1], string.format('%.0f', full), 'PX', math.ceil((full - now) / 1000))
return 0
)lua";

std::string Sha1Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string Millis(Clock::duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

const std::string& RedisStore::Script() {
  static const std::string s(kScript);
  return s;
}

const std::string& RedisStore::ScriptSha() {
  static const std::string sha = Sha1Hex(kScript);
  return sha;
}

// The store's thread and everything it owns. Members below `mu_` are shared with the callers of
// Submit; the rest belong to the thread.
class RedisStore::Loop {
 public:
  Loop(Options options, std::string host, int port)
      : options_(std::move(options)),
        host_(std::move(host)),
        port_(port),
        stall_(std::max<Clock::duration>(1s, 2 * options_.timeout)) {}

  ~Loop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    Wake();
    thread_.join();
    ::close(wake_fd_);
  }

  types::Error Start() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return types::Error("limits: cannot make the Redis store's eventfd");
    // The thread takes no signals: the process handles them on threads of its choosing.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "kw-limits");
      Run();
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return {};
  }

  void Submit(Call& call) {
    task::Suspend([&](task::Resume resume) {
      auto* p = new Pending{&call, std::move(resume)};
      bool wake = false;
      {
        std::lock_guard lock(mu_);
        if (!stopping_) {
          p->deadline = Clock::now() + options_.timeout;
          wake = incoming_.empty();
          incoming_.push_back(p);
          p = nullptr;
        }
      }
      if (p != nullptr) {  // the store is closing: failed
        task::Resume r = std::move(p->resume);
        delete p;
        r();
        return;
      }
      if (wake) Wake();
    });
  }

  std::atomic<uint64_t> errors{0};

 private:
  // A call the thread has taken over. It is referred to by the deadline queue and, while
  // hiredis holds its reply callback, by hiredis too.
  struct Pending {
    Call* call;  // null once answered
    task::Resume resume;
    Clock::time_point deadline{};
    int refs = 1;
  };

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void Run() {
    for (;;) {
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
      nfds_t n = 1;
      if (ac_ != nullptr) {
        fds[1] = {ac_->c.fd, static_cast<short>((want_read_ ? POLLIN : 0) | (want_write_ ? POLLOUT : 0)), 0};
        n = 2;
      }
      timespec ts{};
      const timespec* wait = nullptr;
      if (auto next = NextEvent()) {
        auto left = std::max<Clock::duration>(*next - Clock::now(), 0ns);
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        wait = &ts;
      }
      ::ppoll(fds, n, wait, nullptr);

      if (fds[0].revents != 0) {
        uint64_t v;
        (void)!::read(wake_fd_, &v, sizeof v);
      }
      std::vector<Pending*> got;
      bool stop;
      {
        std::lock_guard lock(mu_);
        got.swap(incoming_);
        stop = stopping_;
      }
      if (stop) {
        Close(got);
        return;
      }
      // What the socket reported, before new calls change what is wanted of it.
      if (n == 2 && ac_ != nullptr && ac_->c.fd == fds[1].fd) {
        short r = fds[1].revents;
        if ((r & (POLLIN | POLLERR | POLLHUP)) != 0) redisAsyncHandleRead(ac_);
        if (ac_ != nullptr && want_write_ && (r & (POLLOUT | POLLERR | POLLHUP)) != 0) redisAsyncHandleWrite(ac_);
      }
      for (Pending* p : got) Accept(p);
      // The new calls go out now rather than after one more turn of poll.
      if (!got.empty() && ac_ != nullptr && connected_ && want_write_) redisAsyncHandleWrite(ac_);
      Clock::time_point now = Clock::now();
      Expire(now);
      Watch(now);
    }
  }

  // The earliest deadline, or the moment the connection is to be given up.
  std::optional<Clock::time_point> NextEvent() const {
    std::optional<Clock::time_point> next;
    if (!by_deadline_.empty()) next = by_deadline_.front()->deadline;
    if (ac_ != nullptr) {
      Clock::time_point watch = connected_ ? (out_ > 0 ? progress_at_ + stall_ : Clock::time_point::max())
                                           : connect_started_ + kConnectLimit;
      if (watch != Clock::time_point::max() && (!next || watch < *next)) next = watch;
    }
    return next;
  }

  void Accept(Pending* p) {
    by_deadline_.push_back(p);
    if (ac_ == nullptr && (Clock::now() < next_connect_ || !Connect())) {
      Answer(p, false, 0, last_failure_);
      return;
    }
    Send(p, false);
  }

  // Sends the call by the script's SHA1, or with the whole script.
  void Send(Pending* p, bool whole) {
    const Call& c = *p->call;
    char interval[24], tolerance[24];
    size_t il = static_cast<size_t>(std::to_chars(interval, interval + sizeof interval, c.interval_us).ptr - interval);
    size_t tl =
        static_cast<size_t>(std::to_chars(tolerance, tolerance + sizeof tolerance, c.tolerance_us).ptr - tolerance);
    const std::string& body = whole ? Script() : ScriptSha();
    const char* argv[] = {whole ? "EVAL" : "EVALSHA", body.data(), "1", c.key.data(), interval, tolerance};
    const size_t lens[] = {whole ? 4u : 7u, body.size(), 1, c.key.size(), il, tl};
    if (redisAsyncCommandArgv(ac_, &OnReply, p, 6, argv, lens) != REDIS_OK) {
      Answer(p, false, 0, "the connection is closing");
      return;
    }
    ++p->refs;
    if (out_++ == 0) progress_at_ = Clock::now();
  }

  static void OnReply(redisAsyncContext* ac, void* r, void* privdata) {
    auto* self = static_cast<Loop*>(ac->data);
    if (privdata == nullptr) return;  // the SCRIPT LOAD of a new connection
    auto* p = static_cast<Pending*>(privdata);
    --self->out_;
    self->progress_at_ = Clock::now();
    auto* reply = static_cast<redisReply*>(r);
    if (reply == nullptr) {
      std::string why = !self->drop_reason_.empty() ? self->drop_reason_
                        : ac->err != 0 && ac->errstr[0] != '\0' ? std::string(ac->errstr)
                                                                : std::string("the connection closed");
      self->Answer(p, false, 0, why);
    } else if (reply->type == REDIS_REPLY_INTEGER) {
      self->Answer(p, true, std::max<long long>(reply->integer, 0), {});
    } else if (reply->type == REDIS_REPLY_ERROR && std::string_view(reply->str, reply->len).starts_with("NOSCRIPT")) {
      // The server lost its scripts (a restart, SCRIPT FLUSH): EVAL runs and caches it again.
      if (p->call != nullptr) self->Send(p, true);
    } else if (reply->type == REDIS_REPLY_ERROR) {
      self->Answer(p, false, 0, "Redis answered " + std::string(reply->str, reply->len));
    } else {
      self->Answer(p, false, 0, "unexpected reply from Redis");
    }
    self->Release(p);
  }

  bool Connect() {
    redisAsyncContext* ac = options_.network == "unix" ? redisAsyncConnectUnix(options_.address.c_str())
                                                       : redisAsyncConnect(host_.c_str(), port_);
    if (ac == nullptr || ac->err != 0) {
      Failed("cannot connect: " + std::string(ac != nullptr ? ac->errstr : "out of memory"));
      if (ac != nullptr) redisAsyncFree(ac);
      return false;
    }
    ac->data = this;
    ac->ev.data = this;
    ac->ev.addRead = [](void* d) { static_cast<Loop*>(d)->want_read_ = true; };
    ac->ev.delRead = [](void* d) { static_cast<Loop*>(d)->want_read_ = false; };
    ac->ev.addWrite = [](void* d) { static_cast<Loop*>(d)->want_write_ = true; };
    ac->ev.delWrite = [](void* d) { static_cast<Loop*>(d)->want_write_ = false; };
    // hiredis frees the context after this (a closed connection, a failed connect, a drop).
    ac->ev.cleanup = [](void* d) {
      auto* self = static_cast<Loop*>(d);
      self->ac_ = nullptr;
      self->connected_ = false;
      self->want_read_ = self->want_write_ = false;
    };
    ac_ = ac;
    connected_ = false;
    out_ = 0;
    connect_started_ = Clock::now();
    // After the hooks: it asks for the first write, which completes the connect.
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
      auto* self = static_cast<Loop*>(c->data);
      if (status == REDIS_OK) {
        self->connected_ = true;
        self->backoff_ = kFirstBackoff;
        self->progress_at_ = Clock::now();
      } else {
        self->Failed("cannot connect: " + std::string(c->errstr));
      }
    });
    const std::string& script = Script();
    const char* argv[] = {"SCRIPT", "LOAD", script.data()};
    const size_t lens[] = {6, 4, script.size()};
    redisAsyncCommandArgv(ac, &OnReply, nullptr, 3, argv, lens);
    return true;
  }

  // Closes the connection (never from inside a hiredis callback): its calls end as failed.
  void Drop(const std::string& why) {
    drop_reason_ = why;
    redisAsyncFree(ac_);  // the cleanup hook clears ac_
    drop_reason_.clear();
    Failed(why);
  }

  // A connection failed: no new one before the back-off has passed.
  void Failed(const std::string& why) {
    last_failure_ = why;
    next_connect_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  }

  void Watch(Clock::time_point now) {
    if (ac_ == nullptr) return;
    if (!connected_ && now - connect_started_ >= kConnectLimit) {
      Drop("no connection within " + Millis(kConnectLimit));
    } else if (connected_ && out_ > 0 && now - progress_at_ >= stall_) {
      Drop("no answer for " + Millis(stall_));
    }
  }

  void Expire(Clock::time_point now) {
    while (!by_deadline_.empty()) {
      Pending* p = by_deadline_.front();
      if (p->call != nullptr && p->deadline > now) break;
      if (p->call != nullptr) Answer(p, false, 0, "no answer within " + Millis(options_.timeout));
      by_deadline_.pop_front();
      Release(p);
    }
  }

  void Answer(Pending* p, bool answered, int64_t wait_us, const std::string& why) {
    if (p->call == nullptr) return;
    p->call->answered = answered;
    p->call->wait_us = wait_us;
    p->call = nullptr;
    task::Resume resume = std::move(p->resume);
    if (!answered && !closing_) Report(why);
    resume();
  }

  void Report(const std::string& why) {
    errors.fetch_add(1, std::memory_order_relaxed);
    ++unreported_;
    Clock::time_point now = Clock::now();
    if (reported_ && now - last_warn_ < kWarnEvery) return;
    logging::Logger().Warnf("limits: the Redis store at {}:{} failed {} time(s) since the last report, last: {}; {}",
                            options_.network, options_.address, unreported_, why, options_.consequence);
    reported_ = true;
    last_warn_ = now;
    unreported_ = 0;
  }

  void Release(Pending* p) {
    if (--p->refs == 0) delete p;
  }

  // The end: every call still out, or just taken over, ends as failed.
  void Close(std::vector<Pending*>& got) {
    closing_ = true;
    for (Pending* p : got) by_deadline_.push_back(p);
    if (ac_ != nullptr) redisAsyncFree(ac_);
    for (Pending* p : by_deadline_) {
      Answer(p, false, 0, {});
      Release(p);
    }
    by_deadline_.clear();
  }

  const Options options_;
  const std::string host_;
  const int port_;
  const Clock::duration stall_;
  int wake_fd_ = -1;
  std::thread thread_;

  std::mutex mu_;
  std::vector<Pending*> incoming_;  // guarded by mu_
  bool stopping_ = false;           // guarded by mu_

  redisAsyncContext* ac_ = nullptr;
  bool connected_ = false;
  bool want_read_ = false, want_write_ = false;
  size_t out_ = 0;  // calls whose replies hiredis waits for
  Clock::time_point connect_started_{}, progress_at_{}, next_connect_{};
  Clock::duration backoff_ = kFirstBackoff;
  std::deque<Pending*> by_deadline_;  // in the order taken, which is the order of the deadlines
  std::string last_failure_ = "not connected";
  std::string drop_reason_;
  bool closing_ = false;
  bool reported_ = false;
  Clock::time_point last_warn_{};
  uint64_t unreported_ = 0;
};

RedisStore::RedisStore(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}
RedisStore::~RedisStore() = default;

types::Result<std::unique_ptr<RedisStore>> RedisStore::New(Options options) {
  std::string host;
  int port = 0;
  if (options.network == "tcp") {
    const std::string& a = options.address;
    size_t colon = a.rfind(':');
    if (colon == std::string::npos ||
        std::from_chars(a.data() + colon + 1, a.data() + a.size(), port).ptr != a.data() + a.size() || port <= 0 ||
        port > 65535) {
      return types::Error("Config: external.redis.address " + types::Quote(a) + " has no port");
    }
    host = a.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return types::Error("Config: external.redis.address " + types::Quote(a) + " has no host");
  } else if (options.network == "unix") {
    if (options.address.empty()) return types::Error("Config: external.redis.address must name the socket");
  } else {
    return types::Error("Config: external.redis.network must be tcp or unix, not " + types::Quote(options.network));
  }
  if (options.timeout <= std::chrono::nanoseconds::zero()) options.timeout = std::chrono::milliseconds(50);
  auto loop = std::make_unique<Loop>(std::move(options), std::move(host), port);
  if (types::Error err = loop->Start()) return err;
  return std::unique_ptr<RedisStore>(new RedisStore(std::move(loop)));
}

void RedisStore::Take(Call& call) { loop_->Submit(call); }

uint64_t RedisStore::Errors() const { return loop_->errors.load(std::memory_order_relaxed); }

}  // namespace kelpwave::limits::internal

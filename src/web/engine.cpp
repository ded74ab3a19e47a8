// The HTTP/1.1 engine: one session type per connection, async all the way, on a set of event
// loops (one thread each); servlet work that may block runs on a growing pool of threads.
//
// A connection's life, all on its own loop (so a session needs no lock):
//   idle     a read into the session's small inline buffer is pending; no other buffer is held
//            (an idle keep-alive connection costs the session object, its socket and a timer);
//   reading  a request that came whole in that first read is parsed from it; otherwise the
//            rest is read into a buffer sized by read_buffer_size, under the read timeout;
//            header and body limits give 431 and 413, malformed requests 400;
//   handling the handler's first stage runs here; a returned continuation runs on the blocking
//            pool, and its end is posted back to the loop;
//   writing  the header block and the body in one gather write, under the write timeout; then
//            back to idle (keep-alive) or closed.
// Pipelined requests are answered in order since the next request is read only after the reply
// to the previous one has been written; bytes that arrived early wait in the buffer.
//
// Connections are accepted on the first loop, which takes each new descriptor and hands it to
// a loop in turn; the socket is made on that loop, so each loop's sockets and timers are only
// touched by its own thread.
#include "web/engine.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "web/exchange.h"

namespace kelpwave::web::internal {

namespace {

using namespace std::string_view_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;
using Acceptor = asio::basic_socket_acceptor<Protocol>;
using Clock = std::chrono::steady_clock;

// The time deadlines are set from. Every request sets one or two, and the coarse monotonic clock
// (the steady clock as of its last tick) is much cheaper to read than the exact one; one tick is
// added so that a deadline never comes early, only up to a tick late.
Clock::time_point DeadlineNow() {
  static const Clock::duration kTick = [] {
    timespec res{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(res.tv_sec) +
                                                       std::chrono::nanoseconds(res.tv_nsec));
  }();
  timespec now{};
  if (kTick == Clock::duration::zero() || clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return Clock::now();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                       std::chrono::nanoseconds(now.tv_nsec))) +
         kTick;
}

// How long a closing connection keeps reading (and dropping) what the client still sends, so
// that the reply is not lost to a reset, and how much it reads at most.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 64 * 1024;
// How long a request still being read, or a reply still being written, may take once serving
// stops, when its timeout allows longer (or is unset): stopping must not wait on a silent
// client forever.
constexpr auto kStopGrace = std::chrono::seconds(5);
// Idle pool threads leave after this long without work.
constexpr auto kPoolIdle = std::chrono::seconds(30);
// The most the head of a reply takes besides the reason, the server's name, the date and the
// handler's own lines: status line, the fixed header lines with their numbers, the last CRLF.
constexpr size_t kHeadFixed = 256;
// Bodies up to this size are copied behind the head and sent with it as one buffer (small
// enough that head_ stays within the default write buffer size, which it is kept at).
constexpr size_t kInlineBody = 1024;
// Pause after an accept failed for lack of descriptors or memory, so the loop does not spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// ---- the Date header, formatted once per second per loop ----

class DateCache {
 public:
  const std::string& Now() {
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

 private:
  std::time_t second_ = -1;
  std::string text_;
};

// ---- the pool where continuations may block ----

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads) : max_(max_threads == 0 ? 1 : max_threads) {}
  ~BlockingPool() { Stop(); }

  // Queues the task and starts a thread for it when none is free (outside the lock, so that
  // busy threads are not held up while it starts).
  void Submit(std::function<void()> task) {
    bool spawn = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
      if (queue_.size() > idle_ + starting_ && threads_ < max_) {
        ++threads_;
        ++starting_;
        spawn = true;
      }
      cv_.notify_one();
    }
    if (!spawn) return;
    try {
      std::thread([this] { Work(); }).detach();
    } catch (const std::exception&) {
      // No thread to be had now: the task waits for a busy thread, or for the next Submit.
      std::lock_guard lock(mu_);
      --threads_;
      --starting_;
      done_.notify_all();
    }
  }

  // Waits until every thread has left; tasks still queued are dropped.
  void Stop() {
    std::unique_lock lock(mu_);
    stop_ = true;
    cv_.notify_all();
    done_.wait(lock, [&] { return threads_ == 0; });
    queue_.clear();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lock, kPoolIdle, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty() && (stop_ || !woke)) break;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // The task reports its own failures; nothing may leave the thread.
      }
      task = nullptr;
      lock.lock();
    }
    --threads_;
    // Notified under the lock: once it is released this thread touches the pool no more.
    done_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
  size_t max_;
  size_t threads_ = 0;   // started or starting
  size_t starting_ = 0;  // started but not yet waiting for work
  size_t idle_ = 0;
  bool stop_ = false;
};

std::string PeerAddress(const Socket& socket) {
  boost::system::error_code ec;
  Protocol::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return {};
  const sockaddr* sa = ep.data();
  char host[64] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, host, sizeof host) == nullptr) return {};
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host) == nullptr) return {};
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return {};
}

bool IsHttpError(const boost::system::error_code& ec) {
  static const boost::system::error_category& kHttp = beast::http::make_error_code(http::error::bad_target).category();
  return &ec.category() == &kHttp;
}

class Session;

// A descriptor closed with its holder unless something took it over.
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

struct Loop {
  // One thread runs the loop and only it touches the loop's sockets and timers, so their own
  // locks can go; posting to the loop from other threads stays safe.
  asio::io_context ioc{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  DateCache date;
  std::unordered_set<Session*> sessions;  // touched only on this loop's thread
  // Sessions whose next read waits until the handlers ready now have run (see
  // Session::OnWritten), and one handler that starts them all; on this loop's thread.
  std::vector<std::shared_ptr<Session>> reads, starting;
  void DeferRead(std::shared_ptr<Session> s);
  void StartReads();
};

// Everything one Serve call shares with its loops, sessions and the listener's close callback.
struct Run : std::enable_shared_from_this<Run> {
  Run(const EngineOptions& o, std::shared_ptr<Listener> l)
      : options(o), listener(std::move(l)), pool(o.max_blocking_threads) {}

  const EngineOptions& options;
  std::shared_ptr<Listener> listener;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<Acceptor> acceptor;  // on loops[0]
  std::optional<asio::steady_timer> retry;
  size_t next_loop = 0;
  BlockingPool pool;

  std::atomic<bool> stopping{false};
  std::atomic<int64_t> active{0};

  std::mutex mu;
  std::condition_variable cv;
  bool accept_done = false;   // guarded by mu
  bool serving = true;        // guarded by mu; false once the loops are going away
  types::Error accept_error;  // guarded by mu; the error Serve returns

  size_t read_buffer() const { return options.read_buffer_size == 0 ? 4096 : options.read_buffer_size; }
  size_t write_buffer() const { return options.write_buffer_size == 0 ? 4096 : options.write_buffer_size; }

  // On the first loop: takes over the listening descriptor and accepts on it.
  void StartAccepting(int fd);
  void Accept();
  void OnReadable(const boost::system::error_code& ec);
  void Hand(int fd);
  types::Error Closed() const;
  void BeginStop();
  void AcceptDone(types::Error err) {
    std::lock_guard lock(mu);
    if (accept_done) return;
    accept_done = true;
    accept_error = std::move(err);
    cv.notify_all();
  }
  void SessionDone() {
    if (active.fetch_sub(1) == 1 && stopping.load()) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
};

class Session : public std::enable_shared_from_this<Session> {
  friend struct Loop;  // starts the reads it deferred

 public:
  Session(std::shared_ptr<Run> run, Loop* loop, Socket socket)
      : run_(std::move(run)),
        loop_(loop),
        socket_(std::move(socket)),
        timer_(loop->ioc),
        buffer_(std::max(kHeaderLimit + 64 * 1024, run_->read_buffer())) {}

  void Start() {
    loop_->sessions.insert(this);
    if (run_->stopping.load()) return Finish();
    remote_ = PeerAddress(socket_);
    // Replies are first written directly (see WriteReply), which must never block the loop.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return Finish();
    WaitRequest();
  }

  // Serving stops: an idle connection closes now; one that is reading or writing gets at most
  // a bounded grace; one whose request is being handled closes after its reply.
  void OnStop() {
    if (phase_ == Phase::kIdle) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    } else if (phase_ == Phase::kReading) {
      ArmBounded(run_->options.read_timeout);
    } else if (phase_ == Phase::kWriting) {
      ArmBounded(run_->options.write_timeout);
    }
  }

 private:
  enum class Phase { kIdle, kReading, kHandling, kWriting, kClosing, kDone };

  // A deadline for the operation in progress: when it passes the socket's operations are
  // cancelled and the session ends. Arm moves the deadline and Disarm clears it; the timer
  // itself is only restarted when a deadline comes earlier than its expiry, and a timer that
  // expires before the current deadline waits again for the rest: a busy connection with a
  // timeout touches the timer about once per timeout, not on every operation.
  template <class Duration>
  void Arm(Duration d) {
    if (d.count() <= 0) {
      deadline_ = Clock::time_point::max();
      return;
    }
    deadline_ = DeadlineNow() + std::chrono::duration_cast<Clock::duration>(d);
    if (!waiting_ || deadline_ < expiry_) StartTimer();
  }
  void StartTimer() {
    waiting_ = true;
    expiry_ = deadline_;
    uint64_t gen = ++timer_gen_;
    timer_.expires_at(expiry_);
    timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (gen != self->timer_gen_) return;  // a later StartTimer took over
      self->waiting_ = false;
      if (ec || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) return self->StartTimer();
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }
  // The deadline for a read or write, shortened to the stop grace once serving stops, so that
  // a client that neither sends nor reads cannot hold Serve up.
  void ArmBounded(std::chrono::nanoseconds d) {
    if (run_->stopping.load() && (d.count() <= 0 || d > kStopGrace)) return Arm(kStopGrace);
    Arm(d);
  }
  void Disarm() { deadline_ = Clock::time_point::max(); }

  void WaitRequest() {
    if (run_->stopping.load()) return Finish();
    if (buffer_.size() > 0) return ReadRequest();  // a pipelined request is here already
    // Idle: the buffer goes back, and the first bytes of the next request land in the small
    // inline one. The read is left to the reactor, which knows whether the socket has data.
    if (buffer_.capacity() > 0) {
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
    phase_ = Phase::kIdle;
    Arm(run_->options.read_timeout);
    socket_.async_read_some(asio::buffer(first_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                              size_t n) { self->OnFirstBytes(ec, n); });
  }

  void BeginReading() {
    phase_ = Phase::kReading;
    ArmBounded(run_->options.read_timeout);  // the request's own deadline runs from its first byte
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator<char>(&arena_)));
    parser_->header_limit(static_cast<uint32_t>(kHeaderLimit));
    parser_->body_limit(static_cast<uint64_t>(kBodyLimit));
  }

  // The usual case: the whole request came in the first read and is parsed from the inline
  // buffer; otherwise what is there moves to the buffer and Beast's reader goes on.
  void OnFirstBytes(const boost::system::error_code& ec, size_t n) {
    if (ec || timed_out_) return Finish();  // the client left, went silent, or serving stops
    BeginReading();
    parser_->eager(true);
    boost::system::error_code pec;
    size_t used = parser_->put(asio::buffer(first_, n), pec);
    if (pec == http::error::need_more) pec = {};
    if (!pec && used < n) {
      try {
        buffer_.reserve(std::max(run_->read_buffer(), n - used));
        auto space = buffer_.prepare(n - used);
        std::memcpy(space.data(), first_ + used, n - used);
        buffer_.commit(n - used);
      } catch (const std::exception&) {
        return Finish();
      }
    }
    if (pec) return OnReadError(pec);
    if (parser_->is_done()) return Dispatch();
    if (parser_->is_header_done()) return OnHeader({});
    if (!ReserveBuffer()) return Finish();
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->OnHeader(ec); });
  }

  // The buffer a request goes on in; false when there is no memory for it.
  bool ReserveBuffer() {
    if (buffer_.capacity() > 0) return true;
    try {
      buffer_.reserve(run_->read_buffer());
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  void ReadRequest() {
    BeginReading();
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(const boost::system::error_code& ec) {
    if (ec) return OnReadError(ec);
    if (parser_->is_done()) return Dispatch();
    auto& req = parser_->get();
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                          if (ec) return self->Finish();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (!ReserveBuffer()) return Finish();
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->Dispatch();
                     });
  }

  void OnReadError(const boost::system::error_code& ec) {
    Disarm();
    if (timed_out_ || !IsHttpError(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return Finish();  // the client left, went silent, or serving stops
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return ReplyError(http::status::request_header_fields_too_large, "Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return ReplyError(http::status::payload_too_large, "Request Entity Too Large");
    ReplyError(http::status::bad_request, "Bad Request");
  }

  // Answers a request that cannot be served, then closes the connection.
  void ReplyError(http::status status, std::string_view text) {
    parser_.reset();
    try {
      NewExchange();
      exchange_->res.result(status);
      exchange_->res.body() = std::string(text);
    } catch (const std::exception&) {
      return Finish();
    }
    close_after_ = true;
    WriteReply();
  }

  void Dispatch() {
    Disarm();
    phase_ = Phase::kHandling;
    bool ok = false;
    try {
      NewExchange();
      ok = exchange_->Start(parser_->release());
    } catch (const std::exception&) {
      return Finish();
    }
    parser_.reset();
    if (!ok) return ReplyError(http::status::bad_request, "Bad Request");
    Continuation next;
    try {
      next = run_->options.handler ? run_->options.handler(*exchange_) : Continuation();
    } catch (...) {
      return Fail();
    }
    if (!next) return WriteReply();
    run_->pool.Submit([self = shared_from_this(), next = std::move(next)]() mutable {
      bool failed = false;
      try {
        next();
      } catch (...) {
        failed = true;
      }
      next = nullptr;
      auto executor = self->socket_.get_executor();
      asio::post(executor, [self = std::move(self), failed] {
        if (failed) return self->Fail();
        self->WriteReply();
      });
    });
  }

  // A fresh exchange, in place: it lives inside the session, so a request allocates none.
  void NewExchange() {
    exchange_.emplace(&arena_);
    exchange_->remote = remote_;
  }

  // The handler threw: whatever it wrote is dropped for a plain 500.
  void Fail() {
    exchange_->ResetResponse();
    exchange_->res.result(http::status::internal_server_error);
    exchange_->res.body() = "Internal Server Error";
    WriteReply();
  }

  // Writes the status line and header fields into head_ and sends them with the body in one
  // gather write. Content-Length, Connection, Date and Server are the engine's to set; the
  // handler's Content-Length, Transfer-Encoding and Connection fields are replaced (a
  // "Connection: close" it set is honoured).
  void WriteReply() {
    phase_ = Phase::kWriting;
    auto& req = exchange_->req;
    auto& res = exchange_->res;
    bool head = req.method() == http::verb::head;
    bool inline_body = false;
    try {
      // One pass over the handler's fields (a handful) instead of a lookup per header: which of
      // the defaults it set itself, and whether it asked to close.
      bool handler_close = false, has_server = false, has_date = false, has_type = false;
      size_t fields_size = 0;  // the handler's header lines, at most
      for (const auto& f : res) {
        fields_size += f.name_string().size() + f.value().size() + 4;
        switch (f.name()) {
          case http::field::connection:
            if (http::token_list(f.value()).exists("close")) handler_close = true;
            break;
          case http::field::server: has_server = true; break;
          case http::field::date: has_date = true; break;
          case http::field::content_type: has_type = true; break;
          default: break;
        }
      }
      bool keep = !close_after_ && !handler_close && req.keep_alive() && !run_->stopping.load();
      close_after_ = !keep;
      bool v10 = req.version() == 10;
      unsigned code = res.result_int();
      bool bodiless = code < 200 || code == 204 || code == 304;
      if (bodiless) res.body().clear();

      auto reason = res.reason();
      if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(code));
      const std::string& date = loop_->date.Now();
      // Room for every line first (and for a small body, which goes out in the same buffer:
      // one plain send), then the lines are copied in: one size change, no reallocation once
      // head_ has grown, and literals of known length.
      inline_body = !head && res.body().size() <= kInlineBody;
      head_.resize(kHeadFixed + reason.size() + run_->options.name.size() + date.size() + fields_size +
                   (inline_body ? res.body().size() : 0));
      char* w = head_.data();
      auto put = [&w](std::string_view piece) {
        if (piece.empty()) return;
        std::memcpy(w, piece.data(), piece.size());
        w += piece.size();
      };
      put(v10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
      w = std::to_chars(w, w + 20, code).ptr;
      put(" "sv);
      put({reason.data(), reason.size()});
      put("\r\n"sv);
      if (!run_->options.name.empty() && !has_server) {
        put("Server: "sv);
        put(run_->options.name);
        put("\r\n"sv);
      }
      if (!has_date) {
        put("Date: "sv);
        put(date);
        put("\r\n"sv);
      }
      if (!bodiless && !has_type) put("Content-Type: text/plain; charset=utf-8\r\n"sv);
      for (const auto& f : res) {
        // The framing headers are the engine's: written below from the reply itself.
        http::field n = f.name();
        if (n == http::field::connection || n == http::field::content_length || n == http::field::transfer_encoding)
          continue;
        auto name = f.name_string();
        auto value = f.value();
        put({name.data(), name.size()});
        put(": "sv);
        put({value.data(), value.size()});
        put("\r\n"sv);
      }
      if (!bodiless) {
        put("Content-Length: "sv);
        w = std::to_chars(w, w + 20, res.body().size()).ptr;
        put("\r\n"sv);
      }
      if (!keep && !v10) put("Connection: close\r\n"sv);
      if (keep && v10) put("Connection: keep-alive\r\n"sv);
      put("\r\n"sv);
      if (inline_body) put(res.body());
      head_.resize(static_cast<size_t>(w - head_.data()));
    } catch (const std::exception&) {
      return Finish();
    }
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                              head || inline_body ? asio::const_buffer() : asio::buffer(res.body())};
    // A reply usually fits the socket's send buffer: one direct write (the socket is
    // non-blocking) with no operation to queue and no completion to wait for. Whatever does not
    // go at once is written asynchronously, under the write timeout.
    boost::system::error_code ec;
    size_t sent = buffers[1].size() == 0 ? socket_.write_some(buffers[0], ec) : socket_.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return OnWritten(ec);
    if (!ec && sent == buffers[0].size() + buffers[1].size()) return OnWritten({});
    if (ec) sent = 0;
    size_t from_head = std::min(sent, buffers[0].size());
    buffers[0] += from_head;
    buffers[1] += sent - from_head;
    ArmBounded(run_->options.write_timeout);
    asio::async_write(socket_, buffers, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      self->OnWritten(ec);
    });
  }

  void OnWritten(const boost::system::error_code& ec) {
    Disarm();
    exchange_.reset();
    // The header buffer stays for the next reply unless a large one grew it.
    if (head_.capacity() > run_->write_buffer()) std::string().swap(head_);
    if (ec || timed_out_) return Finish();
    if (close_after_) return Linger();
    // The next read starts after what else the loop has ready. Asio tries a read at once when
    // it starts one; right after the reply that try would nearly always come back empty, one
    // wasted system call per request. A little later, on a busy loop, the client's next
    // request is often there already.
    loop_->DeferRead(shared_from_this());
  }

  // Ends the connection after a last reply: no more sending, and what the client still sends
  // is read and dropped for a moment, so that closing with unread bytes does not reset the
  // connection before the client has read the reply.
  void Linger() {
    phase_ = Phase::kClosing;
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    Arm(kLingerTime);
    Drain();
  }
  void Drain() {
    socket_.async_read_some(asio::buffer(first_),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->timed_out_ || self->lingered_ >= kLingerBytes) return self->Finish();
                              self->Drain();
                            });
  }

  void Finish() {
    if (phase_ == Phase::kDone) return;
    phase_ = Phase::kDone;
    Disarm();
    if (waiting_) {
      ++timer_gen_;
      waiting_ = false;
      timer_.cancel();  // lets the session go now rather than at the timer's expiry
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    parser_.reset();
    loop_->sessions.erase(this);
    run_->SessionDone();
  }

  std::shared_ptr<Run> run_;
  Loop* loop_;
  Socket socket_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  bool waiting_ = false;  // a wait on timer_ is pending, to expire at expiry_
  Clock::time_point expiry_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timed_out_ = false;
  bool close_after_ = false;
  size_t lingered_ = 0;
  Phase phase_ = Phase::kIdle;
  std::string remote_;
  // Where an idle connection's next request arrives: most requests fit whole.
  char first_[1024];
  // Bounded so that a header line that never ends cannot grow it: the parser's header limit
  // answers first. Room for at least read_buffer_size.
  beast::flat_buffer buffer_;
  // The fields of the request being read and of its reply; declared before them, so that it
  // outlives them.
  FieldArena arena_;
  std::optional<http::request_parser<http::string_body, FieldAllocator<char>>> parser_;
  std::optional<Exchange> exchange_;
  std::string head_;
};

void Loop::DeferRead(std::shared_ptr<Session> s) {
  if (reads.empty()) asio::post(ioc, [this] { StartReads(); });
  reads.push_back(std::move(s));
}

void Loop::StartReads() {
  // Reads that start now may defer more for the next round; both lists keep their room.
  starting.swap(reads);
  for (auto& s : starting) {
    try {
      s->WaitRequest();
    } catch (const std::exception&) {
      // No memory for the read: the session ends with its last reference, here.
    }
  }
  starting.clear();
}

// Answers a connection beyond the concurrency cap with 503 and closes it, without reading the
// request (the acceptor never waits on it).
class Rejection : public std::enable_shared_from_this<Rejection> {
 public:
  Rejection(Socket socket, Loop* loop, const std::string& name) : socket_(std::move(socket)), timer_(loop->ioc) {
    std::string_view body = "Service Unavailable";
    text_ = "HTTP/1.1 503 Service Unavailable\r\n";
    if (!name.empty()) text_ += fmt::format("Server: {}\r\n", name);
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
  bool reject = options.concurrency > 0 && active.load() >= options.concurrency;
  if (!reject) active.fetch_add(1);
  asio::post(loop->ioc, [self = shared_from_this(), loop, fd, family, reject] {
    Socket socket(loop->ioc);
    boost::system::error_code ec;
    socket.assign(Protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd->fd, ec);
    if (!ec) fd->fd = -1;  // the socket owns it now
    if (reject) {
      if (!ec) std::make_shared<Rejection>(std::move(socket), loop, self->options.name)->Start();
      return;
    }
    if (ec) return self->SessionDone();
    std::make_shared<Session>(self, loop, std::move(socket))->Start();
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
        if (l->sessions.count(s) != 0) s->OnStop();
      }
    });
  }
  std::lock_guard lock(mu);
  cv.notify_all();
}

}  // namespace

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
  size_t threads = options.io_threads > 0 ? static_cast<size_t>(options.io_threads) : 0;
  if (threads == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    threads = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
    if (threads == 0) threads = 1;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> io;
  // Ends the loops and their threads; what is left in a loop (timers of finished sessions,
  // rejections) goes with it.
  auto wind_up = [&] {
    {
      std::lock_guard lock(run->mu);
      run->serving = false;
    }
    guards.clear();
    for (auto& loop : run->loops) loop->ioc.stop();
    for (auto& t : io) t.join();
    run->pool.Stop();
    run->acceptor.reset();
    run->retry.reset();
    run->loops.clear();
  };

  try {
    for (size_t i = 0; i < threads; ++i) {
      run->loops.push_back(std::make_unique<Loop>());
      guards.push_back(asio::make_work_guard(run->loops.back()->ioc));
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
    std::lock_guard lock(r->mu);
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
    std::unique_lock lock(run->mu);
    run->cv.wait(lock, [&] { return run->accept_done && run->stopping.load() && run->active.load() == 0; });
    result = run->accept_error;
  }
  wind_up();
  return result;
}

}  // namespace kelpwave::web::internal

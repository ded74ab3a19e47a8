// The HTTP/1.1 session: the life of one connection on its loop, and the request coroutines it
// runs servlet work on.
//
// A connection's life, all on its own loop (so a session needs no lock):
//   idle     a read into the session's small inline buffer is pending; no other buffer is held
//            (an idle keep-alive connection costs the session object, its socket and a timer);
//   reading  the head of a request that came whole in that first read is parsed from it;
//            otherwise the rest is read into a buffer sized by read_buffer_size; all of it
//            under the shorter of the read and head timeouts; header and body limits give 431
//            and 413, malformed requests 400 (strict_parser.h), a transfer coding besides
//            chunked 501;
//   admitting once the head is read, the connection is counted for its client (a client over
//            its cap: 503 and close); a request with a body then has its head handled first
//            (the head handler, and its continuation on a request coroutine, which may answer
//            it: its body is then dropped unread, or the connection closed after the reply),
//            and its body must fit the run's body budget (503 and close when it does not)
//            before it is read;
//   handling the handler's first stage runs here; a returned continuation runs on a request
//            coroutine of the same loop (the session is its task::Work), entered at once: work
//            that does not wait ends before Dispatch returns, work that waits yields the loop
//            until its Resume posts it back; the reply is written once the coroutine has ended
//            and its stack is back in the pool (a request that gets no stack is answered 503);
//   writing  the header block and the body in one gather write, under the write timeout; then
//            back to idle (keep-alive) or closed.
// Pipelined requests are answered in order since the next request is read only after the reply
// to the previous one has been written; bytes that arrived early wait in the buffer.
//
// While its request coroutine runs or waits, a session holds a reference to itself; the request
// always runs to its end, and serving stops only once it has (Serve waits for every session).
// It reads nothing meanwhile unless the request's code asks to hear of its client going
// (RequestScope::WatchClient, scope.h): then one read stays pending until the coroutine ends, an
// end of stream or an error on it tells the watcher, and bytes of a pipelined next request that
// it reads are kept in the buffer for that request. Once the coroutine has ended that read is
// cancelled, and the reply is written when its completion has come back.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <array>
#include <boost/beast/core.hpp>
#include <cassert>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstring>
#include <iterator>

#include "web/engine_internal.h"
#include "web/exchange.h"
#include "web/scope.h"
#include "web/socket_address.h"
#include "web/strict_parser.h"

namespace kelpwave::web::internal {

namespace {

using namespace std::string_view_literals;
namespace beast = boost::beast;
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

// How long a request still being read, or a reply still being written, may take once serving
// stops, when its timeout allows longer (or is unset): stopping must not wait on a silent
// client forever. Well within the gateway's 5-second shutdown deadline, so that a slow client
// leaves time for what comes after serving (the handler set's OnStop and Destroy; the Kafka
// producer's flush alone may take 2 s) instead of running the shutdown past its deadline.
constexpr auto kStopGrace = std::chrono::seconds(2);
// The most the head of a reply takes besides the reason, the server's name, the date and the
// handler's own lines: status line, the fixed header lines with their numbers, the last CRLF.
constexpr size_t kHeadFixed = 256;
// Bodies up to this size are copied behind the head and sent with it as one buffer (small
// enough that head_ stays within the default write buffer size, which it is kept at).
constexpr size_t kInlineBody = 1024;
// The most room for a request's path a connection keeps between requests, and what a string
// holds without any.
constexpr size_t kPathRoom = 256;
const size_t kLocalString = std::string().capacity();

// Copies a piece of a reply's head to `w` and returns its end. Inlined, so that the many literals
// are copied as the constants they are.
[[gnu::always_inline]] inline char* Put(char* w, std::string_view piece) {
  if (piece.empty()) return w;
  std::memcpy(w, piece.data(), piece.size());
  return w + piece.size();
}

std::string PeerAddress(const Socket& socket) {
  boost::system::error_code ec;
  Protocol::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return {};
  return FormatSocketAddress(ep.data());
}

bool IsHttpError(const boost::system::error_code& ec) {
  static const boost::system::error_category& kHttp = beast::http::make_error_code(http::error::bad_target).category();
  return &ec.category() == &kHttp;
}

}  // namespace

class Session : public std::enable_shared_from_this<Session>, public task::Work, public RequestScope {
  friend struct Loop;  // starts the reads it deferred

 public:
  Session(std::shared_ptr<internal::Run> run, Loop* loop, Socket socket, bool over_cap)
      : run_(std::move(run)),
        loop_(loop),
        socket_(std::move(socket)),
        over_cap_(over_cap),
        timer_(loop->ioc),
        buffer_(std::max(kHeaderLimit + 64 * 1024, run_->read_buffer())) {}

  void Start() {
    loop_->sessions.insert(this);
    if (run_->options.observer) run_->options.observer->OnConnection(loop_->index, true);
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
    // Idle: the buffer and the field arena go back, and the first bytes of the next request
    // land in the small inline buffer. The read is left to the reactor, which knows whether the
    // socket has data.
    if (buffer_.capacity() > 0) {
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
    if (arena_) GiveArena();
    phase_ = Phase::kIdle;
    Arm(fresh_ ? Shorter(ReadDeadline(), run_->options.idle_timeout) : IdleDeadline());
    socket_.async_read_some(asio::buffer(first_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                              size_t n) { self->OnFirstBytes(ec, n); });
  }

  // The shorter of two bounds, of which 0 (or less) is none.
  static std::chrono::nanoseconds Shorter(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
    if (a.count() <= 0) return b;
    if (b.count() <= 0) return a;
    return std::min(a, b);
  }
  // What bounds the reading of a request: the read timeout or the header timeout, the shorter.
  std::chrono::nanoseconds ReadDeadline() const {
    return Shorter(run_->options.read_timeout, run_->options.header_timeout);
  }
  // What bounds the wait for a keep-alive connection's next request: the idle timeout when
  // there is one, else the read timeout. A new connection's wait for its first request is
  // bounded by the header timeout as well (ReadDeadline, and the idle timeout).
  std::chrono::nanoseconds IdleDeadline() const {
    return run_->options.idle_timeout.count() > 0 ? run_->options.idle_timeout : run_->options.read_timeout;
  }

  // False when there is no memory for the request's field arena.
  bool BeginReading() {
    phase_ = Phase::kReading;
    fresh_ = false;
    ArmBounded(ReadDeadline());  // the request's own deadline runs from its first byte
    if (!arena_) {
      if (loop_->arenas.empty()) {
        arena_.reset(new (std::nothrow) FieldArena);
        if (!arena_) return false;
      } else {
        arena_ = std::move(loop_->arenas.back());
        loop_->arenas.pop_back();
      }
    }
    if (run_->options.observer) began_ = Clock::now();
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator<char>(arena_.get())));
    parser_->header_limit(static_cast<uint32_t>(kHeaderLimit));
    parser_->body_limit(static_cast<uint64_t>(run_->options.max_body_bytes));
    return true;
  }

  // The usual case: the whole request came in the first read and is parsed from the inline
  // buffer; otherwise what is there moves to the buffer and Beast's reader goes on.
  void OnFirstBytes(const boost::system::error_code& ec, size_t n) {
    if (ec || timed_out_) return Finish();  // the client left, went silent, or serving stops
    if (!BeginReading()) return Finish();
    // The head only: a body waits until the request has been admitted (see OnHeader).
    parser_->eager(false);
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
    if (!BeginReading()) return Finish();
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(const boost::system::error_code& ec) {
    if (ec) return OnReadError(ec);
    if (!SoundHeader()) {
      Disarm();
      return ReplyError(http::status::bad_request, "Bad Request");
    }
    if (parser_->is_done()) return Dispatch();
    // A body follows. The exchange takes the head now: the head handler may answer the
    // request before the body is read, the client must be admitted, and the body must fit the
    // budget.
    auto& req = parser_->get();
    expect_continue_ = req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue");
    bool ok = false;
    try {
      NewExchange();
      ok = exchange_->StartHead(std::move(req.base()));
    } catch (const std::exception&) {
      return Finish();
    }
    if (!ok) return ReplyError(http::status::bad_request, "Bad Request");
    body_pending_ = true;
    if (!OverCapAllowed() || !Admit()) return;
    if (!run_->options.head_handler) return AfterHead();
    phase_ = Phase::kHandling;
    Continuation next;
    try {
      next = run_->options.head_handler(*exchange_);
    } catch (...) {
      return Fail();
    }
    if (exchange_->answered) return WriteReply();
    if (!next) return AfterHead();
    continuation_ = std::move(next);
    running_ = shared_from_this();
    if (task::Spawn(loop_->scheduler, *this)) return;
    std::shared_ptr<Session> self = std::move(running_);
    continuation_ = nullptr;
    ReplyError(http::status::service_unavailable, "Service Unavailable", true);
  }

  // The head has been handled and the request not answered: its body is read, once it fits
  // the budget.
  void AfterHead() {
    if (timed_out_) return Finish();  // the deadline passed while the head was handled
    const auto& length = parser_->content_length();
    size_t need = length ? static_cast<size_t>(*length) : run_->options.max_body_bytes;
    if (!TakeBudget(need)) return ReplyError(http::status::service_unavailable, "Service Unavailable", true);
    phase_ = Phase::kReading;
    if (run_->stopping.load()) ArmBounded(ReadDeadline());
    if (expect_continue_) {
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

  // Room for `bytes` of body in the budget of the run; held until the exchange ends.
  bool TakeBudget(size_t bytes) {
    size_t limit = run_->options.body_memory;
    size_t now = run_->body_bytes.load(std::memory_order_relaxed);
    do {
      if (limit > 0 && (bytes > limit || now > limit - bytes)) return false;
    } while (!run_->body_bytes.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    body_held_ += bytes;
    return true;
  }
  void GiveBudget() {
    if (body_held_ == 0) return;
    run_->body_bytes.fetch_sub(body_held_, std::memory_order_relaxed);
    body_held_ = 0;
  }

  // A connection taken over the concurrency cap is served for one path only, and for one
  // request; false when the request is for another (the 503 is then on its way).
  bool OverCapAllowed() {
    if (!over_cap_) return true;
    if (exchange_->path != run_->options.over_cap_path) {
      ReplyError(http::status::service_unavailable, "Service Unavailable");
      return false;
    }
    close_after_ = true;
    return true;
  }

  // Counts the connection for the client of the request whose head the exchange holds; false
  // when that client holds as many as it may (the 503 is then on its way).
  bool Admit() {
    const auto& o = run_->options;
    if (o.max_connections_per_client <= 0 || !o.client_of) return true;
    std::string client;
    try {
      client = o.client_of(*exchange_);
      if (counted_ && client == client_) return true;
      if (counted_) run_->Uncount(client_);
      counted_ = false;
      client_ = std::move(client);
    } catch (const std::exception&) {
      return true;  // no memory to tell: the request goes on uncounted
    }
    try {
      counted_ = run_->Count(client_, o.max_connections_per_client);
    } catch (const std::exception&) {
      return true;
    }
    if (counted_) return true;
    ReplyError(http::status::service_unavailable, "Service Unavailable", true);
    return false;
  }

  // A request answered while its body is unread: the body is read and dropped when its length
  // is known and the client sends it, so that the connection stays usable; otherwise the
  // connection closes after the reply.
  void SkipBody() {
    body_pending_ = false;
    if (timed_out_) return Finish();
    boost::optional<uint64_t> left;
    if (parser_) left = parser_->content_length_remaining();
    parser_.reset();
    if (!left || expect_continue_) {
      close_after_ = true;
      return WriteReply();
    }
    skip_left_ = static_cast<size_t>(*left);
    phase_ = Phase::kReading;
    if (run_->stopping.load()) ArmBounded(ReadDeadline());
    DropBody();
  }
  void DropBody() {
    size_t take = std::min(skip_left_, buffer_.size());
    buffer_.consume(take);
    skip_left_ -= take;
    if (skip_left_ == 0) return WriteReply();
    if (buffer_.size() == 0) buffer_.clear();
    asio::mutable_buffer space;
    try {
      space = buffer_.prepare(std::min<size_t>(skip_left_, 16 * 1024));
    } catch (const std::exception&) {
      return Finish();
    }
    socket_.async_read_some(space, [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
      if (ec || self->timed_out_) return self->Finish();
      self->buffer_.commit(n);
      self->DropBody();
    });
  }

  // What the parser leaves to its user: a request has one Host line (HTTP/1.1 requires one), and
  // a Transfer-Encoding only with chunked as its last coding, which the parser then reads (a
  // Content-Length beside it the parser refuses itself). A request that another server might
  // frame differently is refused rather than guessed at.
  bool SoundHeader() const {
    const auto& req = parser_->get();
    int hosts = 0;
    bool coded = false;
    for (const auto& f : req) {
      if (f.name() == http::field::host) ++hosts;
      if (f.name() == http::field::transfer_encoding) coded = true;
    }
    if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return false;
    return !coded || parser_->chunked();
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
    if (parser_ && parser_->not_implemented()) return ReplyError(http::status::not_implemented, "Not Implemented");
    ReplyError(http::status::bad_request, "Bad Request");
  }

  // Answers a request that cannot be served, then closes the connection; `retry` adds
  // "Retry-After: 1" (the server is busy, not the request wrong).
  void ReplyError(http::status status, std::string_view text, bool retry = false) {
    parser_.reset();
    body_pending_ = false;
    try {
      NewExchange();
      exchange_->res.result(status);
      exchange_->res.body() = std::string(text);
      if (retry) exchange_->headers.Set(http::field::retry_after, "Retry-After", "1");
      if (run_->options.no_store) exchange_->headers.Set(http::field::cache_control, "Cache-Control", "no-store");
    } catch (const std::exception&) {
      return Finish();
    }
    close_after_ = true;
    WriteReply();
  }

  void Dispatch() {
    Disarm();
    phase_ = Phase::kHandling;
    if (body_pending_) {
      // The exchange has the head already (OnHeader).
      body_pending_ = false;
      try {
        exchange_->TakeBody(parser_->release());
      } catch (const std::exception&) {
        return Finish();
      }
      parser_.reset();
    } else {
      bool ok = false;
      try {
        NewExchange();
        ok = exchange_->Start(parser_->release());
      } catch (const std::exception&) {
        return Finish();
      }
      parser_.reset();
      if (!ok) return ReplyError(http::status::bad_request, "Bad Request");
      if (!OverCapAllowed() || !Admit()) return;
    }
    Continuation next;
    try {
      next = run_->options.handler ? run_->options.handler(*exchange_) : Continuation();
    } catch (...) {
      return Fail();
    }
    if (!next) return WriteReply();
    // The servlet's work, on a request coroutine of this loop; the session keeps itself until
    // the coroutine is done with it.
    continuation_ = std::move(next);
    running_ = shared_from_this();
    if (task::Spawn(loop_->scheduler, *this)) return;
    // No stack to be had: the system is out of memory or mappings for now.
    std::shared_ptr<Session> self = std::move(running_);
    continuation_ = nullptr;
    ReplyError(http::status::service_unavailable, "Service Unavailable");
  }

  // task::Work: the continuation on the coroutine; then, back on the loop, the reply.
  void Run() override {
    Continuation work = std::move(continuation_);
    work();
  }
  void Done(bool threw) override {
    std::shared_ptr<Session> self = std::move(running_);
    watch_ = nullptr;
    if (watching_) {
      // The reply waits for the watching read's completion, which the cancel brings soon.
      reply_pending_ = true;
      threw_ = threw;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    if (threw) return Fail();
    // The head handler's continuation: the body is read next unless it answered.
    if (body_pending_ && !exchange_->answered) return AfterHead();
    WriteReply();
  }
  std::string_view Name() const override { return exchange_ ? std::string_view(exchange_->path) : std::string_view(); }

  // Back to the loop's arenas (whose room is reserved) for the next request of any connection
  // there, unless it keeps enough. Nothing taken from it is still in use.
  void GiveArena() noexcept {
    assert(arena_->used() == 0);
    if (loop_->arenas.size() < Loop::kKeptArenas) {
      loop_->arenas.push_back(std::move(arena_));
    } else {
      arena_.reset();
    }
  }

  // A fresh exchange, in place: it lives inside the session, so a request allocates none. A
  // path too long for the string itself takes the room the previous one left.
  void NewExchange() {
    EndExchange();
    exchange_.emplace(arena_.get());
    exchange_->remote = &remote_;
    exchange_->ids = loop_->ids.get();
    if (path_room_.capacity() > kLocalString) exchange_->path = std::move(path_room_);
  }
  void EndExchange() {
    GiveBudget();
    if (!exchange_) return;
    std::string& path = exchange_->path;
    if (path.capacity() > kLocalString && path.capacity() <= kPathRoom) {
      path_room_ = std::move(path);
      path_room_.clear();
    }
    exchange_.reset();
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
    if (body_pending_) return SkipBody();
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
      for (const auto& f : exchange_->headers) {
        fields_size += f.line().size();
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
      body_bytes_ = head ? 0 : res.body().size();
      head_.resize(kHeadFixed + reason.size() + run_->options.name.size() + date.size() + fields_size +
                   (inline_body ? res.body().size() : 0));
      char* w = head_.data();
      auto put = [&w](std::string_view piece) { w = Put(w, piece); };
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
      for (const auto& f : exchange_->headers) {
        // The framing headers are the engine's: written below from the reply itself.
        http::field n = f.name();
        if (n == http::field::connection || n == http::field::content_length || n == http::field::transfer_encoding)
          continue;
        put(f.line());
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
    if (run_->options.observer) Report();
    EndExchange();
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

  // Tells the observer of the reply just written. A failing observer costs its own call only.
  void Report() noexcept {
    if (!exchange_) return;
    try {
      const Exchange& x = *exchange_;
      ReplyInfo r;
      r.loop = loop_->index;
      auto method = x.req.method_string();
      r.method = std::string_view(method.data(), method.size());
      r.path = x.path;
      r.servlet = x.servlet;
      if (x.remote) r.remote = *x.remote;
      r.upstream = x.upstream;
      r.route = x.route;
      r.limited = x.limited;
      r.token_failure = x.token_failure;
      r.status = static_cast<int>(x.res.result_int());
      r.body_bytes = body_bytes_;
      r.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began_);
      r.request = &x.request;
      r.request_id = exchange_->ID();
      r.upstream_code = x.upstream_code;
      r.upstream_wait = x.upstream_wait;
      run_->options.observer->OnReply(r);
    } catch (...) {
    }
  }

 public:
  // See web::NoteUpstream.
  void NoteUpstream(std::string_view target) {
    if (run_->options.observer && exchange_) exchange_->upstream.assign(target);
  }
  // See web::NoteRoute, NoteLimited and NoteTokenFailure.
  void NoteRoute(std::string_view route) {
    if (exchange_) exchange_->route = route;
  }
  void NoteLimited() {
    if (exchange_) exchange_->limited = true;
  }
  void NoteTokenFailure(std::string_view reason) {
    if (exchange_) exchange_->token_failure = reason;
  }

  // RequestScope, on the request coroutine (see scope.h).
  std::string_view ID() override { return exchange_ ? exchange_->ID() : std::string_view(); }
  bool WatchClient(ClientWatch* watch) override {
    if (gone_ || phase_ != Phase::kHandling) return false;
    watch_ = watch;
    if (!watching_) Watch();
    return true;
  }
  void UnwatchClient() override { watch_ = nullptr; }
  void NoteUpstream(std::string_view target, std::string_view code, std::chrono::nanoseconds wait) override {
    if (!run_->options.observer || !exchange_) return;
    exchange_->upstream.assign(target);
    exchange_->upstream_code.assign(code);
    exchange_->upstream_wait = wait;
  }

 private:
  // The read that hears of the client going while the request is handled (see the top).
  void Watch() {
    watching_ = true;
    socket_.async_read_some(asio::buffer(first_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                              size_t n) { self->OnWatched(ec, n); });
  }
  void OnWatched(const boost::system::error_code& ec, size_t n) {
    watching_ = false;
    bool again = false;
    if (!ec) {
      // Bytes of the next request: kept for it, within the buffer's bound.
      try {
        auto space = buffer_.prepare(n);
        std::memcpy(space.data(), first_, n);
        buffer_.commit(n);
        again = true;
      } catch (const std::exception&) {
      }
    } else if (ec != asio::error::operation_aborted) {
      gone_ = true;
      close_after_ = true;
      if (ClientWatch* w = std::exchange(watch_, nullptr)) w->OnClientGone();
    }
    if (reply_pending_) {
      reply_pending_ = false;
      if (threw_) return Fail();
      return WriteReply();
    }
    if (again && watch_ != nullptr) Watch();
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
    GiveBudget();
    if (counted_) run_->Uncount(client_);
    counted_ = false;
    loop_->sessions.erase(this);
    if (run_->options.observer) run_->options.observer->OnConnection(loop_->index, false);
    if (over_cap_) run_->over_cap.fetch_sub(1);
    run_->SessionDone();
  }

  std::shared_ptr<internal::Run> run_;
  Loop* loop_;
  Socket socket_;
  const bool over_cap_;  // taken over the concurrency cap, for over_cap_path only
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  bool waiting_ = false;  // a wait on timer_ is pending, to expire at expiry_
  Clock::time_point expiry_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timed_out_ = false;
  bool close_after_ = false;
  bool fresh_ = true;  // no request has begun on the connection yet
  // The exchange holds the head of a request whose body has not been read (or dropped).
  bool body_pending_ = false;
  bool expect_continue_ = false;  // that request asked for "100 Continue"
  size_t skip_left_ = 0;          // bytes of an answered request's body still to drop
  size_t body_held_ = 0;          // of the run's body budget, for the current request
  // The client the connection counts for (EngineOptions::max_connections_per_client).
  bool counted_ = false;
  std::string client_;
  size_t lingered_ = 0;
  Phase phase_ = Phase::kIdle;
  std::string remote_;
  std::string path_room_;
  // For the observer only: when the request's first byte was read, the body bytes of its reply.
  Clock::time_point began_;
  uint64_t body_bytes_ = 0;
  // Where an idle connection's next request arrives: most requests fit whole.
  char first_[1024];
  // Bounded so that a header line that never ends cannot grow it: the parser's header limit
  // answers first. Room for at least read_buffer_size.
  beast::flat_buffer buffer_;
  // The fields of the request being read and of its reply, from the loop's arenas while the
  // connection is not idle; declared before them, so that it outlives them.
  std::unique_ptr<FieldArena> arena_;
  std::optional<StrictParser<http::string_body, FieldAllocator<char>>> parser_;
  std::optional<Exchange> exchange_;
  std::string head_;
  // The request coroutine's work, and the session's hold on itself while that runs.
  Continuation continuation_;
  std::shared_ptr<Session> running_;
  // The client watch (see the top): who is told, whether the read is pending, whether the
  // client has gone, and a reply that waits for the read's completion.
  ClientWatch* watch_ = nullptr;
  bool watching_ = false;
  bool gone_ = false;
  bool reply_pending_ = false;
  bool threw_ = false;
};

Loop::Loop() : ids(std::make_unique<IdSource>()) { arenas.reserve(kKeptArenas); }
Loop::~Loop() = default;

void StartSession(const std::shared_ptr<Run>& run, Loop* loop, Socket socket, bool over_cap) {
  std::make_shared<Session>(run, loop, std::move(socket), over_cap)->Start();
}

void StopSession(Session* session) { session->OnStop(); }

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

}  // namespace kelpwave::web::internal

namespace kelpwave::web {

void NoteUpstream(std::string_view target) {
  if (auto* session = dynamic_cast<internal::Session*>(task::CurrentWork())) session->NoteUpstream(target);
}

void NoteRoute(std::string_view route) {
  if (auto* session = dynamic_cast<internal::Session*>(task::CurrentWork())) session->NoteRoute(route);
}

void NoteLimited() {
  if (auto* session = dynamic_cast<internal::Session*>(task::CurrentWork())) session->NoteLimited();
}

void NoteTokenFailure(std::string_view reason) {
  if (auto* session = dynamic_cast<internal::Session*>(task::CurrentWork())) session->NoteTokenFailure(reason);
}

RequestScope* CurrentScope() { return dynamic_cast<internal::Session*>(task::CurrentWork()); }

}  // namespace kelpwave::web

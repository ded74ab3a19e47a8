// The process-wide Redis connection pool.
//
// InitPackage makes the pool for the settings' `network` ("tcp" with host:port, or "unix" with a
// socket path) and `address`, opens nothing, and logs "Redis: initialized [<network>:<address>]"
// at info level; DestroyPackage closes it. Nothing in the gateway sends commands yet, so the
// pool is made, kept and closed; Pool and Conn are the small interface a user (and the tests)
// borrow connections through:
//   auto [conn, err] = redis::ProcessPool()->Get();
//   auto [pong, perr] = conn.Do({"PING"});   // conn goes back to the pool when it goes
//
// Limits: at most 1 idle connection is kept and at most 3 are open (idle and borrowed); a
// caller asking while 3 are borrowed waits, in arrival order, until one comes back. An idle
// connection older than 240 seconds is closed instead of handed out; a connection has no maximum
// lifetime. Dialling and each command are bounded by 10 seconds. Waiting goes through
// task::Suspend, dialling and commands through task::RunBlocking, so a request coroutine never
// blocks its loop.
//
// Thread safety: InitPackage and DestroyPackage run at server start and stop. A Pool may be used
// from any number of threads at once; a Conn by one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "types/types.h"

struct redisContext;

namespace kelpwave::external::redis {

struct Redis {
  std::string Network;
  std::string Address;

  static const types::Type* Reflect();
};

class Pool;

// A borrowed connection; it goes back to its pool when destroyed (closed instead, when it
// failed or the pool is closed).
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  // Sends one command and returns its reply as text: a status or string as it is, an integer in
  // decimal, nil as empty text. An error reply, or a failed connection, is an error.
  types::Result<std::string> Do(std::initializer_list<std::string_view> args);

  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  friend class Pool;
  Conn(std::shared_ptr<Pool> pool, redisContext* ctx) : pool_(std::move(pool)), ctx_(ctx) {}

  std::shared_ptr<Pool> pool_;
  redisContext* ctx_ = nullptr;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  struct Options {
    size_t max_idle = 1;
    size_t max_open = 3;
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(240);
    std::chrono::nanoseconds io_timeout = std::chrono::seconds(10);  // dial, and each command
  };

  static std::shared_ptr<Pool> New(std::string network, std::string address, Options options);
  static std::shared_ptr<Pool> New(std::string network, std::string address) {
    return New(std::move(network), std::move(address), Options());
  }
  ~Pool();

  // An idle connection, or a new one while fewer than max_open are open; otherwise waits for a
  // connection to come back. Fails when dialling fails or the pool is closed.
  types::Result<Conn> Get();

  // Closes the idle connections and fails every waiting and later Get; borrowed connections are
  // closed when they come back.
  void Close();

  size_t Open() const;     // idle and borrowed
  size_t Idle() const;
  size_t Waiting() const;  // callers of Get waiting for a connection

 private:
  friend class Conn;
  struct Waiter;
  struct State;
  Pool(std::string network, std::string address, Options options);
  // Takes back a borrowed connection, or only its place when `ctx` is null.
  void Put(redisContext* ctx);
  types::Result<redisContext*> Dial() const;

  const std::string network_;
  const std::string address_;
  const Options options_;
  std::unique_ptr<State> state_;
};

// Makes the process-wide pool; nothing happens when `settings` is null.
void InitPackage(const Redis* settings);
// Closes the process-wide pool when `settings` is not null.
void DestroyPackage(const Redis* settings);
// The process-wide pool, or null before InitPackage.
std::shared_ptr<Pool> ProcessPool();

}  // namespace kelpwave::external::redis

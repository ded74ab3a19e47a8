// The HTTP/1.1 engine under Server: Beast over Asio, internal to the web module.
//
// IO runs on one event loop per thread (one thread per core the process may run on), each
// connection on one loop, async all the way: no IO thread blocks. Each request is first handed
// to the handler on its IO thread; the handler may return a second stage (servlet work that may
// block), which runs on a pool of blocking threads that grows up to a generous bound, after
// which the reply is written from the connection's own loop.
//
// Thread safety: Serve runs on one thread; Close of the listener it serves on may come from any
// thread and makes Serve return once every open connection has finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "types/error.h"
#include "web/listener.h"

namespace kelpwave::web::internal {

struct Exchange;

// Work that may block, run after the first stage; null when the reply is ready.
using Continuation = std::function<void()>;
using Handler = std::function<Continuation(Exchange&)>;

struct EngineOptions {
  Handler handler;
  std::string name;  // the Server header
  int64_t concurrency = 256 * 1024;
  size_t read_buffer_size = 4096;
  size_t write_buffer_size = 4096;
  std::chrono::nanoseconds read_timeout{0};   // 0: none
  std::chrono::nanoseconds write_timeout{0};  // 0: none
  int io_threads = 0;                         // 0: one per usable core
  size_t max_blocking_threads = 4096;
};

class Engine {
 public:
  explicit Engine(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Serves connections accepted on `listener` until it is closed; then stops accepting, closes
  // idle connections, lets requests in progress finish and returns an error like the
  // platform's for an accept on a closed socket.
  types::Error Serve(const std::shared_ptr<Listener>& listener);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Limits that are fixed, not settings.
inline constexpr size_t kHeaderLimit = 8 * 1024;
inline constexpr size_t kBodyLimit = 1024 * 1024;

}  // namespace kelpwave::web::internal

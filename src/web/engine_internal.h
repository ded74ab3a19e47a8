// What the parts of the engine share: the loops, the state of one Serve call, and the entry
// points of the session. Internal to the engine (engine.cpp is split by concern: loops.cpp has
// the loops, the acceptor and Serve; session.cpp the life of one connection and its request
// coroutines).
//
// Each loop is one io_context run by one thread; everything a loop owns (its sessions, timers,
// stack pool) is touched only on that thread. Run is shared by all loops and guards what they
// share.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "task/runtime.h"
#include "types/error.h"
#include "types/thread_annotations.h"
#include "web/engine.h"

namespace kelpwave::web::internal {

namespace asio = boost::asio;
using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;
using Acceptor = asio::basic_socket_acceptor<Protocol>;

// How long a closing connection keeps reading (and dropping) what the client still sends, so
// that the reply is not lost to a reset, and how much it reads at most.
inline constexpr auto kLingerTime = std::chrono::seconds(1);
inline constexpr size_t kLingerBytes = 64 * 1024;

// The Date header, formatted once per second per loop.
class DateCache {
 public:
  const std::string& Now();

 private:
  std::time_t second_ = -1;
  std::string text_;
};

class Session;
class FieldArena;
class IdSource;

struct Loop {
  // One thread runs the loop and only it touches the loop's sockets and timers, so their own
  // locks can go; posting to the loop from other threads stays safe.
  asio::io_context ioc{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  size_t index = 0;  // in Run::loops; what the observer is told
  DateCache date;
  std::unordered_set<Session*> sessions;  // touched only on this loop's thread
  // Sessions whose next read waits until the handlers ready now have run (see session.cpp),
  // and one handler that starts them all; on this loop's thread.
  std::vector<std::shared_ptr<Session>> reads, starting;
  // Where this loop's request coroutines run: stacks of its own, the Serve call's blocking pool.
  task::StackPool stacks;
  task::Scheduler scheduler;
  // The field arenas of connections between requests (an idle connection holds none), at most
  // kKeptArenas; on this loop's thread.
  std::vector<std::unique_ptr<FieldArena>> arenas;
  static constexpr size_t kKeptArenas = 64;
  // Where the ids of this loop's requests come from (exchange.h).
  std::unique_ptr<IdSource> ids;

  Loop();
  ~Loop();
  void DeferRead(std::shared_ptr<Session> s);
  void StartReads();
};

// Everything one Serve call shares with its loops, sessions and the listener's close callback.
struct Run : std::enable_shared_from_this<Run> {
  Run(const EngineOptions& o, std::shared_ptr<Listener> l)
      : options(o),
        listener(std::move(l)),
        blocking(task::BlockingPool::Options{.max_threads = o.max_blocking_threads}) {}

  const EngineOptions& options;
  std::shared_ptr<Listener> listener;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<Acceptor> acceptor;  // on loops[0]
  std::optional<asio::steady_timer> retry;
  size_t next_loop = 0;
  task::BlockingPool blocking;

  std::atomic<bool> stopping{false};
  std::atomic<int64_t> active{0};
  // Bytes of the body budget taken by the requests being read or served.
  std::atomic<size_t> body_bytes{0};

  // Connections per client, for the cap; only clients that hold one are kept.
  types::Mutex clients_mu;
  std::unordered_map<std::string, int64_t> clients GUARDED_BY(clients_mu);
  // Counts one more connection for `client`; false (and nothing counted) when it holds `cap`.
  bool Count(const std::string& client, int64_t cap) {
    types::MutexLock lock(clients_mu);
    int64_t& n = clients[client];
    if (n >= cap) {
      if (n == 0) clients.erase(client);
      return false;
    }
    ++n;
    return true;
  }
  void Uncount(const std::string& client) {
    types::MutexLock lock(clients_mu);
    auto it = clients.find(client);
    if (it != clients.end() && --it->second <= 0) clients.erase(it);
  }
  // Of the active sessions, those taken over the cap for over_cap_path (EngineOptions).
  std::atomic<int64_t> over_cap{0};

  types::Mutex mu;
  types::CondVar cv;
  bool accept_done GUARDED_BY(mu) = false;
  bool serving GUARDED_BY(mu) = true;  // false once the loops are going away
  types::Error accept_error GUARDED_BY(mu);  // the error Serve returns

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
    types::MutexLock lock(mu);
    if (accept_done) return;
    accept_done = true;
    accept_error = std::move(err);
    cv.NotifyAll();
  }
  void SessionDone() {
    if (active.fetch_sub(1) == 1 && stopping.load()) {
      types::MutexLock lock(mu);
      cv.NotifyAll();
    }
  }
};

// A new connection on `loop`, counted in run->active (and, when `over_cap`, in run->over_cap:
// it is served only for over_cap_path); on the loop's thread.
void StartSession(const std::shared_ptr<Run>& run, Loop* loop, Socket socket, bool over_cap = false);
// Serving stops: what the connection does depends on where it is (see session.cpp).
void StopSession(Session* session);

}  // namespace kelpwave::web::internal

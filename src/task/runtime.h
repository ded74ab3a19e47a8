// Running coroutines: what an event loop needs to run request work as coroutines that wait
// through task::Suspend and task::RunBlocking (task.h).
//
// A Scheduler names where a loop's coroutines run and what they use: the loop (a Boost.Asio
// io_context run by one thread), a StackPool the stacks come from, and the BlockingPool that
// RunBlocking hands work to. Spawn starts one coroutine at once on the calling thread:
//
//   struct Request : task::Work {
//     void Run() override { ... }                  // on the coroutine; may Suspend
//     void Done(bool threw) override { ... }       // on the loop, once it has ended
//   };
//   task::StackPool stacks;                       // one per loop
//   task::BlockingPool blocking;                  // may be shared by several loops
//   task::Scheduler scheduler{&io_context, &stacks, &blocking};
//   if (!task::Spawn(scheduler, request)) ...     // no stack to be had
//
// A coroutine runs until its work returns or it waits; a Resume from another thread posts its
// next turn to the loop, so that it always runs on the loop's thread. The coroutine being run
// is a thread-local of that thread, set while it runs (task::InCoroutine); nothing else is
// process-wide. A coroutine's exception state (a catch block it waits in) is its own.
//
// Stacks are fixed-size, with a guard page below each, so an overflow ends the process at the
// guard instead of overwriting memory. kStackSize was chosen from the deepest use measured of
// what runs on request coroutines (tests/task/stack_test.cpp measures it and keeps a margin).
//
// Thread safety: Spawn, and everything a StackPool does, happen on the thread that runs the
// scheduler's loop. A BlockingPool may be used from any thread. A loop must keep running, and
// its Scheduler, StackPool and BlockingPool must live, until every coroutine spawned on it has
// ended; the Work until its Done has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "types/thread_annotations.h"

namespace boost::asio {
class io_context;
}

namespace kelpwave::task {

#if defined(__SANITIZE_ADDRESS__)
#define KELPWAVE_TASK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELPWAVE_TASK_ASAN 1
#endif
#endif

// The usable size of a coroutine stack (its guard page comes below). Measured deepest uses
// (tests/task/stack_test.cpp, release / AddressSanitizer build): RS512 signing with RSA 2048 or
// 4096 under 16 KiB; a JSON document at the nesting bound read and decoded 60 / 307 KiB, YAML
// 114 / 281 KiB; the logger with a stack trace 20 / 27 KiB; TOML, read at start-up only, 318 /
// 364 KiB. Only touched pages are resident, so the reservation costs address space, not memory.
#if defined(KELPWAVE_TASK_ASAN)
inline constexpr size_t kStackSize = size_t{1024} * 1024;
#else
inline constexpr size_t kStackSize = size_t{512} * 1024;
#endif

// Coroutine stacks for one loop: kept on a free list once used, most recently used first, so
// that the next request finds a stack whose top pages are already resident.
class StackPool {
 public:
  struct Options {
    size_t stack_size = kStackSize;  // rounded up to whole pages
    size_t keep = 64;                // free stacks kept; more are given back to the system
    // Fill each stack with a pattern when it is taken and find how deep it was used when it
    // comes back (see deepest()); for measuring only, it costs a pass over the stack each time.
    bool measure = false;
  };
  struct Stack {
    char* base = nullptr;  // lowest usable address; the guard page lies just below
    size_t size = 0;
  };

  StackPool();
  explicit StackPool(Options options);
  ~StackPool();  // every stack must be back
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // A stack, or false when the system has no memory (or mappings) left for one.
  bool Take(Stack* stack) noexcept;
  void Give(Stack stack) noexcept;

  size_t stack_size() const { return size_; }
  size_t in_use() const { return in_use_; }
  size_t kept() const { return free_.size(); }
  // With `measure`: the most bytes of any stack found used when it came back.
  size_t deepest() const { return deepest_; }

 private:
  Options options_;
  size_t size_;
  size_t page_;
  size_t in_use_ = 0;
  size_t deepest_ = 0;
  std::vector<Stack> free_;
};

// Threads for work that blocks or burns CPU (RunBlocking). Up to `cpu_threads` threads (about
// one per core) start as work arrives; beyond them the pool grows, up to `max_threads`, only
// while work waits and fewer busy threads compute than there are cores: a monitor looks at the
// state of the busy threads every millisecond or so while work waits (blocking_pool.cpp).
// Threads idle for `idle` leave. Jobs are intrusive, so that handing work over allocates
// nothing.
class BlockingPool {
 public:
  struct Options {
    size_t max_threads = 4096;
    size_t cpu_threads = 0;  // 0: one per core the process may run on
    std::chrono::nanoseconds idle = std::chrono::seconds(30);
  };
  class Job {
   public:
    // Runs on a pool thread; the job is not touched by the pool once Run has begun.
    virtual void Run() noexcept = 0;

   protected:
    ~Job() = default;

   private:
    friend class BlockingPool;
    Job* next_ = nullptr;
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  ~BlockingPool();  // Stop
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; it must live until its Run has begun. After Stop it runs on the calling thread.
  void Submit(Job& job);
  // Runs what is queued, then waits until every thread has ended (its thread-local clean-up
  // included).
  void Stop();

  size_t threads() const;

 private:
  struct Worker;
  void Work(std::list<Worker>::iterator self);
  void Monitor();
  // Starts `n` threads counted in threads_ and starting_ already; called with the lock held.
  void Start(size_t n) REQUIRES(mu_);
  bool Pressed() const REQUIRES(mu_);

  Options options_;
  mutable types::Mutex mu_;
  types::CondVar work_;     // a job is queued, or the pool stops
  types::CondVar monitor_;  // work waits with no thread free, or the pool stops
  types::CondVar done_;     // a thread left
  Job* head_ GUARDED_BY(mu_) = nullptr;
  Job* tail_ GUARDED_BY(mu_) = nullptr;
  size_t queued_ GUARDED_BY(mu_) = 0;
  std::list<Worker> workers_ GUARDED_BY(mu_);  // one per thread started, its handle included
  std::thread last_left_ GUARDED_BY(mu_);      // the thread that left last; joined by the next, or by Stop
  size_t threads_ GUARDED_BY(mu_) = 0;   // started or starting
  size_t starting_ GUARDED_BY(mu_) = 0;  // started but not yet waiting for work
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t sample_from_ GUARDED_BY(mu_) = 0;
  bool monitor_started_ GUARDED_BY(mu_) = false;
  bool monitor_idle_ GUARDED_BY(mu_) = false;  // waiting for pressure, not ticking
  bool monitor_done_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
};

// The cores the process may run on (at least 1).
size_t UsableCores();

// Where a loop's coroutines run, and what they use.
struct Scheduler {
  boost::asio::io_context* loop = nullptr;  // run by one thread
  StackPool* stacks = nullptr;
  BlockingPool* blocking = nullptr;  // null: RunBlocking runs its function in place
  // When set, `on_slow` hears of every stretch longer than this that a coroutine held the loop
  // without yielding, with the name of its work and how long it held it.
  std::chrono::nanoseconds watchdog{0};
  std::function<void(std::string_view name, std::chrono::nanoseconds held)> on_slow;
};

// The watchdog's default: 50 ms in builds with assertions, off otherwise.
#ifdef NDEBUG
inline constexpr std::chrono::nanoseconds kDefaultWatchdog{0};
#else
inline constexpr std::chrono::nanoseconds kDefaultWatchdog = std::chrono::milliseconds(50);
#endif

// Work to run on a coroutine.
class Work {
 public:
  // On the coroutine.
  virtual void Run() = 0;
  // On the loop once the coroutine has ended and its stack is back in the pool; `threw` when Run
  // ended with an exception.
  virtual void Done(bool threw) = 0;
  // What the watchdog calls the work.
  virtual std::string_view Name() const { return {}; }

 protected:
  ~Work() = default;
};

// Runs `work` on a new coroutine of `scheduler`, on the calling thread (the loop's) until it
// first waits or ends: Done may have been called before Spawn returns. False when no stack could
// be had; then nothing has run.
bool Spawn(const Scheduler& scheduler, Work& work);

// The work of the coroutine running on the calling thread, or null on a plain thread: how code
// deep in a request's call chain reaches the request it serves (the web engine's sessions are
// the work of their coroutines).
Work* CurrentWork() noexcept;

}  // namespace kelpwave::task

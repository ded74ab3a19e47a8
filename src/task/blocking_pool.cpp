// The blocking pool: threads for RunBlocking, about one per core for work that computes, more
// only while the busy ones are blocked.
//
// Whether a busy thread computes or is blocked is read from its state as the kernel reports it
// (/proc/thread-self/stat): running or ready to run counts as computing, also on a machine
// short of cores, where more threads would not help; sleeping counts as blocked once it has been
// seen at two looks in a row, so that a short wait (for the pool's own lock, say) does not.
// Where the state cannot be read, the thread's CPU clock stands in: blocked when it ran for less
// than half the time between two looks. The monitor, awake only while work waits with no thread
// free for it, looks at the busy threads every tick. While fewer of them compute than there are
// cores, it starts threads for the waiting work: at least enough to fill the cores, and half as
// many as are blocked, so that a burst of blocking calls gets its threads in a few ticks. While
// they all compute, the tick lengthens. Work that computes therefore gets about as many threads
// as cores, and work that sleeps one each, up to the bound.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

#include "task/runtime.h"
#include "types/thread_annotations.h"

namespace kelpwave::task {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(1);
constexpr auto kLongestTick = std::chrono::milliseconds(16);
// Busy threads sampled per tick at most, in turns; the rest are taken to be alike.
constexpr size_t kSample = 32;
}  // namespace

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

struct BlockingPool::Worker {
  int stat = -1;  // the thread's /proc stat file, open
  clockid_t clock{};
  bool has_clock = false;
  bool busy = false;
  // Looks the monitor took during the current job, whether the last one found the thread
  // blocked, and when it was taken with the CPU time then (for the CPU clock's judgement).
  int looks = 0;
  bool was_blocked = false;
  Clock::time_point at;
  int64_t cpu = 0;
  std::thread thread;  // its handle, filed before it runs

  // Whether the thread sleeps now, by one look.
  bool Sleeps(Clock::time_point now) {
    if (stat >= 0) {
      char text[512];
      ssize_t n = ::pread(stat, text, sizeof text - 1, 0);
      if (n > 0) {
        text[n] = '\0';
        const char* close = std::strrchr(text, ')');  // the name in parentheses may hold anything
        if (close != nullptr && close[1] == ' ' && close[2] != '\0') return close[2] != 'R';
      }
    }
    timespec ts{};
    if (!has_clock || ::clock_gettime(clock, &ts) != 0) return false;
    int64_t cpu_now = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now - at).count();
    bool sleeps = looks > 0 && (cpu_now - cpu) * 2 < wall;
    at = now;
    cpu = cpu_now;
    return sleeps;
  }
};

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : options_(options) {
  if (options_.max_threads == 0) options_.max_threads = 1;
  if (options_.cpu_threads == 0) options_.cpu_threads = UsableCores();
  options_.cpu_threads = std::min(options_.cpu_threads, options_.max_threads);
}

BlockingPool::~BlockingPool() { Stop(); }

size_t BlockingPool::threads() const {
  types::MutexLock lock(mu_);
  return threads_;
}

bool BlockingPool::Pressed() const { return queued_ > idle_ + starting_ && threads_ < options_.max_threads; }

void BlockingPool::Submit(Job& job) {
  types::MutexLock lock(mu_);
  if (stop_) {
    lock.Unlock();
    job.Run();
    return;
  }
  job.next_ = nullptr;
  (tail_ ? tail_->next_ : head_) = &job;
  tail_ = &job;
  ++queued_;
  if (idle_ > 0) work_.NotifyOne();
  if (!Pressed()) return;
  if (threads_ < options_.cpu_threads) {
    ++threads_;
    ++starting_;
    return Start(1);
  }
  if (monitor_started_) {
    if (monitor_idle_) monitor_.NotifyOne();  // once ticking, it looks again by itself
    return;
  }
  monitor_started_ = true;
  try {
    std::thread([this] { Monitor(); }).detach();
  } catch (const std::system_error&) {
    monitor_started_ = false;  // tried again with the next job
  }
}

void BlockingPool::Start(size_t n) {
  // Under the lock, so that each thread's record, its handle included, is complete before the
  // thread (which begins by taking the lock) looks at it.
  size_t started = 0;
  try {
    for (; started < n; ++started) {
      auto it = workers_.emplace(workers_.end());
      try {
        it->thread = std::thread([this, it] { Work(it); });
      } catch (...) {
        workers_.erase(it);
        throw;
      }
    }
  } catch (const std::system_error&) {
    // No more threads to be had now: the work waits for a busy thread, or for the next try.
  } catch (const std::bad_alloc&) {
    // Likewise.
  }
  threads_ -= n - started;
  starting_ -= n - started;
  if (started < n) done_.NotifyAll();
}

void BlockingPool::Work(std::list<Worker>::iterator self) {
  clockid_t clock{};
  bool has_clock = pthread_getcpuclockid(pthread_self(), &clock) == 0;
  int stat = ::open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
  pthread_setname_np(pthread_self(), "kw-blocking");
  types::MutexLock lock(mu_);
  self->stat = stat;
  self->clock = clock;
  self->has_clock = has_clock;
  --starting_;
  for (;;) {
    if (head_ == nullptr) {
      if (stop_) break;
      ++idle_;
      auto until = std::chrono::steady_clock::now() + options_.idle;
      while (!stop_ && head_ == nullptr && work_.WaitUntil(mu_, until)) {
      }
      bool woke = stop_ || head_ != nullptr;
      --idle_;
      if (!woke && head_ == nullptr) break;
      continue;
    }
    Job* job = head_;
    head_ = job->next_;
    if (head_ == nullptr) tail_ = nullptr;
    --queued_;
    self->busy = true;
    self->looks = 0;
    self->was_blocked = false;
    lock.Unlock();
    job->Run();
    lock.Lock();
    self->busy = false;
  }
  if (self->stat >= 0) ::close(self->stat);
  // A thread is not over when its function returns: its thread-local destructors and the
  // clean-up that libraries hang on its exit (OpenSSL frees its per-thread random generators
  // there) run after. So each leaving thread hands its own handle to the next one to leave,
  // which joins it, and Stop joins the last: once Stop returns, every thread has ended, and
  // exit-time clean-up in the process does not race with a thread still leaving.
  std::thread previous = std::exchange(last_left_, std::move(self->thread));
  workers_.erase(self);
  --threads_;
  // Notified under the lock: once it is released this thread touches the pool no more.
  done_.NotifyAll();
  lock.Unlock();
  if (previous.joinable()) previous.join();
}

void BlockingPool::Monitor() {
  types::MutexLock lock(mu_);
  auto tick = std::chrono::duration_cast<std::chrono::nanoseconds>(kTick);
  while (!stop_) {
    if (!Pressed()) {
      tick = kTick;
      monitor_idle_ = true;
      monitor_.Wait(mu_);
      monitor_idle_ = false;
      continue;
    }
    monitor_.WaitFor(mu_, tick);
    if (stop_ || !Pressed()) continue;
    size_t busy = 0;
    for (const Worker& w : workers_) busy += w.busy ? 1 : 0;
    size_t sampled = 0, computing = 0, index = 0;
    size_t from = busy > 0 ? sample_from_ % busy : 0;
    Clock::time_point now = Clock::now();
    for (Worker& w : workers_) {
      if (!w.busy) continue;
      if (index++ < from) continue;
      if (sampled == kSample) break;
      ++sampled;
      bool sleeps = w.Sleeps(now);
      if (!(sleeps && w.was_blocked)) ++computing;
      w.was_blocked = sleeps;
      ++w.looks;
    }
    sample_from_ = from + sampled;
    size_t busy_computing = sampled > 0 ? (computing * busy + sampled - 1) / sampled : 0;
    size_t blocked = busy - busy_computing;
    // Threads still starting (or idle, about to take work) will compute too.
    size_t computes = busy_computing + starting_ + idle_;
    if (computes >= options_.cpu_threads) {
      tick = std::min(tick * 2, std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestTick));
      continue;
    }
    tick = kTick;
    size_t waiting = queued_ - idle_ - starting_;
    size_t want = std::max(options_.cpu_threads - computes, blocked / 2);
    size_t n = std::min({waiting, options_.max_threads - threads_, want});
    if (n == 0) continue;
    threads_ += n;
    starting_ += n;
    Start(n);
  }
  monitor_done_ = true;
  done_.NotifyAll();
}

void BlockingPool::Stop() {
  types::MutexLock lock(mu_);
  stop_ = true;
  work_.NotifyAll();
  monitor_.NotifyAll();
  while (!(threads_ == 0 && (!monitor_started_ || monitor_done_))) done_.Wait(mu_);
  if (last_left_.joinable()) {
    std::thread last = std::move(last_left_);
    lock.Unlock();
    last.join();
    lock.Lock();
  }
  // Work that found no thread (none could be started) runs here: none is dropped.
  while (head_ != nullptr) {
    Job* job = head_;
    head_ = job->next_;
    if (head_ == nullptr) tail_ = nullptr;
    --queued_;
    lock.Unlock();
    job->Run();
    lock.Lock();
  }
}

}  // namespace kelpwave::task

// Coroutines over Boost.Context fibers, and the two ways of waiting (task.h) on them and on
// plain threads.
//
// A coroutine's stack comes from its scheduler's pool, and its control block (Coroutine) sits at
// the top of that stack, above what the fiber uses: a coroutine allocates nothing of its own.
// The fiber's stack allocator frees nothing; the stack goes back to the pool once the loop side
// has seen the fiber end.
//
// Switches, each on the loop's thread:
//   Enter   into the coroutine, from the loop (Spawn, or the handler a Resume posted) or from a
//           coroutine that spawns another;
//   Yield   from the coroutine back to whoever entered it last;
//   the end the fiber function returns to whoever entered it last.
// Around each: the thread-local current coroutine; the C++ runtime's per-thread exception state
// (so that a coroutine waiting inside a catch block and another one throwing meanwhile do not
// mix their exceptions); in AddressSanitizer builds the sanitizer's idea of the current stack,
// which it needs to unwind exceptions and check accesses on a coroutine's stack correctly.
#include "task/task.h"

#include <cxxabi.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "task/runtime.h"
#include "types/thread_annotations.h"

#if defined(KELPWAVE_TASK_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace kelpwave::task {
namespace {

namespace context = boost::context;
using Clock = std::chrono::steady_clock;

// The C++ runtime's exception state of a thread (the Itanium C++ ABI's __cxa_eh_globals): the
// chain of exceptions being handled, and the count of those thrown and not yet caught.
struct ExceptionState {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};

void SwapExceptionState(ExceptionState& saved) noexcept {
  auto* live = reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
  std::swap(*live, saved);
}

// The fiber's stack allocator: the stack is preallocated from the pool and given back by the
// loop side, so there is nothing to free here.
struct PoolStack {
  context::stack_context allocate() { std::abort(); }  // never called for a preallocated stack
  void deallocate(context::stack_context&) noexcept {}
};

class Coroutine;
thread_local Coroutine* current = nullptr;

class Coroutine {
 public:
  Coroutine(const Scheduler& scheduler, Work& work, StackPool::Stack stack)
      : scheduler_(scheduler), work_(work), stack_(stack) {}

  // Makes the fiber below the control block and enters it.
  void Start() {
    auto below = static_cast<size_t>(reinterpret_cast<char*>(this) - stack_.base);
    context::stack_context sctx;
    sctx.sp = this;
    sctx.size = below;
    fiber_ = context::fiber(std::allocator_arg, context::preallocated(this, below, sctx), PoolStack{},
                            [this](context::fiber&& caller) { return Body(std::move(caller)); });
    Enter();
  }

  // Loop side: runs the coroutine until it yields or ends; once it has ended, gives its stack
  // back and tells its work.
  void Enter() {
    Coroutine* outer = current;
    current = this;
    SwapExceptionState(exceptions_);
    bool timed = scheduler_.watchdog.count() > 0;
    Clock::time_point began = timed ? Clock::now() : Clock::time_point();
#if defined(KELPWAVE_TASK_ASAN)
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, stack_.base, stack_.size);
#endif
    fiber_ = std::move(fiber_).resume();
#if defined(KELPWAVE_TASK_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    SwapExceptionState(exceptions_);
    current = outer;
    if (timed) Watch(Clock::now() - began);
    if (!fiber_) End();
  }

  // Coroutine side: back to whoever entered it; returns when entered again.
  void Yield() {
#if defined(KELPWAVE_TASK_ASAN)
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, caller_bottom_, caller_size_);
#endif
    caller_ = std::move(caller_).resume();
#if defined(KELPWAVE_TASK_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack, &caller_bottom_, &caller_size_);
#endif
  }

  // From any thread: the coroutine's next turn, on its loop.
  void Schedule() {
    boost::asio::post(*scheduler_.loop, [this] { Enter(); });
  }

  const Scheduler& scheduler() const { return scheduler_; }
  Work& work() const { return work_; }

 private:
  context::fiber Body(context::fiber&& caller) {
    caller_ = std::move(caller);
#if defined(KELPWAVE_TASK_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &caller_bottom_, &caller_size_);
#endif
    try {
      work_.Run();
    } catch (const context::detail::forced_unwind&) {
      throw;  // the fiber is being destroyed unfinished: let Boost.Context unwind it
    } catch (...) {
      threw_ = true;
    }
#if defined(KELPWAVE_TASK_ASAN)
    __sanitizer_start_switch_fiber(nullptr, caller_bottom_, caller_size_);  // this stack is done
#endif
    return std::move(caller_);
  }

  void Watch(Clock::duration held) {
    if (held <= scheduler_.watchdog || !scheduler_.on_slow) return;
    try {
      scheduler_.on_slow(work_.Name(), std::chrono::duration_cast<std::chrono::nanoseconds>(held));
    } catch (...) {
      // A warning that cannot be given is not worth more.
    }
  }

  void End() {
    const Scheduler& scheduler = scheduler_;
    Work& work = work_;
    bool threw = threw_;
    StackPool::Stack stack = stack_;
    this->~Coroutine();
    scheduler.stacks->Give(stack);
    work.Done(threw);
  }

  const Scheduler& scheduler_;
  Work& work_;
  StackPool::Stack stack_;
  context::fiber fiber_;   // loop side: the coroutine where it stopped
  context::fiber caller_;  // coroutine side: whoever entered it
  ExceptionState exceptions_;
  bool threw_ = false;
#if defined(KELPWAVE_TASK_ASAN)
  const void* caller_bottom_ = nullptr;
  size_t caller_size_ = 0;
#endif
};

// The Resume of a Suspend on a coroutine. Its first Wake either finds Suspend still in `start`
// (which then goes on without yielding) or the coroutine parked, and posts its next turn; with a
// `then` job (SuspendThen), it submits that job to `pool` instead, or runs it at once for
// WakeHere, and the job posts the turn.
class CoroutineWaiter final : public internal::Waiter {
 public:
  explicit CoroutineWaiter(Coroutine* coroutine, BlockingPool* pool = nullptr, BlockingPool::Job* then = nullptr)
      : coroutine_(coroutine), pool_(pool), then_(then) {}

  void Wake() noexcept override { Woken(false); }
  void WakeHere() noexcept override { Woken(true); }
  // True when the coroutine is to yield: no Resume has come during `start`.
  bool Park() {
    uint8_t expected = kStarting;
    return state_.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel, std::memory_order_acquire);
  }
  // `start` failed: a later Resume does nothing.
  void Abandon() { state_.store(kWoken, std::memory_order_release); }

 private:
  void Woken(bool here) noexcept {
    if (state_.exchange(kWoken, std::memory_order_acq_rel) != kParked) return;
    if (then_ == nullptr) {
      coroutine_->Schedule();
    } else if (here) {
      then_->Run();
    } else {
      pool_->Submit(*then_);
    }
  }

  enum : uint8_t { kStarting, kParked, kWoken };
  std::atomic<uint8_t> state_{kStarting};
  Coroutine* coroutine_;
  BlockingPool* pool_;
  BlockingPool::Job* then_;
};

// The Resume of a Suspend on a plain thread, which waits for it.
class ThreadWaiter final : public internal::Waiter {
 public:
  void Wake() noexcept override {
    types::MutexLock lock(mu_);
    done_ = true;
    cv_.NotifyAll();
  }
  void Wait() {
    types::MutexLock lock(mu_);
    while (!done_) cv_.Wait(mu_);
  }

 private:
  types::Mutex mu_;
  types::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

}  // namespace

bool InCoroutine() noexcept { return current != nullptr; }

Work* CurrentWork() noexcept { return current != nullptr ? &current->work() : nullptr; }

// Runs `start` with `held`, the Resume of `waiter`; whether the coroutine is to yield (no Resume
// came during `start`). An exception from `start` abandons the waiter and goes on up.
static bool StartParks(CoroutineWaiter* waiter, const Resume& held, FunctionRef<void(Resume)> start) {
  try {
    start(held);
  } catch (...) {
    waiter->Abandon();
    throw;
  }
  return waiter->Park();
}

void Suspend(FunctionRef<void(Resume)> start) {
  Coroutine* coroutine = current;
  if (coroutine == nullptr) {
    auto* waiter = new ThreadWaiter;
    Resume held(waiter);
    start(held);
    waiter->Wait();
    return;
  }
  auto* waiter = new CoroutineWaiter(coroutine);
  Resume held(waiter);  // keeps the waiter while the coroutine is parked
  if (StartParks(waiter, held, start)) coroutine->Yield();
}

void SuspendThen(FunctionRef<void(Resume)> start, FunctionRef<void()> then) {
  Coroutine* coroutine = current;
  BlockingPool* pool = coroutine != nullptr ? coroutine->scheduler().blocking : nullptr;
  if (pool == nullptr) {
    Suspend(start);
    return then();
  }
  std::exception_ptr failure;
  auto guarded = [&]() noexcept {
    try {
      then();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  // Lives on the coroutine's stack, which stays put while the coroutine waits for it.
  struct Job final : BlockingPool::Job {
    Job(FunctionRef<void()> f, Coroutine* c) : fn(f), coroutine(c) {}
    void Run() noexcept override {
      Coroutine* c = coroutine;  // the job may be gone once the coroutine goes on
      fn();
      c->Schedule();
    }
    FunctionRef<void()> fn;
    Coroutine* coroutine;
  } job(guarded, coroutine);
  auto* waiter = new CoroutineWaiter(coroutine, pool, &job);
  Resume held(waiter);  // keeps the waiter while the coroutine is parked
  if (StartParks(waiter, held, start)) {
    coroutine->Yield();  // back once the job has run
  } else {
    internal::RunOnPool(guarded);  // resumed inside `start`: the pool has not been given the job
  }
  if (failure) std::rethrow_exception(failure);
}

namespace internal {

void RunOnPool(FunctionRef<void()> fn) {
  Coroutine* coroutine = current;
  BlockingPool* pool = coroutine != nullptr ? coroutine->scheduler().blocking : nullptr;
  if (pool == nullptr) return fn();
  // Lives on the coroutine's stack, which stays put while the coroutine waits for it.
  struct Job final : BlockingPool::Job {
    explicit Job(FunctionRef<void()> f) : fn(f) {}
    void Run() noexcept override {
      fn();
      Resume resume = std::move(this->resume);  // the job may be gone once it has been called
      resume();
    }
    FunctionRef<void()> fn;
    Resume resume;
  } job(fn);
  Suspend([&](Resume resume) {
    job.resume = std::move(resume);
    pool->Submit(job);
  });
}

}  // namespace internal

bool Spawn(const Scheduler& scheduler, Work& work) {
  StackPool::Stack stack;
  if (!scheduler.stacks->Take(&stack)) return false;
  uintptr_t top = reinterpret_cast<uintptr_t>(stack.base + stack.size);
  uintptr_t at = (top - sizeof(Coroutine)) & ~uintptr_t{63};
  auto* coroutine = new (reinterpret_cast<void*>(at)) Coroutine(scheduler, work, stack);
  coroutine->Start();
  return true;
}

}  // namespace kelpwave::task

// Waiting without holding an IO loop.
//
// Request work (a servlet's Handle and everything it calls) runs as a stackful coroutine on the
// IO loop of its connection. Code on such a coroutine looks synchronous, but its thread serves
// every other connection of the loop too. The two calls here are how code waits:
//
//   Suspend(start)    starts an asynchronous operation. `start` is called at once, on the calling
//                     thread, with a Resume callback; the operation calls it once, from any
//                     thread (also from inside `start`), when it has completed. On a request
//                     coroutine the coroutine yields its loop until then and goes on on that
//                     same loop (a Resume from another thread is posted to it; one from inside
//                     `start` does not yield at all); on a plain thread (start-up, tests, tools)
//                     the thread waits.
//   RunBlocking(fn)   runs a function that blocks or burns CPU (a library call that waits, a long
//                     computation) on the blocking pool of the coroutine's loop and returns its
//                     result once it has run; the loop serves others meanwhile. On a plain thread
//                     it just calls fn.
//   SuspendThen(start, then)
//                     Suspend(start) followed by RunBlocking(then), with one handover fewer: the
//                     Resume hands `then` straight to the blocking pool, whose thread goes on to
//                     the coroutine's next turn, instead of resuming the coroutine on its loop only
//                     for it to hand `then` to the pool. An operation whose completing thread
//                     is free for the work calls Resume::Here instead, and `then` runs on that
//                     thread: no handover at all.
//
//   std::string reply;
//   task::Suspend([&](task::Resume resume) {
//     client.AsyncCall(request, [&, resume](std::string r) { reply = std::move(r); resume(); });
//   });
//   std::string hash = task::RunBlocking([&] { return HashPassword(password); });
//
// Rules for code on a request coroutine:
//   - never block the thread for long: no sleeping, no waiting on a condition variable, a
//     future, a socket or a file; a debug build logs a warning for every stretch of more than
//     50 ms that a coroutine holds its loop without yielding;
//   - every wait goes through Suspend or RunBlocking;
//   - a lock is held only for short, bounded sections, never across Suspend or RunBlocking
//     (another coroutine of the same loop may want it meanwhile, and the loop thread would wait
//     on itself);
//   - the stack is bounded (runtime.h, kStackSize): no large arrays on it, no deep recursion
//     without a bound;
//   - code on an IO loop outside a coroutine (the first stage: CheckOrigin, routing) must not
//     call either: there Suspend waits on the loop thread itself.
// Whatever a Resume's operation writes before calling it is visible to the code after Suspend.
//
// Thread safety: every function may be called from any thread. A Resume may be copied and
// called from any thread; only its first call counts, and it stays safe to call (doing nothing)
// after the waiting code has gone on, or after its loop has stopped.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelpwave::task {

// A callable borrowed for the length of one call: what Suspend and RunBlocking take, so that
// passing a lambda costs neither a copy nor an allocation.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                              std::is_invocable_r_v<R, F&, Args...>>>
  FunctionRef(F&& f) noexcept  // NOLINT: converts implicitly, like std::function
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object), std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

namespace internal {
// What a Resume wakes: a suspended coroutine or a waiting thread. Shared by every copy of the
// Resume and freed with the last one.
class Waiter {
 public:
  // The first call of any copy; later calls do nothing.
  virtual void Wake() noexcept = 0;
  // Wake, by a thread that may run what follows the wait itself (Resume::Here).
  virtual void WakeHere() noexcept { Wake(); }
  void Ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  virtual ~Waiter() = default;

 private:
  std::atomic<int> refs_{1};
};
}  // namespace internal

// The callback that ends a Suspend. Copyable; the first call resumes the waiting code, later
// calls (and calls of a default-made Resume) do nothing.
class Resume {
 public:
  Resume() noexcept = default;
  // Takes over one reference to `waiter`.
  explicit Resume(internal::Waiter* waiter) noexcept : waiter_(waiter) {}
  Resume(const Resume& other) noexcept : waiter_(other.waiter_) {
    if (waiter_) waiter_->Ref();
  }
  Resume(Resume&& other) noexcept : waiter_(std::exchange(other.waiter_, nullptr)) {}
  Resume& operator=(Resume other) noexcept {
    std::swap(waiter_, other.waiter_);
    return *this;
  }
  ~Resume() {
    if (waiter_) waiter_->Unref();
  }

  void operator()() const noexcept {
    if (waiter_) waiter_->Wake();
  }
  // As the call above, from a thread that may do the work that follows the wait: a SuspendThen
  // parked in its wait runs `then` on the calling thread, before this returns, instead of on the
  // blocking pool. For the callback thread of a library that would only hand the work on; the
  // caller must be able to spare the time `then` takes. A Suspend resumes as with the call above,
  // and so does a SuspendThen still in its `start`.
  void Here() const noexcept {
    if (waiter_) waiter_->WakeHere();
  }

 private:
  internal::Waiter* waiter_ = nullptr;
};

// Starts an operation with `start` and returns once it has called its Resume (see the top). An
// exception from `start` leaves Suspend at once; a Resume it handed out then does nothing.
void Suspend(FunctionRef<void(Resume)> start);

// Suspend(start), then `then` where it may block, as RunBlocking(then) would run it (see the
// top), or on the thread that resumes it with Resume::Here, before it returns. `then` runs once,
// after the Resume, also when `start` calls it at once or an operation ends in failure: it sees
// what the operation wrote before the Resume. An exception from `start` leaves at once, without
// `then`; one that `then` throws is thrown again here.
void SuspendThen(FunctionRef<void(Resume)> start, FunctionRef<void()> then);

// Whether the calling code runs on a coroutine (runtime.h).
bool InCoroutine() noexcept;

namespace internal {
// Runs `fn` on the blocking pool of the current coroutine and returns when it has run; on a
// plain thread calls it. `fn` must not throw.
void RunOnPool(FunctionRef<void()> fn);
}  // namespace internal

// Runs `fn` where it may block (see the top) and returns what it returns. An exception that fn
// throws is thrown again here.
template <class F>
std::invoke_result_t<F> RunBlocking(F&& fn) {
  using R = std::invoke_result_t<F>;
  if (!InCoroutine()) return std::forward<F>(fn)();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    internal::RunOnPool([&] {
      try {
        std::forward<F>(fn)();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    internal::RunOnPool([&] {
      try {
        result.emplace(std::forward<F>(fn)());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace kelpwave::task

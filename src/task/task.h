// Waiting without holding an IO loop.
//
// Request work (a servlet's Handle and everything it calls) runs as a coroutine on the IO loop
// of its connection. Code on such a coroutine looks synchronous, but it must never block its
// thread: the loop serves other connections too. The two calls here are how code waits:
//
//   Suspend(start)    starts an asynchronous operation. `start` is called at once, on the calling
//                     thread, with a Resume callback; the operation calls it once, from any
//                     thread (also from inside `start`), when it has completed. On a request
//                     coroutine the coroutine yields until then and goes on on its own loop; on
//                     a plain thread (start-up, tests, tools) the thread waits.
//   RunBlocking(fn)   runs a function that blocks or burns CPU (a library call that waits, a long
//                     computation) on the blocking pool and returns its result; on a plain thread
//                     it just calls fn.
//
//   std::string reply;
//   task::Suspend([&](task::Resume resume) {
//     client.AsyncCall(request, [&, resume](std::string r) { reply = std::move(r); resume(); });
//   });
//
// Rules for code on a request coroutine:
//   - never block the thread for long: no sleeping, no waiting on a condition variable, a
//     future or a socket;
//   - every wait goes through Suspend or RunBlocking;
//   - a lock is held only for short, bounded sections, never across Suspend or RunBlocking.
//
// Thread safety: every function may be called from any thread. A Resume may be copied and
// called from any thread; only its first call counts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelpwave::task {

// The callback that ends a Suspend. Copyable; the first call resumes the waiting code, later
// calls do nothing.
class Resume {
 public:
  struct State;
  explicit Resume(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void operator()() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts an operation with `start` and returns once it has called its Resume (see the top).
void Suspend(const std::function<void(Resume)>& start);

// Whether the calling code runs on a request coroutine.
bool InCoroutine() noexcept;

namespace internal {
// Runs `fn` on the blocking pool of the current coroutine and returns when it has run; on a
// plain thread calls it. `fn` must not throw.
void RunOnPool(const std::function<void()>& fn);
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

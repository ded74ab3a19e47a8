#include "task/task.h"

#include <condition_variable>
#include <mutex>

namespace kelpwave::task {

// What a Resume ends: on a plain thread, a flag and a condition variable that the waiting
// thread sleeps on.
struct Resume::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void Resume::operator()() const {
  std::lock_guard lock(state_->mu);
  if (state_->done) return;
  state_->done = true;
  state_->cv.notify_all();
}

bool InCoroutine() noexcept { return false; }

void Suspend(const std::function<void(Resume)>& start) {
  auto state = std::make_shared<Resume::State>();
  start(Resume(state));
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done; });
}

namespace internal {
void RunOnPool(const std::function<void()>& fn) { fn(); }
}  // namespace internal

}  // namespace kelpwave::task

// Requests parked on their coroutines until the test resumes them from its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "task/task.h"

namespace kelpwave::web::testing {

class Parking {
 public:
  // On the request coroutine: returns once resumed.
  void Wait() {
    task::Suspend([&](task::Resume resume) {
      std::lock_guard lock(mu_);
      parked_.push_back(std::move(resume));
      cv_.notify_all();
    });
    ended.fetch_add(1);
  }
  bool AwaitParked(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return parked_.size() >= n; });
  }
  void ResumeAll() {
    std::vector<task::Resume> all;
    {
      std::lock_guard lock(mu_);
      all.swap(parked_);
    }
    for (auto& resume : all) resume();
  }
  std::atomic<int> ended{0};  // parked requests that went on after their resume

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<task::Resume> parked_;
};

}  // namespace kelpwave::web::testing

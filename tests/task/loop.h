// A coroutine loop for the task tests: an io_context on a thread of its own with the stack pool,
// blocking pool and scheduler a loop has, and a work item that records how it ended.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "task/runtime.h"
#include "task/task.h"

namespace kelpwave::task::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes; the limit only keeps a broken test from hanging.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A function run on a coroutine; Done records the end.
class Probe : public Work {
 public:
  explicit Probe(std::function<void()> body, std::string name = "probe")
      : body_(std::move(body)), name_(std::move(name)) {}

  void Run() override { body_(); }
  void Done(bool threw) override {
    threw_ = threw;
    done_on_ = std::this_thread::get_id();
    done_.store(true);
  }
  std::string_view Name() const override { return name_; }

  bool done() const { return done_.load(); }
  bool threw() const { return threw_; }
  std::thread::id done_on() const { return done_on_; }

 private:
  std::function<void()> body_;
  std::string name_;
  std::atomic<bool> done_{false};
  bool threw_ = false;
  std::thread::id done_on_;
};

class Loop {
 public:
  explicit Loop(BlockingPool::Options blocking = {}, StackPool::Options stacks = {})
      : stacks(stacks), blocking(blocking), guard_(boost::asio::make_work_guard(ioc)) {
    scheduler.loop = &ioc;
    scheduler.stacks = &this->stacks;
    scheduler.blocking = &this->blocking;
    thread_ = std::thread([this] { ioc.run(); });
  }
  ~Loop() {
    guard_.reset();
    thread_.join();
  }

  // Runs `fn` on the loop's thread and returns what it returns.
  template <class F>
  auto On(F fn) {
    std::packaged_task<std::invoke_result_t<F>()> job(std::move(fn));
    auto result = job.get_future();
    boost::asio::post(ioc, [&job] { job(); });
    return result.get();
  }
  // Spawns `work` on the loop; true when it got a stack.
  bool Spawn(Work& work) {
    return On([&] { return task::Spawn(scheduler, work); });
  }
  std::thread::id id() const { return thread_.get_id(); }

  boost::asio::io_context ioc;
  StackPool stacks;
  BlockingPool blocking;
  Scheduler scheduler;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace kelpwave::task::testing

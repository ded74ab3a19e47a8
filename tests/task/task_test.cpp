// Suspend and RunBlocking on plain threads and on coroutines of a real io_context; the stack
// pool and the blocking pool.
#include "task/task.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "task/loop.h"
#include "task/runtime.h"

namespace kelpwave::task {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Loop;
using testing::Probe;

// A gate jobs wait at until the test opens it; counts how many wait at once.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    most_ = std::max(most_, waiting_);
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  int most_ = 0;
  bool open_ = false;
};

TEST(PlainThread, SuspendWaitsForItsResumeAndRunBlockingCalls) {
  EXPECT_FALSE(InCoroutine());
  struct Case {
    const char* name;
    std::function<void(Resume)> start;
  };
  std::thread other;
  const Case cases[] = {
      {"resumed inside start", [](Resume r) { r(); }},
      {"resumed twice",
       [](Resume r) {
         r();
         r();
       }},
      {"resumed from another thread",
       [&](Resume r) {
         other = std::thread([r] {
           std::this_thread::sleep_for(20ms);
           r();
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Suspend(c.start);  // returns only once resumed
    if (other.joinable()) other.join();
  }
  // A default-made Resume, and one whose wait is over, do nothing.
  Resume()();
  Resume kept;
  Suspend([&](Resume r) {
    kept = r;
    r();
  });
  kept();

  auto caller = std::this_thread::get_id();
  EXPECT_EQ(RunBlocking([&] { return std::this_thread::get_id(); }), caller);
  EXPECT_THROW(RunBlocking([]() -> int { throw std::runtime_error("failed"); }), std::runtime_error);
}

TEST(Coroutine, WorkThatDoesNotWaitEndsWithinSpawn) {
  Loop loop;
  bool inside = false;
  std::thread::id ran_on;
  Probe probe([&] {
    inside = InCoroutine();
    ran_on = std::this_thread::get_id();
  });
  bool done_within = loop.On([&] { return Spawn(loop.scheduler, probe) && probe.done() && !InCoroutine(); });
  EXPECT_TRUE(done_within);
  EXPECT_TRUE(inside);
  EXPECT_EQ(ran_on, loop.id());
  EXPECT_EQ(probe.done_on(), loop.id());
  EXPECT_FALSE(probe.threw());
  // The stack is back before Done: the next coroutine takes the same one.
  EXPECT_EQ(loop.On([&] { return std::make_pair(loop.stacks.in_use(), loop.stacks.kept()); }),
            std::make_pair(size_t{0}, size_t{1}));

  Probe failing([] { throw std::runtime_error("servlet failed"); });
  ASSERT_TRUE(loop.Spawn(failing));
  EXPECT_TRUE(failing.done());
  EXPECT_TRUE(failing.threw());
}

TEST(Coroutine, SuspendYieldsTheLoopUntilResumedFromAnyThread) {
  Loop loop;
  // Resumed from another thread: the loop runs other handlers meanwhile, and the coroutine goes
  // on on the loop's thread, seeing what the operation wrote.
  Resume pending;
  std::string reply;
  std::thread::id after_on;
  Probe waiting([&] {
    Suspend([&](Resume r) { pending = r; });
    after_on = std::this_thread::get_id();
    reply += " seen";
  });
  ASSERT_TRUE(loop.Spawn(waiting));
  EXPECT_FALSE(waiting.done());
  EXPECT_EQ(loop.On([] { return 42; }), 42);  // the loop is free
  std::thread resumer([&] {
    reply = "written";
    pending();
    pending();  // only the first call counts
  });
  resumer.join();
  ASSERT_TRUE(Eventually([&] { return waiting.done(); }));
  EXPECT_EQ(after_on, loop.id());
  EXPECT_EQ(reply, "written seen");

  // Resumed inside start: Suspend goes on without yielding, so a handler posted before it has
  // not run yet when it returns.
  bool posted_ran = false, ran_before = true;
  Probe at_once([&] {
    boost::asio::post(loop.ioc, [&] { posted_ran = true; });
    Suspend([](Resume r) { r(); });
    ran_before = posted_ran;
  });
  ASSERT_TRUE(loop.Spawn(at_once));
  EXPECT_TRUE(at_once.done());
  EXPECT_FALSE(ran_before);

  // A start that throws: the exception comes out of Suspend, and the Resume it kept does nothing.
  Resume stale;
  bool caught = false;
  Probe throwing([&] {
    try {
      Suspend([&](Resume r) {
        stale = r;
        throw std::runtime_error("could not start");
      });
    } catch (const std::runtime_error&) {
      caught = true;
    }
  });
  ASSERT_TRUE(loop.Spawn(throwing));
  EXPECT_TRUE(throwing.done());
  EXPECT_TRUE(caught);
  stale();
  EXPECT_EQ(loop.On([] { return 1; }), 1);
}

TEST(Coroutine, ManySuspendedOnTimersAtOnce) {
  // A thousand coroutines wait on timers of their loop (resumed from its own thread, outside any
  // coroutine), some of them throwing and catching on the way; each wakes once and ends.
  constexpr int kCount = 1000;
  Loop loop;
  std::vector<std::unique_ptr<Probe>> probes;
  std::atomic<int> woke{0}, caught{0};
  for (int i = 0; i < kCount; ++i) {
    probes.push_back(std::make_unique<Probe>([&, i] {
      boost::asio::steady_timer timer(loop.ioc, std::chrono::milliseconds(1 + i % 50));
      Suspend([&](Resume r) { timer.async_wait([r](const boost::system::error_code&) { r(); }); });
      woke.fetch_add(1);
      if (i % 7 == 0) {
        try {
          throw std::runtime_error("on the coroutine's stack");
        } catch (const std::runtime_error&) {
          caught.fetch_add(1);
        }
      }
      if (i % 11 == 0) throw std::logic_error("ends the work");
    }));
  }
  loop.On([&] {
    for (auto& p : probes) EXPECT_TRUE(Spawn(loop.scheduler, *p));
    EXPECT_EQ(loop.stacks.in_use(), size_t{kCount});
    return 0;
  });
  ASSERT_TRUE(Eventually([&] {
    for (auto& p : probes)
      if (!p->done()) return false;
    return true;
  }));
  EXPECT_EQ(woke.load(), kCount);
  EXPECT_EQ(caught.load(), (kCount + 6) / 7);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(probes[i]->threw(), i % 11 == 0) << i;
  EXPECT_EQ(loop.On([&] { return loop.stacks.in_use(); }), size_t{0});
}

TEST(Coroutine, ExceptionsBeingHandledArePerCoroutine) {
  // Two coroutines of one loop each wait inside a catch block; each one's exception is still its
  // own afterwards, and the loop's thread between them handles none.
  Loop loop;
  Resume resume_a, resume_b;
  std::string seen_a, seen_b;
  auto body = [](Resume* slot, const char* what, std::string* seen) {
    return [slot, what, seen] {
      try {
        throw std::runtime_error(what);
      } catch (const std::runtime_error&) {
        Suspend([&](Resume r) { *slot = r; });
        try {
          throw;
        } catch (const std::runtime_error& again) {
          *seen = again.what();
        }
      }
    };
  };
  Probe a(body(&resume_a, "a", &seen_a));
  Probe b(body(&resume_b, "b", &seen_b));
  ASSERT_TRUE(loop.Spawn(a));
  ASSERT_TRUE(loop.Spawn(b));
  EXPECT_TRUE(loop.On([] { return std::current_exception() == nullptr && std::uncaught_exceptions() == 0; }));
  resume_a();  // a ends first, while b still waits in its catch block
  ASSERT_TRUE(Eventually([&] { return a.done(); }));
  resume_b();
  ASSERT_TRUE(Eventually([&] { return b.done(); }));
  EXPECT_EQ(seen_a, "a");
  EXPECT_EQ(seen_b, "b");
  EXPECT_FALSE(a.threw() || b.threw());
  EXPECT_TRUE(loop.On([] { return std::current_exception() == nullptr; }));
}

TEST(Coroutine, ResumeAfterTheEndOrTheLoopDoesNothing) {
  Resume kept;
  {
    Loop loop;
    Probe probe([&] {
      Suspend([&](Resume r) {
        kept = r;
        std::thread([r] { r(); }).detach();
      });
    });
    ASSERT_TRUE(loop.Spawn(probe));
    ASSERT_TRUE(Eventually([&] { return probe.done(); }));
    kept();  // the coroutine has gone on: nothing to resume
    EXPECT_EQ(loop.On([] { return 1; }), 1);
  }
  kept();  // its loop is gone too
}

TEST(Coroutine, RunBlockingRunsOnThePoolWhileTheLoopGoesOn) {
  Loop loop;
  Gate gate;
  std::thread::id fn_on;
  int result = 0;
  bool caught = false;
  Probe probe([&] {
    result = RunBlocking([&] {
      fn_on = std::this_thread::get_id();
      gate.Wait();
      return 7;
    });
    try {
      RunBlocking([] { throw std::runtime_error("from the pool"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "from the pool";
    }
  });
  ASSERT_TRUE(loop.Spawn(probe));
  ASSERT_TRUE(Eventually([&] { return gate.waiting() == 1; }));
  // The function blocks a pool thread, not the loop.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(loop.On([i] { return i; }), i);
  EXPECT_FALSE(probe.done());
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return probe.done(); }));
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(caught);
  EXPECT_NE(fn_on, loop.id());
  EXPECT_NE(fn_on, std::this_thread::get_id());
}

// SuspendThen: however the operation resumes (at once inside start, later from another thread,
// twice), `then` runs once, on a pool thread, after what the operation wrote, and the coroutine
// goes on on its loop; resumed with Resume::Here once parked, `then` runs on the resuming thread.
// An exception from `then` comes out of SuspendThen, one from start leaves without `then`. On a
// plain thread `then` runs on the caller.
TEST(Coroutine, SuspendThenRunsItsWorkOnThePoolOnceThenGoesOnOnTheLoop) {
  Loop loop;
  struct Case {
    const char* name;
    bool later;  // resumed from another thread once the coroutine has parked
    int resumes;
    bool here;  // with Resume::Here: `then` on the resuming thread once parked
  };
  const Case cases[] = {{"resumed inside start", false, 1, false},
                        {"resumed later", true, 1, false},
                        {"resumed twice", true, 2, false},
                        {"resumed here inside start", false, 1, true},
                        {"resumed here later, twice", true, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread other;
    int written = 0, seen = -1, runs = 0;
    std::thread::id then_on, after_on, resumed_on;
    Probe probe([&] {
      SuspendThen(
          [&](Resume r) {
            auto finish = [&written, &resumed_on, r, n = c.resumes, here = c.here] {
              written = 42;
              resumed_on = std::this_thread::get_id();
              for (int i = 0; i < n; ++i) here ? r.Here() : r();
            };
            if (!c.later) return finish();
            other = std::thread([finish] {
              std::this_thread::sleep_for(20ms);
              finish();
            });
          },
          [&] {
            ++runs;
            seen = written;
            then_on = std::this_thread::get_id();
          });
      after_on = std::this_thread::get_id();
    });
    ASSERT_TRUE(loop.Spawn(probe));
    ASSERT_TRUE(Eventually([&] { return probe.done(); }));
    if (other.joinable()) other.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, 42);
    EXPECT_NE(then_on, loop.id());
    EXPECT_NE(then_on, std::this_thread::get_id());
    if (c.here && c.later) {
      EXPECT_EQ(then_on, resumed_on);
    } else {
      EXPECT_NE(then_on, resumed_on);  // the pool's
    }
    EXPECT_EQ(after_on, loop.id());
    EXPECT_FALSE(probe.threw());
  }

  bool caught = false, then_ran = false, start_failed = false;
  Probe failing([&] {
    try {
      SuspendThen([](Resume r) { r(); }, [] { throw std::runtime_error("from then"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "from then";
    }
    try {
      SuspendThen([](Resume) { throw std::runtime_error("from start"); }, [&] { then_ran = true; });
    } catch (const std::runtime_error& e) {
      start_failed = std::string(e.what()) == "from start";
    }
  });
  ASSERT_TRUE(loop.Spawn(failing));
  ASSERT_TRUE(Eventually([&] { return failing.done(); }));
  EXPECT_TRUE(caught);
  EXPECT_TRUE(start_failed);
  EXPECT_FALSE(then_ran);

  std::thread::id plain_on;
  SuspendThen([](Resume r) { r(); }, [&] { plain_on = std::this_thread::get_id(); });
  EXPECT_EQ(plain_on, std::this_thread::get_id());
}

TEST(Coroutine, WatchdogNamesWorkThatHoldsTheLoop) {
  Loop loop;
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> slow;
  loop.On([&] {
    loop.scheduler.watchdog = 50ms;
    loop.scheduler.on_slow = [&](std::string_view name, std::chrono::nanoseconds held) {
      std::lock_guard lock(mu);
      slow.emplace_back(name, held);
    };
    return 0;
  });
  auto spin = [](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  // Holds the loop 80 ms at a stretch before its first wait, then briefly.
  Probe hog(
      [&] {
        spin(80ms);
        Suspend([](Resume r) { std::thread([r] { r(); }).detach(); });
      },
      "hog");
  // Runs for 80 ms and more in all, but waits 2 ms at a time, 40 times, doing little between.
  Probe polite(
      [&] {
        for (int i = 0; i < 40; ++i) {
          Suspend([](Resume r) {
            std::thread([r] {
              std::this_thread::sleep_for(2ms);
              r();
            }).detach();
          });
        }
      },
      "polite");
  ASSERT_TRUE(loop.Spawn(hog));
  ASSERT_TRUE(loop.Spawn(polite));
  ASSERT_TRUE(Eventually([&] { return hog.done() && polite.done(); }));
  std::lock_guard lock(mu);
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0].first, "hog");
  EXPECT_GE(slow[0].second, 50ms);
}

TEST(StackPool, StacksAreReusedAndBoundedByAGuardPage) {
  StackPool pool(StackPool::Options{.stack_size = 64 * 1024, .keep = 2});
  StackPool::Stack a, b, c;
  ASSERT_TRUE(pool.Take(&a));
  EXPECT_GE(a.size, size_t{64 * 1024});
  a.base[0] = 1;  // the whole range is usable
  a.base[a.size - 1] = 1;
  pool.Give(a);
  ASSERT_TRUE(pool.Take(&b));
  EXPECT_EQ(b.base, a.base);  // the last one given back comes first
  ASSERT_TRUE(pool.Take(&a));
  ASSERT_TRUE(pool.Take(&c));
  EXPECT_EQ(pool.in_use(), 3u);
  pool.Give(a);
  pool.Give(b);
  pool.Give(c);  // beyond `keep`: unmapped
  EXPECT_EQ(pool.kept(), 2u);
  EXPECT_EQ(pool.in_use(), 0u);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        StackPool::Stack s;
        if (pool.Take(&s)) *reinterpret_cast<volatile char*>(s.base - 1) = 1;
      },
      "");
}

TEST(BlockingPool, GrowsPastTheCoresOnlyForBlockedThreadsUpToItsBound) {
  struct Case {
    const char* name;
    size_t max_threads;
    int jobs;
    int together;  // jobs that end up blocked at once
  };
  const Case cases[] = {{"grows for blocked jobs", 64, 16, 16}, {"up to its bound", 4, 10, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingPool pool(BlockingPool::Options{.max_threads = c.max_threads, .cpu_threads = 2});
    Gate gate;
    std::atomic<int> ran{0};
    struct GateJob : BlockingPool::Job {
      Gate* gate;
      std::atomic<int>* ran;
      void Run() noexcept override {
        gate->Wait();
        ran->fetch_add(1);
      }
    };
    std::vector<GateJob> jobs(static_cast<size_t>(c.jobs));
    for (auto& j : jobs) {
      j.gate = &gate;
      j.ran = &ran;
      pool.Submit(j);
    }
    ASSERT_TRUE(Eventually([&] { return gate.waiting() == c.together; }));
    std::this_thread::sleep_for(20ms);  // a pool that overshoots its bound would show now
    EXPECT_EQ(gate.most(), c.together);
    EXPECT_LE(pool.threads(), c.max_threads);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return ran.load() == c.jobs; }));
  }
}

TEST(BlockingPool, JobsThatComputeGetNoMoreThreadsThanCores) {
  // Twenty jobs that each compute for 10 ms of their own CPU time, two "cores": however busy the
  // machine, no more than two run at once.
  BlockingPool pool(BlockingPool::Options{.max_threads = 64, .cpu_threads = 2});
  std::atomic<int> running{0}, most{0}, ran{0};
  struct Computing : BlockingPool::Job {
    std::atomic<int>*running, *most, *ran;
    void Run() noexcept override {
      int now = running->fetch_add(1) + 1;
      for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
      }
      auto cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      };
      auto until = cpu() + 10ms;
      while (cpu() < until) {
      }
      running->fetch_sub(1);
      ran->fetch_add(1);
    }
  };
  std::vector<Computing> jobs(20);
  for (auto& j : jobs) {
    j.running = &running;
    j.most = &most;
    j.ran = &ran;
    pool.Submit(j);
  }
  ASSERT_TRUE(Eventually([&] { return ran.load() == 20; }, 60s));
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(pool.threads(), 2u);
}

TEST(BlockingPool, StopRunsWhatIsQueuedAndLaterWorkInPlace) {
  BlockingPool pool(BlockingPool::Options{.max_threads = 1});
  Gate gate;
  std::atomic<int> ran{0};
  struct Counted : BlockingPool::Job {
    Gate* gate = nullptr;
    std::atomic<int>* ran = nullptr;
    std::thread::id on;
    void Run() noexcept override {
      if (gate) gate->Wait();
      on = std::this_thread::get_id();
      ran->fetch_add(1);
    }
  };
  std::vector<Counted> jobs(5);
  jobs[0].gate = &gate;
  for (auto& j : jobs) {
    j.ran = &ran;
    pool.Submit(j);
  }
  ASSERT_TRUE(Eventually([&] { return gate.waiting() == 1; }));
  std::thread stopper([&] { pool.Stop(); });
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran.load(), 5);
  Counted late;
  late.ran = &ran;
  pool.Submit(late);
  EXPECT_EQ(ran.load(), 6);
  EXPECT_EQ(late.on, std::this_thread::get_id());
}

// Libraries free per-thread state when a thread ends (OpenSSL its random generators), after the
// thread's function has returned: Stop must wait for that too, or exit-time clean-up races with
// it. A thread-local whose destructor takes a while stands in for such state.
TEST(BlockingPool, StopReturnsOnlyOnceEveryThreadHasEndedItsThreadLocals) {
  static std::atomic<int> ended{0};
  struct SlowToEnd {
    ~SlowToEnd() {
      std::this_thread::sleep_for(50ms);
      ended.fetch_add(1);
    }
  };
  struct Touch : BlockingPool::Job {
    void Run() noexcept override {
      thread_local SlowToEnd state;
      (void)state;
    }
  };
  for (bool idle_first : {false, true}) {
    ended = 0;
    // With a short idle time the threads leave one after another before Stop; else at Stop.
    BlockingPool pool(BlockingPool::Options{.max_threads = 4, .cpu_threads = 4,
                                            .idle = idle_first ? std::chrono::nanoseconds(1ms) : std::chrono::hours(1)});
    std::vector<Touch> jobs(8);
    for (auto& j : jobs) pool.Submit(j);
    if (idle_first) {
      ASSERT_TRUE(Eventually([&] { return pool.threads() == 0; }));
    }
    pool.Stop();
    EXPECT_GE(ended.load(), 1) << idle_first;
    const int after_stop = ended.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ended.load(), after_stop) << "a thread-local ended after Stop had returned; idle first: " << idle_first;
  }
}

}  // namespace
}  // namespace kelpwave::task

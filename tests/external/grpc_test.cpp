// The process-wide API server client against a real gRPC server in the test process.
#include "external/grpc.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "support/api_server.h"
#include "support/temp_dir.h"
#include "task/loop.h"
#include "web/log_capture.h"

namespace kelpwave::external::grpc {
namespace {

using test_support::ApiServer;
using namespace std::chrono_literals;
using namespace std::string_literals;

void Init(const std::string& address, std::chrono::nanoseconds timeout = {}) {
  web::testing::LogCapture::Get();
  GRPC settings{"tcp", address, timeout};
  InitPackage(&settings);
}

void WaitUntil(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::sleep_for(1ms);
}

// Runs first in this file: the process has no client yet.
TEST(Exec, WithoutSettingsThereIsNoClient) {
  InitPackage(nullptr);
  auto [result, err] = Exec("MemberService.signin", {"a", "b"});
  EXPECT_EQ(err.message(), "GRPC Client is not initialized");
  EXPECT_EQ(result, "");
  EXPECT_EQ(State(), ChannelState::kNone);
  EXPECT_EQ(StateName(State()), "none");
}

// What the server saw of each call: target, method and parameters.
struct Seen {
  std::string target, method;
  std::vector<std::string> params;
};

TEST(Exec, SendsTheNameAndParametersAndReturnsTheResultAsItIs) {
  std::mutex mu;
  std::vector<Seen> seen;
  ApiServer server([&](::grpc::ServerContext*, const ::ServerInput& in, ::ServerOutput* out) {
    std::lock_guard lock(mu);
    seen.push_back({in.target(), in.method(), {in.params().begin(), in.params().end()}});
    out->set_result(in.params_size() > 0 ? in.params(0) : "");
    return ::grpc::Status::OK;
  });
  Init(server.address());
  EXPECT_EQ(web::testing::LogCapture::Get().Messages("info").back(), "GRPC: connected to " + server.address());

  const std::string big(300 * 1024, 'x');
  const std::string text = "{\"name\":\"Zoë \\\"Z\\\" 北\",\n\"nul\":\"\0\"}\r\n"s;
  struct Case {
    std::string name;
    std::vector<std::string> params;
    Seen want;
  } cases[] = {
      {"MemberService.signin", {"a@b.c", "pw"}, {"MemberService", "signin", {"a@b.c", "pw"}}},
      {"MemberService.signup", {"", "x", ""}, {"MemberService", "signup", {"", "x", ""}}},
      {"DomainMemberService.readByMemberEmail", {text}, {"DomainMemberService", "readByMemberEmail", {text}}},
      {"A.b.c.d", {big}, {"A", "b", {big}}},
      {"Service.", {}, {"Service", "", {}}},
  };
  for (const Case& c : cases) {
    auto [result, err] = Exec(c.name, c.params);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(result, c.params.empty() ? "" : c.params[0]) << c.name;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].target, cases[i].want.target) << cases[i].name;
    EXPECT_EQ(seen[i].method, cases[i].want.method) << cases[i].name;
    EXPECT_EQ(seen[i].params, cases[i].want.params) << cases[i].name;
  }

  auto [none, err] = Exec("nodot", {});
  EXPECT_EQ(err.message(), "GRPC: \"nodot\" is not of the form Service.method");
  EXPECT_EQ(seen.size(), std::size(cases));  // nothing was sent

  // A parameter that is not UTF-8 cannot be a string of the message: refused before it leaves.
  for (const std::string& bad : {"\xff"s, "ok\xc3"s, "\xed\xa0\x80"s}) {
    auto [r, berr] = Exec("MemberService.signup", {"fine", bad});
    EXPECT_EQ(berr.message(), "rpc error: code = Internal desc = ServerInput.params[1] is not valid UTF-8");
  }
  EXPECT_EQ(seen.size(), std::size(cases));
}

TEST(Exec, ServerErrorsComeBackAsStatusTexts) {
  ApiServer server([](::grpc::ServerContext*, const ::ServerInput& in, ::ServerOutput*) {
    if (in.method() == "signin") return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "wrong id or password");
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "");
  });
  Init(server.address());
  EXPECT_EQ(Exec("MemberService.signin", {"a", "b"}).error.message(),
            "rpc error: code = Unauthenticated desc = wrong id or password");
  EXPECT_EQ(Exec("MemberService.other", {}).error.message(), "rpc error: code = Internal desc = ");
}

TEST(Exec, UnavailableWhileTheServerIsDownThenServed) {
  int port = ApiServer::FreePort();
  Init("127.0.0.1:" + std::to_string(port));
  // Each failed call is reported, and the next caller in line is not held up by it.
  std::vector<std::thread> callers;
  std::vector<std::string> errors(3);
  for (size_t i = 0; i < errors.size(); ++i)
    callers.emplace_back([&, i] { errors[i] = Exec("MemberService.signin", {}).error.message(); });
  for (std::thread& t : callers) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e.rfind("rpc error: code = Unavailable desc = ", 0), 0u) << e;

  ApiServer server(
      [](::grpc::ServerContext*, const ::ServerInput&, ::ServerOutput* out) {
        out->set_result("up");
        return ::grpc::Status::OK;
      },
      port);
  // The channel reconnects on its own back-off schedule; until then calls fail as above.
  auto until = std::chrono::steady_clock::now() + 15s;
  types::Result<std::string> r = Exec("MemberService.signin", {});
  while (r.error && std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(r.error.message().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << r.error.message();
    std::this_thread::sleep_for(20ms);
    r = Exec("MemberService.signin", {});
  }
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.value, "up");
}

// One call in flight at a time, the callers served in the order they came, the next call sent
// as soon as the last one is answered.
TEST(Exec, OneCallAtATimeInArrivalOrder) {
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most_in_flight = 0;
  std::vector<std::string> arrived;
  std::set<std::string> released;
  ApiServer server([&](::grpc::ServerContext*, const ::ServerInput& in, ::ServerOutput* out) {
    std::unique_lock lock(mu);
    most_in_flight = std::max(most_in_flight, ++in_flight);
    arrived.push_back(in.method());
    cv.notify_all();
    cv.wait(lock, [&] { return released.count(in.method()) > 0; });
    --in_flight;
    out->set_result(in.method() + " done");
    return ::grpc::Status::OK;
  });
  Init(server.address());
  auto arrivals = [&] {
    std::lock_guard lock(mu);
    return arrived;
  };
  auto release = [&](const std::string& m) {
    std::lock_guard lock(mu);
    released.insert(m);
    cv.notify_all();
  };

  std::vector<std::string> results(3);
  std::vector<std::thread> callers;
  const std::vector<std::string> methods = {"first", "second", "third"};
  for (size_t i = 0; i < methods.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = Exec("S." + methods[i], {}).value; });
    // Each caller is in place (in flight, or waiting) before the next one comes.
    if (i == 0) {
      WaitUntil([&] { return arrivals().size() == 1; });
    } else {
      WaitUntil([&] { return internal::Waiting() == i; });
    }
  }
  EXPECT_EQ(arrivals(), std::vector<std::string>{"first"});

  release("first");
  WaitUntil([&] { return arrivals().size() == 2; });
  EXPECT_EQ(arrivals().back(), "second");
  EXPECT_EQ(internal::Waiting(), 1u);  // the third still waits its turn

  release("second");
  release("third");
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(arrivals(), methods);
  EXPECT_EQ(most_in_flight, 1);
  EXPECT_EQ(results, (std::vector<std::string>{"first done", "second done", "third done"}));
  EXPECT_EQ(internal::Waiting(), 0u);
}

TEST(Exec, ACallOverItsTimeoutFailsAndFreesItsTurn) {
  constexpr auto kTimeout = 300ms;
  std::mutex mu;
  std::vector<std::string> arrived;
  ApiServer server([&](::grpc::ServerContext* ctx, const ::ServerInput& in, ::ServerOutput* out) {
    {
      std::lock_guard lock(mu);
      arrived.push_back(in.method());
    }
    if (in.method() == "hang") {
      WaitUntil([&] { return ctx->IsCancelled(); });
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, "given up");
    }
    // Long enough that a deadline counted from joining the line would have passed by now.
    std::this_thread::sleep_for(kTimeout / 10);
    out->set_result("quick");
    return ::grpc::Status::OK;
  });
  Init(server.address(), kTimeout);

  types::Result<std::string> hung, quick;
  std::thread a([&] { hung = Exec("S.hang", {}); });
  WaitUntil([&] {
    std::lock_guard lock(mu);
    return arrived.size() == 1;
  });
  std::thread b([&] { quick = Exec("S.quick", {}); });
  a.join();
  b.join();
  EXPECT_EQ(hung.error.message(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  ASSERT_FALSE(quick.error) << quick.error.message();
  EXPECT_EQ(quick.value, "quick");
}

// What health checks and metrics read: the channel's state, as grpc has it and without asking it
// to connect, and every call that went out, told on the caller's own thread.
TEST(Observe, TheChannelStateFollowsTheServerAndCallsAreToldWithStatusAndTime) {
  struct Told {
    std::string name;
    int code;
    std::chrono::nanoseconds took;
    std::thread::id thread;
  };
  struct Recorder : CallObserver {
    void OnCall(std::string_view name, int code, std::chrono::nanoseconds took) override {
      std::lock_guard lock(mu);
      told.push_back({std::string(name), code, took, std::this_thread::get_id()});
    }
    std::mutex mu;
    std::vector<Told> told;
  };
  auto within = [](std::chrono::seconds limit, const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  };

  int port = ApiServer::FreePort();
  Init("127.0.0.1:" + std::to_string(port));
  auto recorder = std::make_shared<Recorder>();
  SetCallObserver(recorder);
  // Nobody listens: a call fails, and the channel says so.
  EXPECT_NE(Exec("MemberService.signin", {}).error.message(), "");
  EXPECT_TRUE(within(10s, [] { return State() == ChannelState::kTransientFailure; })) << StateName(State());
  EXPECT_EQ(StateName(ChannelState::kTransientFailure), "TRANSIENT_FAILURE");

  // The server comes: the channel reconnects on its own, with no call to make it.
  ApiServer server(
      [](::grpc::ServerContext*, const ::ServerInput&, ::ServerOutput* out) {
        std::this_thread::sleep_for(20ms);
        out->set_result("up");
        return ::grpc::Status::OK;
      },
      port);
  EXPECT_TRUE(within(15s, [] { return State() == ChannelState::kReady; })) << StateName(State());
  ASSERT_FALSE(Exec("MemberService.signup", {"m"}).error);
  EXPECT_TRUE(Exec("nodot", {}).error);  // never sent: not told

  SetCallObserver(nullptr);
  ASSERT_FALSE(Exec("MemberService.signup", {"m"}).error);
  std::lock_guard lock(recorder->mu);
  ASSERT_EQ(recorder->told.size(), 2u);
  EXPECT_EQ(recorder->told[0].name, "MemberService.signin");
  EXPECT_EQ(recorder->told[0].code, static_cast<int>(::grpc::StatusCode::UNAVAILABLE));
  EXPECT_EQ(recorder->told[1].name, "MemberService.signup");
  EXPECT_EQ(recorder->told[1].code, 0);
  EXPECT_GE(recorder->told[1].took, 20ms);  // the server's time, counted from leaving
  for (const Told& t : recorder->told) EXPECT_EQ(t.thread, std::this_thread::get_id());
}

TEST(InitPackage, ATargetGrpcCannotUseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process logs to standard error, where the death test reads it.
  auto fatal = [] {
    test_support::TempDir dir("kw-grpc-log");
    dir.Write("logging.json", R"({"level": "info", "encoding": "json", "encoderConfig": {"messageKey": "M"},)"
                              R"( "outputPaths": ["stderr"]})");
    if (logging::InitializeLogger(dir / "logging.json")) std::abort();
    GRPC settings{"tcp", "dns:///", {}};
    InitPackage(&settings);
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(2),
              R"(\{"M":"GRPC: cannot open a channel to \\"dns:///\\": the target is not usable"\})");
}

TEST(InitPackage, ANegativeLineSettingIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    GRPC settings;
    const char* message;
  } cases[] = {
      {{.Network = "tcp", .Address = "127.0.0.1:1", .MaxInFlight = -1},
       "Config: external.grpc.maxInFlight must not be negative: -1"},
      {{.Network = "tcp", .Address = "127.0.0.1:1", .MaxWaiting = -2},
       "Config: external.grpc.maxWaiting must not be negative: -2"},
      {{.Network = "tcp", .Address = "127.0.0.1:1", .WaitTimeout = -1ns},
       "Config: external.grpc.waitTimeout must not be negative: -1"},
  };
  for (const Case& c : cases) {
    auto fatal = [&] {
      test_support::TempDir dir("kw-grpc-log");
      dir.Write("logging.json", R"({"level": "info", "encoding": "json", "encoderConfig": {"messageKey": "M"},)"
                                R"( "outputPaths": ["stderr"]})");
      if (logging::InitializeLogger(dir / "logging.json")) std::abort();
      InitPackage(&c.settings);
    };
    EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(2), std::string(R"(\{"M":")") + c.message + R"("\})") << c.message;
  }
}

// An API server that holds every call until the test releases it by its method name, and tells
// in which order calls came and how many were in flight at most.
class Gate {
 public:
  Gate()
      : server_([this](::grpc::ServerContext*, const ::ServerInput& in, ::ServerOutput* out) {
          std::unique_lock lock(mu_);
          most_ = std::max(most_, ++in_flight_);
          arrived_.push_back(in.method());
          cv_.wait(lock, [&] { return released_.count(in.method()) > 0 || released_.count("*") > 0; });
          --in_flight_;
          auto answer = answers_.find(in.method());
          out->set_result(answer != answers_.end() ? answer->second : in.method() + " done");
          return ::grpc::Status::OK;
        }) {}
  ~Gate() { Release("*"); }

  std::string address() const { return server_.address(); }
  std::vector<std::string> Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }
  // Calls of `method` are answered `result` in place of "<method> done".
  void Answer(const std::string& method, std::string result) {
    std::lock_guard lock(mu_);
    answers_[method] = std::move(result);
  }
  // "*" releases every call, now and later.
  void Release(const std::string& method) {
    std::lock_guard lock(mu_);
    released_.insert(method);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0, most_ = 0;
  std::vector<std::string> arrived_;
  std::set<std::string> released_;
  std::map<std::string, std::string> answers_;
  ApiServer server_;  // last: it goes first, while the rest is still there
};

void InitLine(const std::string& address, int64_t max_in_flight, int64_t max_waiting = 0,
              std::chrono::nanoseconds wait_timeout = {}) {
  web::testing::LogCapture::Get();
  GRPC settings{.Network = "tcp",
                .Address = address,
                .MaxInFlight = max_in_flight,
                .MaxWaiting = max_waiting,
                .WaitTimeout = wait_timeout};
  InitPackage(&settings);
}

// Callers on threads of their own, each a method name of "S".
class Callers {
 public:
  void Call(const std::string& method) {
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, method] {
      auto r = Exec("S." + method, {});
      std::lock_guard lock(mu_);
      results_[method] = r;
    });
  }
  // Waits for every caller; their results by method.
  std::map<std::string, types::Result<std::string>> Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return results_;
  }
  ~Callers() { Join(); }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::map<std::string, types::Result<std::string>> results_;
};

const NoTurn* NoTurnOf(const types::Result<std::string>& r) { return r.error.As<NoTurn>(); }

// N calls in flight side by side; later callers admitted one per completion, in the order they
// came, whichever call completes.
TEST(Line, UpToNCallsInFlightAndTheRestAdmittedInArrivalOrder) {
  Gate gate;
  InitLine(gate.address(), 3);
  Callers callers;
  const std::vector<std::string> methods = {"c0", "c1", "c2", "c3", "c4", "c5"};
  for (size_t i = 0; i < methods.size(); ++i) {
    callers.Call(methods[i]);
    // Each caller is in place (in flight, or waiting) before the next one comes.
    if (i < 3) {
      WaitUntil([&] { return gate.Arrived().size() == i + 1; });
    } else {
      WaitUntil([&] { return Waiting() == i - 2; });
    }
  }
  EXPECT_EQ(Stats().in_flight, 3u);
  EXPECT_EQ(Stats().waiting, 3u);

  gate.Release("c1");  // not the first: whichever completes, the next in line goes
  WaitUntil([&] { return gate.Arrived().size() == 4; });
  EXPECT_EQ(gate.Arrived().back(), "c3");
  EXPECT_EQ(Waiting(), 2u);
  gate.Release("c2");
  WaitUntil([&] { return gate.Arrived().size() == 5; });
  EXPECT_EQ(gate.Arrived().back(), "c4");

  gate.Release("*");
  auto results = callers.Join();
  EXPECT_EQ(gate.Arrived(), methods);
  EXPECT_EQ(gate.Most(), 3);
  for (const std::string& m : methods) EXPECT_EQ(results[m].value, m + " done") << m;
  EXPECT_EQ(Stats().in_flight, 0u);
  EXPECT_EQ(Stats().waiting, 0u);
}

// A caller that finds maxWaiting callers waiting is refused at once; one that waits longer than
// waitTimeout leaves; CancelWaiting sends every waiter away. Their calls are never sent, and the
// line goes on for the others.
TEST(Line, CallersLeaveTheLineUnsentWhenItIsFullTheirWaitRunsOutOrItIsCancelled) {
  Gate gate;
  InitLine(gate.address(), 1, 2);
  LineStats before = Stats();
  Callers callers;
  callers.Call("held");
  WaitUntil([&] { return gate.Arrived().size() == 1; });
  callers.Call("w1");
  callers.Call("w2");
  WaitUntil([&] { return Waiting() == 2; });
  auto full = Exec("S.full", {});  // behind two: refused at once, on this thread
  ASSERT_NE(NoTurnOf(full), nullptr) << full.error.message();
  EXPECT_EQ(NoTurnOf(full)->why, NoTurn::Why::kFull);
  EXPECT_EQ(full.error.message(), "Service Unavailable");
  EXPECT_EQ(Stats().full - before.full, 1u);

  // Shutdown's answer: everyone waiting leaves, and so does a caller that comes later; the call
  // in flight goes on.
  EXPECT_EQ(CancelWaiting(), 2u);
  auto late = Exec("S.late", {});
  ASSERT_NE(NoTurnOf(late), nullptr) << late.error.message();
  EXPECT_EQ(NoTurnOf(late)->why, NoTurn::Why::kCancelled);
  auto results = [&] {
    gate.Release("held");
    return callers.Join();
  };
  WaitUntil([&] { return Waiting() == 0; });
  EXPECT_EQ(Stats().cancelled - before.cancelled, 3u);
  auto done = results();
  for (const char* m : {"w1", "w2"}) {
    ASSERT_NE(NoTurnOf(done[m]), nullptr) << m << ": " << done[m].error.message();
    EXPECT_EQ(NoTurnOf(done[m])->why, NoTurn::Why::kCancelled) << m;
  }
  EXPECT_EQ(done["held"].value, "held done");
  EXPECT_EQ(gate.Arrived(), std::vector<std::string>{"held"});

  // A wait that runs out: the caller leaves while the call ahead of it is still in flight.
  constexpr auto kWait = 200ms;
  InitLine(gate.address(), 1, 0, kWait);
  callers.Call("slow");
  WaitUntil([&] { return gate.Arrived().size() == 2; });
  auto waited = Exec("S.late", {});
  ASSERT_NE(NoTurnOf(waited), nullptr) << waited.error.message();
  EXPECT_EQ(NoTurnOf(waited)->why, NoTurn::Why::kTimedOut);
  EXPECT_EQ(Stats().timed_out - before.timed_out, 1u);
  EXPECT_EQ(Stats().in_flight, 1u);  // "slow" is still out
  gate.Release("slow");
  EXPECT_EQ(callers.Join()["slow"].value, "slow done");
  // The line serves on as before; a caller admitted at once is not timed.
  gate.Release("*");
  EXPECT_EQ(Exec("S.after", {}).value, "after done");
  EXPECT_EQ(gate.Arrived(), (std::vector<std::string>{"held", "slow", "after"}));
}

// Exec with a continuation, on a request coroutine: an answered call's result goes to it once,
// off the loop, and what it returns is Exec's result; a failed call, and a caller that got no
// turn, come back as from Exec without it running. It runs on grpc's thread that took the
// answer, but on the blocking pool when that answer let a waiting caller's call go out, or was
// long.
TEST(Line, AContinuationRunsOnceOffTheLoopForAnAnsweredCallOnly) {
  Gate gate;
  InitLine(gate.address(), 1);
  gate.Release("ok");
  gate.Release("refused");
  task::testing::Loop loop;
  struct Outcome {
    types::Result<std::string> result;
    int runs = 0;
    std::thread::id ran_on;
    std::string thread_name;
  };
  // A coroutine that calls Exec("S.<method>") with a continuation and keeps the outcome in `o`.
  auto exec_on_loop = [&](const std::string& method, Outcome& o, bool fail = false) {
    return std::make_unique<task::testing::Probe>([&o, method, fail] {
      o.result = Exec("S." + method, {}, [&o, fail](std::string& result) -> types::Result<std::string> {
        ++o.runs;
        o.ran_on = std::this_thread::get_id();
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        o.thread_name = name;
        if (fail) return types::Error("made: failed");
        return "made: " + result;
      });
    });
  };
  constexpr std::string_view kPoolThread = "kw-blocking";
  Outcome ok, failed;
  auto p1 = exec_on_loop("ok", ok);
  auto p2 = exec_on_loop("ok", failed, true);
  for (auto* p : {p1.get(), p2.get()}) {
    ASSERT_TRUE(loop.Spawn(*p));
    ASSERT_TRUE(task::testing::Eventually([&] { return p->done(); }));
  }
  EXPECT_EQ(ok.result.value, "made: ok done");
  EXPECT_FALSE(ok.result.error);
  EXPECT_EQ(failed.result.error.message(), "made: failed");
  for (Outcome* o : {&ok, &failed}) {
    EXPECT_EQ(o->runs, 1);
    // grpc's thread, or the pool's when the answer came before the caller had parked
    EXPECT_NE(o->ran_on, loop.id());
  }

  // "first" is answered while "second" waits for the turn: first's continuation goes to the pool
  // so that second's call is not held up; grpc's thread that takes second's answer, with nobody
  // waiting behind it, runs second's continuation itself.
  Outcome first, second;
  auto pf = exec_on_loop("first", first);
  ASSERT_TRUE(loop.Spawn(*pf));
  WaitUntil([&] { return gate.Arrived().size() == 3; });
  auto ps = exec_on_loop("second", second);
  ASSERT_TRUE(loop.Spawn(*ps));
  WaitUntil([&] { return Waiting() == 1; });
  gate.Release("first");
  gate.Release("second");
  for (auto* p : {pf.get(), ps.get()}) ASSERT_TRUE(task::testing::Eventually([&] { return p->done(); }));
  EXPECT_EQ(first.result.value, "made: first done");
  EXPECT_EQ(second.result.value, "made: second done");
  EXPECT_EQ(first.thread_name, kPoolThread);
  EXPECT_NE(second.thread_name, kPoolThread);
  EXPECT_NE(second.ran_on, loop.id());

  // With nobody waiting, an answer over 64 KiB is still worked on the pool: reading it would hold
  // grpc's thread for long.
  struct Long {
    const char* method;
    size_t size;
    bool on_pool;
  } longs[] = {{"atLimit", 64 * 1024, false}, {"overLimit", 64 * 1024 + 1, true}};
  for (const Long& l : longs) {
    gate.Answer(l.method, std::string(l.size, 'r'));
    Outcome o;
    auto p = exec_on_loop(l.method, o);
    ASSERT_TRUE(loop.Spawn(*p));
    WaitUntil([&] { return gate.Arrived().back() == l.method; });
    loop.On([] {});  // the coroutine that sent the call has parked
    gate.Release(l.method);
    ASSERT_TRUE(task::testing::Eventually([&] { return p->done(); }));
    EXPECT_EQ(o.result.value.size(), std::string_view("made: ").size() + l.size) << l.method;
    EXPECT_EQ(o.thread_name == kPoolThread, l.on_pool) << l.method << " ran on " << o.thread_name;
    EXPECT_NE(o.ran_on, loop.id());
  }

  ApiServer refusing([](::grpc::ServerContext*, const ::ServerInput&, ::ServerOutput*) {
    return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "wrong id or password");
  });
  Init(refusing.address());
  Outcome error;
  auto p3 = exec_on_loop("refused", error);
  ASSERT_TRUE(loop.Spawn(*p3));
  ASSERT_TRUE(task::testing::Eventually([&] { return p3->done(); }));
  EXPECT_EQ(error.result.error.message(), "rpc error: code = Unauthenticated desc = wrong id or password");
  EXPECT_EQ(error.runs, 0);

  // Behind a held call: cancelled while waiting, it never runs the continuation.
  InitLine(gate.address(), 1);
  Callers callers;
  callers.Call("held");
  WaitUntil([&] { return gate.Arrived().back() == "held"; });
  Outcome waiter;
  auto p4 = exec_on_loop("waiter", waiter);
  ASSERT_TRUE(loop.Spawn(*p4));
  WaitUntil([&] { return Waiting() == 1; });
  EXPECT_EQ(CancelWaiting(), 1u);
  ASSERT_TRUE(task::testing::Eventually([&] { return p4->done(); }));
  ASSERT_NE(NoTurnOf(waiter.result), nullptr) << waiter.result.error.message();
  EXPECT_EQ(NoTurnOf(waiter.result)->why, NoTurn::Why::kCancelled);
  EXPECT_EQ(waiter.runs, 0);
  gate.Release("held");
  EXPECT_EQ(callers.Join()["held"].value, "held done");
  InitLine(gate.address(), 1);  // the line takes waiters again
}

// The age of the oldest call in flight, which readiness reads: it grows while the call is out
// and is 0 once no call is.
TEST(Line, StatsTellHowLongTheOldestCallHasBeenInFlight) {
  Gate gate;
  InitLine(gate.address(), 2);
  Callers callers;
  callers.Call("a");
  WaitUntil([&] { return gate.Arrived().size() == 1; });
  std::chrono::nanoseconds first = Stats().oldest;
  callers.Call("b");
  WaitUntil([&] { return gate.Arrived().size() == 2; });
  WaitUntil([&] { return Stats().oldest > first; });
  gate.Release("a");
  WaitUntil([&] { return Stats().in_flight == 1; });
  gate.Release("b");
  callers.Join();
  EXPECT_EQ(Stats().oldest, 0ns);
  EXPECT_EQ(Stats().in_flight, 0u);
}

}  // namespace
}  // namespace kelpwave::external::grpc

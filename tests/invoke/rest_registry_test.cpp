// Invocation by name with leading values and decoded texts, as the REST servlet calls it.
#include "invoke/rest_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "context/context.h"
#include "fixtures.h"
#include "types/types.h"

namespace kelpwave::invoke {
namespace {

using test::LiveRequest;
using test::MemberService;
using test::Point;
using types::Any;
using types::Error;
using types::Type;
using types::Value;

// A record without a zero value.
struct NoZero {
  // Declaring this constructor suppresses the implicit default one, so a decoder has no NoZero{}
  // to start from. The Calc.Zero case depends on that.
  explicit NoZero(int) {}
  static const Type* Reflect() {
    // The function-local static is built on the first call, thread-safely, and later calls return
    // the same pointer.
    static const Type* t = types::Record<NoZero>("NoZero", "kelpwave/calc").Build();
    return t;
  }
};

// Each method gives Invoke one situation to handle: no parameters, a result together with an
// error, list and record decoding, a parameter it must refuse, or an exception.
struct Calc {
  std::atomic<int> pings{0};

  Calc() = default;
  // std::atomic cannot be copied, which would delete the implicit copy operations, so these two
  // carry the count over by value.
  Calc(const Calc& o) : pings(o.pings.load()) {}
  Calc& operator=(const Calc& o) {
    pings = o.pings.load();
    return *this;
  }

  Error Ping() {
    ++pings;
    return {};
  }
  // Returns 5 even beside an error, so a case can check that Invoke passes on both halves of the
  // tuple.
  std::tuple<int64_t, Error> Five(std::string mode) { return {5, mode == "err" ? Error("five failed") : Error()}; }
  std::tuple<int64_t, Error> Twice(int64_t n) { return {2 * n, {}}; }
  std::tuple<int64_t, Error> Sum(std::vector<int64_t> xs) {
    int64_t s = 0;
    for (int64_t x : xs) s += x;
    return {s, {}};
  }
  // Name and Shared take the same record through a raw and a shared pointer. {"x":3,"label":"p"}
  // must give "p3" through this one.
  std::tuple<std::string, Error> Name(Point* p) { return {p->Label + std::to_string(p->X), {}}; }
  std::tuple<std::string, Error> Shared(std::shared_ptr<Point> p) { return {p->Label + std::to_string(p->X), {}}; }
  // With the context as leading value, the text falls to parameter 1, whose int64 pointer is
  // refused before the body can run.
  Error BadPtr(web::ServletCtxPtr ctx, int64_t* n) { return {}; }
  Error Zero(NoZero* z) { return {}; }
  // Invoke has to catch this and report it as "call of Throws: boom" instead of letting it reach
  // the caller.
  Error Throws() { throw std::runtime_error("boom"); }

  static const Type* Reflect() {
    static const Type* t = types::Record<Calc>("Calc", "kelpwave/calc")
                               .Method<&Calc::Ping>("Ping")
                               .Method<&Calc::Five>("Five")
                               .Method<&Calc::Twice>("Twice")
                               .Method<&Calc::Sum>("Sum")
                               .Method<&Calc::Name>("Name")
                               .Method<&Calc::Shared>("Shared")
                               .Method<&Calc::BadPtr>("BadPtr")
                               .Method<&Calc::Zero>("Zero")
                               .Method<&Calc::Throws>("Throws")
                               .Build();
    return t;
  }
};

// The lower-case type name is the point: registration under that name is refused as not exported,
// while an explicitly given name is accepted.
struct lowerService {
  Error Do() { return {}; }
  static const Type* Reflect() {
    static const Type* t =
        types::Record<lowerService>("lowerService", "kelpwave/calc").Method<&lowerService::Do>("Do").Build();
    return t;
  }
};

class RESTRegistryTest : public ::testing::Test {
 protected:
  // Pointers are registered, so calls act on the fixture's own objects and the tests can read
  // their counters. An Error converts to true on failure, hence ASSERT_FALSE.
  void SetUp() override { ASSERT_FALSE(registry_->RegisterServices({Any(&member_), Any(&calc_)})); }

  MemberService member_;
  Calc calc_;
  // Declared after the services it points to: members are destroyed in reverse order, so those
  // pointers stay valid for the registry's whole life.
  std::unique_ptr<RESTRegistry> registry_ = NewRESTRegistry();
  web::ServletCtxPtr ctx_ = context::NewServletCtx(context::NewServerCtx());
  LiveRequest req_;
};

TEST_F(RESTRegistryTest, TheServletsCall) {
  auto [result, err] = registry_->Invoke("MemberService.Signin", {"id", "pw"}, ctx_, &req_.get());
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(result.has_value());
  // The context and the request arrived as themselves, the texts in order.
  EXPECT_EQ(req_.get().Response().Body(), "id/pw");
  // The attribute set during the call is visible through the test's own pointer, so the method
  // worked on this context and not on a copy.
  EXPECT_EQ(types::FormatValue(ctx_->GetAttribute(Any("signinID"))), "id");

  // The method's own error comes back unchanged.
  auto [none, failed] = registry_->Invoke("MemberService.Signin", {"fail", "pw"}, ctx_, &req_.get());
  EXPECT_EQ(failed, MemberService::kFailed);
  EXPECT_FALSE(none.has_value());

  // Leading values given as dynamic values do the same.
  const std::vector<std::string> texts = {"a", "b"};
  // Clears what the first call wrote, so the next body check sees this call's output alone.
  req_.get().Response().Reset();
  EXPECT_FALSE(registry_->Invoke("MemberService.Signin", texts, Any(ctx_), Any(&req_.get())).error);
  EXPECT_EQ(req_.get().Response().Body(), "a/b");
  // The call that returned kFailed counts too: it reached the method, unlike a call refused
  // beforehand.
  EXPECT_EQ(member_.calls, 3);

  ASSERT_FALSE(registry_->Invoke("MemberService.ResetPwConfirm", {"k", "p"}, ctx_, &req_.get()).error);
  EXPECT_EQ(member_.last.ctx, ctx_);
  EXPECT_EQ(member_.last.req, &req_.get());
  EXPECT_EQ(member_.last.a + member_.last.b, "kp");
}

TEST_F(RESTRegistryTest, InvokeCases) {
  const Any c(ctx_), r(&req_.get());
  const Any text("ctx");
  // This Any holds a value, but the pointer inside is null. It must be reported as absent, just
  // like an empty Any.
  const Any null_ctx{web::ServletCtxPtr()};
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::vector<Any> leading;
    std::string result;  // %v of the result; "-" when absent
    std::string error;
    // Set where the message goes on with the JSON parser's own wording, so that only its beginning
    // is compared.
    bool error_is_prefix = false;
  };
  // Signin has four parameters. Two leading values leave two targets, so one text gives "raw[1]
  // and targets[2]". Ping has no parameters at all and accepts surplus texts, which is the
  // exception to the count check.
  const std::vector<Case> cases = {
      // Resolution.
      {"MemberService.Nope", {}, {c, r}, "-", R"(ServiceRegistry: can't find method "MemberService.Nope")"},
      {"MemberService", {}, {c, r}, "-", R"(ServiceRegistry: service/method request ill-formed: "MemberService")"},
      {"Nope.Signin", {}, {c, r}, "-", R"(ServiceRegistry: can't find service "Nope.Signin")"},
      // Counts: the texts fill the parameters after the leading ones.
      {"MemberService.Signin", {"id"}, {c, r}, "-", "Count of raw[1] and targets[2] is not same"},
      {"MemberService.Signin", {"a", "b", "c"}, {c, r}, "-", "Count of raw[3] and targets[2] is not same"},
      {"Calc.Five", {}, {}, "-", "Count of raw[0] and targets[1] is not same"},
      {"Calc.Ping", {"ignored", "too"}, {}, "-", ""},
      // Results and errors.
      {"Calc.Five", {"ok"}, {}, "5", ""},
      {"Calc.Five", {"err"}, {}, "5", "five failed"},
      {"Calc.Twice", {"21"}, {}, "42", ""},
      {"Calc.Twice", {"x"}, {}, "-", "Type conversion of value[x] has been failed to int64[0]"},
      {"Calc.Sum", {"[1,2,3]"}, {}, "6", ""},
      {"Calc.Sum", {"[1,"}, {}, "-", "[json.exception.parse_error", true},
      {"Calc.Name", {R"({"x":3,"label":"p"})"}, {}, "p3", ""},
      {"Calc.Shared", {R"({"x":4,"label":"s"})"}, {}, "s4", ""},
      {"Calc.Throws", {}, {}, "-", "call of Throws: boom"},
      // Broken preconditions are errors.
      {"Calc.Ping", {}, {c}, "-", R"("Calc.Ping": the method takes 0 parameters, fewer than the 1 leading values)"},
      {"MemberService.Signin", {"a", "b"}, {Any(), r}, "-", R"("MemberService.Signin": leading value 0 is absent)"},
      {"MemberService.Signin", {"a", "b"}, {null_ctx, r}, "-", R"("MemberService.Signin": leading value 0 is absent)"},
      {"MemberService.Signin",
       {"a", "b"},
       {c, Any(static_cast<web::Request*>(nullptr))},
       "-",
       R"("MemberService.Signin": leading value 1 is absent)"},
      {"MemberService.Signin",
       {"a", "b"},
       {text, r},
       "-",
       R"("MemberService.Signin": leading value 0 is of type string, not context.ServletCtx)"},
      {"MemberService.Signin",
       {"a", "b"},
       {r, c},
       "-",
       R"("MemberService.Signin": leading value 0 is of type *web.Request, not context.ServletCtx)"},
      {"Calc.BadPtr", {"5"}, {c}, "-", R"("Calc.BadPtr": parameter 1 is a pointer to int64, not to a record)"},
      {"Calc.Zero",
       {"{}"},
       {},
       "-",
       R"("Calc.Zero": parameter 0 of type *calc.NoZero has no zero value to decode into)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Taken afresh for each row, because member_ is shared by all the rows.
    int calls = member_.calls;
    std::vector<Value> leading;
    for (const Any& a : k.leading) leading.push_back(a.Ref());
    auto [result, err] = registry_->Invoke(k.name, k.texts, leading);
    if (k.error_is_prefix) {
      // substr clamps the length, so a message shorter than the expected prefix fails the
      // comparison and does not throw.
      EXPECT_EQ(err.message().substr(0, k.error.size()), k.error) << err.message();
    } else {
      EXPECT_EQ(err.message(), k.error);
    }
    // Checked on error rows as well: Calc.Five with "err" must still yield "5", while a refused
    // call yields "-".
    EXPECT_EQ(result.has_value() ? types::FormatValue(result) : "-", k.result);
    if (err) {
      // This watches MemberService only. Calc.Five runs and then fails, which does not disturb the
      // count.
      EXPECT_EQ(member_.calls, calls) << "the method ran";
    }
  }
  // Two rows name Calc.Ping, but the one with a leading value is refused, so just one call may
  // have run.
  EXPECT_EQ(calc_.pings, 1);
}

TEST_F(RESTRegistryTest, HasMethodAndGetService) {
  EXPECT_TRUE(registry_->HasMethod("MemberService.Signin"));
  EXPECT_TRUE(registry_->HasMethod("Calc.Ping"));
  EXPECT_FALSE(registry_->HasMethod("MemberService"));
  EXPECT_FALSE(registry_->HasMethod("MemberService.Nope"));
  EXPECT_FALSE(registry_->HasMethod("Nope.Signin"));
  // A name must have exactly two parts: one part fails above, and a third is not ignored here.
  EXPECT_FALSE(registry_->HasMethod("MemberService.Signin.x"));
  ASSERT_NE(registry_->GetService("Calc"), nullptr);
  // The receiver is a pointer, and Elem() leads to the fixture's object itself, which proves that
  // no copy was registered.
  EXPECT_EQ(registry_->GetService("Calc")->ReceiverValue().Elem().data(), &calc_);
  EXPECT_EQ(registry_->GetService("Nope"), nullptr);

  // Another registry has services of its own.
  auto other = NewRESTRegistry();
  EXPECT_FALSE(other->HasMethod("MemberService.Signin"));
  EXPECT_EQ(other->GetService("MemberService"), nullptr);
}

// Builds its own registries because the fixture's is already filled. The suite name differs from
// the fixture's since GoogleTest does not let TEST and TEST_F share one.
TEST(RESTRegistry, RegistrationOrder) {
  MemberService member;
  Calc calc;
  lowerService lower;
  const std::string not_exported = R"(ServiceRegistry: type "lowerService" is not exported)";

  auto first_fails = NewRESTRegistry();
  EXPECT_EQ(first_fails->RegisterServices({Any(&lower), Any(&member)}).message(), not_exported);
  EXPECT_FALSE(first_fails->HasMethod("MemberService.Signin"));

  auto second_fails = NewRESTRegistry();
  // Services are registered in order up to the first failure, with no rollback: member stays
  // usable and calc is never reached.
  EXPECT_EQ(second_fails->RegisterServices({Any(&member), Any(&lower), Any(&calc)}).message(), not_exported);
  EXPECT_TRUE(second_fails->HasMethod("MemberService.Signin"));
  EXPECT_FALSE(second_fails->HasMethod("Calc.Ping"));

  auto by_map = NewRESTRegistry();
  // Under a name given in the map, lowerService passes, and MemberService is reachable by
  // "Members" alone, not by its type name.
  EXPECT_FALSE(by_map->RegisterServiceMap({{"Members", Any(&member)}, {"lower", Any(&lower)}}));
  EXPECT_TRUE(by_map->HasMethod("Members.Signin"));
  EXPECT_TRUE(by_map->HasMethod("lower.Do"));
  EXPECT_FALSE(by_map->HasMethod("MemberService.Signin"));
  // A clash is judged by the name, even though the object is a different one this time.
  EXPECT_EQ(by_map->RegisterServiceMap({{"Members", Any(&calc)}}).message(),
            R"(ServiceRegistry: service already defined: "Members")");

  auto single = NewRESTRegistry();
  EXPECT_FALSE(single->RegisterService(Any(&member), ""));
  // One object may be registered under several names. Only repeating a name, as the next call
  // does, is an error.
  EXPECT_FALSE(single->RegisterService(Any(&member), "Member"));
  EXPECT_EQ(single->RegisterService(Any(&member), "").message(),
            R"(ServiceRegistry: service already defined: "MemberService")");
  EXPECT_TRUE(single->HasMethod("Member.Signin"));
}

TEST_F(RESTRegistryTest, ManyThreadsInvokeTheSameMethod) {
  constexpr int kThreads = 8, kCalls = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      // Signin writes to its context and response, so each thread owns a pair. The registry and
      // the services are what the threads share.
      auto own_ctx = context::NewServletCtx(context::NewServerCtx());
      LiveRequest own_req;
      for (int i = 0; i < kCalls; ++i) {
        // Unique per thread and call, such as "t3-17", so a text that strayed into another
        // thread's call would show up in the body or the attribute.
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        own_req.get().Response().Reset();
        auto [result, err] = registry_->Invoke("MemberService.Signin", {id, "pw"}, own_ctx, &own_req.get());
        bool ok = !err && !result.has_value() && own_req.get().Response().Body() == id + "/pw" &&
                  types::FormatValue(own_ctx->GetAttribute(Any("signinID"))) == id &&
                  registry_->HasMethod("MemberService.Signin");
        auto [twice, twice_err] = registry_->Invoke("Calc.Twice", {std::to_string(i)});
        // The error is tested before the result is dereferenced. For i = 21 the text "21" must
        // come back as 42.
        ok = ok && !twice_err && *twice.As<int64_t>() == 2 * i;
        if (!ok) ++wrong;
      }
    });
  }
  // Joining first makes the counts final, and keeps the locals captured by reference alive while
  // the threads use them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  // 8 threads of 300 calls must add up to 2400, so a lost or doubled call shows.
  EXPECT_EQ(member_.calls, kThreads * kCalls);
}

}  // namespace
}  // namespace kelpwave::invoke

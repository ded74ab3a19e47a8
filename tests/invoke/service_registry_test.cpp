// The service registry: naming, the method walk, lookups and fresh parameter storage.
#include "invoke/service_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "context/context.h"
#include "fixtures.h"
#include "invoke/internal.h"
#include "types/types.h"

namespace kelpwave::invoke {
namespace {

using test::MemberService;
using types::Any;
using types::Error;
using types::Record;
using types::Type;

// Registers small reflected types and the MemberService fixture, then checks what the registry
// stores, refuses and hands back. Each local type describes itself through a static Reflect that
// builds its descriptor once, and the method names given there are what registration walks and
// lookups match. Register wraps an object in Any and stores it under its type name or a given
// name; Get splits "Service.Method" into the stored service and method; ParamValues then creates
// storage for one call. The last test follows that path to the end, filling the storage and
// calling the method with the receiver in front of the arguments.
struct PublicRec {
  int64_t N = 0;
  static const Type* Reflect() {
    static const Type* t = Record<PublicRec>("PublicRec", "kelpwave/shapes").Field<&PublicRec::N>("N").Build();
    return t;
  }
};

// The lower-case first letter makes this type unexported. Shapes::Hidden returns a pointer to it
// in an otherwise accepted result shape, so the type name alone is what keeps that method out.
struct hiddenRec {
  static const Type* Reflect() {
    static const Type* t = Record<hiddenRec>("hiddenRec", "kelpwave/shapes").Build();
    return t;
  }
};

// Result shapes: only Count and Text qualify.
struct Shapes {
  std::tuple<std::string, Error> Text() { return {"t", {}}; }
  std::tuple<int64_t, Error> Count() { return {5, {}}; }
  // No Error result at all, so the method is skipped; an Error is required even when there is no
  // value to return.
  void Nothing() {}
  // Holds the right two types in the wrong order: the Error has to come last.
  std::tuple<Error, std::string> Backwards() { return std::make_tuple(Error(), std::string()); }
  std::tuple<hiddenRec*, Error> Hidden() { return {nullptr, {}}; }
  std::string Plain() { return ""; }
  // Ends in an Error but has two values before it, while at most one is accepted.
  std::tuple<std::string, std::string, Error> Three() { return {}; }
  static const Type* Reflect() {
    static const Type* t = Record<Shapes>("Shapes", "kelpwave/shapes")
                               .Method<&Shapes::Text>("Text")
                               .Method<&Shapes::Count>("Count")
                               .Method<&Shapes::Nothing>("Nothing")
                               .Method<&Shapes::Backwards>("Backwards")
                               .Method<&Shapes::Hidden>("Hidden")
                               .Method<&Shapes::Plain>("Plain")
                               .Method<&Shapes::Three>("Three")
                               .Build();
    return t;
  }
};

// Every method here is skipped for its result shape, which leaves nothing to call. Registration
// then fails instead of storing a service with an empty method table.
struct OnlyUnsuitable {
  void Nothing() {}
  std::string Plain() { return ""; }
  static const Type* Reflect() {
    static const Type* t = Record<OnlyUnsuitable>("OnlyUnsuitable", "kelpwave/shapes")
                               .Method<&OnlyUnsuitable::Nothing>("Nothing")
                               .Method<&OnlyUnsuitable::Plain>("Plain")
                               .Build();
    return t;
  }
};

// Fine is suitable by itself, so the failure can only come from Make. A record returned by value
// is not skipped like the odd shapes in Shapes; it fails the registration of the whole service.
struct RecordResult {
  Error Fine() { return {}; }
  std::tuple<PublicRec, Error> Make() { return {}; }
  static const Type* Reflect() {
    static const Type* t = Record<RecordResult>("RecordResult", "kelpwave/shapes")
                               .Method<&RecordResult::Fine>("Fine")
                               .Method<&RecordResult::Make>("Make")
                               .Build();
    return t;
  }
};

// The parameter counterpart of RecordResult: one method taking a record by value fails the whole
// service, although Fine would qualify.
struct RecordParam {
  Error Fine() { return {}; }
  Error Take(PublicRec r) { return {}; }
  static const Type* Reflect() {
    static const Type* t = Record<RecordParam>("RecordParam", "kelpwave/shapes")
                               .Method<&RecordParam::Fine>("Fine")
                               .Method<&RecordParam::Take>("Take")
                               .Build();
    return t;
  }
};

// Its lower-case name is refused when the registry has to take the name from the type, but the
// type registers under a given name. Named also borrows its Signin method.
struct memberService {
  Error Signin() { return {}; }
  static const Type* Reflect() {
    static const Type* t =
        Record<memberService>("memberService", "kelpwave/service").Method<&memberService::Signin>("Signin").Build();
    return t;
  }
};

// One method with parameters of the interesting kinds, one without any.
struct Kinds {
  Error Three(web::ServletCtxPtr ctx, web::Request* req, std::string s) { return {}; }
  Error Rec(PublicRec* r, std::shared_ptr<PublicRec> shared, std::vector<int64_t> list) { return {}; }
  Error None() { return {}; }
  static const Type* Reflect() {
    static const Type* t = Record<Kinds>("Kinds", "kelpwave/shapes")
                               .Method<&Kinds::Three>("Three")
                               .Method<&Kinds::Rec>("Rec")
                               .Method<&Kinds::None>("None")
                               .Build();
    return t;
  }
};

// A service type of the given name (same methods as memberService), for the name rule.
const Type* Named(const std::string& name) {
  // Builds a descriptor on each call, with no static as in the Reflect functions, because the name
  // differs from call to call.
  return Record<memberService>(name, "kelpwave/names").Method<&memberService::Signin>("Signin").Build();
}

TEST(ServiceRegistry, RegistrationRules) {
  MemberService member;
  Shapes shapes;
  OnlyUnsuitable unsuitable;
  RecordResult record_result;
  RecordParam record_param;
  memberService lower;
  // A typed null: the Any made from it still knows its type, so the error can name
  // *service.MemberService. The default Any() in the last case has no type, and its message speaks
  // only of a nil service object.
  MemberService* null_member = nullptr;
  struct Case {
    std::string what;
    Any object;
    std::string name;
    std::string error;    // empty: registers
    std::string service;  // the name it is stored under
    // Sorted names of the expected methods; left empty, the method comparison is skipped.
    std::vector<std::string> methods;
  };
  // The record-by-value errors name the type by the last part of its package path, so
  // "kelpwave/shapes" and "PublicRec" give *shapes.PublicRec. Giving a name avoids the export
  // check on the type name, but not the null check or the need for a suitable method.
  const std::vector<Case> cases = {
      {"pointer, empty name",
       Any(&member),
       "",
       "",
       "MemberService",
       {"EmailConfirm", "ForgotPassword", "ResetPwConfirm", "Signin", "SigninByCookie", "Signup"}},
      {"given name", Any(&member), "Member", "", "Member", {}},
      {"a given name is not checked", Any(&member), "member.x", "", "member.x", {}},
      {"record by value", Any(MemberService()), "", "", "MemberService", {}},
      {"shared pointer", Any(std::make_shared<MemberService>()), "", "", "MemberService", {}},
      {"lower-case type", Any(&lower), "", R"(ServiceRegistry: type "memberService" is not exported)", "", {}},
      {"lower-case type, given name", Any(&lower), "Lower", "", "Lower", {"Signin"}},
      {"result shapes", Any(&shapes), "", "", "Shapes", {"Count", "Text"}},
      {"nothing suitable",
       Any(&unsuitable),
       "",
       R"(ServiceRegistry: "OnlyUnsuitable" has no exported methods of suitable type)",
       "",
       {}},
      {"record result by value",
       Any(&record_result),
       "",
       "Type is Struct. Pass by reference, i.e. *shapes.PublicRec",
       "",
       {}},
      {"record parameter by value",
       Any(&record_param),
       "",
       "Type is Struct. Pass by reference, i.e. *shapes.PublicRec",
       "",
       {}},
      {"not a record",
       Any(int64_t{5}),
       "Five",
       R"(ServiceRegistry: "Five" has no exported methods of suitable type)",
       "",
       {}},
      {"null pointer, empty name",
       Any(null_member),
       "",
       "ServiceRegistry: can't register a nil *service.MemberService",
       "",
       {}},
      {"null pointer, given name",
       Any(null_member),
       "Member",
       "ServiceRegistry: can't register a nil *service.MemberService",
       "",
       {}},
      {"absent object", Any(), "", "ServiceRegistry: can't register a nil service object", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new registry for each case, since several cases store the same service name and would
    // otherwise fail as duplicates.
    ServiceRegistry registry;
    Error err = registry.Register(c.object, c.name);
    EXPECT_EQ(err.message(), c.error);
    const ServiceMeta* service = registry.GetService(c.service);
    if (!c.error.empty()) {
      EXPECT_EQ(service, nullptr);
      continue;
    }
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->Name(), c.service);
    // The receiver keeps the type it was registered with: a pointer, a record value and a shared
    // pointer are each stored as given, not turned into one common form.
    EXPECT_EQ(service->ReceiverType(), c.object.type());
    EXPECT_EQ(service->ReceiverValue().type(), c.object.type());
    if (!c.methods.empty()) {
      std::vector<std::string> names;
      // Methods() iterates in name order, not in the order of declaration: Shapes declares Text
      // before Count, yet Count is expected first.
      for (const auto& [name, m] : service->Methods()) names.push_back(name);
      EXPECT_EQ(names, c.methods);
    }
  }
}

TEST(ServiceRegistry, MethodRecords) {
  MemberService member;
  Shapes shapes;
  ServiceRegistry registry;
  ASSERT_FALSE(registry.Register(Any(&member), ""));
  ASSERT_FALSE(registry.Register(Any(&shapes), ""));

  for (const auto& [name, m] : registry.GetService("MemberService")->Methods()) {
    SCOPED_TRACE(name);
    // The return type describes the value before the Error, so a method that returns just an Error
    // has none and reports null.
    EXPECT_EQ(m.ReturnType(), nullptr);
    // Stops the test before the indexing below. The receiver is not counted among the parameters,
    // so index 0 is already the servlet context.
    ASSERT_GE(m.ParamTypes().size(), 3u);
    EXPECT_EQ(m.ParamTypes()[0], types::TypeOf<web::ServletCtxPtr>());
    EXPECT_EQ(m.ParamTypes()[1], types::TypeOf<web::Request*>());
    for (size_t i = 2; i < m.ParamTypes().size(); ++i) EXPECT_EQ(m.ParamTypes()[i], types::String());
  }
  EXPECT_EQ(registry.GetService("Shapes")->FindMethod("Text")->ReturnType(), types::String());
  EXPECT_EQ(registry.GetService("Shapes")->FindMethod("Count")->ReturnType(), types::Int64());
  EXPECT_TRUE(registry.GetService("Shapes")->FindMethod("Count")->ParamTypes().empty());

  // The servlet context is an interface of its own, its slot the shared pointer itself.
  const Type* ctx = types::TypeOf<web::ServletCtxPtr>();
  EXPECT_EQ(ctx->kind(), types::Kind::Interface);
  EXPECT_FALSE(ctx->holds_any());
  EXPECT_EQ(ctx->String(), "context.ServletCtx");
}

TEST(ServiceRegistry, NameRuleLooksAtTheFirstUnicodeCharacter) {
  struct Case {
    std::string name;
    bool exported;
  };
  // É and é both start with byte C3 (C3 89 and C3 A9), so the rule must decode the whole
  // character. The title-case ǅ and the caseless 日 are not upper case and are refused. A lone C3
  // is an incomplete sequence; read as Latin-1 it would be the capital Ã, but it is refused too.
  const std::vector<Case> cases = {
      {"Member", true},   {"Émoi", true},  {"Σigma", true}, {"Ꙁ", true},     {"\xF0\x9D\x90\x80x", true},  // 𝐀
      {"member", false},  {"éMoi", false}, {"ǅx", false},   {"日本", false}, {"_Member", false},
      {"1Member", false}, {"\xC3", false}, {"", false},
  };
  memberService object;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::isExported(c.name), c.exported);
    if (c.name.empty()) continue;
    ServiceRegistry registry;
    // Pairs a descriptor carrying the case's name with the address of a real memberService, so one
    // object can stand under every name.
    Any service(types::PointerTo(Named(c.name)), static_cast<void*>(&object));
    // The empty name makes the registry fall back on the type name, which is what brings the
    // export rule into play.
    Error err = registry.Register(service, "");
    EXPECT_EQ(err.ok(), c.exported) << err.message();
    if (!c.exported) {
      EXPECT_EQ(err.message(), "ServiceRegistry: type " + types::Quote(c.name) + " is not exported");
    }
  }
}

TEST(ServiceRegistry, DuplicateNameKeepsTheFirst) {
  MemberService first, second;
  ServiceRegistry registry;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that
  // registration succeeded.
  ASSERT_FALSE(registry.Register(Any(&first), ""));
  EXPECT_EQ(registry.Register(Any(&second), "").message(),
            R"(ServiceRegistry: service already defined: "MemberService")");
  // The stored receiver is a pointer; Elem() steps to the object and data() gives its address,
  // which shows whose registration survived.
  EXPECT_EQ(registry.GetService("MemberService")->ReceiverValue().Elem().data(), &first);

  // A name given for the second object is a service of its own.
  ASSERT_FALSE(registry.Register(Any(&second), "Member"));
  auto [service, method, err] = registry.Get("Member.Signin");
  ASSERT_FALSE(err);
  EXPECT_EQ(service->ReceiverValue().Elem().data(), &second);
  EXPECT_EQ(method->Name(), "Signin");
}

TEST(ServiceRegistry, Lookups) {
  ServiceRegistry empty;
  EXPECT_EQ(empty.Get("MemberService.Signin").error.message(),
            R"(ServiceRegistry: can't find service "MemberService.Signin")");
  EXPECT_EQ(empty.GetService("MemberService"), nullptr);

  MemberService member;
  ServiceRegistry registry;
  ASSERT_FALSE(registry.Register(Any(&member), ""));
  // The same object may be registered again as long as the name differs.
  ASSERT_FALSE(registry.Register(Any(&member), "Member"));
  struct Case {
    std::string name;
    std::string error;  // empty: found
  };
  // The form is checked first, then the service, then the method. Exactly one dot is required, so
  // "a.b.c" is ill-formed, while "." passes and fails on its empty service name. Names match
  // exactly, with no trimming or case folding. In the newline case the expected raw string holds a
  // backslash and an n, so the message must escape the real newline.
  const std::vector<Case> cases = {
      {"MemberService.Signin", ""},
      {"Member.Signin", ""},
      {"MemberService", R"(ServiceRegistry: service/method request ill-formed: "MemberService")"},
      {"a.b.c", R"(ServiceRegistry: service/method request ill-formed: "a.b.c")"},
      {"", R"(ServiceRegistry: service/method request ill-formed: "")"},
      {"Nope.Signin", R"(ServiceRegistry: can't find service "Nope.Signin")"},
      {"memberService.Signin", R"(ServiceRegistry: can't find service "memberService.Signin")"},
      {" MemberService.Signin", R"(ServiceRegistry: can't find service " MemberService.Signin")"},
      {"MemberService.signin", R"(ServiceRegistry: can't find method "MemberService.signin")"},
      {"MemberService.Signin ", R"(ServiceRegistry: can't find method "MemberService.Signin ")"},
      {"MemberService.", R"(ServiceRegistry: can't find method "MemberService.")"},
      {".", R"(ServiceRegistry: can't find service ".")"},
      {"Member\n.Signin", R"(ServiceRegistry: can't find service "Member\n.Signin")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [service, method, err] = registry.Get(c.name);
    EXPECT_EQ(err.message(), c.error);
    // On failure both pointers are null, even when half the name was found: "MemberService.signin"
    // matches a service but does not return it.
    EXPECT_EQ(service == nullptr, !c.error.empty());
    EXPECT_EQ(method == nullptr, !c.error.empty());
  }
}

TEST(ServiceRegistry, ParamValuesAreFreshZeroStorage) {
  Kinds object;
  ServiceRegistry registry;
  ASSERT_FALSE(registry.Register(Any(&object), ""));
  const MethodMeta* three = registry.Get("Kinds.Three").method;

  ParamStorage p = three->ParamValues();
  ASSERT_EQ(p.size(), 3u);
  auto handles = p.Handles();
  auto targets = p.Targets();
  // A pointer to an empty interface slot, to a new zero request, to an empty string.
  EXPECT_EQ(handles[0].type(), types::PointerTo(types::TypeOf<web::ServletCtxPtr>()));
  EXPECT_TRUE(handles[0].Elem().IsNil());
  // A request parameter is already a pointer, so its handle has the parameter's own type. The
  // string parameter is a plain value, and its handle is a pointer to it.
  EXPECT_EQ(handles[1].type(), types::TypeOf<web::Request*>());
  EXPECT_EQ(handles[1].Elem().type(), types::TypeOf<web::Request>());
  EXPECT_EQ(handles[2].type(), types::PointerTo(types::String()));
  EXPECT_EQ(handles[2].Elem().Str(), "");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(targets[i].type(), handles[i].type());
    // Target and handle must reach the same address; a target is an Any, so Ref() is needed before
    // Elem().
    EXPECT_EQ(targets[i].Ref().Elem().data(), handles[i].Elem().data());
  }
  // Filling a target fills what the handle reaches; another call has storage of its own.
  targets[2].Ref().Elem().SetString("filled");
  EXPECT_EQ(handles[2].Elem().Str(), "filled");
  ParamStorage q = three->ParamValues();
  EXPECT_EQ(q.Handles()[2].Elem().Str(), "");
  EXPECT_NE(q.Handles()[2].Elem().data(), handles[2].Elem().data());

  // Moving keeps every handle valid.
  ParamStorage moved = std::move(p);
  EXPECT_EQ(moved.Handles()[2].Elem().Str(), "filled");

  // A pointer to a record and a std::shared_ptr to one both get a new zero record.
  ParamStorage rec = registry.Get("Kinds.Rec").method->ParamValues();
  ASSERT_EQ(rec.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    // For decoding, both parameters look like a plain PublicRec*, so the shared_ptr does not show
    // in the target.
    EXPECT_EQ(rec.Targets()[i].type(), types::PointerTo(types::TypeOf<PublicRec>()));
    EXPECT_NE(rec.Targets()[i].Ref().Elem().data(), nullptr);
  }
  // Arguments carry the declared parameter types, ready for the call: here the shared_ptr itself,
  // and the vector by value below.
  EXPECT_EQ(rec.Arguments()[1].type(), types::TypeOf<std::shared_ptr<PublicRec>>());
  // The shared_ptr argument and its plain-pointer target reach one record, so what is decoded into
  // the target arrives in the call.
  EXPECT_EQ(rec.Arguments()[1].Elem().data(), rec.Targets()[1].Ref().Elem().data());
  EXPECT_EQ(rec.Arguments()[2].type(), types::TypeOf<std::vector<int64_t>>());

  ParamStorage none = registry.Get("Kinds.None").method->ParamValues();
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.Handles().empty());
  EXPECT_TRUE(none.Targets().empty());
}

TEST(ServiceRegistry, CallWithFilledStorage) {
  MemberService member;
  ServiceRegistry registry;
  ASSERT_FALSE(registry.Register(Any(&member), ""));
  auto [service, method, err] = registry.Get("MemberService.Signup");
  ASSERT_FALSE(err);
  ParamStorage p = method->ParamValues();
  auto ctx = context::NewServletCtx(context::NewServerCtx());
  test::LiveRequest req;
  // The first two parameters are set through Arguments, which replaces the empty context and the
  // zero request from ParamValues. The texts are written through Targets, as a decoder would do.
  ASSERT_FALSE(p.Arguments()[0].Set(Any(ctx)));
  ASSERT_FALSE(p.Arguments()[1].Set(Any(&req.get())));
  p.Targets()[2].Ref().Elem().SetString("a@b");
  p.Targets()[3].Ref().Elem().SetString("pw");

  // Call expects the receiver as its first value, followed by the arguments in parameter order.
  std::vector<types::Value> args = {service->ReceiverValue()};
  args.insert(args.end(), p.Arguments().begin(), p.Arguments().end());
  auto [results, call_err] = method->Call(args);
  ASSERT_FALSE(call_err) << call_err.message();
  // Signup returns just an Error, and that Error is a result of the call, apart from call_err,
  // which reports a failure of the call itself.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].As<Error>()->ok());
  // The fixture keeps what it last received; equal pointers show that the very same context and
  // request arrived, not copies.
  EXPECT_EQ(member.last.ctx, ctx);
  EXPECT_EQ(member.last.req, &req.get());
  EXPECT_EQ(member.last.a, "a@b");
  EXPECT_EQ(member.last.b, "pw");
}

}  // namespace
}  // namespace kelpwave::invoke

/*
 * Checks how component definitions are read from reflected records and their annotation tags, and
 * how a ComponentRegistry turns them into instances with resources and other components injected.
 * Small records at the top each provoke a situation, such as a failing annotation, a cycle or a
 * member of the wrong type. Tests on the RegistryTest fixture get a registry of their own, while
 * the RegistryProcess tests use the process-wide one or start a child program for errors that end
 * the process. The cycle globals and instance counters are shared by the whole process, so tests
 * reset them around their use.
 */
#include "registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>
#include <vector>

#include "components.h"
#include "startup/startup.h"
#include "support/child_process.h"

namespace kelpwave::registry_test {
namespace {

using annotation::InjectAnnotation;
using annotation::RequestMappingAnnotation;
using annotation::ResourceAnnotation;
using annotation::RESTServiceAnnotation;
using annotation::ServiceAnnotation;
using registry::ComponentRegistry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using types::Any;
using types::TypeOf;

// Date, time and trailing space at the start of a plain log line. MatchesRegex has to match the
// whole text, so the patterns below begin with this.
constexpr const char* kPlainStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// The deleter ties the key to EVP_PKEY_free, so the last shared_ptr releases it. If generation
// fails the pointer is null, which EVP_PKEY_free accepts.
std::shared_ptr<EVP_PKEY> NewKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
}

// Fetches the instance and unwraps it: As yields a pointer to the stored T*, or null when the Any
// holds something else. EXPECT does not stop the caller, so a failed request comes back as
// nullptr, and callers that dereference the result check it first.
template <class T>
T* Get(ComponentRegistry& r) {
  auto [inst, err] = r.GetInstance(TypeOf<T*>());
  EXPECT_FALSE(err) << err.message();
  auto* p = inst.template As<T*>();
  return p ? *p : nullptr;
}

// Members reached through a failing annotation: the one after it is not read.
struct Partial {
  std::string First;
  std::string Broken;
  std::string Third;
  static const types::Type* Reflect() {
    // A function-local static is initialised once, even when threads arrive together, so each call
    // hands out the same descriptor and types can be compared by address.
    static const types::Type* t = types::Record<Partial>("Partial", kModule)
                                      .Field<&Partial::First>("First", annotation::Tag("@Resource(name='Region')"))
                                      .Field<&Partial::Broken>("Broken", annotation::Tag("@Nope()"))
                                      .Field<&Partial::Third>("Third", annotation::Tag("@Resource(name='Missing')"))
                                      .Build();
    return t;
  }
};
// Includes Partial: the members after Partial's failure are its own and still read.
struct Whole : Partial {
  std::string After;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Whole>("Whole", kModule)
                                      .Base<Partial>()
                                      .Field<&Whole::After>("After", annotation::Tag("@Resource(name='Region')"))
                                      .Build();
    return t;
  }
};

// Records cannot describe each other through their members, so a cycle comes from a
// constructor: CycleA's asks for CycleB, which injects CycleA.
ComponentRegistry* g_cycle_registry = nullptr;
std::string g_cycle_error;
struct CycleA {
  CycleA();
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<CycleA>("CycleA", kModule).Build();
    return t;
  }
};
struct CycleB {
  CycleA* A = nullptr;
  static const types::Type* Reflect() {
    static const types::Type* t =
        types::Record<CycleB>("CycleB", kModule).Field<&CycleB::A>("A", annotation::Tag("@Inject()")).Build();
    return t;
  }
};
CycleA::CycleA() {
  // The pointer is set only by the cycle test; elsewhere CycleA is built without asking for
  // anything. While it is set, the request for CycleB finds CycleA still under construction and
  // fails.
  if (g_cycle_registry != nullptr) g_cycle_error = g_cycle_registry->GetInstance(TypeOf<CycleB*>()).error.message();
}

// Annotated members that cannot receive what they ask for.
struct Misfit {
  // Region is a string and so is this member, so the refusal is not about the type. As the first
  // field described, it fails before Text, which could not hold the number either.
  std::string hidden;
  std::string Text;
  Any Anything;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Misfit>("Misfit", kModule)
                                      .Field<&Misfit::hidden>("hidden", annotation::Tag("@Resource(name='Region')"))
                                      .Field<&Misfit::Text>("Text", annotation::Tag("@Resource(name='Number')"))
                                      .Field<&Misfit::Anything>("Anything", annotation::Tag("@Resource(name='Number')"))
                                      .Build();
    return t;
  }
};
struct MisfitText {
  std::string Text;
  Any Anything;
  static const types::Type* Reflect() {
    // Described before Text, unlike the declaration order above: the int64 goes into the Any
    // without complaint, and the error then names Text.
    static const types::Type* t = types::Record<MisfitText>("MisfitText", kModule)
                                      .Field<&MisfitText::Anything>("Anything", annotation::Tag("@Resource(name='Number')"))
                                      .Field<&MisfitText::Text>("Text", annotation::Tag("@Resource(name='Number')"))
                                      .Build();
    return t;
  }
};

// A REST service registered by its record type, not its pointer type.
struct ByRecord : annotation::TypeAnnotation {
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<ByRecord>("ByRecord", kModule)
                                      .Base<annotation::TypeAnnotation>(annotation::Tag("@kelpwave:RESTService()"))
                                      .Build();
    return t;
  }
};

// Made by many threads at once.
struct Contended {
  static inline std::atomic<int> made{0};
  Contended() {
    ++made;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widens the window for a second instance
  }
  Store* Repo = nullptr;
  static const types::Type* Reflect() {
    static const types::Type* t =
        types::Record<Contended>("Contended", kModule).Field<&Contended::Repo>("Repo", annotation::Tag("@Inject()")).Build();
    return t;
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so instances and resources from one test are not
  // seen by the next. startup::Run is repeated each time in the same process and has to bear that.
  void SetUp() override {
    startup::Run();
    r_ = registry::NewComponentRegistry();
  }
  void RegisterKeys() {
    ASSERT_FALSE(r_->RegisterResource("VerifyKey", verify_));
    ASSERT_FALSE(r_->RegisterResource("SignKey", sign_));
  }

  std::unique_ptr<ComponentRegistry> r_;
  // Two separate keys, so an injection that swapped VerifyKey and SignKey would show.
  std::shared_ptr<EVP_PKEY> verify_ = NewKey(), sign_ = NewKey();
};

TEST_F(RegistryTest, DefinitionReadsBasesMethodsAndFields) {
  auto [def, err] = registry::buildDefinition(TypeOf<AccountService*>());
  ASSERT_FALSE(err);
  EXPECT_EQ(def.FullName, "kelpwave/registry_test/AccountService");
  EXPECT_EQ(def.TypeName, "AccountService");
  EXPECT_EQ(def.Type, TypeOf<AccountService*>());
  EXPECT_EQ(def.RealType, TypeOf<AccountService>());
  ASSERT_TRUE(def.TypeAnnotations);
  EXPECT_EQ(def.TypeAnnotations->size(), 1u);
  EXPECT_TRUE(def.GetTypeAnnotationByType(TypeOf<RESTServiceAnnotation*>(), false));
  // With bases, an annotation whose record has the asked base counts; exactly, it does not.
  EXPECT_TRUE(def.GetTypeAnnotationByType(TypeOf<annotation::TypeAnnotation>(), true));
  EXPECT_FALSE(def.GetTypeAnnotationByType(TypeOf<annotation::TypeAnnotation>(), false));

  // "_Signin" and "xSignup" both lose their first character.
  ASSERT_TRUE(def.MethodAnnotations);
  std::vector<std::string> methods;
  for (const auto& [name, annotations] : *def.MethodAnnotations) methods.push_back(name);
  EXPECT_THAT(methods, ElementsAre("Signin", "Signup", "Status"));
  const auto* signin = def.GetMethodAnnotationByType(TypeOf<RequestMappingAnnotation*>(), "Signin")
                           .As<RequestMappingAnnotation>();
  ASSERT_NE(signin, nullptr);
  EXPECT_EQ(signin->Entry, "/account/signin");
  EXPECT_THAT(signin->Params, ElementsAre("signinID", "signinPW"));

  std::vector<std::string> fields;
  for (const registry::FieldDefinition& f : def.Fields) fields.push_back(f.FieldName);
  EXPECT_THAT(fields, ElementsAre("VerifyKey", "SignKey", "Region", "Repo"));
  const registry::FieldDefinition& repo = def.Fields[3];
  // Type is the member's type as declared and RealType the record behind the pointer; the package
  // and type names describe that record.
  EXPECT_EQ(repo.Type, TypeOf<Store*>());
  EXPECT_EQ(repo.RealType, TypeOf<Store>());
  EXPECT_EQ(repo.PkgName, "kelpwave/registry_test");
  EXPECT_EQ(repo.TypeName, "Store");
  EXPECT_TRUE(repo.GetAnnotationByType(TypeOf<InjectAnnotation*>(), false));
  EXPECT_EQ(def.Fields[0].GetAnnotationByType(TypeOf<ResourceAnnotation*>(), true).As<ResourceAnnotation>()->Name,
            "VerifyKey");
}

TEST_F(RegistryTest, AFailingAnnotationStopsTheRestOfItsRecord) {
  auto [def, err] = registry::buildDefinition(TypeOf<Whole*>());
  // An annotation that cannot be read is not reported as an error of the definition; the members
  // concerned are left out.
  ASSERT_FALSE(err);
  std::vector<std::string> fields;
  for (const registry::FieldDefinition& f : def.Fields) fields.push_back(f.FieldName);
  EXPECT_THAT(fields, ElementsAre("First", "After"));
  EXPECT_FALSE(def.TypeAnnotations);
  EXPECT_FALSE(def.MethodAnnotations);
}

TEST_F(RegistryTest, InjectsResourcesAndComponentsOnce) {
  // Nothing is built at registration, so AccountService may be registered before the Store and the
  // resources it needs, as long as they exist when it is requested.
  r_->RegisterType(TypeOf<AccountService*>());
  r_->RegisterType(TypeOf<Store*>());
  RegisterKeys();
  ASSERT_FALSE(r_->RegisterResource("Region", std::string("eu")));

  auto [all, err] = r_->GetInstancesByAnnotationType(TypeOf<RESTServiceAnnotation*>());
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].type(), TypeOf<AccountService*>());
  AccountService* s = *all[0].As<AccountService*>();
  EXPECT_EQ(s->VerifyKey, verify_);
  EXPECT_EQ(s->SignKey, sign_);
  EXPECT_EQ(s->Region, "eu");
  // Repo and a direct request give the same Store: components are shared, not made per injection.
  EXPECT_EQ(s->Repo, Get<Store>(*r_));
  EXPECT_EQ(s->Untouched, "kept");

  // The same instance every time; the second request injects nothing.
  s->Region = "changed";
  EXPECT_EQ(Get<AccountService>(*r_), s);
  // A second injection would have put "eu" back, so the changed value shows that the cached
  // instance came back untouched.
  EXPECT_EQ(s->Region, "changed");
  auto [both, both_err] = r_->GetInstances(std::vector<const types::Type*>{TypeOf<Store*>(), TypeOf<AccountService*>()});
  ASSERT_FALSE(both_err);
  EXPECT_EQ(*both[1].As<AccountService*>(), s);
  // Methods are still called through the type model on the instance.
  auto [out, call_err] = TypeOf<AccountService>()->FindMethod("Signin")->Call(
      std::vector<types::Value>{all[0].Ref(), Any(std::string("ann")).Ref()});
  ASSERT_FALSE(call_err);
  EXPECT_EQ(*out[0].As<std::string>(), "signin ann");

  EXPECT_TRUE(r_->GetTypeAnnotation(TypeOf<AccountService*>(), TypeOf<RESTServiceAnnotation*>()));
  // ServiceAnnotation sits on the method Status, not on the type, so the type lookup finds none.
  EXPECT_FALSE(r_->GetTypeAnnotation(TypeOf<AccountService*>(), TypeOf<ServiceAnnotation*>()));
  // Lookups go by the exact type registered, here the pointer; the record type has no entry.
  EXPECT_FALSE(r_->GetTypeAnnotation(TypeOf<AccountService>(), TypeOf<RESTServiceAnnotation*>()));
  auto mappings = r_->GetMethodAnnotations(TypeOf<AccountService*>(), TypeOf<RequestMappingAnnotation*>());
  ASSERT_TRUE(mappings);
  std::vector<std::string> mapped;
  for (const auto& [name, a] : *mappings) mapped.push_back(name + " " + a.As<RequestMappingAnnotation>()->Entry);
  EXPECT_THAT(mapped, ElementsAre("Signin /account/signin", "Signup /account/signup"));
  EXPECT_TRUE(r_->GetMethodAnnotation(TypeOf<AccountService*>(), TypeOf<ServiceAnnotation*>(), "Status"));
  EXPECT_FALSE(r_->GetMethodAnnotation(TypeOf<AccountService*>(), TypeOf<ServiceAnnotation*>(), "Signin"));
  // A registered type without method annotations gives none; an annotation no method carries,
  // an empty map.
  EXPECT_FALSE(r_->GetMethodAnnotations(TypeOf<Store*>(), TypeOf<RequestMappingAnnotation*>()));
  EXPECT_FALSE(r_->GetMethodAnnotations(TypeOf<Whole*>(), TypeOf<RequestMappingAnnotation*>()));
  auto none = r_->GetMethodAnnotations(TypeOf<AccountService*>(), TypeOf<InjectAnnotation*>());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RegistryTest, MissingResourcesFailUntilRegistered) {
  r_->RegisterType(TypeOf<AccountService*>());
  RegisterKeys();
  // Fields are filled in order, so with both keys present Region is the first to fail.
  auto [first, err] = r_->GetInstance(TypeOf<AccountService*>());
  EXPECT_EQ(err.message(), "DI: Resource[Region] is not exist");
  EXPECT_FALSE(first.has_value());
  auto [all, all_err] = r_->GetInstancesByAnnotationType(TypeOf<RESTServiceAnnotation*>());
  EXPECT_EQ(all_err.message(), "DI: Resource[Region] is not exist");

  // The failed attempt is not kept: once Region exists, the same request builds the service.
  ASSERT_FALSE(r_->RegisterResource("Region", std::string("eu")));
  // A name can be taken once. The refused "us" leaves the first value in place, as the "eu" below
  // shows.
  EXPECT_EQ(r_->RegisterResource("Region", std::string("us")).message(), "DI: Resource[Region] is already exist");
  AccountService* s = Get<AccountService>(*r_);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Region, "eu");
  EXPECT_EQ(*r_->GetInstanceByName("Region").value.As<std::string>(), "eu");
  // Lookup by name covers resources: a Store was made for AccountService's Repo by now, yet its
  // name gives the missing-resource error.
  EXPECT_EQ(r_->GetInstanceByName("Store").error.message(), "DI: Resource[Store] is not exist");
}

TEST_F(RegistryTest, MembersThatCannotTakeTheirValueFail) {
  ASSERT_FALSE(r_->RegisterResource("Region", std::string("eu")));
  ASSERT_FALSE(r_->RegisterResource("Number", int64_t{7}));
  EXPECT_EQ(r_->GetInstance(TypeOf<Misfit*>()).error.message(), "DI: Field[hidden] can not set");
  EXPECT_EQ(r_->GetInstance(TypeOf<MisfitText*>()).error.message(),
            "DI: Field[Text] of type string can not hold Resource[Number] of type int64");

  // A key resource of the wrong type.
  r_->RegisterType(TypeOf<AccountService*>());
  // VerifyKey is the first field, so its mismatch is reported before the absent SignKey and
  // Region. Shared and raw pointers are both written with a leading star in type names.
  ASSERT_FALSE(r_->RegisterResource("VerifyKey", std::string("not a key")));
  EXPECT_EQ(r_->GetInstance(TypeOf<AccountService*>()).error.message(),
            "DI: Field[VerifyKey] of type *openssl.EVP_PKEY can not hold Resource[VerifyKey] of type string");
}

TEST_F(RegistryTest, OnlyPointersToRecordsHaveInstances) {
  r_->RegisterType(TypeOf<ByRecord>());
  struct Case {
    const types::Type* type;
    std::string message;
  };
  // One pointer level leading to a record is accepted, whether raw or shared_ptr: ByRecord** has
  // one too many, std::string* leads to no record, and both EVP_PKEY cases get past this check to
  // fail at construction.
  const Case cases[] = {
      {nullptr, "DI: The type is null"},
      {TypeOf<ByRecord>(), "DI: The type must be a pointer to a record but is registry_test.ByRecord"},
      {TypeOf<ByRecord**>(), "DI: The type must be a pointer to a record but is **registry_test.ByRecord"},
      {TypeOf<std::string*>(), "DI: The type must be a pointer to a record but is *string"},
      // A record known only by pointer cannot be made.
      {TypeOf<EVP_PKEY*>(), "DI: The type *openssl.EVP_PKEY can not make an instance"},
      {TypeOf<std::shared_ptr<EVP_PKEY>>(), "DI: The type *openssl.EVP_PKEY can not make an instance"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r_->GetInstance(c.type).error.message(), c.message);
  }
  // Registered by its record type: it carries the annotation, so asking for it fails.
  EXPECT_EQ(r_->GetInstancesByAnnotationType(TypeOf<RESTServiceAnnotation*>()).error.message(),
            "DI: The type must be a pointer to a record but is registry_test.ByRecord");
  EXPECT_TRUE(r_->GetInstancesByAnnotationType(TypeOf<ServiceAnnotation*>()).value.empty());
  EXPECT_FALSE(r_->GetTypeAnnotation(TypeOf<ByRecord*>(), TypeOf<RESTServiceAnnotation*>()));
  EXPECT_TRUE(r_->GetTypeAnnotation(TypeOf<ByRecord>(), TypeOf<RESTServiceAnnotation*>()));
}

TEST_F(RegistryTest, UnregisteredTypesAreBuiltAndCachedButNotListed) {
  ASSERT_FALSE(r_->RegisterResource("Region", std::string("eu")));
  RegisterKeys();
  AccountService* s = Get<AccountService>(*r_);
  ASSERT_NE(s, nullptr);
  // Store was not registered either, so injection builds unregistered components on demand.
  EXPECT_NE(s->Repo, nullptr);
  EXPECT_EQ(Get<AccountService>(*r_), s);
  // Listing by annotation and annotation lookups go over registered types, so building an instance
  // does not add to them.
  EXPECT_TRUE(r_->GetInstancesByAnnotationType(TypeOf<RESTServiceAnnotation*>()).value.empty());
  EXPECT_FALSE(r_->GetTypeAnnotation(TypeOf<AccountService*>(), TypeOf<RESTServiceAnnotation*>()));

  // One record, asked for through another pointer type, is not made twice.
  EXPECT_EQ(r_->GetInstance(TypeOf<std::shared_ptr<AccountService>>()).error.message(),
            "DI: The instance of registry_test.AccountService exists under another pointer type");
}

TEST_F(RegistryTest, InjectionCyclesFail) {
  g_cycle_registry = r_.get();
  // The error the cycle raises inside the injection is the one checked.
  (void)r_->GetInstance(TypeOf<CycleA*>());
  // Cleared because the global would outlive r_, and a CycleA constructed later would then ask a
  // destroyed registry.
  g_cycle_registry = nullptr;
  EXPECT_EQ(g_cycle_error,
            "DI: Components inject each other in a cycle: kelpwave/registry_test/CycleA -> "
            "kelpwave/registry_test/CycleB -> kelpwave/registry_test/CycleA");
  // The failed CycleB was not kept.
  EXPECT_EQ(r_->GetInstance(TypeOf<CycleB*>()).value.has_value(), true);
}

TEST_F(RegistryTest, ConcurrentRequestsMakeOneInstance) {
  r_->RegisterType(TypeOf<Contended*>());
  // The counters are process-wide statics, and earlier tests may already have made a Store.
  Contended::made = 0;
  Store::made = 0;
  std::vector<std::thread> threads;
  std::vector<Contended*> got(8, nullptr);
  for (size_t i = 0; i < got.size(); ++i) {
    // i is captured by value because the loop goes on changing it; each thread writes its own
    // element of got, so the vector needs no lock.
    threads.emplace_back([&, i] {
      auto [inst, err] = r_->GetInstance(TypeOf<Contended*>());
      if (!err) got[i] = *inst.As<Contended*>();
      // Contention only: which thread's name wins does not matter.
      (void)r_->RegisterResource("R" + std::to_string(i), int64_t(i));
      (void)r_->GetInstanceByName("R0");
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Contended::made.load(), 1);
  EXPECT_EQ(Store::made.load(), 1);
  // Checked first, since eight null pointers would also compare equal in the loop below.
  ASSERT_NE(got[0], nullptr);
  for (Contended* c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(*r_->GetInstanceByName("R7").value.As<int64_t>(), 7);
}

TEST(RegistryProcess, TheProcessWideRegistry) {
  startup::Run();
  ::testing::internal::CaptureStderr();
  // Registering logs its caller to standard error, so capture has to start before this call.
  registry::RegisterType(TypeOf<Store*>());
  std::string log = ::testing::internal::GetCapturedStderr();
  // TestBody is the function GoogleTest generates for the body of a test, which makes this test
  // the reported caller.
  EXPECT_THAT(log, MatchesRegex(std::string(kPlainStamp) + "called from .*TestBody.*\n"));
  // This stays in the process-wide registry for the rest of the run; a second Region registered
  // there would be refused.
  ASSERT_FALSE(registry::RegisterResource("Region", std::string("eu")));
  EXPECT_TRUE(registry::GetTypeAnnotation(TypeOf<Store*>(), TypeOf<annotation::ComponentAnnotation*>()));
  EXPECT_FALSE(registry::GetMethodAnnotations(TypeOf<Store*>(), TypeOf<RequestMappingAnnotation*>()));
  EXPECT_TRUE(registry::GetInstancesByAnnotationType(TypeOf<RESTServiceAnnotation*>()).value.empty());
  EXPECT_EQ(*registry::DefaultRegistry().GetInstanceByName("Region").value.As<std::string>(), "eu");
}

// Registration errors end the process: the message on the plain process log, exit status 2.
TEST(RegistryProcess, RegistrationErrorsEndTheProcess) {
  struct Case {
    std::string scenario, message;
  };
  // Messages are regular expressions, so literal brackets are escaped.
  const Case cases[] = {
      {"null", "DI: The type is null"},
      {"not_record", "DI: The type must be specified as a record or a pointer to one but is int64"},
      {"type_twice", R"(DI: The type\[kelpwave/registry_test/Store\] of Component is exist already)"},
      {"name_twice", R"(DI: The name\[Store\] of Component is exist already type\[kelpwave/registry_test/Store\])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto o = test_support::RunChild({REGISTRY_CHILD, c.scenario});
    EXPECT_EQ(o.status, 2);
    // One "called from" line is logged per RegisterType call, hence the repeated group: name_twice
    // makes two calls and so two lines before the error. [^\n]* keeps each repeat within one line.
    EXPECT_THAT(o.err, MatchesRegex("(" + std::string(kPlainStamp) + "called from [^\n]*\n)+" + kPlainStamp +
                                    c.message + "\n"));
    EXPECT_EQ(o.out, "");
  }
  auto ok = test_support::RunChild({REGISTRY_CHILD, "ok"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "registered\n");
}

}  // namespace
}  // namespace kelpwave::registry_test

// Component types of the registry's tests, written as the application's components are.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <string>

#include "annotation/annotation.h"
#include "types/openssl.h"
#include "types/types.h"

namespace kelpwave::registry_test {

using annotation::MethodAnnotation;
using annotation::TypeAnnotation;

inline constexpr std::string_view kModule = "kelpwave/registry_test";

// Injected into AccountService; counts its constructions.
struct Store : TypeAnnotation {
  // Shared by the whole process and never reset here, so a test should compare it with an earlier
  // reading instead of expecting an absolute number.
  static inline std::atomic<int> made{0};
  Store() { ++made; }
  std::string Label;
  static const types::Type* Reflect() {
    // Built on the first call and kept in a function-local static, so later calls return the same
    // pointer and initialisation is thread-safe. The name in the tag is a single blank, which
    // leaves the component with its type name, "Store".
    static const types::Type* t = types::Record<Store>("Store", kModule)
                                      .Base<TypeAnnotation>(annotation::Tag("@Component(name=' ')"))
                                      .Field<&Store::Label>("Label")
                                      .Build();
    return t;
  }
};

// A base whose members count as the service's own.
struct KeyHolder {
  // Both keys are shared pointers, so the holder keeps its keys alive together with any other
  // owner.
  std::shared_ptr<EVP_PKEY> VerifyKey;
  std::shared_ptr<EVP_PKEY> SignKey;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<KeyHolder>("KeyHolder", kModule)
                                      .Field<&KeyHolder::VerifyKey>("VerifyKey", annotation::Tag("@Resource(name='VerifyKey')"))
                                      .Field<&KeyHolder::SignKey>("SignKey", annotation::Tag("@Resource(name='SignKey')"))
                                      .Build();
    return t;
  }
};

// A service that combines the cases in one type: resources named by the field or by the tag, an
// injected component, a field without a tag, and methods described by annotation fields.
struct AccountService : TypeAnnotation, KeyHolder {
  std::string Region;    // the resource of its own name
  // A plain pointer that this struct never deletes, so the Store must outlive the service's use of
  // it.
  Store* Repo = nullptr;  // the Store component
  // Reflected without a tag, so its initial value lets a test see whether filling the other fields
  // left it alone.
  std::string Untouched = "kept";
  // Holds no data of the service: its tag describes a method. The reflected field name is the
  // method's name behind one extra leading character, as in "_Signin" and "xSignup" for Signin and
  // Signup.
  MethodAnnotation signin_;
  MethodAnnotation signup_;
  MethodAnnotation status_;

  std::string Signin(const std::string& id) const { return "signin " + id; }
  std::string Signup(const std::string& id) const { return "signup " + id; }

  static const types::Type* Reflect() {
    // Both bases are registered explicitly. The tag on TypeAnnotation describes the service as a
    // whole, while KeyHolder has no tag here and brings the tags of its own two fields.
    static const types::Type* t =
        types::Record<AccountService>("AccountService", kModule)
            .Base<TypeAnnotation>(annotation::Tag("@kelpwave:RESTService()"))
            .Base<KeyHolder>()
            .Field<&AccountService::Region>("Region", annotation::Tag("@Resource()"))
            .Field<&AccountService::Repo>("Repo", annotation::Tag("@Inject()"))
            .Field<&AccountService::Untouched>("Untouched")
            .Field<&AccountService::signin_>(
                "_Signin",
                annotation::Tag("@kelpwave:RequestMapping(method='POST', entry='/account/signin', params='[signinID, signinPW]')"))
            .Field<&AccountService::signup_>(
                "xSignup", annotation::Tag("@kelpwave:RequestMapping(method='POST', entry='/account/signup', params='[member]')"))
            .Field<&AccountService::status_>("_Status", annotation::Tag("@kelpwave:Service()"))
            .Method<&AccountService::Signin>("Signin")
            .Method<&AccountService::Signup>("Signup")
            .Build();
    return t;
  }
};

}  // namespace kelpwave::registry_test

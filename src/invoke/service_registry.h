// The service registry: service objects whose public methods are callable by a
// "Service.Method" name.
//
// Register inspects an object's type once. The service is named by the caller or, for an empty
// name, by the name of the object's type after one pointer level ("MemberService" for a
// MemberService*); a derived name must be public (its first character an upper-case letter,
// Unicode included). The public methods of the type are visited in name order, and a method is
// recorded when its results are an error alone, or a value and an error where the value's type
// (pointers stripped) is public or built in; other methods are skipped. A record passed by value
// as a parameter or as the value result fails the whole registration. A service is stored
// complete or not at all, and never replaced or removed.
//
//   ServiceRegistry registry;
//   if (types::Error err = registry.Register(types::Any(&member_service), "")) ...
//   auto [service, method, err] = registry.Get("MemberService.Signin");
//   ParamStorage params = method->ParamValues();  // fresh zero storage for every parameter
//   err = SetValueWithJSONStringArray(texts, params.Targets());  // decode.h
//   std::vector<types::Value> args = {service->ReceiverValue()};  // then params.Arguments()
//   auto [results, call_err] = method->Call(args);
//
// Errors (%q: the text in double quotes with backslash escapes):
//   "ServiceRegistry: type %q is not exported"                          derived name not public
//   "Type is Struct. Pass by reference, i.e. *%s"                       a record passed by value
//   "ServiceRegistry: %q has no exported methods of suitable type"
//   "ServiceRegistry: service already defined: %q"
//   "ServiceRegistry: can't register a nil service object" / "... a nil %s"   absent or null
//   "ServiceRegistry: service/method request ill-formed: %q"            not exactly one dot
//   "ServiceRegistry: can't find service %q" / "... can't find method %q"      the whole name
//
// Thread safety: every operation may be called from many threads at once. A reader-writer lock
// guards the map of services; a service and its methods are complete before it becomes visible
// and never change afterwards, so what Get returns is read without the lock and lives as long
// as the registry. ParamValues makes new storage on every call. Whether a service object may be
// called from several threads at once is the service's own concern.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/error.h"
#include "types/thread_annotations.h"
#include "types/type.h"
#include "types/value.h"

namespace kelpwave::invoke {

// Fresh storage for the parameters of one call. For each parameter a new zero value of its type
// (for a pointer parameter: of the type it points to), and a pointer to it. Handles() are
// handles to those pointers; Targets() holds the same pointers as dynamic values, and filling
// what a target points to fills the storage the handle reaches. A parameter of type R* (R a
// record) thus gets a pointer to a new zero R, a string parameter a pointer to an empty string,
// an interface parameter a pointer to an empty slot. A type without a zero value (a pointer to
// an abstract class) gets an absent target and an invalid handle.
//
// Arguments() are the handles a call passes for the parameters once they are filled: the
// pointer for a pointer parameter (the std::shared_ptr for one declared so), the value itself
// for any other.
//
// Owns the storage: movable, not copyable; what the spans show lives as long as it does.
class ParamStorage {
 public:
  ParamStorage() = default;
  ParamStorage(ParamStorage&&) noexcept = default;
  ParamStorage& operator=(ParamStorage&&) noexcept = default;

  size_t size() const noexcept { return targets_.size(); }
  bool empty() const noexcept { return targets_.empty(); }
  std::span<const types::Value> Handles() const noexcept { return handles_; }
  std::span<const types::Any> Targets() const noexcept { return targets_; }
  std::span<const types::Value> Arguments() const noexcept { return args_; }

 private:
  friend class MethodMeta;
  std::vector<types::Any> values_;   // the zero values (for a std::shared_ptr parameter, the owner)
  std::vector<types::Any> targets_;  // a raw pointer to each value
  std::vector<types::Value> handles_;
  std::vector<types::Value> args_;
};

class MethodMeta {
 public:
  // How a parameter's storage is made and passed.
  struct Param {
    const types::Type* type;     // as declared
    const types::Type* storage;  // what is made: the pointed-to type for a pointer, else `type`
    const types::Type* target;   // pointer to `storage`, the type of the parameter's target
    bool pointer;                // declared as a pointer: passed as a pointer to the storage
    bool shared;                 // declared as a std::shared_ptr: the storage is owned by one
    bool record_pointer;         // declared as a pointer to a record
    bool constructible;          // `storage` has a zero value
  };

  MethodMeta(const types::Method* method, const types::Type* return_type);

  const types::Method& method() const noexcept { return *method_; }
  const std::string& Name() const noexcept { return method_->name; }
  // The parameter types after the receiver, in order; empty when there are none.
  std::span<const types::Type* const> ParamTypes() const noexcept { return method_->type->params().subspan(1); }
  // The type of the value result; null when the method returns only an error.
  const types::Type* ReturnType() const noexcept { return return_type_; }
  std::span<const Param> Params() const noexcept { return params_; }

  // New storage for one call's parameters; empty when the method takes none.
  ParamStorage ParamValues() const;
  // Calls the method with the receiver first, then one handle per parameter of a type the
  // parameter accepts; the results in order. Wrong arguments are an error, never a crash.
  types::Result<std::vector<types::Any>> Call(std::span<const types::Value> args) const { return method_->Call(args); }

  // The storage of parameter i: a new zero value of Params()[i].storage, or for a parameter
  // declared as a std::shared_ptr the pointer that owns one; absent when the storage type has
  // no zero value.
  types::Any MakeParam(size_t i) const;
  // The storage within what MakeParam made.
  types::Value StorageIn(size_t i, types::Any& made) const {
    return params_[i].shared ? made.Ref().Elem() : made.Ref();
  }

 private:
  const types::Method* method_;
  const types::Type* return_type_;
  std::vector<Param> params_;
};

class ServiceMeta {
 public:
  ServiceMeta(std::string name, types::Any receiver);

  const std::string& Name() const noexcept { return name_; }
  // The object's type as registered (for an object registered by pointer, the pointer type).
  const types::Type* ReceiverType() const noexcept { return rcvr_.type(); }
  // The registered object itself, the receiver of every call.
  types::Value ReceiverValue() const noexcept { return rcvr_.Ref(); }
  // The callable methods by name; null when there is none.
  const MethodMeta* FindMethod(std::string_view name) const;
  const std::map<std::string, MethodMeta, std::less<>>& Methods() const noexcept { return methods_; }

 private:
  friend class ServiceRegistry;
  std::string name_;
  types::Any rcvr_;
  std::map<std::string, MethodMeta, std::less<>> methods_;
};

class ServiceRegistry {
 public:
  // What Get finds: both records, or neither and an error.
  struct Found {
    const ServiceMeta* service = nullptr;
    const MethodMeta* method = nullptr;
    types::Error error;
  };

  ServiceRegistry() = default;
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  // `object` is the service object: a pointer to a record (raw or std::shared_ptr), or a record
  // itself, of which the registry keeps a copy. See the top for the rules and errors.
  types::Error Register(const types::Any& object, std::string_view name);
  // By "Service.Method"; names are compared exactly.
  Found Get(std::string_view name) const;
  // Null when no service of that name is registered.
  const ServiceMeta* GetService(std::string_view name) const;

 private:
  using Services = std::map<std::string, std::unique_ptr<ServiceMeta>, std::less<>>;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // Every "Service.Method" of the registered services, so that a call is resolved with one
  // lookup; the services map answers the names it does not hold.
  using Index =
      std::unordered_map<std::string, std::pair<const ServiceMeta*, const MethodMeta*>, NameHash, std::equal_to<>>;

  mutable types::SharedMutex mutex_;
  std::unique_ptr<Services> services_ GUARDED_BY(mutex_);  // made by the first successful registration
  Index index_ GUARDED_BY(mutex_);
};

}  // namespace kelpwave::invoke

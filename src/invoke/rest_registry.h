// The REST registry: service invocation as the REST servlet sees it. Services are registered
// in a service registry of the registry's own (two REST registries never share services), and a
// method is invoked by its "Service.Method" name with k leading values, passed unconverted as
// the first k parameters, and argument texts decoded into the parameters after them.
//
//   auto registry = invoke::NewRESTRegistry();
//   registry->RegisterService(types::Any(&member_service), "");
//   auto [result, err] = registry->Invoke("MemberService.Signin", {"id", "pw"}, servlet_ctx, &request);
//
// calls MemberService::Signin(servlet_ctx, &request, "id", "pw"). Invoke:
//   1. resolves the name (the service registry's errors);
//   2. checks the leading values against the first k parameters: a method with fewer parameters,
//      an absent leading value (a null pointer or an empty interface counts as absent) or one of
//      a type the parameter does not take is an error;
//   3. makes fresh storage for the other parameters and decodes the texts into it (decode.h);
//      their number must be n - k ("Count of raw[%d] and targets[%d] is not same"), and each of
//      those parameters must be of a non-pointer type or a pointer to a record. A method without
//      parameters ignores the texts;
//   4. calls the method with the receiver, the leading values, the decoded values (a pointer to
//      the decoded record for a pointer parameter);
//   5. returns the method's error unchanged, with the value it returned when it returns a value
//      and an error (an absent result when it returns only an error).
//
// Thread safety: Invoke, HasMethod and GetService may run on many threads at once; each Invoke
// decodes into storage of its own. Registration is meant for start-up, before the first call,
// but is safe at any time.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "invoke/decode.h"
#include "invoke/service_registry.h"
#include "types/error.h"
#include "types/reflect.h"
#include "types/value.h"

namespace kelpwave::invoke {

namespace internal {
// A single argument that is a list of handles already: the leading values as they are.
template <class... L>
inline constexpr bool kHandleList = false;
template <class L>
inline constexpr bool kHandleList<L> = std::is_convertible_v<const L&, std::span<const types::Value>>;
}  // namespace internal

class RESTRegistry {
 public:
  virtual ~RESTRegistry() = default;

  // The service of that name, or null.
  virtual const ServiceMeta* GetService(std::string_view name) const = 0;
  // Whether "Service.Method" names a registered service's callable method.
  virtual bool HasMethod(std::string_view name) const = 0;
  // See the top. `leading` are handles of the leading values; they are only read.
  virtual types::Result<types::Any> Invoke(std::string_view name, Texts params,
                                           std::span<const types::Value> leading) const = 0;
  // Register of the service registry; an empty name names the service by its type.
  virtual types::Error RegisterService(const types::Any& service, std::string_view name) = 0;
  // Each entry under its key, in no fixed order; the first error is returned at once, entries
  // registered before it stay.
  virtual types::Error RegisterServiceMap(const std::map<std::string, types::Any>& services) = 0;
  // Each object with an empty name, in order; the first error is returned at once, objects
  // before it stay registered, those after it are not registered.
  virtual types::Error RegisterServices(const std::vector<types::Any>& services) = 0;

  // Invoke with the leading values given as they are: C++ objects (typed by types::TypeOf) or
  // types::Any values. They are referred to, not copied.
  template <class... Leading>
  requires(!internal::kHandleList<Leading...>) types::Result<types::Any> Invoke(std::string_view name, Texts params,
                                                                                const Leading&... leading)
  const {
    const types::Value handles[sizeof...(Leading) + 1] = {LeadingHandle(leading)..., types::Value()};
    return Invoke(name, params, std::span<const types::Value>(handles, sizeof...(Leading)));
  }

 private:
  template <class T>
  static types::Value LeadingHandle(const T& v) {
    if constexpr (std::is_same_v<T, types::Any>) {
      return v.Ref();
    } else if constexpr (std::is_same_v<T, types::Value>) {
      return v;
    } else {
      return types::Value(types::TypeOf<T>(), const_cast<T*>(&v), false);
    }
  }
};

std::unique_ptr<RESTRegistry> NewRESTRegistry();

}  // namespace kelpwave::invoke

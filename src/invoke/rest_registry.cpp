#include "invoke/rest_registry.h"

#include <fmt/format.h>

#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "invoke/internal.h"
#include "types/format.h"

namespace kelpwave::invoke {

namespace {

using types::Any;
using types::Error;
using types::Result;
using types::Type;
using types::Value;

// Whether a parameter of type `param` takes the value `v` as it is: what the method call
// accepts (an interface that holds any value takes every value).
bool Takes(const Type* param, const Value& v) {
  if (param->holds_any()) return true;
  if (v.type() == param) return true;
  if (v.kind() == types::Kind::Interface && v.type()->holds_any()) return v.Elem().type() == param;
  return false;
}

// Room for one call: the storage of up to kInline parameters and the argument handles in
// place, built only for the positions a call fills; more parameters take the heap.
class CallFrame {
 public:
  static constexpr size_t kInline = 8;

  explicit CallFrame(size_t n) {
    if (n > kInline) {
      heap_values_.resize(n);
      heap_args_.resize(n + 1);
      heap_pointers_.resize(n);
      values_ = heap_values_.data();
      args_ = heap_args_.data();
      pointers_ = heap_pointers_.data();
    }
  }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;
  ~CallFrame() {
    if (values_ != inline_values()) return;  // the vectors clean up
    for (size_t i = first_; i < first_ + made_; ++i) inline_values()[i].~Any();
  }

  // Makes the storage of parameter i in its slot with `make` (built in place) and returns it.
  // Parameters are placed in order, one after the other.
  template <class Make>
  Any& Place(size_t i, Make&& make) {
    if (values_ != inline_values()) return values_[i] = make();
    Any* slot = new (&inline_values()[i]) Any(make());
    if (made_++ == 0) first_ = i;
    return *slot;
  }
  // The argument handles: slot 0 for the receiver, slot i + 1 for parameter i.
  void SetArg(size_t slot, const Value& v) { new (&args_[slot]) Value(v); }
  std::span<const Value> args(size_t count) const { return {args_, count}; }
  // Where a raw pointer argument keeps the address it passes.
  void** pointer(size_t i) { return &pointers_[i]; }

 private:
  Any* inline_values() { return std::launder(reinterpret_cast<Any*>(inline_values_)); }

  // Raw room, so that a call initialises only the slots it uses.
  alignas(Any) unsigned char inline_values_[kInline * sizeof(Any)];
  alignas(Value) unsigned char inline_args_[(kInline + 1) * sizeof(Value)];
  void* inline_pointers_[kInline];
  size_t first_ = 0, made_ = 0;
  std::vector<Any> heap_values_;
  std::vector<Value> heap_args_;
  std::vector<void*> heap_pointers_;
  Any* values_ = inline_values();
  static_assert(std::is_trivially_copyable_v<Value> && std::is_trivially_destructible_v<Value>);
  Value* args_ = reinterpret_cast<Value*>(inline_args_);
  void** pointers_ = inline_pointers_;
};

class restRegistry final : public RESTRegistry {
 public:
  const ServiceMeta* GetService(std::string_view name) const override { return serviceRegistry_.GetService(name); }

  bool HasMethod(std::string_view name) const override { return !serviceRegistry_.Get(name).error; }

  Result<Any> Invoke(std::string_view name, Texts params, std::span<const Value> leading) const override;

  Error RegisterService(const Any& service, std::string_view name) override {
    return serviceRegistry_.Register(service, name);
  }

  Error RegisterServiceMap(const std::map<std::string, Any>& services) override {
    for (const auto& [name, service] : services) {
      if (Error err = serviceRegistry_.Register(service, name)) return err;
    }
    return {};
  }

  Error RegisterServices(const std::vector<Any>& services) override {
    for (const Any& service : services) {
      if (Error err = serviceRegistry_.Register(service, "")) return err;
    }
    return {};
  }

 private:
  ServiceRegistry serviceRegistry_;
};

Result<Any> restRegistry::Invoke(std::string_view name, Texts params, std::span<const Value> leading) const {
  auto [service, method, err] = serviceRegistry_.Get(name);
  if (err) return err;

  auto decl = method->Params();
  const size_t n = decl.size(), k = leading.size();
  if (n < k) {
    return Error(
        fmt::format("{}: the method takes {} parameters, fewer than the {} leading values", types::Quote(name), n, k));
  }
  for (size_t i = 0; i < k; ++i) {
    if (leading[i].IsNil()) return Error(fmt::format("{}: leading value {} is absent", types::Quote(name), i));
    if (!Takes(decl[i].type, leading[i])) {
      return Error(fmt::format("{}: leading value {} is of type {}, not {}", types::Quote(name), i,
                               leading[i].type()->String(), decl[i].type->String()));
    }
  }

  // Storage only for the parameters that texts fill: the leading values take the others' place.
  CallFrame frame(n);
  if (n > 0) {
    if (params.size() != n - k) {
      return Error(fmt::format("Count of raw[{}] and targets[{}] is not same", params.size(), n - k));
    }
    for (size_t i = k; i < n; ++i) {
      const MethodMeta::Param& p = decl[i];
      if (p.pointer && !p.record_pointer) {
        return Error(fmt::format("{}: parameter {} is a pointer to {}, not to a record", types::Quote(name), i,
                                 p.storage->String()));
      }
      Any& made = frame.Place(i, [&] { return method->MakeParam(i); });
      if (!made.has_value()) {
        return Error(fmt::format("{}: parameter {} of type {} has no zero value to decode into", types::Quote(name), i,
                                 p.type->String()));
      }
      Value storage = method->StorageIn(i, made);
      if (Error e = internal::DecodeText(params[i - k], storage, i - k)) return e;
      if (p.pointer && !p.shared) {
        *frame.pointer(i) = storage.data();
        frame.SetArg(i + 1, Value(p.type, frame.pointer(i)));
      } else {
        frame.SetArg(i + 1, made.Ref());
      }
    }
  }
  frame.SetArg(0, service->ReceiverValue());
  for (size_t i = 0; i < k; ++i) frame.SetArg(i + 1, leading[i]);

  Any results[2];  // an error, or a value and an error
  if (Error call_err = method->method().CallInto(frame.args(n + 1), results)) return call_err;
  Result<Any> out;
  const Any* returned_err = &results[0];
  if (method->ReturnType() != nullptr) {
    out.value = std::move(results[0]);
    returned_err = &results[1];
  }
  if (const Error* e = returned_err->As<Error>()) out.error = *e;
  return out;
}

}  // namespace

std::unique_ptr<RESTRegistry> NewRESTRegistry() { return std::make_unique<restRegistry>(); }

}  // namespace kelpwave::invoke

/*
 * Turns a service object into a table of callable methods and resolves dotted names against it.
 * Register inspects the type without the lock, building a private ServiceMeta whose MethodMeta
 * entries plan each parameter once, then publishes it under the writer lock in both the service
 * map and the flat index. Get answers from the index and consults the service map only on a miss,
 * mainly to tell which half of the name is unknown. For each call, MakeParam or ParamValues
 * follows the stored plans to build new argument storage.
 */
#include "invoke/service_registry.h"

#include <mutex>

#include "invoke/internal.h"
#include "types/format.h"
#include "types/thread_annotations.h"

namespace kelpwave::invoke {

namespace {

using types::Error;
using types::Kind;
using types::Type;

// Looks at the outermost kind only, so a pointer to a record passes.
Error validateType(const Type* t) {
  if (t->kind() == Kind::Record) return Error("Type is Struct. Pass by reference, i.e. *" + t->String());
  return {};
}

bool isExportedOrBuiltin(const Type* t) {
  while (t->kind() == Kind::Pointer) t = t->elem();
  // An empty module path marks a built-in type, which passes whatever the case of its name.
  return internal::isExported(t->name()) || t->module_path().empty();
}

// The record whose methods an object of type `t` has: the record itself, or the record a
// pointer points to.
const Type* MethodsOf(const Type* t) {
  if (t->kind() == Kind::Record) return t;
  if (t->kind() == Kind::Pointer && t->elem()->kind() == Kind::Record) return t->elem();
  // A pointer to a pointer ends here too; Register then finds no methods and refuses the object.
  return nullptr;
}

// For a record R, a parameter R* gets storage R and target R*; a std::shared_ptr to R gets the
// same two but keeps its own type; a plain R2 value gets storage R2 and target R2*.
MethodMeta::Param PlanParam(const Type* t) {
  MethodMeta::Param p{t, t, nullptr, false, false, false, false};
  if (t->kind() == Kind::Pointer) {
    p.storage = t->elem();
    p.pointer = true;
    p.record_pointer = t->elem()->kind() == Kind::Record;
    // A raw pointer points at storage made beside it; a std::shared_ptr owns what it points to.
    p.shared = t->storage().set_address == nullptr;
    p.constructible = p.shared ? t->storage().new_elem != nullptr : p.storage->storage().construct != nullptr;
  } else {
    p.constructible = t->storage().construct != nullptr;
  }
  p.target = types::PointerTo(p.storage);
  return p;
}

}  // namespace

// ---- MethodMeta ----

MethodMeta::MethodMeta(const types::Method* method, const Type* return_type)
    : method_(method), return_type_(return_type) {
  for (const Type* t : ParamTypes()) params_.push_back(PlanParam(t));
}

types::Any MethodMeta::MakeParam(size_t i) const {
  const Param& p = params_[i];
  types::Any made;
  if (!p.constructible) return made;
  made = types::Any::Zero(p.shared ? p.type : p.storage);
  // The zero shared pointer owns nothing yet; StorageIn goes through it to the element, so one
  // must be made first.
  if (p.shared) made.Ref().NewElem();
  return made;
}

ParamStorage MethodMeta::ParamValues() const {
  ParamStorage s;
  size_t n = params_.size();
  if (n == 0) return s;
  // Sized once: the handles point into these vectors, which must not move their elements.
  s.values_.resize(n);
  s.targets_.resize(n);
  s.handles_.resize(n);
  s.args_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const Param& p = params_[i];
    s.values_[i] = MakeParam(i);
    // A skipped position keeps its default entries, so all four vectors stay aligned with the
    // parameter index.
    if (!s.values_[i].has_value()) continue;
    s.targets_[i] = types::Any(p.target, StorageIn(i, s.values_[i]).data());
    s.handles_[i] = s.targets_[i].Ref();
    // A raw pointer argument is a handle to the pointer held in targets_, so it depends on that
    // vector as well as on values_. Moving the ParamStorage hands over the vectors' buffers and
    // keeps these addresses good.
    s.args_[i] = p.pointer && !p.shared ? s.targets_[i].Ref() : s.values_[i].Ref();
  }
  return s;
}

// ---- ServiceMeta ----

ServiceMeta::ServiceMeta(std::string name, types::Any receiver) : name_(std::move(name)), rcvr_(std::move(receiver)) {}

const MethodMeta* ServiceMeta::FindMethod(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

// ---- ServiceRegistry ----

Error ServiceRegistry::Register(const types::Any& object, std::string_view name) {
  if (!object.has_value()) return Error("ServiceRegistry: can't register a nil service object");
  const Type* rcvr_type = object.type();
  if (rcvr_type->kind() == Kind::Pointer && object.Ref().IsNil()) {
    return Error("ServiceRegistry: can't register a nil " + rcvr_type->String());
  }

  auto meta = std::make_unique<ServiceMeta>(std::string(name), object);
  if (name.empty()) {
    const Type* t = rcvr_type->kind() == Kind::Pointer ? rcvr_type->elem() : rcvr_type;
    meta->name_ = t->name();
    if (!internal::isExported(meta->name_)) {
      return Error("ServiceRegistry: type " + types::Quote(meta->name_) + " is not exported");
    }
  }

  if (const Type* record = MethodsOf(rcvr_type)) {
    for (const types::Method& m : record->methods()) {  // in name order
      if (!m.module_path.empty()) continue;
      auto params = m.type->params();
      // Parameter 0 is the receiver. This check precedes the one on results, so a public method
      // taking a record by value fails the registration even if its results would have had it
      // skipped.
      for (size_t i = 1; i < params.size(); ++i) {
        if (Error err = validateType(params[i])) return err;
      }
      auto results = m.type->results();
      const Type* return_type = nullptr;
      if (results.size() == 1) {
        if (results[0] != types::ErrorType()) continue;
      } else if (results.size() == 2) {
        // Order matters: a value type that is neither public nor built in skips the method, while
        // a public record returned by value gets past this line and fails the registration below.
        if (!isExportedOrBuiltin(results[0]) || results[1] != types::ErrorType()) continue;
        if (Error err = validateType(results[0])) return err;
        return_type = results[0];
      } else {
        continue;
      }
      meta->methods_.emplace(m.name, MethodMeta(&m, return_type));
    }
  }
  if (meta->methods_.empty()) {
    return Error("ServiceRegistry: " + types::Quote(meta->name_) + " has no exported methods of suitable type");
  }

  // The duplicate check and both insertions share one writer lock, so of two threads registering
  // the same name exactly one succeeds.
  types::WriterLock lock(mutex_);
  if (!services_) services_ = std::make_unique<Services>();
  if (services_->contains(meta->name_)) {
    return Error("ServiceRegistry: service already defined: " + types::Quote(meta->name_));
  }
  // The stored addresses stay valid: map nodes do not move, and moving the unique_ptr below leaves
  // the ServiceMeta where it is.
  for (const auto& [method_name, method] : meta->methods_) {
    index_.emplace(meta->name_ + "." + method_name, std::make_pair(meta.get(), &method));
  }
  std::string key = meta->name_;
  services_->emplace(std::move(key), std::move(meta));
  return {};
}

ServiceRegistry::Found ServiceRegistry::Get(std::string_view name) const {
  // "A.B" passes, while "A" and "A.B.C" are ill-formed.
  size_t dot = name.find('.');
  if (dot == std::string_view::npos || name.find('.', dot + 1) != std::string_view::npos) {
    return {nullptr, nullptr, Error("ServiceRegistry: service/method request ill-formed: " + types::Quote(name))};
  }
  {
    // The block releases the reader lock before GetService takes the same mutex again.
    types::ReaderLock lock(mutex_);
    if (auto it = index_.find(name); it != index_.end()) return {it->second.first, it->second.second, {}};
  }
  // Not a method of a registered service: find out what is missing.
  const ServiceMeta* service = GetService(name.substr(0, dot));
  if (service == nullptr) return {nullptr, nullptr, Error("ServiceRegistry: can't find service " + types::Quote(name))};
  // A published service's methods never change: read without the lock.
  const MethodMeta* method = service->FindMethod(name.substr(dot + 1));
  if (method == nullptr) return {nullptr, nullptr, Error("ServiceRegistry: can't find method " + types::Quote(name))};
  // Reached when a registration completes between the index miss and the second lookup.
  return {service, method, {}};
}

const ServiceMeta* ServiceRegistry::GetService(std::string_view name) const {
  types::ReaderLock lock(mutex_);
  if (!services_) return nullptr;
  auto it = services_->find(name);
  return it == services_->end() ? nullptr : it->second.get();
}

}  // namespace kelpwave::invoke

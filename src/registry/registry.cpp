/*
 * Makes and keeps one instance per component record, fills its annotated members, and answers
 * questions about the annotations of registered types. Registration turns a type's reflected
 * members into a TypeDefinition and files it by type, by name and in order. GetInstance first
 * looks in the instance cache, then goes to Create, whose Inject calls GetInstance again for each
 * component a member needs, so a whole graph is built depth first. Resources are ready values
 * filed by name and must be registered before a component that needs them is made. The free
 * functions at the end work on one process-wide registry.
 */
#include "registry/registry.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "convert/convert.h"
#include "logging/logging.h"
#include "types/thread_annotations.h"

namespace kelpwave::registry {

using annotation::ComponentAnnotation;
using annotation::InjectAnnotation;
using annotation::MethodAnnotation;
using annotation::ResourceAnnotation;
using annotation::TypeAnnotation;
using types::Any;
using types::Error;
using types::Kind;
using types::Type;
using types::Value;

namespace {

// Whether `record` has a base of exactly `asked` at any depth: each base in declaration order is
// compared, then searched (checkAnnotation).
bool checkAnnotation(const Type* record, const Type* asked) {
  if (record == nullptr || record->kind() != Kind::Record) return false;
  for (const types::Member& m : record->members()) {
    if (!m.base) continue;
    if (m.type == asked || checkAnnotation(m.type, asked)) return true;
  }
  return false;
}

// Without bases this is one lookup by exact key. With them the map is walked and the first entry
// that matches wins, so a derived annotation met early is returned ahead of an exact one met
// later.
AnnotationPtr FindAnnotation(const AnnotationMap& annotations, const Type* asked, bool withBases) {
  if (!withBases) {
    auto it = annotations.find(asked);
    return it == annotations.end() ? AnnotationPtr() : it->second;
  }
  for (const auto& [t, a] : annotations) {
    if (t == asked || checkAnnotation(a.record_type(), asked)) return a;
  }
  return {};
}

// Reads the members of `record` into `def` (parseFields); see the registry's documentation.
void parseFields(const Type* record, TypeDefinition& def) {
  if (record == nullptr || record->kind() != Kind::Record) return;
  for (const types::Member& m : record->members()) {
    if (m.base) {
      // The tag on this base carries the annotations of the type itself. A set read later replaces
      // an earlier one, so among several the last in the walk counts. Without usable annotations
      // the base is read like any other.
      if (m.type == types::TypeOf<TypeAnnotation>()) {
        auto [annotations, err] = annotation::ParseAnnotation(m.tag);
        if (!err && annotations) {
          def.TypeAnnotations = std::move(annotations);
          continue;
        }
      }
      parseFields(m.type, def);
      continue;
    }
    auto [annotations, err] = annotation::ParseAnnotation(m.tag);
    if (m.type == types::TypeOf<MethodAnnotation>() && !err && annotations) {
      if (!def.MethodAnnotations) def.MethodAnnotations.emplace();
      // The marker member's name is the method's name behind one leading character: "_SignIn"
      // annotates "SignIn". A marker read later replaces an earlier one for the same method, so
      // one declared in the record overrides one from its bases, which come first.
      std::string method = m.name.empty() ? std::string() : m.name.substr(1);
      def.MethodAnnotations->insert_or_assign(std::move(method), std::move(*annotations));
      continue;
    }
    // A member whose annotations do not parse ends the reading of this record.
    if (err) return;
    // No definition is made for a member without annotations, so Inject leaves it as the
    // constructor set it.
    if (!annotations) continue;
    convert::TypeInfo info = convert::GetTypeInfo(m.type);
    def.Fields.push_back(FieldDefinition{m.name, info.module_path, info.name, m.type, info.type, std::move(*annotations)});
  }
}

// For a raw pointer the record lives exactly as long as this entry, so whoever holds such a
// pointer must not outlive the registry.
struct Instance {
  Any pointer;                  // of the component's pointer type
  std::shared_ptr<Any> record;  // the record, when the pointer type does not own it (raw pointers)
};

// Two locks with a fixed order: create_mu_ first, then mu_. mu_ guards the tables and is held only
// for short lookups and inserts, never while a component is constructed or injected, because that
// work comes back through GetInstance and would lock mu_ again on the same thread.
class defaultComponentRegistry final : public ComponentRegistry {
 public:
  types::Result<Any> GetInstance(const Type* type) override;
  types::Result<Any> GetInstanceByName(std::string_view name) override;
  types::Result<std::vector<Any>> GetInstances(std::span<const Type* const> types) override;
  types::Result<std::vector<Any>> GetInstancesByAnnotationType(const Type* annotation_type) override;
  AnnotationPtr GetMethodAnnotation(const Type* type, const Type* annotation_type, std::string_view method) override;
  std::optional<std::map<std::string, AnnotationPtr>> GetMethodAnnotations(const Type* type,
                                                                           const Type* annotation_type) override;
  AnnotationPtr GetTypeAnnotation(const Type* type, const Type* annotation_type) override;
  Error RegisterResource(std::string_view name, Any value) override;
  void RegisterType(const Type* type) override;

 private:
  using Definition = std::shared_ptr<const TypeDefinition>;

  Definition Registered(const Type* type);
  types::Result<Any> Create(const Type* type);
  Error Inject(const TypeDefinition& def, const Value& record);

  types::SharedMutex mu_;
  // The registry's tables under their documented names.
  // NOLINTBEGIN(readability-identifier-naming)
  std::unordered_map<const Type*, Definition> definitionByType GUARDED_BY(mu_);
  // Read only by RegisterType, to refuse a name that is taken; GetInstanceByName looks in
  // resourceByName instead.
  std::map<std::string, Definition, std::less<>> definitionByName GUARDED_BY(mu_);
  std::unordered_map<const Type*, Instance> instanceByType GUARDED_BY(mu_);  // by record type
  std::map<std::string, Any, std::less<>> resourceByName GUARDED_BY(mu_);
  // NOLINTEND(readability-identifier-naming)
  std::vector<Definition> registered_ GUARDED_BY(mu_);  // the definitions in registration order

  // Held while instances are made, so that each type gets one; recursive for the instances an
  // instance injects. `creating_` is the chain being made, for finding cycles.
  std::recursive_mutex create_mu_;
  // Touched only under create_mu_. The raw pointers stay valid because each Create call on the
  // stack holds its definition until it has left the chain.
  std::vector<const TypeDefinition*> creating_;
};

// A cached instance, if it has the asked pointer type (a record may be asked for as T* and as
// std::shared_ptr<T>, but it has one instance).
types::Result<Any> Cached(const Instance& inst, const Type* type) {
  // Once a record exists as std::shared_ptr<T>, asking for T* is an error and not a second record:
  // handing out the bare address would hide who owns it.
  if (inst.pointer.type() == type) return inst.pointer;
  return Error("DI: The instance of " + type->elem()->String() + " exists under another pointer type");
}

// Looks up the exact descriptor, so a type registered as T* is not found under T. The shared
// pointer returned stays valid after the lock is released.
defaultComponentRegistry::Definition defaultComponentRegistry::Registered(const Type* type) {
  types::ReaderLock lock(mu_);
  auto it = definitionByType.find(type);
  return it == definitionByType.end() ? nullptr : it->second;
}

types::Result<Any> defaultComponentRegistry::GetInstance(const Type* type) {
  if (type == nullptr) return Error("DI: The type is null");
  // Exactly one pointer level is accepted: T* or a smart pointer to T passes, T** and T itself do
  // not.
  if (type->kind() != Kind::Pointer || type->elem() == nullptr || type->elem()->kind() != Kind::Record) {
    return Error("DI: The type must be a pointer to a record but is " + type->String());
  }
  {
    // The record type of a one-level pointer is its element: no definition is needed to find it.
    types::ReaderLock lock(mu_);
    auto it = instanceByType.find(type->elem());
    if (it != instanceByType.end()) return Cached(it->second, type);
  }
  // The miss is only a hint by now, since the lock is released; Create looks again under its own
  // lock.
  return Create(type);
}

// Runs one creation at a time across all types. Steps: look again, find the definition, check for
// a cycle, make the record, inject its members, publish it. A failure at any step leaves the cache
// without this type, so a later call tries afresh; components already made for it stay cached.
types::Result<Any> defaultComponentRegistry::Create(const Type* type) {
  std::lock_guard making(create_mu_);
  {
    // Another thread may have made the instance while this one waited for create_mu_; without this
    // second look the record would be made twice.
    types::ReaderLock lock(mu_);
    auto it = instanceByType.find(type->elem());
    if (it != instanceByType.end()) return Cached(it->second, type);
  }
  // A type that was never registered gets a definition for this call only. It can be injected, but
  // the annotation queries do not find it.
  Definition def = Registered(type);
  if (def == nullptr) {
    auto [built, err] = buildDefinition(type);
    if (err) return Error("DI: " + err.message());
    def = std::make_shared<const TypeDefinition>(std::move(built));
  }
  // Compares record types, so a cycle that comes back through another pointer type is found too.
  // If X injects A, A injects B and B injects A, the chain holds X, A, B when A is asked for
  // again: i is 1 and the message reads "A -> B -> A", without X, each with its full name.
  for (size_t i = 0; i < creating_.size(); ++i) {
    if (creating_[i]->RealType != def->RealType) continue;
    std::string chain;
    for (size_t j = i; j < creating_.size(); ++j) chain += creating_[j]->FullName + " -> ";
    return Error("DI: Components inject each other in a cycle: " + chain + def->FullName);
  }

  // On the chain from here on: the record's own constructor may ask for components too.
  creating_.push_back(def.get());
  // Takes the definition off the chain on every way out, errors included. Declared after `def`, it
  // is destroyed first, so the chain never holds a pointer to a freed definition.
  struct Leave {
    std::vector<const TypeDefinition*>& chain;
    ~Leave() { chain.pop_back(); }
  } leave{creating_};
  if (def->RealType->storage().construct == nullptr) {  // an opaque type: no record can be made
    return Error("DI: The type " + type->String() + " can not make an instance");
  }
  Instance inst{Any::Zero(type), nullptr};
  // A pointer type that can make its own element also owns it, so `record` stays null.
  if (type->storage().new_elem != nullptr) {
    inst.pointer.Ref().NewElem();
  } else if (type->storage().set_address != nullptr) {
    // A raw pointer owns nothing, so the record is kept in a shared Any beside it. Moving `inst`
    // into the cache moves only the shared pointer, and the address stored in the raw pointer
    // stays right.
    inst.record = std::make_shared<Any>(Any::Zero(def->RealType));
    type->storage().set_address(inst.pointer.data(), inst.record->data());
  } else {
    return Error("DI: The type " + type->String() + " can not make an instance");
  }
  if (Error err = Inject(*def, inst.pointer.Ref().Elem())) return err;  // the half-filled record goes

  // Published only now, with its members set, so the fast path in GetInstance never hands out a
  // half-filled record.
  types::WriterLock lock(mu_);
  auto [it, inserted] = instanceByType.emplace(def->RealType, std::move(inst));
  return Cached(it->second, type);
}

// Stops at the first member that fails. Each definition must name a settable member, even if its
// annotations turn out to be neither inject nor resource.
Error defaultComponentRegistry::Inject(const TypeDefinition& def, const Value& record) {
  for (const FieldDefinition& f : def.Fields) {
    Value member = record.MemberByName(f.FieldName);
    if (!member.valid()) return Error("DI: Field[" + f.FieldName + "] is not valid");
    if (!member.CanSet()) return Error("DI: Field[" + f.FieldName + "] can not set");
    Any value;
    // Says where the value came from, for the error text; still empty after both branches, it
    // means there is nothing to set.
    std::string what;
    if (f.Annotations.contains(types::TypeOf<InjectAnnotation*>())) {
      // Recursion into the registry: the component is made here if need be, on this thread, which
      // already holds create_mu_.
      auto [component, err] = GetInstance(f.Type);
      if (err) return err;
      value = std::move(component);
      what = "the component";
    }
    // Not an alternative to the branch above: with both annotations the component is still made,
    // but the resource is what the member gets.
    auto resource = f.Annotations.find(types::TypeOf<ResourceAnnotation*>());
    if (resource != f.Annotations.end()) {
      const ResourceAnnotation* a = resource->second.As<ResourceAnnotation>();
      // Without a name in the annotation the member's own name is the key: a member `db` asks for
      // the resource "db".
      std::string name = a != nullptr && !a->Name.empty() ? a->Name : f.FieldName;
      auto [found, err] = GetInstanceByName(name);
      if (err) return err;
      value = std::move(found);
      what = "Resource[" + name + "]";
    }
    if (what.empty()) continue;
    // Types must be identical, with no conversion to a base or between pointer kinds; only a
    // member that holds any value takes whatever comes. An empty resource has no type, hence
    // "<nil>".
    if (value.type() != member.type() && !member.type()->holds_any()) {
      return Error("DI: Field[" + f.FieldName + "] of type " + member.type()->String() + " can not hold " + what +
                   " of type " + (value.type() ? value.type()->String() : std::string("<nil>")));
    }
    if (member.Set(value)) return Error("DI: Field[" + f.FieldName + "] can not set");
  }
  return {};
}

types::Result<Any> defaultComponentRegistry::GetInstanceByName(std::string_view name) {
  types::ReaderLock lock(mu_);
  auto it = resourceByName.find(name);
  if (it == resourceByName.end()) return Error("DI: Resource[" + std::string(name) + "] is not exist");
  return it->second;
}

// Results stand in the order asked. The first failure drops the list, but instances made before it
// stay cached.
types::Result<std::vector<Any>> defaultComponentRegistry::GetInstances(std::span<const Type* const> types) {
  std::vector<Any> out;
  out.reserve(types.size());
  for (const Type* t : types) {
    auto [inst, err] = GetInstance(t);
    if (err) return err;
    out.push_back(std::move(inst));
  }
  return out;
}

// Makes the instances it lacks, in registration order, and fails as a whole if one fails.
// Annotations derived from the asked type count as well.
types::Result<std::vector<Any>> defaultComponentRegistry::GetInstancesByAnnotationType(const Type* annotation_type) {
  std::vector<Definition> defs;
  {
    // Works on a snapshot because GetInstance locks mu_ itself, and a constructor may register
    // further types meanwhile.
    types::ReaderLock lock(mu_);
    defs = registered_;
  }
  std::vector<Any> out;
  for (const Definition& def : defs) {
    if (!def->GetTypeAnnotationByType(annotation_type, true)) continue;
    auto [inst, err] = GetInstance(def->Type);
    if (err) return err;
    out.push_back(std::move(inst));
  }
  return out;
}

AnnotationPtr defaultComponentRegistry::GetMethodAnnotation(const Type* type, const Type* annotation_type,
                                                            std::string_view method) {
  Definition def = Registered(type);
  return def ? def->GetMethodAnnotationByType(annotation_type, method) : AnnotationPtr();
}

// Null means the type is not registered or annotates no method; an empty map means it annotates
// methods, but none with the asked annotation.
std::optional<std::map<std::string, AnnotationPtr>> defaultComponentRegistry::GetMethodAnnotations(
    const Type* type, const Type* annotation_type) {
  Definition def = Registered(type);
  if (def == nullptr) return std::nullopt;
  return def->GetMethodAnnotationsByType(annotation_type);
}

// Matches the exact annotation type only, unlike GetInstancesByAnnotationType, which also accepts
// derived ones.
AnnotationPtr defaultComponentRegistry::GetTypeAnnotation(const Type* type, const Type* annotation_type) {
  Definition def = Registered(type);
  return def ? def->GetTypeAnnotationByType(annotation_type, false) : AnnotationPtr();
}

// The check and the insert share one writer lock, so of two callers with the same name one gets
// the error and the first value stays.
Error defaultComponentRegistry::RegisterResource(std::string_view name, Any value) {
  types::WriterLock lock(mu_);
  if (resourceByName.contains(name)) return Error("DI: Resource[" + std::string(name) + "] is already exist");
  resourceByName.emplace(std::string(name), std::move(value));
  return {};
}

// Every misuse ends the process instead of returning an error. The definition is built before mu_
// is taken, so readers do not wait for annotation parsing.
void defaultComponentRegistry::RegisterType(const Type* type) {
  if (type == nullptr) logging::PlainAbort("DI: The type is null");
  if (!convert::IsTypeKind(type, Kind::Record, true)) {
    logging::PlainAbort("DI: The type must be specified as a record or a pointer to one but is " + type->String());
  }
  auto [built, err] = buildDefinition(type);
  if (err) logging::PlainAbort("DI: " + err.message());
  auto def = std::make_shared<const TypeDefinition>(std::move(built));

  // The component's name: its type's, or a non-blank name its @Component annotation gives.
  std::string name = def->TypeName;
  if (AnnotationPtr c = def->GetTypeAnnotationByType(types::TypeOf<ComponentAnnotation*>(), true)) {
    std::string_view given = c.Record().MemberByName("Name").Str();
    // Only spaces count as blank: "  " falls back to the type's name, while " a " is used as
    // given, spaces included.
    if (given.find_first_not_of(' ') != std::string_view::npos) name = std::string(given);  // not blank
  }

  types::WriterLock lock(mu_);
  if (definitionByType.contains(type)) {
    logging::PlainAbort("DI: The type[" + def->FullName + "] of Component is exist already");
  }
  definitionByType.emplace(type, def);
  // The default name leaves out the module path, so two records of the same name in different
  // modules collide unless a @Component name tells them apart.
  auto it = definitionByName.find(name);
  if (it != definitionByName.end()) {
    logging::PlainAbort("DI: The name[" + name + "] of Component is exist already type[" + it->second->FullName + "]");
  }
  definitionByName.emplace(std::move(name), def);
  registered_.push_back(std::move(def));
}

}  // namespace

// ---- definitions ----

AnnotationPtr FieldDefinition::GetAnnotationByType(const types::Type* annotation_type, bool withBases) const {
  return FindAnnotation(Annotations, annotation_type, withBases);
}

// A type without annotations yields a null pointer, the same answer as for an annotation it does
// not carry.
AnnotationPtr TypeDefinition::GetTypeAnnotationByType(const types::Type* annotation_type, bool withBases) const {
  return TypeAnnotations ? FindAnnotation(*TypeAnnotations, annotation_type, withBases) : AnnotationPtr();
}

AnnotationPtr TypeDefinition::GetMethodAnnotationByType(const types::Type* annotation_type, std::string_view method) const {
  // Covers three cases with one null answer: no annotated methods at all, an unknown method, or a
  // method without this annotation.
  if (!MethodAnnotations) return {};
  auto it = MethodAnnotations->find(method);
  return it == MethodAnnotations->end() ? AnnotationPtr() : FindAnnotation(it->second, annotation_type, false);
}

std::optional<std::map<std::string, AnnotationPtr>> TypeDefinition::GetMethodAnnotationsByType(
    const types::Type* annotation_type) const {
  if (!MethodAnnotations) return std::nullopt;
  std::map<std::string, AnnotationPtr> out;
  for (const auto& [method, annotations] : *MethodAnnotations) {
    if (AnnotationPtr a = FindAnnotation(annotations, annotation_type, false)) out.emplace(method, std::move(a));
  }
  return out;
}

// Touches no registry state, so it needs no lock. A module path "kelpwave/ops" and a name
// "AdminSettings" give the full name "kelpwave/ops/AdminSettings".
types::Result<TypeDefinition> buildDefinition(const Type* type) {
  if (type == nullptr) return Error("DI: The type is null");
  convert::TypeInfo info = convert::GetTypeInfo(type);
  TypeDefinition def;
  def.PkgName = std::move(info.module_path);
  def.TypeName = std::move(info.name);
  def.FullName = def.PkgName + "/" + def.TypeName;
  def.Type = type;
  // The record itself, where `Type` keeps the type as it was given; instances and cycles are
  // tracked by this one.
  def.RealType = info.type;
  parseFields(def.RealType, def);
  return def;
}

// ---- the registries ----

ComponentRegistry& DefaultRegistry() {
  static auto* r = new defaultComponentRegistry;  // never destroyed: instances live as long as the process
  return *r;
}

// Shares no tables or instances with DefaultRegistry. Records it made for raw pointers are
// destroyed with it.
std::unique_ptr<ComponentRegistry> NewComponentRegistry() { return std::make_unique<defaultComponentRegistry>(); }

void RegisterType(const Type* type, std::source_location caller) {
  const char* routine = caller.function_name();
  // Logged before the registration, so that when it aborts, the log already names the routine that
  // asked for it.
  if (routine != nullptr && *routine != '\0') logging::PlainLog(std::string("called from ") + routine);
  DefaultRegistry().RegisterType(type);
}

Error RegisterResource(std::string_view name, Any value) { return DefaultRegistry().RegisterResource(name, std::move(value)); }

types::Result<std::vector<Any>> GetInstancesByAnnotationType(const Type* annotation_type) {
  return DefaultRegistry().GetInstancesByAnnotationType(annotation_type);
}

AnnotationPtr GetTypeAnnotation(const Type* type, const Type* annotation_type) {
  return DefaultRegistry().GetTypeAnnotation(type, annotation_type);
}

std::optional<std::map<std::string, AnnotationPtr>> GetMethodAnnotations(const Type* type,
                                                                         const Type* annotation_type) {
  return DefaultRegistry().GetMethodAnnotations(type, annotation_type);
}

}  // namespace kelpwave::registry

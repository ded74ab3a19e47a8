// The component registry: the component types of the system and the named resources. It makes
// one instance of each component type on request, injects resources and other components into
// its members, and answers questions about the annotations written on a component type.
//
// A component type is a record with a TypeAnnotation base whose `annotation` entry holds its
// type annotations, a MethodAnnotation member per annotated method (named after the method
// with one extra leading character), and injection members; it registers by its pointer type
// in its module's start-up step (startup/startup.h):
//
//   struct MemberService : annotation::TypeAnnotation {
//     std::shared_ptr<EVP_PKEY> VerifyKey;     // the resource "VerifyKey" (types/openssl.h)
//     annotation::MethodAnnotation signin_;
//     types::Error Signin(...);
//     static const types::Type* Reflect() {
//       static const types::Type* t = types::Record<MemberService>("MemberService", "kelpwave/service")
//           .Base<annotation::TypeAnnotation>(annotation::Tag("@kelpwave:RESTService()"))
//           .Field<&MemberService::VerifyKey>("VerifyKey", annotation::Tag("@Resource(name='VerifyKey')"))
//           .Field<&MemberService::signin_>("_Signin", annotation::Tag("@kelpwave:RequestMapping(...)"))
//           .Method<&MemberService::Signin>("Signin")
//           .Build();
//       return t;
//     }
//   };
//   KELPWAVE_STARTUP(service, annotation) { registry::RegisterType(types::TypeOf<MemberService*>()); }
//
// An instance is a dynamic value of the component's pointer type pointing at a record that the
// registry owns until the process ends. A member annotated "@Resource(name='N')" receives the
// resource N (the member's own name when N is empty); one annotated "@Inject()" receives the
// instance of the member's own type. The value must have the member's type exactly (an
// interface member takes any value); otherwise GetInstance fails with a "DI: " error.
// Components that inject each other in a cycle fail with a "DI: " error naming the chain.
//
// Every failure of RegisterType is a programming error: the message goes to the plain process
// log and the process ends with exit status 2.
//
// Thread safety: every operation may be called from any number of threads at once. GetInstance
// of one type from many threads makes one instance; the first caller builds it (with the
// instances it injects) while the others wait. Definitions and annotations never change once
// registered, and instances and resources are never removed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "annotation/annotation.h"
#include "types/types.h"

namespace kelpwave::registry {

using annotation::AnnotationMap;
using annotation::AnnotationPtr;

// An annotated ordinary member of a component type.
struct FieldDefinition {
  std::string FieldName;
  std::string PkgName;   // module path of the member's type, reached through pointers
  std::string TypeName;  // name of that type
  const types::Type* Type = nullptr;      // the member's declared type
  const types::Type* RealType = nullptr;  // that type reached through pointers
  AnnotationMap Annotations;

  // The annotation of exactly `annotation_type`; with `withBases`, also one whose record type
  // has a base of exactly that type at any depth. Empty when there is none.
  AnnotationPtr GetAnnotationByType(const types::Type* annotation_type, bool withBases) const;
};

// What the registry knows of one component type.
struct TypeDefinition {
  std::string FullName;  // PkgName "/" TypeName
  std::string PkgName;
  std::string TypeName;
  const types::Type* Type = nullptr;      // as given, normally the pointer type
  const types::Type* RealType = nullptr;  // the record type
  std::optional<AnnotationMap> TypeAnnotations;
  std::optional<std::map<std::string, AnnotationMap, std::less<>>> MethodAnnotations;  // by method name
  std::vector<FieldDefinition> Fields;  // annotated ordinary members, in declaration order

  AnnotationPtr GetTypeAnnotationByType(const types::Type* annotation_type, bool withBases) const;
  AnnotationPtr GetMethodAnnotationByType(const types::Type* annotation_type, std::string_view method) const;
  // None when there are no method annotations at all; otherwise every method with an annotation
  // of exactly that type (possibly none).
  std::optional<std::map<std::string, AnnotationPtr>> GetMethodAnnotationsByType(
      const types::Type* annotation_type) const;
};

class ComponentRegistry {
 public:
  virtual ~ComponentRegistry() = default;

  // The one instance of the component type `type`, a pointer to a record one level deep, made
  // with injection on the first request. A type never registered gets a definition built for
  // this request (not stored). Nothing is kept when an injection fails.
  virtual types::Result<types::Any> GetInstance(const types::Type* type) = 0;
  // The resource registered under `name` ("DI: Resource[%s] is not exist").
  virtual types::Result<types::Any> GetInstanceByName(std::string_view name) = 0;
  // GetInstance of each type in order; the first failure and no list.
  virtual types::Result<std::vector<types::Any>> GetInstances(std::span<const types::Type* const> types) = 0;
  // The instances of every registered component whose type annotations hold `annotation_type`
  // (bases counted); the first failure and no list. Registration order.
  virtual types::Result<std::vector<types::Any>> GetInstancesByAnnotationType(const types::Type* annotation_type) = 0;
  virtual AnnotationPtr GetMethodAnnotation(const types::Type* type, const types::Type* annotation_type,
                                            std::string_view method) = 0;
  // None when `type` is not registered or has no method annotations.
  virtual std::optional<std::map<std::string, AnnotationPtr>> GetMethodAnnotations(
      const types::Type* type, const types::Type* annotation_type) = 0;
  // The type annotation of exactly `annotation_type` of the component registered under exactly
  // `type`; empty when there is none.
  virtual AnnotationPtr GetTypeAnnotation(const types::Type* type, const types::Type* annotation_type) = 0;
  // "DI: Resource[%s] is already exist" when the name is taken; the first value stays.
  virtual types::Error RegisterResource(std::string_view name, types::Any value) = 0;
  // Registers a component type; every failure ends the process (see the top of this file).
  virtual void RegisterType(const types::Type* type) = 0;
};

// The process-wide registry, empty at start.
ComponentRegistry& DefaultRegistry();
// A registry of its own, for tests and tools.
std::unique_ptr<ComponentRegistry> NewComponentRegistry();

// The definition of `type` as GetInstance and RegisterType build it; "DI: " error for no type.
types::Result<TypeDefinition> buildDefinition(const types::Type* type);

// ---- the process-wide registry ----

// Writes "called from <caller>" to the plain process log, then registers `type`.
void RegisterType(const types::Type* type, std::source_location caller = std::source_location::current());
types::Error RegisterResource(std::string_view name, types::Any value);
types::Result<std::vector<types::Any>> GetInstancesByAnnotationType(const types::Type* annotation_type);
AnnotationPtr GetTypeAnnotation(const types::Type* type, const types::Type* annotation_type);
std::optional<std::map<std::string, AnnotationPtr>> GetMethodAnnotations(const types::Type* type,
                                                                         const types::Type* annotation_type);

}  // namespace kelpwave::registry

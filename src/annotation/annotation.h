// The annotation language: declarations written as text in the `annotation` entry of a record
// member's key string, for example
//
//   annotation:"@kelpwave:RequestMapping(method='POST', entry='/account/signin', params='[signinID, signinPW]')"
//
// Every annotation name ("@Resource") belongs to an annotation record type registered with the
// process-wide annotation registry. Parsing an entry makes a fresh record of that type for
// each annotation and fills its members from the attribute texts.
//
// An annotation record type has a TypeAnnotation base whose `@annotation` entry declares the
// name; its attribute members declare their attribute names the same way:
//
//   struct ResourceAnnotation : TypeAnnotation {
//     std::string Name;
//     static const types::Type* Reflect() {
//       static const types::Type* t = types::Record<ResourceAnnotation>("ResourceAnnotation", "kelpwave/annotation")
//           .Base<TypeAnnotation>(R"(@annotation:"@Resource")")
//           .Field<&ResourceAnnotation::Name>("Name", R"(@annotation:"name")")  // attribute name='...'
//           .Build();
//       return t;
//     }
//   };
//
// and registers in a start-up step: RegisterAnnotation(types::TypeOf<ResourceAnnotation*>()).
// Members of components carry annotations in their `annotation` entry; annotation::Tag writes it.
//
// An annotation type is the descriptor of a pointer to an annotation record type
// (types::TypeOf<ResourceAnnotation*>()); results are keyed by it and queries ask by it.
//
// Grammar of an entry, after blanks at both ends are removed (ParseAnnotation):
//   - From each "@" the name runs up to the first "(", verbatim: "@Resource (name='x')" names
//     "@Resource " with its blank. The first "(" and the first ")" are searched from the start of
//     the rest of the entry, not from the "@"; the attribute text lies between them. Text after
//     the ")" up to the next "@" is ignored. A later annotation of a name replaces an earlier one.
//   - Attributes: the name is everything before the first "=", blanks included (the first
//     attribute keeps blanks it starts with); the value lies between the next "'" and the one
//     after it, so it holds no "'" or ")". The next attribute starts after the first "," behind
//     the closing quote, trimmed of white space. A later attribute of a name replaces an earlier.
//   - Malformed text fails with an error quoting the entry: an "@" with no "(" after it, a "("
//     with no ")" after it, a "(" before its "@", a ")" before its "(", an "=" not followed by a
//     quote (white space may come between), and an unterminated quote.
// Attribute values are assigned by the kind of their member: a text as it is; a list from
// "[a, b]" and a map from "{k: v, ...}", converted with convert::ConvertToType; any other
// scalar (numbers, flags, declared types such as ScopeType) converted with ConvertToType into
// the basic type of its kind, then stored in the member's own type. A malformed or
// unconvertible value leaves the member as it was, silently. Undeclared attributes and members
// that are arrays, pointers or records are reported on the plain process log and skipped:
// attribute problems never fail a parse, an unknown name does.
//
// Thread safety: RegisterAnnotation runs at start-up (the catalogue registers in this module's
// start-up step); registration and lookup are safe from any number of threads at once.
// ParseAnnotation may run in any thread; every call makes its own records, which are not
// changed afterwards and may be shared between threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.h"

namespace kelpwave::annotation {

// Marker types: empty records that exist so that descriptors can name them.
// Any annotation record.
struct Annotation {
  static const types::Type* Reflect();
};
// The base of every annotation record type, and of every component type, whose base's key
// string then holds the component's type-level annotations.
struct TypeAnnotation {
  static const types::Type* Reflect();
};
// The type of a component's members that carry the annotations of a method; the member is
// named after the method with one extra leading character ("_Signin" for Signin).
struct MethodAnnotation {
  static const types::Type* Reflect();
};

// The options of an attribute: the text after the first comma of its declaration.
class anotationMetaOptions {
 public:
  anotationMetaOptions() = default;
  explicit anotationMetaOptions(std::string text) : text_(std::move(text)) {}

  // Whether one of the items, split at every ",", equals `item` exactly; the empty text holds no
  // items.
  bool Contains(std::string_view item) const;
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

struct AnnotationFieldMeta {
  std::string fieldName;  // the record member that receives the attribute
  anotationMetaOptions options;
};

// One registered annotation.
struct AnnotationDefinition {
  const types::Type* t = nullptr;   // the annotation type given to RegisterAnnotation
  const types::Type* rt = nullptr;  // the annotation record type
  std::map<std::string, AnnotationFieldMeta, std::less<>> fields;  // by attribute name
};

// A parsed annotation: a record of its annotation record type, made by one parse and shared by
// copies of this pointer. Empty when default-constructed.
class AnnotationPtr {
 public:
  AnnotationPtr() = default;
  AnnotationPtr(const types::Type* type, const types::Type* record_type, std::shared_ptr<void> record)
      : type_(type), record_type_(record_type), record_(std::move(record)) {}

  explicit operator bool() const noexcept { return record_ != nullptr; }
  // The annotation type (a pointer to the record type); null when empty.
  const types::Type* type() const noexcept { return type_; }
  const types::Type* record_type() const noexcept { return record_type_; }
  // A read-only handle of the record.
  types::Value Record() const noexcept { return types::Value(record_type_, record_.get(), false); }
  // The record when its type is R's record type, otherwise null.
  template <class R>
  const R* As() const {
    return record_ != nullptr && record_type_ == types::TypeOf<R>() ? static_cast<const R*>(record_.get()) : nullptr;
  }

 private:
  const types::Type* type_ = nullptr;
  const types::Type* record_type_ = nullptr;
  std::shared_ptr<void> record_;
};

// Annotations by annotation type.
using AnnotationMap = std::map<const types::Type*, AnnotationPtr>;

// The key string that holds `annotations` in its `annotation` entry, for a member's description:
//   .Field<&MemberService::SignKey>("SignKey", annotation::Tag("@Resource(name='SignKey')"))
// (a raw string literal would end at the ")" and quote that close every annotation).
std::string Tag(std::string_view annotations);

// Registers the annotation record type behind `annotation_type` (followed through pointers)
// under the name its TypeAnnotation base declares. Errors:
//   "DI: This type[%s] is not Annotation"           no record, or no TypeAnnotation base
//   "DI: name[%s] of annotation exist already"      the first registration stays
types::Error RegisterAnnotation(const types::Type* annotation_type);

// The registered annotation of that name ("@Resource"), or null. Definitions never change.
const AnnotationDefinition* FindAnnotation(std::string_view name);

// Parses the `annotation` entry of `tag`. No map (not an empty one) when the entry is empty or
// holds no annotation. Fails with "There is no annotation[%s]" for an unregistered name (the
// name with its "@") and for malformed text (see the top of this file); then no map either.
types::Result<std::optional<AnnotationMap>> ParseAnnotation(const types::KeyString& tag);

// ---- the catalogue, registered at start-up in this order ----

// A declared type of kind string; no values are defined for it.
const types::Type* ScopeType();

// "@Component": a type annotation. A non-blank Name replaces the type name as the component's
// registry name; the other attributes are carried, not acted on.
struct ComponentAnnotation : TypeAnnotation {
  std::string Name;
  std::string InitMethod;
  std::string DestroyMethod;
  std::string Scope;  // described as ScopeType()
  static const types::Type* Reflect();
};

// "@Inject": the member receives the component of its own type. Name is carried, not used.
struct InjectAnnotation : TypeAnnotation {
  std::string Name;
  static const types::Type* Reflect();
};

// "@Resource": the member receives the resource registered under Name, or under the member's
// own name when Name is empty.
struct ResourceAnnotation : TypeAnnotation {
  std::string Name;
  static const types::Type* Reflect();
};

// "@kelpwave:RequestMapping": the HTTP method and entry path a method answers, and the request
// parameters passed to it as arguments, in order.
struct RequestMappingAnnotation : TypeAnnotation {
  std::string Method;
  std::string Entry;
  std::vector<std::string> Params;
  static const types::Type* Reflect();
};

// "@kelpwave:RESTService": a component that is a REST service.
struct RESTServiceAnnotation : TypeAnnotation {
  static const types::Type* Reflect();
};

// "@kelpwave:RPCService" and "@kelpwave:Service": type annotations nothing acts on.
struct RPCServiceAnnotation : TypeAnnotation {
  static const types::Type* Reflect();
};
struct ServiceAnnotation : TypeAnnotation {
  static const types::Type* Reflect();
};

}  // namespace kelpwave::annotation

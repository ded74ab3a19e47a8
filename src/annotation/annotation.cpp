#include "annotation/annotation.h"

#include <mutex>
#include <shared_mutex>
#include <span>

#include "annotation/internal.h"
#include "convert/convert.h"
#include "logging/logging.h"
#include "startup/startup.h"
#include "types/bytes.h"
#include "types/thread_annotations.h"

namespace kelpwave::annotation {

using types::Any;
using types::Error;
using types::Kind;
using types::Type;
using types::Value;

namespace {

constexpr std::string_view kModule = "kelpwave/annotation";

using types::IsWhiteSpace;
using types::TrimSpaces;
using types::TrimWhiteSpace;

// The position of `c` in `s` from `from` on, or npos. Attribute names and values are a few bytes
// long: a plain loop finds the next character sooner than a call into the library's search.
size_t FindShort(std::string_view s, char c, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

Error Malformed(std::string_view entry, std::string_view what) {
  return Error("Malformed annotation " + types::Quote(entry) + ": " + std::string(what));
}

// A registered annotation, with what a parse needs of it worked out once at registration.
struct Registered {
  AnnotationDefinition def;
  // Each attribute of def.fields (its name views the key) with the place of the member that
  // receives it: the indices for Value::MemberAt from the record down through its bases, as
  // Value::MemberByName finds the member; empty when there is none. A parse matches its
  // attributes against this short list and walks the indices: no name comparisons in a tree
  // and no search of the members.
  struct Attribute {
    std::string_view name;
    std::vector<size_t> path;
  };
  std::vector<Attribute> attributes;
};

// The process-wide annotation registry: filled at start-up, read by every parse.
struct Registry {
  types::SharedMutex mu;
  std::map<std::string, Registered, std::less<>> by_name GUARDED_BY(mu);
};

Registry& Annotations() {
  static auto* r = new Registry;  // never destroyed: parses may run while statics are torn down
  return *r;
}

const Registered* FindRegistered(std::string_view name) {
  // Map nodes stay put and entries never go, so an entry found once stays valid: each thread
  // keeps its last hit and meets a repeated name (the usual case) without the lock and the
  // tree's comparisons.
  using Entry = std::pair<const std::string, Registered>;
  thread_local const Entry* last = nullptr;
  if (last != nullptr && last->first == name) return &last->second;
  Registry& r = Annotations();
  types::ReaderLock lock(r.mu);
  auto it = r.by_name.find(name);
  if (it == r.by_name.end()) return nullptr;
  last = &*it;
  return &it->second;
}

// Adds an attribute; a later value of a name replaces the earlier one.
void Put(internal::Attributes& items, std::string_view key, std::string_view value) {
  for (auto& [k, v] : items) {
    if (k == key) {
      v = value;
      return;
    }
  }
  items.emplace_back(key, value);
}

// Collects the attributes of `record`'s members in declaration order (getMetaFields).
void getMetaFields(const Type* record, std::map<std::string, AnnotationFieldMeta, std::less<>>& fields) {
  for (const types::Member& m : record->members()) {
    if (m.base) {
      const Type* b = convert::GetTypeInfo(m.type).type;
      if (b != nullptr && b->kind() == Kind::Record) getMetaFields(b, fields);
      continue;
    }
    std::string decl(TrimSpaces(m.tag.Get("@annotation")));
    if (decl.empty()) continue;
    size_t comma = decl.find(',');
    std::string name = decl.substr(0, comma);
    std::string options = comma == std::string::npos ? std::string() : decl.substr(comma + 1);
    fields.insert_or_assign(std::move(name), AnnotationFieldMeta{m.name, anotationMetaOptions(std::move(options))});
  }
}

// The first base of `record` whose type is exactly TypeAnnotation (getTypeAnnotationField).
const types::Member* getTypeAnnotationField(const Type* record) {
  if (record == nullptr || record->kind() != Kind::Record) return nullptr;
  for (const types::Member& m : record->members()) {
    if (m.base && m.type == types::TypeOf<TypeAnnotation>()) return &m;
  }
  return nullptr;
}

// The annotation name of a TypeAnnotation base's key string; options after a comma are ignored.
std::string parseAnnotationMeta(const types::KeyString& tag) {
  std::string text = tag.Get("@annotation");
  std::string_view decl = TrimSpaces(text);
  return std::string(decl.substr(0, decl.find(',')));
}

// Sets a scalar member from a converted value of the member kind's basic type.
void SetScalar(const Value& member, const Value& v) {
  switch (member.kind()) {
    case Kind::Bool: member.SetBool(v.Bool()); break;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: member.SetInt(v.Int()); break;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uintptr: member.SetUint(v.Uint()); break;
    case Kind::Float32:
    case Kind::Float64: member.SetFloat(v.Float()); break;
    case Kind::Complex64:
    case Kind::Complex128: member.SetComplex(v.Complex()); break;
    case Kind::String: member.SetString(v.Str()); break;
    default: break;
  }
}

// The indices by which Value::MemberByName reaches the member `name` of a value of type `t`:
// its own members first, then each base in turn, depth first. Added to `path`; false when
// there is none.
bool FindMemberPath(const Type* t, std::string_view name, std::vector<size_t>& path) {
  if (t == nullptr || t->kind() != Kind::Record) return false;
  std::span<const types::Member> members = t->members();
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].name == name) {
      path.push_back(i);
      return true;
    }
  }
  for (size_t i = 0; i < members.size(); ++i) {
    if (!members[i].base) continue;
    path.push_back(i);
    if (FindMemberPath(members[i].type, name, path)) return true;
    path.pop_back();
  }
  return false;
}

// Assigns the attributes to the members of the new record `rec` (setMetaAttributes).
void setMetaAttributes(const Registered& r, const Value& rec, const internal::Attributes& attributes) {
  for (const auto& [name, value] : attributes) {
    const Registered::Attribute* field = nullptr;
    for (const Registered::Attribute& a : r.attributes) {
      if (a.name == name) {
        field = &a;
        break;
      }
    }
    if (field == nullptr) {
      logging::PlainLog({"Attribute[", name, "] of Type[", r.def.rt->name(), "] is not exist"});
      continue;
    }
    if (field->path.empty()) continue;  // no member of that name
    Value member = rec;
    for (size_t i : field->path) member = member.MemberAt(i);
    switch (member.kind()) {
      case Kind::List: {
        auto [list, err] = internal::convertSlice(value, member.type());
        // The converted list has the member's type, so the store cannot fail.
        if (!err) (void)member.Set(list);
        break;
      }
      case Kind::Map: {
        auto [map, err] = internal::convertMap(value, member.type());
        // The converted map has the member's type, so the store cannot fail.
        if (!err) (void)member.Set(map);
        break;
      }
      case Kind::Array: logging::PlainLog("Array not support"); break;
      case Kind::Pointer: logging::PlainLog("Pointer not support"); break;
      case Kind::Record: logging::PlainLog("Struct not support"); break;
      default:
        if (member.type() == types::String()) {
          member.SetString(value);
        } else if (const Type* basic = types::BasicType(member.kind())) {
          // Numbers, flags and declared scalar types such as ScopeType: the text converted to the
          // basic type of the member's kind, then stored in the member's own type.
          auto [v, err] = convert::ConvertToType(Any(value), basic);
          if (!err) SetScalar(member, v.Ref());
        } else if (member.type()->holds_any()) {
          // A member that holds any value takes the text as it is.
          (void)member.Set(Any(value));
        }
        break;
    }
  }
}

// One annotation record from a name and its attributes (newAnnotation).
types::Result<AnnotationPtr> newAnnotation(const internal::SplitAnnotation& a) {
  const Registered* r = FindRegistered(a.name);
  if (r == nullptr) return Error("There is no annotation[" + std::string(a.name) + "]");
  const AnnotationDefinition& def = r->def;
  // The record lives in a dynamic value on the heap, so its address stays put; the pointer
  // shares the value's ownership.
  auto holder = std::make_shared<Any>(Any::Zero(def.rt));
  std::shared_ptr<void> record(holder, holder->data());
  if (!a.attributes.empty()) setMetaAttributes(*r, Value(def.rt, record.get(), true), a.attributes);
  return AnnotationPtr(def.t, def.rt, std::move(record));
}

}  // namespace

// ---- marker types and the catalogue ----

const Type* Annotation::Reflect() {
  static const Type* t = types::Record<Annotation>("Annotation", kModule).Build();
  return t;
}
const Type* TypeAnnotation::Reflect() {
  static const Type* t = types::Record<TypeAnnotation>("TypeAnnotation", kModule).Build();
  return t;
}
const Type* MethodAnnotation::Reflect() {
  static const Type* t = types::Record<MethodAnnotation>("MethodAnnotation", kModule).Build();
  return t;
}

const Type* ScopeType() {
  static const Type* t = types::DeclareType("ScopeType", kModule, types::String());
  return t;
}

const Type* ComponentAnnotation::Reflect() {
  static const Type* t =
      types::Record<ComponentAnnotation>("ComponentAnnotation", kModule)
          .Base<TypeAnnotation>(R"(@annotation:"@Component")")
          .Field<&ComponentAnnotation::Name>("Name", R"(@annotation:"name")")
          .Field<&ComponentAnnotation::InitMethod>("InitMethod", R"(@annotation:"initMethod")")
          .Field<&ComponentAnnotation::DestroyMethod>("DestroyMethod", R"(@annotation:"destroyMethod")")
          .Field<&ComponentAnnotation::Scope>("Scope", R"(@annotation:"scope")", ScopeType())
          .Build();
  return t;
}

const Type* InjectAnnotation::Reflect() {
  static const Type* t = types::Record<InjectAnnotation>("InjectAnnotation", kModule)
                             .Base<TypeAnnotation>(R"(@annotation:"@Inject")")
                             .Field<&InjectAnnotation::Name>("Name", R"(@annotation:"name")")
                             .Build();
  return t;
}

const Type* ResourceAnnotation::Reflect() {
  static const Type* t = types::Record<ResourceAnnotation>("ResourceAnnotation", kModule)
                             .Base<TypeAnnotation>(R"(@annotation:"@Resource")")
                             .Field<&ResourceAnnotation::Name>("Name", R"(@annotation:"name")")
                             .Build();
  return t;
}

const Type* RequestMappingAnnotation::Reflect() {
  static const Type* t = types::Record<RequestMappingAnnotation>("RequestMappingAnnotation", kModule)
                             .Base<TypeAnnotation>(R"(@annotation:"@kelpwave:RequestMapping")")
                             .Field<&RequestMappingAnnotation::Method>("Method", R"(@annotation:"method")")
                             .Field<&RequestMappingAnnotation::Entry>("Entry", R"(@annotation:"entry")")
                             .Field<&RequestMappingAnnotation::Params>("Params", R"(@annotation:"params")")
                             .Build();
  return t;
}

const Type* RESTServiceAnnotation::Reflect() {
  static const Type* t = types::Record<RESTServiceAnnotation>("RESTServiceAnnotation", kModule)
                             .Base<TypeAnnotation>(R"(@annotation:"@kelpwave:RESTService")")
                             .Build();
  return t;
}

const Type* RPCServiceAnnotation::Reflect() {
  static const Type* t = types::Record<RPCServiceAnnotation>("RPCServiceAnnotation", kModule)
                             .Base<TypeAnnotation>(R"(@annotation:"@kelpwave:RPCService")")
                             .Build();
  return t;
}

const Type* ServiceAnnotation::Reflect() {
  static const Type* t = types::Record<ServiceAnnotation>("ServiceAnnotation", kModule)
                             .Base<TypeAnnotation>(R"(@annotation:"@kelpwave:Service")")
                             .Build();
  return t;
}

// The catalogue, in its documented order. The results are not examined: a name registered
// before keeps its first registration.
KELPWAVE_STARTUP(annotation) {
  (void)RegisterAnnotation(types::TypeOf<ComponentAnnotation*>());
  (void)RegisterAnnotation(types::TypeOf<InjectAnnotation*>());
  (void)RegisterAnnotation(types::TypeOf<ResourceAnnotation*>());
  (void)RegisterAnnotation(types::TypeOf<RequestMappingAnnotation*>());
  (void)RegisterAnnotation(types::TypeOf<RESTServiceAnnotation*>());
  (void)RegisterAnnotation(types::TypeOf<RPCServiceAnnotation*>());
  (void)RegisterAnnotation(types::TypeOf<ServiceAnnotation*>());
}

// ---- registration ----

bool anotationMetaOptions::Contains(std::string_view item) const {
  if (text_.empty()) return false;
  std::string_view rest = text_;
  while (true) {
    size_t comma = rest.find(',');
    if (rest.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

Error RegisterAnnotation(const Type* annotation_type) {
  const Type* record = convert::GetTypeInfo(annotation_type).type;
  const types::Member* base = getTypeAnnotationField(record);
  if (base == nullptr) {
    return Error("DI: This type[" + (record ? record->name() : std::string()) + "] is not Annotation");
  }
  std::string name = parseAnnotationMeta(base->tag);
  AnnotationDefinition def{annotation_type, record, {}};
  getMetaFields(record, def.fields);

  Registry& r = Annotations();
  types::WriterLock lock(r.mu);
  if (r.by_name.contains(name)) return Error("DI: name[" + name + "] of annotation exist already");
  Registered& added = r.by_name.emplace(std::move(name), Registered{std::move(def), {}}).first->second;
  // The views into the field names are taken in place: map nodes stay put.
  for (const auto& [attribute, meta] : added.def.fields) {
    Registered::Attribute a{attribute, {}};
    FindMemberPath(record, meta.fieldName, a.path);
    added.attributes.push_back(std::move(a));
  }
  return {};
}

const AnnotationDefinition* FindAnnotation(std::string_view name) {
  const Registered* r = FindRegistered(name);
  return r == nullptr ? nullptr : &r->def;
}

// ---- parsing ----

std::string Tag(std::string_view annotations) {
  std::string tag = "annotation:\"";
  for (char c : annotations) {
    if (c == '"' || c == '\\') tag.push_back('\\');
    tag.push_back(c);
  }
  tag.push_back('"');
  return tag;
}

namespace internal {

Error splitAnnotation(std::string_view entry, SplitAnnotations& out) {
  // The elements already in `out` are reused in place, attribute lists included, so that a
  // caller that keeps `out` from parse to parse allocates nothing once it has room.
  size_t used = 0;
  std::string_view rest = entry;
  Error err;
  while (true) {
    size_t at = rest.find('@');
    if (at == std::string_view::npos) break;
    size_t open = rest.find('(');
    size_t close = rest.find(')');
    if (open == std::string_view::npos) err = Malformed(entry, R"x("@" without "(")x");
    else if (close == std::string_view::npos) err = Malformed(entry, R"x("(" without ")")x");
    else if (close < open) err = Malformed(entry, R"x(")" before "(")x");
    else if (open < at) err = Malformed(entry, R"x("(" before "@")x");
    if (err) break;
    std::string_view name = rest.substr(at, open - at);
    SplitAnnotation* a = nullptr;
    for (size_t i = 0; i < used && a == nullptr; ++i) {
      if (out[i].name == name) a = &out[i];  // a later annotation of a name replaces the earlier
    }
    if (a == nullptr) {
      if (used == out.size()) out.emplace_back();
      a = &out[used++];
      a->name = name;
    }
    a->attributes.clear();
    if (close > open + 1) {
      a->attributes.reserve(4);  // room for the usual few without growing
      err = splitAnnotationAttribute(rest.substr(open + 1, close - open - 1), entry, a->attributes);
      if (err) break;
    }
    if (close + 1 >= rest.size()) break;
    rest.remove_prefix(close + 1);
  }
  out.resize(err ? 0 : used);
  return err;
}

types::Result<SplitAnnotations> splitAnnotation(std::string_view entry) {
  SplitAnnotations out;
  if (Error err = splitAnnotation(entry, out)) return err;
  return out;
}

Error splitAnnotationAttribute(std::string_view text, std::string_view entry, Attributes& out) {
  std::string_view rest = text;
  while (true) {
    size_t eq = FindShort(rest, '=', 0);
    if (eq == std::string_view::npos) return {};
    std::string_view name = rest.substr(0, eq);
    size_t open = eq + 1;
    while (open < rest.size() && IsWhiteSpace(rest[open])) ++open;
    if (open >= rest.size() || rest[open] != '\'') return Malformed(entry, R"x("=" without a quoted value)x");
    size_t close = FindShort(rest, '\'', open + 1);
    if (close == std::string_view::npos) return Malformed(entry, "unterminated quote");
    Put(out, name, rest.substr(open + 1, close - open - 1));
    size_t comma = FindShort(rest, ',', close + 1);
    if (comma == std::string_view::npos || comma + 1 == rest.size()) return {};
    rest = TrimWhiteSpace(rest.substr(comma + 1));
  }
}

// The errors of a missing bracket or brace, made once: a value that is no list or map is common
// and its error is dropped unread.
const Error& NotContain(char c) {
  static const Error errors[4] = {Error("Value is not contain ["), Error("Value is not contain ]"),
                                  Error("Value is not contain {"), Error("Value is not contain }")};
  return errors[c == '[' ? 0 : c == ']' ? 1 : c == '{' ? 2 : 3];
}

types::Result<Any> convertSlice(std::string_view value, const Type* list_type) {
  size_t open = value.find('[');
  if (open == std::string_view::npos) return NotContain('[');
  size_t close = value.find(']', open + 1);
  if (close == std::string_view::npos) return NotContain(']');
  std::string_view inner = value.substr(open + 1, close - open - 1);
  std::vector<std::string> items;
  while (true) {
    size_t comma = inner.find(',');
    items.emplace_back(TrimWhiteSpace(inner.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return convert::ConvertToType(Any(std::move(items)), list_type);
}

types::Result<Any> convertMap(std::string_view value, const Type* map_type) {
  size_t open = value.find('{');
  if (open == std::string_view::npos) return NotContain('{');
  size_t close = value.find('}', open + 1);
  if (close == std::string_view::npos) return NotContain('}');
  std::string_view inner = value.substr(open + 1, close - open - 1);
  std::map<std::string, std::string> entries;
  while (true) {
    size_t comma = inner.find(',');
    std::string_view item = inner.substr(0, comma);
    size_t colon = item.find(':');
    if (colon == std::string_view::npos || item.find(':', colon + 1) != std::string_view::npos) {
      return Error("Map Value format k:v but " + std::string(item));
    }
    entries.insert_or_assign(std::string(TrimWhiteSpace(item.substr(0, colon))), std::string(TrimWhiteSpace(item.substr(colon + 1))));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return convert::ConvertToType(Any(std::move(entries)), map_type);
}

}  // namespace internal

types::Result<std::optional<AnnotationMap>> ParseAnnotation(const types::KeyString& tag) {
  // The entry's text and its split go into this thread's scratch, whose room is kept from parse
  // to parse, so that a parse allocates only what it returns. The scratch is taken out for the
  // parse, so that a parse begun by a record's constructor on the way cannot overwrite it.
  struct Scratch {
    std::string text;
    internal::SplitAnnotations split;
  };
  thread_local Scratch kept;
  Scratch scratch = std::move(kept);
  struct GiveBack {
    Scratch& scratch;
    ~GiveBack() { kept = std::move(scratch); }
  } give_back{scratch};

  tag.Lookup("annotation", &scratch.text);
  std::string_view entry = TrimSpaces(scratch.text);
  if (entry.empty()) return std::optional<AnnotationMap>();
  if (Error err = internal::splitAnnotation(entry, scratch.split)) return err;
  if (scratch.split.empty()) return std::optional<AnnotationMap>();
  AnnotationMap out;
  for (const internal::SplitAnnotation& a : scratch.split) {
    auto [annotation, a_err] = newAnnotation(a);
    if (a_err) return a_err;
    const Type* t = annotation.type();
    out.insert_or_assign(t, std::move(annotation));
  }
  return std::optional<AnnotationMap>(std::move(out));
}

}  // namespace kelpwave::annotation

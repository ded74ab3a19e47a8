/*
 * Builds the run-time type descriptors and looks up members and methods in them. Basic types live
 * in function-local statics, while composite, function and declared types are interned in one
 * process-wide Universe under its mutex, so equal requests give the same pointer. Records go
 * another way: NewRecord makes one outside those maps, AddMember and AddMethod fill it, and Finish
 * comes last, because it adds the base methods and sorts the table that FindMethod searches. A
 * base has to be finished before the record that includes it.
 */
#include "types/thread_annotations.h"
#include "types/type.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "types/value.h"

namespace kelpwave::types {
namespace {

// The universe of descriptors built at run time. Descriptors are never freed: they are the
// process's type system, as static as the C++ types they stand for.
struct Universe {
  // Not recursive: code that runs under it must not call Intern, Func, DeclareType or
  // DeclareInterface, or the thread blocks on itself. TypeBuilder::Declared takes no lock, which
  // is why it can be called with this one held.
  types::Mutex mu;
  // Storage is part of the key, so two pointer types to the same element but with different C++
  // representations stay distinct, although they display alike.
  std::map<std::tuple<Kind, const Type*, const Type*, size_t, const Storage*>, const Type*> composites GUARDED_BY(mu);
  // Keyed by name and full module path. DeclareType and DeclareInterface share this map, so
  // whichever first claims a pair decides what both return for it.
  std::map<std::tuple<std::string, std::string>, const Type*> declared GUARDED_BY(mu);
  // Keyed by parameter and result lists. Comparing the pointers is enough, since one type has one
  // descriptor.
  std::map<std::tuple<std::vector<const Type*>, std::vector<const Type*>>, const Type*> funcs GUARDED_BY(mu);
};

Universe& U() {
  static Universe* u = new Universe;  // never destroyed: descriptors outlive static destructors
  return *u;
}

// Keeps only the last path element: for "app/web" and "Server" the slash is at 3, substr(4) gives
// "web", and the result is "web.Server". Two modules ending alike therefore display alike, though
// their descriptors differ.
std::string QualifiedName(const std::string& name, const std::string& module_path) {
  if (module_path.empty()) return name;
  size_t slash = module_path.rfind('/');
  return module_path.substr(slash == std::string::npos ? 0 : slash + 1) + "." + name;
}

}  // namespace

// Declared finds a basic type's kind by matching its name against these spellings, so changing one
// here means changing the name passed there too.
std::string_view KindName(Kind k) noexcept {
  switch (k) {
    case Kind::Invalid: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Uintptr: return "uintptr";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Complex64: return "complex64";
    case Kind::Complex128: return "complex128";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Func: return "func";
    case Kind::Interface: return "interface";
    case Kind::Map: return "map";
    case Kind::Pointer: return "ptr";
    case Kind::List: return "list";
    case Kind::Record: return "record";
  }
  return "invalid";
}

const Member* Type::FindMember(std::string_view name) const noexcept {
  for (const Member& m : members_) {
    if (m.name == name) return &m;
  }
  // Bases are searched only after all direct members have failed, so an outer member hides a
  // base's member of the same name. A member found in a base has an address function that expects
  // that base object, not the outer record.
  for (const Member& m : members_) {
    if (m.base) {
      if (const Member* found = m.type->FindMember(name)) return found;
    }
  }
  return nullptr;
}

const Method* Type::FindMethod(std::string_view name) const noexcept {
  // The binary search relies on the name order that Finish establishes; on a record not yet
  // finished it may miss a method.
  auto it = std::lower_bound(methods_.begin(), methods_.end(), name,
                             [](const Method& m, std::string_view n) { return m.name < n; });
  return it != methods_.end() && it->name == name ? &*it : nullptr;
}

namespace {

// A built-in basic type: its name is its kind name.
template <class T>
const Type* Basic(Kind k) {
  // There is one static for each T, not for each kind: a second kind with the same T would get the
  // first one's descriptor. T must therefore belong to a single kind among the callers.
  static const Type* t = TypeBuilder::Declared(KindName(k), "", nullptr, StorageOf<T>(), false);
  return t;
}

}  // namespace

// The basic types are built on first use: each function's static makes its descriptor exactly
// once, whatever order other modules' static initialisers run in.
const Type* Bool() { return Basic<bool>(Kind::Bool); }
// Has its own static because Basic<int64_t> already belongs to Int64; going through it would make
// int and int64 one type.
const Type* Int() {
  static const Type* t = [] {
    const Type* x = TypeBuilder::Declared("int", "", nullptr, StorageOf<int64_t>(), false);
    return x;
  }();
  return t;
}
const Type* Int8() { return Basic<int8_t>(Kind::Int8); }
const Type* Int16() { return Basic<int16_t>(Kind::Int16); }
const Type* Int32() { return Basic<int32_t>(Kind::Int32); }
const Type* Int64() { return Basic<int64_t>(Kind::Int64); }
const Type* Uint() {
  static const Type* t = TypeBuilder::Declared("uint", "", nullptr, StorageOf<uint64_t>(), false);
  return t;
}
const Type* Uint8() { return Basic<uint8_t>(Kind::Uint8); }
const Type* Uint16() { return Basic<uint16_t>(Kind::Uint16); }
const Type* Uint32() { return Basic<uint32_t>(Kind::Uint32); }
const Type* Uint64() { return Basic<uint64_t>(Kind::Uint64); }
const Type* Uintptr() {
  static const Type* t = TypeBuilder::Declared("uintptr", "", nullptr, StorageOf<uintptr_t>(), false);
  return t;
}
const Type* Float32() { return Basic<float>(Kind::Float32); }
const Type* Float64() { return Basic<double>(Kind::Float64); }
const Type* Complex64() { return Basic<std::complex<float>>(Kind::Complex64); }
const Type* Complex128() { return Basic<std::complex<double>>(Kind::Complex128); }
const Type* String() { return Basic<std::string>(Kind::String); }
const Type* AnyType() {
  static const Type* t = TypeBuilder::Declared("interface {}", "", nullptr, StorageOf<Any>(), true);
  return t;
}
const Type* ErrorType() {
  // Passes holds_any as false because the slot is an Error, not an Any; Declared recognises the
  // Error storage and still sets the kind to Interface.
  static const Type* t = TypeBuilder::Declared("error", "", nullptr, StorageOf<Error>(), false);
  return t;
}
const Type* Duration() {
  // The underlying type supplies kind int64, while the storage is given separately, so values are
  // held as nanoseconds objects. It displays as "time.Duration" and is not basic.
  static const Type* t =
      TypeBuilder::Declared("Duration", "time", Int64(), StorageOf<std::chrono::nanoseconds>(), false);
  return t;
}

const Type* BasicType(Kind k) noexcept {
  switch (k) {
    case Kind::Bool: return Bool();
    case Kind::Int: return Int();
    case Kind::Int8: return Int8();
    case Kind::Int16: return Int16();
    case Kind::Int32: return Int32();
    case Kind::Int64: return Int64();
    case Kind::Uint: return Uint();
    case Kind::Uint8: return Uint8();
    case Kind::Uint16: return Uint16();
    case Kind::Uint32: return Uint32();
    case Kind::Uint64: return Uint64();
    case Kind::Uintptr: return Uintptr();
    case Kind::Float32: return Float32();
    case Kind::Float64: return Float64();
    case Kind::Complex64: return Complex64();
    case Kind::Complex128: return Complex128();
    case Kind::String: return String();
    default: return nullptr;
  }
}

const Type* TypeBuilder::Declared(std::string_view name, std::string_view module_path, const Type* underlying,
                                  const Storage* storage, bool holds_any, bool interface) {
  // Owned until release() so that a throwing string copy frees the half-built descriptor.
  auto t = std::unique_ptr<Type>(new Type);
  t->name_ = name;
  t->module_path_ = module_path;
  t->storage_ = storage;
  t->holds_any_ = holds_any;
  if (underlying != nullptr) {
    t->kind_ = underlying->kind_;
    t->elem_ = underlying->elem_;
    t->key_ = underlying->key_;
    t->array_len_ = underlying->array_len_;
  } else if (interface || holds_any || storage == StorageOf<Error>()) {
    // The explicit interface flag is needed for interfaces over another C++ object, which neither
    // hold an Any nor use the Error storage.
    t->kind_ = Kind::Interface;
  } else {
    // A built-in basic type: its name is its kind's.
    for (int k = static_cast<int>(Kind::Bool); k <= static_cast<int>(Kind::String); ++k) {
      // A name that matches no kind leaves Invalid in place, and basic_ then stays false.
      if (KindName(static_cast<Kind>(k)) == name) t->kind_ = static_cast<Kind>(k);
    }
    t->basic_ = t->kind_ != Kind::Invalid;
  }
  t->display_name_ = QualifiedName(t->name_, t->module_path_);
  return t.release();
}

const Type* DeclareType(std::string_view name, std::string_view module_path, const Type* underlying) {
  Universe& u = U();
  types::MutexLock lock(u.mu);
  auto key = std::make_tuple(std::string(name), std::string(module_path));
  auto it = u.declared.find(key);
  if (it != u.declared.end()) return it->second;
  // `underlying` is read only when the pair is new, and must not be null then. An existing entry
  // is returned without comparing underlying types.
  const Type* t = TypeBuilder::Declared(name, module_path, underlying, &underlying->storage(), underlying->holds_any());
  u.declared.emplace(std::move(key), t);
  return t;
}

const Type* DeclareInterface(std::string_view name, std::string_view module_path) {
  return DeclareInterface(name, module_path, StorageOf<Any>());
}

const Type* DeclareInterface(std::string_view name, std::string_view module_path, const Storage* storage) {
  Universe& u = U();
  types::MutexLock lock(u.mu);
  auto key = std::make_tuple(std::string(name), std::string(module_path));
  auto it = u.declared.find(key);
  if (it != u.declared.end()) return it->second;
  // holds_any follows from the storage address, so passing StorageOf<Any>() here equals calling
  // the two-argument overload.
  const Type* t =
      TypeBuilder::Declared(name, module_path, nullptr, storage, storage == StorageOf<Any>(), /*interface=*/true);
  u.declared.emplace(std::move(key), t);
  return t;
}

const Type* TypeBuilder::Intern(Kind kind, const Type* elem, const Type* key, size_t len, const Storage* storage) {
  Universe& u = U();
  types::MutexLock lock(u.mu);
  auto k = std::make_tuple(kind, elem, key, len, storage);
  auto it = u.composites.find(k);
  if (it != u.composites.end()) return it->second;
  auto* t = new Type;
  t->kind_ = kind;
  t->elem_ = elem;
  t->key_ = key;
  t->array_len_ = len;
  t->storage_ = storage;
  // Element and key names are already complete, so nested names build up in steps: "[]" plus
  // "int8" gives "[]int8", and a map from string to that gives "map[string][]int8". These four
  // kinds need a non-null elem, and a map a non-null key too.
  switch (kind) {
    case Kind::List: t->display_name_ = "[]" + elem->String(); break;
    case Kind::Array: t->display_name_ = "[" + std::to_string(len) + "]" + elem->String(); break;
    case Kind::Map: t->display_name_ = "map[" + key->String() + "]" + elem->String(); break;
    case Kind::Pointer: t->display_name_ = "*" + elem->String(); break;
    default: break;
  }
  u.composites.emplace(k, t);
  return t;
}

const Type* PointerTo(const Type* elem) {
  // All pointer types made here share the void* storage and differ by elem alone. The record may
  // still be under construction, since only its address and display name are used.
  return TypeBuilder::Intern(Kind::Pointer, elem, nullptr, 0, StorageOf<void*>());
}

const Type* TypeBuilder::Func(std::vector<const Type*> params, std::vector<const Type*> results) {
  Universe& u = U();
  types::MutexLock lock(u.mu);
  // The key holds copies of both lists, which leaves the originals free to be moved into the
  // descriptor below.
  auto k = std::make_tuple(params, results);
  auto it = u.funcs.find(k);
  if (it != u.funcs.end()) return it->second;
  auto* t = new Type;
  t->kind_ = Kind::Func;
  t->storage_ = StorageOf<std::nullptr_t>();
  std::string s = "func(";
  for (size_t i = 0; i < params.size(); ++i) s += (i ? ", " : "") + params[i]->String();
  s += ")";
  // A single result stands bare and several are parenthesised: "func()", "func(int) error",
  // "func(int, string) (bool, error)".
  if (results.size() == 1) s += " " + results[0]->String();
  if (results.size() > 1) {
    s += " (";
    for (size_t i = 0; i < results.size(); ++i) s += (i ? ", " : "") + results[i]->String();
    s += ")";
  }
  t->display_name_ = std::move(s);
  t->params_ = std::move(params);
  t->results_ = std::move(results);
  u.funcs.emplace(std::move(k), t);
  return t;
}

// Not interned: each call makes a new descriptor, so the caller must keep the pointer and build
// each record type once.
Type* TypeBuilder::NewRecord(std::string_view name, std::string_view module_path, const Storage* storage) {
  auto* t = new Type;
  t->kind_ = Kind::Record;
  t->name_ = name;
  t->module_path_ = module_path;
  t->storage_ = storage;
  t->display_name_ = QualifiedName(t->name_, t->module_path_);
  return t;
}

void TypeBuilder::AddMember(Type* record, Member m) { record->members_.push_back(std::move(m)); }

void TypeBuilder::AddMethod(Type* record, Method m) {
  // The test is on one ASCII byte, so an empty name or one starting with an underscore or
  // lowercase letter ends the process.
  if (m.name.empty() || m.name[0] < 'A' || m.name[0] > 'Z') {
    std::fprintf(stderr, "types: method %s of %s is not public; only public methods are described\n", m.name.c_str(),
                 record->display_name_.c_str());
    std::abort();
  }
  record->methods_.push_back(std::move(m));
}

void TypeBuilder::Finish(Type* record) {
  // A base's methods are promoted to the including record unless it declares its own of the
  // same name. The promoted method takes the including record as its receiver and passes the
  // base part on.
  for (const Member& m : record->members_) {
    if (!m.base) continue;
    for (const Method& bm : m.type->methods_) {
      // Methods promoted from earlier bases are in this list too, so when two bases share a name,
      // the one declared first wins.
      bool hidden = std::any_of(record->methods_.begin(), record->methods_.end(),
                                [&](const Method& own) { return own.name == bm.name; });
      if (hidden) continue;
      std::vector<const Type*> params(bm.type->params_.begin(), bm.type->params_.end());
      // Slot 0 is the receiver: a base's func(*Base, int) becomes func(*Record, int). Each
      // method's type must have at least that one parameter.
      params[0] = PointerTo(record);
      // PointerTo and Func both take the Universe mutex, so Finish must run without it held.
      const Type* fn = Func(std::move(params), bm.type->results_);
      auto address = m.address;
      const Type* base_type = m.type;
      const Type* self_type = record;
      // This may itself be a promoted wrapper. With C including B and B including A, a call on C
      // shifts the receiver to B, then to A.
      auto inner = bm.call;
      record->methods_.push_back(
          Method{bm.name, bm.module_path, fn, [=](std::span<const Value> args, std::span<Any> results) -> Error {
                   if (args.empty()) return inner(args, results);
                   void* self = internal::Receiver(self_type, args[0]);
                   if (self == nullptr) return inner(args, results);  // reports the receiver mismatch
                   // The arguments again with the base part as the receiver; on the stack for the usual few.
                   constexpr size_t kInline = 8;
                   Value inline_args[kInline];
                   std::vector<Value> heap_args;
                   Value* shifted = inline_args;
                   // Eight arguments, receiver included, still fit inline; a ninth moves them all
                   // to the heap. The vector lives until the call returns, so `shifted` stays
                   // valid.
                   if (args.size() > kInline) {
                     heap_args.resize(args.size());
                     shifted = heap_args.data();
                   }
                   std::copy(args.begin(), args.end(), shifted);
                   // Replaces just the receiver, with the base's type and its address inside the
                   // same object, so the method works on the caller's record and not on a copy.
                   shifted[0] = Value(base_type, address(self));
                   return inner(std::span<const Value>(shifted, args.size()), results);
                 }});
    }
  }
  // Sorting waits until all promotions are in, as they were appended in base order.
  std::sort(record->methods_.begin(), record->methods_.end(),
            [](const Method& a, const Method& b) { return a.name < b.name; });
}

}  // namespace kelpwave::types

// Type descriptors of the runtime type model.
//
// A Type describes one type: its kind, name, module path and display name, its element and key
// types, and for a record its members and public methods. Descriptors are built once, on first
// use, live as long as the process and are compared by address: two descriptors are equal
// exactly when they describe the same type.
//
// Every descriptor also knows the C++ object that stores its values (its Storage). Several
// descriptors may share one storage (int and int64 both store an int64_t; a declared type
// `ScopeType` stores a std::string like the built-in string type) while staying distinct types.
//
// Thread safety: descriptors are immutable once returned; every function here may be called from
// any thread. Building (TypeOf, PointerTo, ...) is serialised internally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"
#include "types/key_string.h"

namespace kelpwave::types {

class Any;
class Value;
class Type;

enum class Kind : uint8_t {
  Invalid,
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  Complex64,
  Complex128,
  String,
  Array,
  Func,
  Interface,
  Map,
  Pointer,
  List,
  Record,
};

// "bool", "int8", "list", "record", ...
std::string_view KindName(Kind k) noexcept;

// How values of a type are held in memory: the operations over its C++ object. Built by
// StorageOf<T>() once for each C++ type and told apart by address.
// Bytes a dynamic value (Any) holds in place before it stores its data on the heap.
inline constexpr size_t kAnyInlineSize = 32;

struct Storage {
  size_t size;
  size_t align;
  // Trivially copyable and small enough for a dynamic value's inline buffer: copied bytewise
  // and destroyed by forgetting, without an indirect call.
  bool plain;
  // Fits a dynamic value's inline buffer.
  bool fits_inline;
  void (*construct)(void* dst);                 // zero value
  void (*copy)(void* dst, const void* src);     // copy-construct
  void (*move)(void* dst, void* src) noexcept;  // move-construct
  void (*destroy)(void* p) noexcept;
  void (*assign)(void* dst, const void* src);   // copy-assign
  bool (*equal)(const void* a, const void* b);  // null when the type has no equality
  size_t (*hash)(const void* p);                // null when not hashable

  // Scalar access by kind, for the kinds whose values are numbers, flags or text. Each is null
  // where it does not apply. Complex values travel as their two parts.
  bool (*get_bool)(const void*);
  void (*set_bool)(void*, bool);
  int64_t (*get_int)(const void*);
  void (*set_int)(void*, int64_t);
  uint64_t (*get_uint)(const void*);
  void (*set_uint)(void*, uint64_t);
  double (*get_float)(const void*);
  void (*set_float)(void*, double);
  void (*get_complex)(const void*, double parts[2]);
  void (*set_complex)(void*, double re, double im);
  std::string_view (*get_string)(const void*);
  void (*set_string)(void*, std::string_view);

  // Lists and fixed-size arrays.
  size_t (*len)(const void*);
  size_t (*cap)(const void*);
  void (*resize)(void*, size_t n);   // lists only
  void (*reserve)(void*, size_t n);  // lists and maps
  void* (*index)(void*, size_t i);

  // Maps: insert copies key and element, replacing an equal key's element. for_each visits
  // every entry in the map's own order.
  void (*map_set)(void* m, const void* key, const void* elem);
  void (*map_for_each)(const void* m, void* ctx, void (*fn)(void* ctx, const void* key, const void* elem));
  const void* (*map_find)(const void* m, const void* key);
  void (*map_clear)(void* m);

  // Pointers: the pointee's address or null; new_elem points the pointer at a new zero value
  // (null where the pointer type cannot own, such as a raw pointer); set_address points it at
  // an existing object (raw pointers only).
  void* (*deref)(const void* p);
  void (*new_elem)(void* p);
  void (*set_address)(void* p, void* target);
};

// One member of a record, in declaration order. A base includes another record whole; its name
// is its type's name and its members count as members of the including record.
struct Member {
  std::string name;
  const Type* type;
  KeyString tag;
  bool base;
  bool exported;
  // Address of this member inside a record object of the including type.
  void* (*address)(void* record);
};

// One public method. `type` is a function type whose first parameter is the receiver (a
// pointer to the record). Call takes the receiver first, then one handle per parameter, each
// of its parameter's type (or, for an interface parameter, of any type); it returns the
// results in order. CallInto does the same with the results stored into `results`, which
// must have room for all of them (type->results().size()), so that a caller that calls often
// can keep them on its stack; `call` is what both run.
struct Method {
  std::string name;
  std::string module_path;  // empty: only public methods are described
  const Type* type;
  std::function<Error(std::span<const Value> args, std::span<Any> results)> call;

  // Out of line: the result's destructor needs Any complete, which it is not here.
  Result<std::vector<Any>> Call(std::span<const Value> args) const;
  Error CallInto(std::span<const Value> args, std::span<Any> results) const { return call(args, results); }
};

class Type {
 public:
  Kind kind() const noexcept { return kind_; }
  // Whether this is one of the seventeen built-in basic types (not a type declared on one).
  bool is_basic() const noexcept { return basic_; }
  // The declared name; for a built-in basic type its kind name; empty for unnamed types.
  const std::string& name() const noexcept { return name_; }
  // Empty for built-in and unnamed types.
  const std::string& module_path() const noexcept { return module_path_; }
  // How messages show the type: "int8", "string", "[]string", "map[string]int", "*web.Server".
  const std::string& display_name() const noexcept { return display_name_; }
  const std::string& String() const noexcept { return display_name_; }

  // Pointed-to type (pointer), element type (list, array, map); null otherwise.
  const Type* elem() const noexcept { return elem_; }
  // Key type of a map; null otherwise.
  const Type* key() const noexcept { return key_; }
  // Length of a fixed-size array.
  size_t array_len() const noexcept { return array_len_; }

  // Record members in declaration order, bases included as members of their own.
  std::span<const Member> members() const noexcept { return members_; }
  // The member with this name, looking into bases (depth first, own members before a base's).
  // Null when none.
  const Member* FindMember(std::string_view name) const noexcept;

  // Public methods sorted by name, those of bases included unless hidden by an own method.
  std::span<const Method> methods() const noexcept { return methods_; }
  const Method* FindMethod(std::string_view name) const noexcept;

  // Function types: parameter and result types.
  std::span<const Type* const> params() const noexcept { return params_; }
  std::span<const Type* const> results() const noexcept { return results_; }

  // Whether values of the type can be compared for equality (and so serve as map keys).
  bool comparable() const noexcept { return storage_->equal != nullptr; }
  // Interface types whose slot holds an Any (the any type and most declared interfaces); the
  // error type is an interface whose slot holds an Error, and an interface declared over a C++
  // object (DeclareInterface with a storage) holds that object.
  bool holds_any() const noexcept { return holds_any_; }

  const Storage& storage() const noexcept { return *storage_; }

 private:
  friend struct TypeBuilder;
  Type() = default;

  Kind kind_ = Kind::Invalid;
  bool basic_ = false;
  bool holds_any_ = false;
  std::string name_;
  std::string module_path_;
  std::string display_name_;
  const Type* elem_ = nullptr;
  const Type* key_ = nullptr;
  size_t array_len_ = 0;
  std::vector<Member> members_;
  std::vector<Method> methods_;
  std::vector<const Type*> params_;
  std::vector<const Type*> results_;
  const Storage* storage_ = nullptr;
};

// The built-in types. Int and Uint are 64 bits wide (stored as int64_t and uint64_t) but are
// types of their own, as is Uintptr.
const Type* Bool();
const Type* Int();
const Type* Int8();
const Type* Int16();
const Type* Int32();
const Type* Int64();
const Type* Uint();
const Type* Uint8();
const Type* Uint16();
const Type* Uint32();
const Type* Uint64();
const Type* Uintptr();
const Type* Float32();
const Type* Float64();
const Type* Complex64();
const Type* Complex128();
const Type* String();
// The interface with no operations; its slot holds an Any.
const Type* AnyType();
// The error type; its slot holds an Error.
const Type* ErrorType();
// Duration: a declared type of kind int64 counting nanoseconds, stored as
// std::chrono::nanoseconds.
const Type* Duration();

// The descriptor of a built-in basic kind, or null for other kinds.
const Type* BasicType(Kind k) noexcept;

// A declared type: a type of its own named `name` in `module_path`, with the kind, storage,
// element and key types of `underlying`. Each call with the same name and module path returns
// the same descriptor (the first call's underlying type wins).
const Type* DeclareType(std::string_view name, std::string_view module_path, const Type* underlying);

// The pointer type to `elem`, stored as a raw pointer; the same descriptor as TypeOf<E*>().
const Type* PointerTo(const Type* elem);

// A declared interface type whose slot holds an Any. Interned like DeclareType.
const Type* DeclareInterface(std::string_view name, std::string_view module_path);
// A declared interface type whose slot holds a C++ object of `storage` instead of an Any: a
// std::shared_ptr to an abstract class, say. Its values pass as they are, by identity; the
// storage must be a pointer's (its slot is nil when the pointer is null). Interned like
// DeclareType.
const Type* DeclareInterface(std::string_view name, std::string_view module_path, const Storage* storage);

// Internal to the type model: assembles descriptors. Used by reflect.h.
struct TypeBuilder {
  static const Type* Intern(Kind kind, const Type* elem, const Type* key, size_t len, const Storage* storage);
  static Type* NewRecord(std::string_view name, std::string_view module_path, const Storage* storage);
  static void AddMember(Type* record, Member m);
  static void AddMethod(Type* record, Method m);
  static void Finish(Type* record);  // sorts methods, adds those of bases
  static const Type* Func(std::vector<const Type*> params, std::vector<const Type*> results);
  static const Type* Declared(std::string_view name, std::string_view module_path, const Type* underlying,
                              const Storage* storage, bool holds_any, bool interface = false);
};

}  // namespace kelpwave::types

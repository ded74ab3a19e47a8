// Dynamic values and value handles of the runtime type model.
//
// Any is a dynamic value: a type descriptor with data, or absent. It owns a copy of its data;
// small values (numbers, flags, short texts, pointers) are held inline without a heap
// allocation.
//
// Value is a handle: a descriptor with the address of data stored elsewhere (in a record
// member, a list element, an Any). It does not own the data and must not outlive it. Through a
// handle data can be read, replaced, dereferenced, indexed, walked and called.
//
// Thread safety: like the data they refer to. Concurrent reads are safe; a write needs the
// caller's own exclusion.
#pragma once

#include <complex>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "types/error.h"
#include "types/type.h"

namespace kelpwave::types {

template <class T>
const Type* TypeOf();
template <class T>
const Storage* StorageOf();
namespace internal {
template <class T>
bool StoredAs(const Type* t);
}

class Value;

class Any {
 public:
  Any() noexcept = default;
  // Plain data (numbers, flags, small trivially copyable records) is copied bytewise in line;
  // everything else through its storage.
  Any(const Any& o) {
    if (o.type_ == nullptr) return;
    if (o.type_->storage().plain) {
      CopyPlain(o);
    } else {
      CopySlow(o);
    }
  }
  Any(Any&& o) noexcept {
    if (o.type_ == nullptr) return;
    if (o.type_->storage().plain) {
      CopyPlain(o);
    } else {
      MoveSlow(o);
    }
    o.type_ = nullptr;
    o.data_ = nullptr;
  }
  Any& operator=(const Any& o);
  Any& operator=(Any&& o) noexcept;
  ~Any() {
    if (type_ != nullptr) Reset();
  }

  // A value of C++ type T, typed TypeOf<T>(). A character string or std::string_view becomes a
  // std::string.
  template <class T, class D = std::decay_t<T>>
  requires(!std::is_same_v<D, Any> && !std::is_same_v<D, Value>) Any(T&& v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*> || std::is_same_v<D, std::string_view>) {
      Emplace<std::string>(TypeOf<std::string>(), std::string(v));
    } else {
      Emplace<D>(TypeOf<D>(), std::forward<T>(v));
    }
  }

  // A value of `type`, which must be stored as T (declared types, int versus int64, ...).
  template <class T, class D = std::decay_t<T>>
  Any(const Type* type, T&& v) {
    if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*> || std::is_same_v<D, std::string_view>) {
      Emplace<std::string>(type, std::string(v));
    } else {
      Emplace<D>(type, std::forward<T>(v));
    }
  }

  // The zero value of `type`.
  static Any Zero(const Type* type);

  bool has_value() const noexcept { return type_ != nullptr; }
  // Null when absent.
  const Type* type() const noexcept { return type_; }

  // The data as T when the value is stored as T, otherwise null.
  template <class T>
  const T* As() const noexcept {
    return internal::StoredAs<T>(type_) ? static_cast<const T*>(data()) : nullptr;
  }
  template <class T>
  T* As() noexcept {
    return internal::StoredAs<T>(type_) ? static_cast<T*>(data()) : nullptr;
  }

  // The held data; null when absent.
  const void* data() const noexcept { return data_; }
  void* data() noexcept { return data_; }

  // A handle to the held data: writable through the non-const overload only.
  Value Ref() noexcept;
  Value Ref() const noexcept;

  void Reset() noexcept {
    if (type_ == nullptr) return;
    if (type_->storage().plain) {
      type_ = nullptr;
      data_ = nullptr;
      return;
    }
    ResetSlow();
  }

  // Same type and equal data; false when the type has no equality.
  friend bool operator==(const Any& a, const Any& b);
  // Hash consistent with ==; 0 for types without a hash.
  size_t Hash() const;

 private:
  static constexpr size_t kInlineSize = kAnyInlineSize;
  void ResetSlow() noexcept;
  void CopyPlain(const Any& o) noexcept {
    std::memcpy(buf_, o.buf_, kInlineSize);
    data_ = buf_;
    type_ = o.type_;
  }
  void CopySlow(const Any& o);
  void MoveSlow(Any& o) noexcept;
  static bool inline_(const Type* t) noexcept { return t->storage().fits_inline; }
  void* Allocate(const Type* t);

  template <class T, class U>
  void Emplace(const Type* type, U&& v) {
    if (type == nullptr || &type->storage() != StorageOf<T>()) StorageMismatch(type);
    void* p;
    if constexpr (sizeof(T) <= kInlineSize && alignof(T) <= alignof(std::max_align_t)) {
      p = data_ = buf_;  // what inline_ decides for T's storage, known here at compile time
    } else {
      p = Allocate(type);
    }
    new (p) T(std::forward<U>(v));
    type_ = type;
  }
  [[noreturn, gnu::cold]] static void StorageMismatch(const Type* type);

  const Type* type_ = nullptr;
  // buf_ when the data fits in place, else its heap block: one load finds it either way, and the
  // pointer fills what would otherwise be padding before the aligned buffer.
  void* data_ = nullptr;
  alignas(std::max_align_t) unsigned char buf_[kInlineSize];
};

class Value {
 public:
  Value() noexcept = default;
  Value(const Type* type, void* data, bool settable = true) noexcept : type_(type), data_(data), settable_(settable) {}

  // A handle to a C++ object, typed TypeOf<T>().
  template <class T>
  static Value Of(T& obj) {
    return Value(TypeOf<T>(), &obj);
  }

  bool valid() const noexcept { return type_ != nullptr && data_ != nullptr; }
  const Type* type() const noexcept { return type_; }
  Kind kind() const noexcept { return type_ ? type_->kind() : Kind::Invalid; }
  void* data() const noexcept { return data_; }
  // False for members that are not exported and what lies below them, and for the data inside
  // an interface value.
  bool CanSet() const noexcept { return settable_; }

  template <class T>
  T* As() const noexcept {
    return internal::StoredAs<T>(type_) ? static_cast<T*>(data_) : nullptr;
  }

  // A copy of the data; for an interface holding an Any, the value inside it.
  Any Get() const;
  // Replaces the data with `v`, which must have this handle's type; an interface that holds an
  // Any takes a value of any type (absent included), the error type takes an error.
  Error Set(const Any& v) const;
  Error Set(const Value& v) const;

  // Scalars by kind. Reading a kind that does not match gives zero or empty; setting one is
  // ignored. Bools: Bool. Signed integers: Int. Unsigned integers and uintptr: Uint. Floats:
  // Float. Complex numbers: Complex. Strings: Str.
  bool Bool() const;
  int64_t Int() const;
  uint64_t Uint() const;
  double Float() const;
  std::complex<double> Complex() const;
  std::string_view Str() const;
  void SetBool(bool v) const;
  void SetInt(int64_t v) const;
  void SetUint(uint64_t v) const;
  void SetFloat(double v) const;
  void SetComplex(std::complex<double> v) const;
  void SetString(std::string_view v) const;

  // Pointers and interfaces: whether nothing is pointed to or held.
  bool IsNil() const;
  // Pointer: the pointee (invalid when null). Interface: the value held (read-only).
  Value Elem() const;
  // Pointer: points it at a new zero value and returns that; invalid where the pointer type
  // cannot own its pointee (raw pointers).
  Value NewElem() const;

  // Lists and arrays.
  size_t Len() const;
  size_t Cap() const;
  Value Index(size_t i) const;
  void Resize(size_t n) const;  // lists only
  void Reserve(size_t n) const;

  // Records.
  size_t NumMembers() const { return type_->members().size(); }
  const Member& MemberInfo(size_t i) const { return type_->members()[i]; }
  Value MemberAt(size_t i) const;
  // By name, looking into bases; invalid when there is none.
  Value MemberByName(std::string_view name) const;

  // Maps. Keys and elements must have the map's key and element types.
  size_t MapLen() const { return Len(); }
  Error MapSet(const Any& key, const Any& elem) const;
  Error MapSet(const Value& key, const Value& elem) const;
  void MapClear() const;
  // Calls fn(Value key, Value elem) for each entry; both handles are read-only.
  template <class F>
  void MapRange(F&& fn) const {
    struct Ctx {
      F* fn;
      const Type* t;
    } ctx{&fn, type_};
    type_->storage().map_for_each(data_, &ctx, [](void* c, const void* k, const void* e) {
      auto* x = static_cast<Ctx*>(c);
      (*x->fn)(Value(x->t->key(), const_cast<void*>(k), false), Value(x->t->elem(), const_cast<void*>(e), false));
    });
  }

  // Deep comparison with the zero value of the type: empty text, 0, false, a null pointer, an
  // absent interface, an empty list or map, an array or record whose parts are all zero.
  bool IsZero() const;

 private:
  const Type* type_ = nullptr;
  void* data_ = nullptr;
  bool settable_ = false;
};

}  // namespace kelpwave::types

#include "types/reflect.h"

/*
 * Implements owned dynamic values and the non-owning handles that read and write typed memory
 * through a descriptor's table of storage functions. An Any keeps its object in its own buffer or
 * in one heap block; a Value only carries type, address and a writable flag. Ref and Get lead from
 * one to the other: Ref borrows the Any's object, Get copies into a new Any. Descriptors are
 * compared by address before memory is touched as a given type, and navigation from handle to
 * handle decides afresh whether the result may be written. The helpers at the end turn handles
 * into raw receiver and argument addresses for method calls.
 */
#include "types/value.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "types/format.h"

namespace kelpwave::types {

// ---- Any ----

void* Any::Allocate(const Type* t) {
  // Sets data_ but not type_: the memory holds no object yet, so callers set type_ only after
  // constructing one in it.
  const Storage& s = t->storage();
  data_ = inline_(t) ? buf_ : ::operator new(s.size, std::align_val_t(s.align));
  return data_;
}

// Aborts because the storage functions cast raw memory to the type's C++ object; a descriptor
// paired with another object would make them misread it.
void Any::StorageMismatch(const Type* type) {
  std::fprintf(stderr, "types: a value stored as another C++ type cannot be of type %s\n",
               type ? type->String().c_str() : "<nil>");
  std::abort();
}

// Needs a non-null type_. Comparing data_ with buf_ tells whether a heap block exists, and that
// block must be freed with the alignment it was allocated with.
void Any::ResetSlow() noexcept {
  const Storage& s = type_->storage();
  s.destroy(data_);
  if (data_ != buf_) ::operator delete(data_, std::align_val_t(s.align));
  type_ = nullptr;
  data_ = nullptr;
}

void Any::CopySlow(const Any& o) {
  if (o.type_->storage().copy == nullptr) {
    std::fprintf(stderr, "types: values of type %s cannot be copied\n", o.type_->String().c_str());
    std::abort();
  }
  void* p = Allocate(o.type_);
  o.type_->storage().copy(p, o.data());
  type_ = o.type_;
}

void Any::MoveSlow(Any& o) noexcept {
  // An object in the buffer has to be moved across, since its address belongs to o; a heap object
  // just changes owner. Either way o's type_ and data_ stay as they were, so the caller must clear
  // them without destroying the object again.
  if (o.data_ == o.buf_) {
    o.type_->storage().move(buf_, o.buf_);
    o.type_->storage().destroy(o.buf_);
    data_ = buf_;
  } else {
    data_ = o.data_;
  }
  type_ = o.type_;
}

Any& Any::operator=(const Any& o) {
  if (this != &o) {
    // Copying before the old value is released keeps *this intact if the copy throws, and lets o
    // be a part of the value that *this holds.
    Any copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Any& Any::operator=(Any&& o) noexcept {
  if (this != &o) {
    Reset();
    // Reset has already released the old value, so the move constructor can run on this memory
    // without a destructor call first.
    new (this) Any(std::move(o));
  }
  return *this;
}

Any Any::Zero(const Type* type) {
  Any a;
  if (type == nullptr) return a;
  if (type->storage().construct == nullptr) {
    std::fprintf(stderr, "types: type %s has no zero value\n", type->String().c_str());
    std::abort();
  }
  void* p = a.Allocate(type);
  type->storage().construct(p);
  a.type_ = type;
  return a;
}

// The handle borrows the object: it must not be used after this Any is reset, reassigned or
// destroyed.
Value Any::Ref() noexcept { return Value(type_, type_ ? data() : nullptr, true); }
// The const_cast is needed because a handle stores a plain pointer; the false flag is what makes
// the Set functions refuse to write.
Value Any::Ref() const noexcept { return Value(type_, type_ ? const_cast<void*>(data()) : nullptr, false); }

// Types must match exactly: an int 1 and an int64 1 differ although both are stored as int64_t.
// Two empty values are equal, while a value whose type has no equality is unequal even to itself.
bool operator==(const Any& a, const Any& b) {
  if (a.type_ != b.type_) return false;
  if (a.type_ == nullptr) return true;
  auto eq = a.type_->storage().equal;
  return eq != nullptr && eq(a.data(), b.data());
}

// Mixes in the descriptor's address, as equality does, so the result has meaning only within this
// process. Empty and unhashable values give 0.
size_t Any::Hash() const {
  if (type_ == nullptr || type_->storage().hash == nullptr) return 0;
  return type_->storage().hash(data()) ^ (std::hash<const void*>{}(type_)*31);
}

// ---- Value ----

Any Value::Get() const {
  if (!valid()) return Any();
  // An interface slot yields a copy of the Any inside it, never an Any wrapping an Any.
  if (type_->holds_any()) return *static_cast<const Any*>(data_);
  Any a = Any::Zero(type_);
  type_->storage().assign(a.data(), data_);
  return a;
}

Error Value::Set(const Any& v) const {
  if (!valid()) return Error("types: Set on an invalid handle");
  if (!settable_) return Error("types: Set on a handle that cannot be written (" + type_->String() + ")");
  if (type_->holds_any()) {
    *static_cast<Any*>(data_) = v;
    return {};
  }
  // Identity of descriptors, not of storage, decides: an int64 value is refused by an int slot. An
  // empty Any has a null type and is refused here too, though an interface slot above accepts it
  // and becomes nil.
  if (v.type() != type_) {
    return Error("types: value of type " + (v.type() ? v.type()->String() : std::string("<nil>")) +
                 " is not assignable to type " + type_->String());
  }
  type_->storage().assign(data_, v.data());
  return {};
}

Error Value::Set(const Value& v) const {
  if (!valid()) return Error("types: Set on an invalid handle");
  if (!settable_) return Error("types: Set on a handle that cannot be written (" + type_->String() + ")");
  // Get makes a separate copy first, so v may refer to this very slot or to something inside it.
  if (type_->holds_any()) return Set(v.Get());
  if (v.type() != type_ || !v.valid()) {
    return Error("types: value of type " + (v.type() ? v.type()->String() : std::string("<nil>")) +
                 " is not assignable to type " + type_->String());
  }
  if (v.data_ != data_) type_->storage().assign(data_, v.data_);
  return {};
}

// The scalar getters return false, zero or empty text when the handle is invalid or its storage
// lacks the accessor. A caller that must tell this from a real zero has to check the kind first.
bool Value::Bool() const {
  auto f = valid() ? type_->storage().get_bool : nullptr;
  return f ? f(data_) : false;
}
int64_t Value::Int() const {
  auto f = valid() ? type_->storage().get_int : nullptr;
  return f ? f(data_) : 0;
}
uint64_t Value::Uint() const {
  auto f = valid() ? type_->storage().get_uint : nullptr;
  return f ? f(data_) : 0;
}
double Value::Float() const {
  auto f = valid() ? type_->storage().get_float : nullptr;
  return f ? f(data_) : 0;
}
std::complex<double> Value::Complex() const {
  auto f = valid() ? type_->storage().get_complex : nullptr;
  if (!f) return {};
  double parts[2];
  f(data_, parts);
  return {parts[0], parts[1]};
}
std::string_view Value::Str() const {
  auto f = valid() ? type_->storage().get_string : nullptr;
  return f ? f(data_) : std::string_view();
}
// The condition groups as (valid and settable) ? setter : null, so the scalar setters silently do
// nothing on an invalid, read-only or wrong-kind handle; use Set where a failure must be reported.
void Value::SetBool(bool v) const {
  if (auto f = valid() && settable_ ? type_->storage().set_bool : nullptr) f(data_, v);
}
void Value::SetInt(int64_t v) const {
  if (auto f = valid() && settable_ ? type_->storage().set_int : nullptr) f(data_, v);
}
void Value::SetUint(uint64_t v) const {
  if (auto f = valid() && settable_ ? type_->storage().set_uint : nullptr) f(data_, v);
}
void Value::SetFloat(double v) const {
  if (auto f = valid() && settable_ ? type_->storage().set_float : nullptr) f(data_, v);
}
void Value::SetComplex(std::complex<double> v) const {
  if (auto f = valid() && settable_ ? type_->storage().set_complex : nullptr) f(data_, v.real(), v.imag());
}
void Value::SetString(std::string_view v) const {
  if (auto f = valid() && settable_ ? type_->storage().set_string : nullptr) f(data_, v);
}

// The order of the interface cases matters: a slot holds an Any, or an object with a deref
// function, and only what remains is read as an Error, where ok means nil. Lists and maps are
// never nil, even when empty.
bool Value::IsNil() const {
  if (!valid()) return true;
  switch (type_->kind()) {
    case Kind::Pointer: return type_->storage().deref(data_) == nullptr;
    case Kind::Interface:
      if (type_->holds_any()) return !static_cast<const Any*>(data_)->has_value();
      if (type_->storage().deref != nullptr) return type_->storage().deref(data_) == nullptr;
      return static_cast<const Error*>(data_)->ok();
    default: return false;
  }
}

Value Value::Elem() const {
  if (!valid()) return {};
  if (type_->kind() == Kind::Pointer) {
    void* p = type_->storage().deref(data_);
    // The pointee is writable even through a read-only pointer handle, since the flag covers the
    // pointer itself and not its target.
    return p ? Value(type_->elem(), p, true) : Value();
  }
  if (type_->holds_any()) {
    auto* a = static_cast<Any*>(data_);
    // The contents of an interface are read-only; to change them, Set the interface slot as a
    // whole.
    return a->has_value() ? Value(a->type(), a->data(), false) : Value();
  }
  return {};
}

Value Value::NewElem() const {
  // Requires a writable handle because the pointer itself changes.
  if (!valid() || type_->kind() != Kind::Pointer || !settable_ || type_->storage().new_elem == nullptr) return {};
  type_->storage().new_elem(data_);
  return Elem();
}

size_t Value::Len() const {
  auto f = valid() ? type_->storage().len : nullptr;
  return f ? f(data_) : 0;
}
size_t Value::Cap() const {
  auto f = valid() ? type_->storage().cap : nullptr;
  return f ? f(data_) : Len();
}
Value Value::Index(size_t i) const {
  if (!valid() || type_->storage().index == nullptr || i >= Len()) return {};
  // List elements are writable even when the list handle is not, so a read-only list still allows
  // Index(0).SetInt(5) while Resize does nothing. Array elements are part of the array's own
  // object and inherit its flag.
  bool settable = type_->kind() == Kind::List ? true : settable_;
  return Value(type_->elem(), type_->storage().index(data_, i), settable);
}
void Value::Resize(size_t n) const {
  if (auto f = valid() && settable_ ? type_->storage().resize : nullptr) f(data_, n);
}
void Value::Reserve(size_t n) const {
  if (auto f = valid() && settable_ ? type_->storage().reserve : nullptr) f(data_, n);
}

// Unchecked: the handle must be a valid record and i below the member count. An unexported member
// can be read but yields a read-only handle.
Value Value::MemberAt(size_t i) const {
  const Member& m = type_->members()[i];
  return Value(m.type, m.address(data_), settable_ && m.exported);
}

Value Value::MemberByName(std::string_view name) const {
  if (!valid() || type_->kind() != Kind::Record) return {};
  // Own members, including a base under its type's name, are tried before any base is entered, so
  // they hide inherited ones. Bases are then searched in declaration order, each to its full depth
  // before the next.
  for (size_t i = 0; i < NumMembers(); ++i) {
    if (MemberInfo(i).name == name) return MemberAt(i);
  }
  for (size_t i = 0; i < NumMembers(); ++i) {
    if (MemberInfo(i).base) {
      Value v = MemberAt(i).MemberByName(name);
      if (v.valid()) return v;
    }
  }
  return {};
}

// An empty Any becomes an invalid handle here: stored as nil where the map's key or element type
// holds an Any, rejected with an error otherwise.
Error Value::MapSet(const Any& key, const Any& elem) const { return MapSet(key.Ref(), elem.Ref()); }

Error Value::MapSet(const Value& key, const Value& elem) const {
  if (!valid() || type_->kind() != Kind::Map) return Error("types: MapSet on a value that is not a map");
  if (!settable_) return Error("types: MapSet on a map that cannot be written");
  // An interface element or key takes a value of any type: box it first.
  Any kbox, ebox;
  // These point at the caller's objects or, after boxing, at the local boxes, which live until
  // map_set has copied from them.
  const void* k = key.data();
  const void* e = elem.data();
  if (type_->key()->holds_any() && key.type() != type_->key()) {
    kbox = key.Get();
    k = &kbox;
  } else if (key.type() != type_->key() || !key.valid()) {
    return Error("types: map key of type " + (key.type() ? key.type()->String() : "<nil>") +
                 " is not assignable to type " + type_->key()->String());
  }
  if (type_->elem()->holds_any() && elem.type() != type_->elem()) {
    ebox = elem.Get();
    e = &ebox;
  } else if (elem.type() != type_->elem() || !elem.valid()) {
    return Error("types: map element of type " + (elem.type() ? elem.type()->String() : "<nil>") +
                 " is not assignable to type " + type_->elem()->String());
  }
  // Reached only once both key and element have passed, so a type error leaves the map unchanged.
  type_->storage().map_set(data_, k, e);
  return {};
}

void Value::MapClear() const {
  if (valid() && settable_ && type_->kind() == Kind::Map) type_->storage().map_clear(data_);
}

bool Value::IsZero() const {
  if (!valid()) return true;
  const Storage& s = type_->storage();
  switch (type_->kind()) {
    case Kind::Bool: return !Bool();
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return Int() == 0;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uintptr: return Uint() == 0;
    case Kind::Float32:
    case Kind::Float64: {
      double f = Float();
      // Negative zero compares equal to 0, so the sign bit is checked as well: -0.0 does not count
      // as zero.
      return f == 0 && !std::signbit(f);
    }
    case Kind::Complex64:
    case Kind::Complex128: {
      auto c = Complex();
      return c.real() == 0 && c.imag() == 0 && !std::signbit(c.real()) && !std::signbit(c.imag());
    }
    case Kind::String: return Str().empty();
    // Pointers are not followed: a pointer to a zero int is itself not zero.
    case Kind::Pointer:
    case Kind::Interface: return IsNil();
    case Kind::List:
    case Kind::Map: return Len() == 0;
    case Kind::Array:
      for (size_t i = 0; i < Len(); ++i) {
        if (!Index(i).IsZero()) return false;
      }
      return true;
    case Kind::Record:
      // Unexported members count too, since MemberAt restricts only writing.
      for (size_t i = 0; i < NumMembers(); ++i) {
        if (!MemberAt(i).IsZero()) return false;
      }
      return true;
    case Kind::Func:
    case Kind::Invalid: return s.equal == nullptr;
  }
  return true;
}

// ---- method calls ----

Result<std::vector<Any>> Method::Call(std::span<const Value> args) const {
  std::vector<Any> results(type->results().size());
  // On failure the results vector is dropped, including anything the call had already stored in
  // it.
  if (Error err = call(args, results)) return err;
  return results;
}

namespace internal {

// Accepts the record itself or a pointer to it, by exact descriptor; a nil pointer, like a
// mismatch, gives null, which the caller must check before the call.
void* Receiver(const Type* record, const Value& v) {
  if (!v.valid()) return nullptr;
  if (v.type() == record) return v.data();
  if (v.kind() == Kind::Pointer && v.type()->elem() == record) return v.type()->storage().deref(v.data());
  return nullptr;
}

// The result points into v's object or at *boxed, so both must outlive the call that uses it. Null
// means the argument does not fit.
const void* Argument(const Type* param, const Value& v, Any* boxed) {
  if (param->holds_any()) {
    // An interface parameter takes any value: the handle's own Any when it is one, else a box.
    if (v.type() == param && v.valid()) return v.data();
    *boxed = v.Get();
    return boxed;
  }
  if (v.type() == param && v.valid()) return v.data();
  // A handle on an interface slot is opened one level: a slot holding an int serves an int
  // parameter, while an empty slot gives null.
  if (v.kind() == Kind::Interface && v.type()->holds_any()) {
    Value inner = v.Elem();
    if (inner.type() == param) return inner.data();
  }
  return nullptr;
}

Error CallError(std::string_view method, std::string_view what) {
  return Error("call of " + std::string(method) + ": " + std::string(what));
}

void StorageMismatch(std::string_view where, const Type* declared) {
  // A string_view need not end in a null character, so its length is passed as the precision.
  std::fprintf(stderr, "types: member %.*s cannot be of type %s: it is stored as another C++ type\n",
               static_cast<int>(where.size()), where.data(), declared->String().c_str());
  std::abort();
}

}  // namespace internal
}  // namespace kelpwave::types

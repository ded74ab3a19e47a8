// How C++ types map onto descriptors, and how a record describes itself.
//
// Default mapping (TypeOf<T>()):
//   bool, int8_t ... int64_t, uint8_t ... uint64_t, float, double,
//   std::complex<float|double>, std::string       the basic types (int64_t is int64, not int)
//   std::chrono::nanoseconds                      Duration
//   Any                                           the any type; Error: the error type
//   std::vector<E>, std::array<E, N>              list, fixed-size array
//   std::map<K, V>, std::unordered_map<K, V>      map
//   E*, std::shared_ptr<E>                        pointer
//   a class with `static const Type* Reflect()`   whatever Reflect returns (records)
//   anything else                                 a specialisation of Describe<T> (for a
//                                                 handle known only by pointer: Opaque)
// A specialisation of Describe<T> wins over the default mapping, so that a C++ type the mapping
// would misread (a std::shared_ptr to an abstract class that stands for an interface) can say
// what it is; it must be visible wherever TypeOf<T> is used, so it belongs beside T.
//
// A record describes itself beside its definition:
//
//   struct Sample : Base {
//     std::string Name;
//     int64_t Count = 0;
//     std::string Hello() const;
//     static const types::Type* Reflect();
//   };
//
//   const types::Type* Sample::Reflect() {
//     static const types::Type* t = types::Record<Sample>("Sample", "kelpwave/sample")
//         .Base<Base>()
//         .Field<&Sample::Name>("Name", R"(json:"name")")
//         .Field<&Sample::Count>("Count", R"(json:"count")", types::Int())  // int, not int64
//         .Method<&Sample::Hello>("Hello")
//         .Build();
//     return t;
//   }
//
// A member's described name may differ from its C++ identifier; exported-ness follows the
// described name's first letter (upper case: exported). A record type that refers to itself
// through its members is not supported.
#pragma once

#include <array>
#include <chrono>
#include <complex>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "types/type.h"
#include "types/value.h"

namespace kelpwave::types {

// Specialise for a C++ type that is neither a described record nor in the default mapping:
//   template <> struct Describe<MyType> { static const Type* Get(); };
template <class T>
struct Describe;

// Scalar access for a storage type whose kind is a number, flag or text. Specialise for a C++
// type of your own that stands for a declared scalar type.
template <class T>
struct ScalarTraits {};

namespace internal {

template <class T>
inline constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
struct IsComplex : std::false_type {};
template <class F>
struct IsComplex<std::complex<F>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsArray : std::false_type {};
template <class E, size_t N>
struct IsArray<std::array<E, N>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsShared : std::false_type {};
template <class E>
struct IsShared<std::shared_ptr<E>> : std::true_type {};

// Whether T is a complete type here; a pointer to an incomplete one (a C library's handle) is
// still described, but cannot make its pointee.
template <class T>
concept Complete = requires { sizeof(T); };

template <class T>
concept Described = requires {
  { Describe<T>::Get() } -> std::convertible_to<const Type*>;
};

template <class T>
concept HasReflect = requires {
  { T::Reflect() } -> std::convertible_to<const Type*>;
};

template <class T>
concept Hashable = requires(const T& v) {
  { std::hash<T>{}(v) } -> std::convertible_to<size_t>;
};

template <class T>
constexpr bool EqualityOf() {
  if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return false;  // lists and maps have no equality
  } else if constexpr (IsArray<T>::value) {
    return EqualityOf<typename T::value_type>();
  } else {
    return std::equality_comparable<T>;
  }
}

template <class T>
constexpr void FillScalar(Storage& s) {
  using Tr = ScalarTraits<T>;
  if constexpr (requires(const T& v) { Tr::GetBool(v); }) {
    s.get_bool = [](const void* p) { return Tr::GetBool(*static_cast<const T*>(p)); };
    s.set_bool = [](void* p, bool v) { Tr::SetBool(*static_cast<T*>(p), v); };
  }
  if constexpr (requires(const T& v) { Tr::GetInt(v); }) {
    s.get_int = [](const void* p) { return Tr::GetInt(*static_cast<const T*>(p)); };
    s.set_int = [](void* p, int64_t v) { Tr::SetInt(*static_cast<T*>(p), v); };
  }
  if constexpr (requires(const T& v) { Tr::GetUint(v); }) {
    s.get_uint = [](const void* p) { return Tr::GetUint(*static_cast<const T*>(p)); };
    s.set_uint = [](void* p, uint64_t v) { Tr::SetUint(*static_cast<T*>(p), v); };
  }
  if constexpr (requires(const T& v) { Tr::GetFloat(v); }) {
    s.get_float = [](const void* p) { return Tr::GetFloat(*static_cast<const T*>(p)); };
    s.set_float = [](void* p, double v) { Tr::SetFloat(*static_cast<T*>(p), v); };
  }
  if constexpr (requires(const T& v) { Tr::GetComplex(v); }) {
    s.get_complex = [](const void* p, double parts[2]) {
      std::complex<double> c = Tr::GetComplex(*static_cast<const T*>(p));
      parts[0] = c.real();
      parts[1] = c.imag();
    };
    s.set_complex = [](void* p, double re, double im) { Tr::SetComplex(*static_cast<T*>(p), re, im); };
  }
  if constexpr (requires(const T& v) { Tr::GetString(v); }) {
    s.get_string = [](const void* p) { return Tr::GetString(*static_cast<const T*>(p)); };
    s.set_string = [](void* p, std::string_view v) { Tr::SetString(*static_cast<T*>(p), v); };
  }
}

template <class T>
constexpr Storage MakeStorage() {
  Storage s{};
  s.size = sizeof(T);
  s.align = alignof(T);
  s.fits_inline = sizeof(T) <= kAnyInlineSize && alignof(T) <= alignof(std::max_align_t);
  s.plain = std::is_trivially_copyable_v<T> && s.fits_inline;
  if constexpr (std::is_default_constructible_v<T>) {
    s.construct = [](void* d) { new (d) T(); };
  }
  if constexpr (std::is_copy_constructible_v<T>) {
    s.copy = [](void* d, const void* src) { new (d) T(*static_cast<const T*>(src)); };
    s.assign = [](void* d, const void* src) { *static_cast<T*>(d) = *static_cast<const T*>(src); };
  }
  s.move = [](void* d, void* src) noexcept { new (d) T(std::move(*static_cast<T*>(src))); };
  s.destroy = [](void* p) noexcept { static_cast<T*>(p)->~T(); };
  if constexpr (EqualityOf<T>()) {
    s.equal = [](const void* a, const void* b) { return *static_cast<const T*>(a) == *static_cast<const T*>(b); };
  }
  if constexpr (Hashable<T> && EqualityOf<T>()) {
    s.hash = [](const void* p) { return std::hash<T>{}(*static_cast<const T*>(p)); };
  }
  FillScalar<T>(s);

  if constexpr (IsVector<T>::value) {
    s.len = [](const void* p) { return static_cast<const T*>(p)->size(); };
    s.cap = [](const void* p) { return static_cast<const T*>(p)->capacity(); };
    s.resize = [](void* p, size_t n) { static_cast<T*>(p)->resize(n); };
    s.reserve = [](void* p, size_t n) { static_cast<T*>(p)->reserve(n); };
    s.index = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  } else if constexpr (IsArray<T>::value) {
    s.len = [](const void*) { return std::tuple_size_v<T>; };
    s.cap = s.len;
    s.index = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    s.len = [](const void* p) { return static_cast<const T*>(p)->size(); };
    if constexpr (requires(T & m) { m.reserve(1); }) {
      s.reserve = [](void* p, size_t n) { static_cast<T*>(p)->reserve(n); };
    } else {
      s.reserve = [](void*, size_t) {};
    }
    s.map_set = [](void* m, const void* k, const void* e) {
      static_cast<T*>(m)->insert_or_assign(*static_cast<const K*>(k), *static_cast<const V*>(e));
    };
    s.map_for_each = [](const void* m, void* ctx, void (*fn)(void*, const void*, const void*)) {
      for (const auto& [k, e] : *static_cast<const T*>(m)) fn(ctx, &k, &e);
    };
    s.map_find = [](const void* m, const void* k) -> const void* {
      const T& map = *static_cast<const T*>(m);
      auto it = map.find(*static_cast<const K*>(k));
      return it == map.end() ? nullptr : &it->second;
    };
    s.map_clear = [](void* m) { static_cast<T*>(m)->clear(); };
  } else if constexpr (IsShared<T>::value) {
    using E = typename T::element_type;
    s.deref = [](const void* p) -> void* {
      return const_cast<std::remove_const_t<E>*>(static_cast<const T*>(p)->get());
    };
    if constexpr (Complete<E>) {
      if constexpr (std::is_default_constructible_v<E>) {
        s.new_elem = [](void* p) { *static_cast<T*>(p) = std::make_shared<E>(); };
      }
    }
  } else if constexpr (std::is_pointer_v<T>) {
    s.deref = [](const void* p) -> void* {
      return const_cast<void*>(static_cast<const void*>(*static_cast<const T*>(p)));
    };
    s.set_address = [](void* p, void* target) { *static_cast<T*>(p) = static_cast<T>(target); };
  }
  return s;
}

template <class F>
struct MethodTraits;
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...)> {
  using Class = C;
  using Result = R;
  using Args = std::tuple<A...>;
  static constexpr bool kConst = false;
};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) const> : MethodTraits<R (C::*)(A...)> {
  static constexpr bool kConst = true;
};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) noexcept> : MethodTraits<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) const noexcept> : MethodTraits<R (C::*)(A...) const> {};

template <class Tuple>
struct ParamTypes;
template <class... A>
struct ParamTypes<std::tuple<A...>> {
  static void Append(std::vector<const Type*>& out) { (out.push_back(TypeOf<std::remove_cvref_t<A>>()), ...); }
};

template <class T>
struct ResultTypes {
  static std::vector<const Type*> Get() { return {TypeOf<T>()}; }
};
template <>
struct ResultTypes<void> {
  static std::vector<const Type*> Get() { return {}; }
};
template <class... T>
struct ResultTypes<std::tuple<T...>> {
  static std::vector<const Type*> Get() { return {TypeOf<T>()...}; }
};

// The receiver of a method call: a handle of the record type or of a pointer to it.
void* Receiver(const Type* record, const Value& v);
// An argument of parameter type `param`: the address of its data, or null when its type does
// not fit. Arguments for an interface parameter are copied into `boxed`.
const void* Argument(const Type* param, const Value& v, Any* boxed);
Error CallError(std::string_view method, std::string_view what);

// A method's results given as a tuple (a std::array is one value).
template <class R>
concept TupleResult = !IsArray<R>::value && requires {
  std::tuple_size<R>::value;
};

template <class T, auto MF, size_t... I>
Error Invoke(std::string_view name, std::span<const Value> args, std::span<Any> results, std::index_sequence<I...>) {
  using Tr = MethodTraits<decltype(MF)>;
  using Args = typename Tr::Args;
  using R = typename Tr::Result;
  constexpr size_t n = sizeof...(I);
  constexpr bool kTuple = TupleResult<R>;
  constexpr size_t kResults = [] {
    if constexpr (std::is_void_v<R>) {
      return size_t{0};
    } else if constexpr (kTuple) {
      return std::tuple_size_v<R>;
    } else {
      return size_t{1};
    }
  }();
  if (args.size() != n + 1) return CallError(name, "wrong number of arguments");
  if (results.size() < kResults) return CallError(name, "no room for the results");
  T* self = static_cast<T*>(Receiver(TypeOf<T>(), args[0]));
  if (self == nullptr) return CallError(name, "receiver is not of the method's type");
  std::array<Any, n == 0 ? 1 : n> boxed;
  std::array<const void*, n == 0 ? 1 : n> data{};
  static const std::array<const Type*, n == 0 ? 1 : n> params = {
      TypeOf<std::remove_cvref_t<std::tuple_element_t<I, Args>>>()...};
  for (size_t i = 0; i < n; ++i) {
    data[i] = Argument(params[i], args[i + 1], &boxed[i]);
    if (data[i] == nullptr)
      return CallError(name, "argument " + std::to_string(i + 1) + " is not of type " + params[i]->String());
  }
  auto call = [&]() -> decltype(auto) {
    return (self->*MF)(
        *static_cast<std::remove_cvref_t<std::tuple_element_t<I, Args>>*>(const_cast<void*>(data[I]))...);
  };
  try {
    if constexpr (std::is_void_v<R>) {
      call();
    } else if constexpr (kTuple) {
      R r = call();
      size_t j = 0;
      std::apply([&](auto&... x) { ((results[j++] = Any(std::move(x))), ...); }, r);
    } else {
      results[0] = Any(call());
    }
    return {};
  } catch (const std::exception& e) {
    return CallError(name, e.what());
  } catch (...) {
    return CallError(name, "unknown exception");
  }
}

[[noreturn]] void StorageMismatch(std::string_view where, const Type* declared);

}  // namespace internal

namespace internal {
// Constant-initialised, so that looking a storage up costs no guard.
template <class T>
inline constexpr Storage kStorage = MakeStorage<T>();
}  // namespace internal

// The storage of C++ type T. Every raw pointer shares the storage of void*, so that a pointer
// type built at run time (PointerTo) and one named in C++ are the same descriptor.
template <class T>
const Storage* StorageOf() {
  if constexpr (std::is_pointer_v<T> && !std::is_same_v<T, void*>) {
    return StorageOf<void*>();
  } else {
    return &internal::kStorage<T>;
  }
}

namespace internal {
// Whether data of descriptor `t` may be read as a T.
template <class T>
bool StoredAs(const Type* t) {
  if (t == nullptr) return false;
  if constexpr (std::is_pointer_v<T>) {
    return t == TypeOf<T>();
  } else {
    return &t->storage() == StorageOf<T>();
  }
}
}  // namespace internal

namespace internal {
// Opaque types hold no values of their own: every operation is absent.
inline constexpr Storage kOpaqueStorage{};
}  // namespace internal

// A type known only through pointers, such as a C library's handle (EVP_PKEY): a record without
// members whose values cannot be made, copied or held in a dynamic value. Pointers to it
// (T*, std::shared_ptr<T>) are ordinary pointer types. Give it from a Describe<T>
// specialisation, built once:
//   template <> struct Describe<evp_pkey_st> {
//     static const Type* Get() { static const Type* t = Opaque("EVP_PKEY", "openssl"); return t; }
//   };
inline const Type* Opaque(std::string_view name, std::string_view module_path) {
  Type* t = TypeBuilder::NewRecord(name, module_path, &internal::kOpaqueStorage);
  TypeBuilder::Finish(t);
  return t;
}

// Builds a record descriptor; see the top of this file.
template <class T>
class Record {
 public:
  Record(std::string_view name, std::string_view module_path)
      : type_(TypeBuilder::NewRecord(name, module_path, StorageOf<T>())) {}

  // A data member. `type` overrides the descriptor the member's C++ type maps to; it must be
  // stored as that C++ type.
  template <auto MP>
  Record& Field(std::string_view name, std::string_view tag = {}, const Type* type = nullptr) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*MP)>;
    if (type == nullptr) type = TypeOf<M>();
    if (&type->storage() != StorageOf<M>()) internal::StorageMismatch(name, type);
    TypeBuilder::AddMember(type_, Member{std::string(name), type, KeyString(std::string(tag)), false, Exported(name),
                                         [](void* r) -> void* { return &(static_cast<T*>(r)->*MP); }});
    return *this;
  }

  // A base record, included whole; its member name is its type's name.
  template <class B>
  Record& Base(std::string_view tag = {}) {
    static_assert(std::is_base_of_v<B, T>);
    const Type* b = TypeOf<B>();
    TypeBuilder::AddMember(type_, Member{b->name(), b, KeyString(std::string(tag)), true, Exported(b->name()),
                                         [](void* r) -> void* { return static_cast<B*>(static_cast<T*>(r)); }});
    return *this;
  }

  // A public method, by member-function pointer (of T or of a base of T).
  template <auto MF>
  Record& Method(std::string_view name) {
    using Tr = internal::MethodTraits<decltype(MF)>;
    std::vector<const Type*> params;
    params.push_back(PointerTo(type_));  // not TypeOf<T*>(): T's descriptor is still being built
    internal::ParamTypes<typename Tr::Args>::Append(params);
    const Type* fn = TypeBuilder::Func(std::move(params), internal::ResultTypes<typename Tr::Result>::Get());
    std::string n(name);
    // Only public methods are described, and a public method's module path is empty.
    TypeBuilder::AddMethod(
        type_, types::Method{n, std::string(), fn, [n](std::span<const Value> args, std::span<Any> results) {
                               return internal::Invoke<T, MF>(
                                   n, args, results, std::make_index_sequence<std::tuple_size_v<typename Tr::Args>>());
                             }});
    return *this;
  }

  const Type* Build() {
    TypeBuilder::Finish(type_);
    return type_;
  }

 private:
  static bool Exported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

  Type* type_;
};

template <class T>
const Type* TypeOf() {
  using internal::IsArray;
  using internal::IsMap;
  using internal::IsShared;
  using internal::IsVector;
  if constexpr (internal::Described<T>) {
    return Describe<T>::Get();
  } else if constexpr (std::is_same_v<T, bool>) {
    return Bool();
  } else if constexpr (std::is_same_v<T, int8_t>) {
    return Int8();
  } else if constexpr (std::is_same_v<T, int16_t>) {
    return Int16();
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return Int32();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return Int64();
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return Uint8();
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return Uint16();
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return Uint32();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return Uint64();
  } else if constexpr (std::is_same_v<T, float>) {
    return Float32();
  } else if constexpr (std::is_same_v<T, double>) {
    return Float64();
  } else if constexpr (std::is_same_v<T, std::complex<float>>) {
    return Complex64();
  } else if constexpr (std::is_same_v<T, std::complex<double>>) {
    return Complex128();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return String();
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return Duration();
  } else if constexpr (std::is_same_v<T, Any>) {
    return AnyType();
  } else if constexpr (std::is_same_v<T, Error>) {
    return ErrorType();
  } else if constexpr (IsVector<T>::value) {
    static const Type* t =
        TypeBuilder::Intern(Kind::List, TypeOf<typename T::value_type>(), nullptr, 0, StorageOf<T>());
    return t;
  } else if constexpr (IsArray<T>::value) {
    static const Type* t = TypeBuilder::Intern(Kind::Array, TypeOf<typename T::value_type>(), nullptr,
                                               std::tuple_size_v<T>, StorageOf<T>());
    return t;
  } else if constexpr (IsMap<T>::value) {
    static const Type* t = TypeBuilder::Intern(Kind::Map, TypeOf<typename T::mapped_type>(),
                                               TypeOf<typename T::key_type>(), 0, StorageOf<T>());
    return t;
  } else if constexpr (IsShared<T>::value) {
    static const Type* t = TypeBuilder::Intern(Kind::Pointer, TypeOf<std::remove_const_t<typename T::element_type>>(),
                                               nullptr, 0, StorageOf<T>());
    return t;
  } else if constexpr (std::is_pointer_v<T>) {
    // Every raw pointer is stored alike, so PointerTo(elem) finds the same descriptor.
    static const Type* t = PointerTo(TypeOf<std::remove_cv_t<std::remove_pointer_t<T>>>());
    return t;
  } else if constexpr (internal::HasReflect<T>) {
    return T::Reflect();
  } else {
    return Describe<T>::Get();
  }
}

// ScalarTraits of the built-in storage types.
template <class T>
requires(std::is_arithmetic_v<T>) struct ScalarTraits<T> {
  static bool GetBool(const T& v) requires std::is_same_v<T, bool> { return v; }
  static void SetBool(T& v, bool x) requires std::is_same_v<T, bool> { v = x; }
  static int64_t GetInt(const T& v) requires(internal::kIsInt<T>&& std::is_signed_v<T>) { return v; }
  static void SetInt(T& v, int64_t x) requires(internal::kIsInt<T>&& std::is_signed_v<T>) { v = static_cast<T>(x); }
  static uint64_t GetUint(const T& v) requires(internal::kIsInt<T>&& std::is_unsigned_v<T>) { return v; }
  static void SetUint(T& v, uint64_t x) requires(internal::kIsInt<T>&& std::is_unsigned_v<T>) { v = static_cast<T>(x); }
  static double GetFloat(const T& v) requires std::is_floating_point_v<T> { return v; }
  static void SetFloat(T& v, double x) requires std::is_floating_point_v<T> { v = static_cast<T>(x); }
};
template <class F>
struct ScalarTraits<std::complex<F>> {
  static std::complex<double> GetComplex(const std::complex<F>& v) { return {v.real(), v.imag()}; }
  static void SetComplex(std::complex<F>& v, double re, double im) { v = {static_cast<F>(re), static_cast<F>(im)}; }
};
template <>
struct ScalarTraits<std::string> {
  static std::string_view GetString(const std::string& v) { return v; }
  static void SetString(std::string& v, std::string_view x) { v.assign(x); }
};
template <>
struct ScalarTraits<std::chrono::nanoseconds> {
  static int64_t GetInt(const std::chrono::nanoseconds& v) { return v.count(); }
  static void SetInt(std::chrono::nanoseconds& v, int64_t x) { v = std::chrono::nanoseconds(x); }
};

}  // namespace kelpwave::types

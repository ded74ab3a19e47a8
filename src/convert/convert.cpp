/*
 * Converts dynamic values to basic types, and maps and lists element by element. A source is seen
 * through at most one pointer, its basic kind picks the rule, and the result holds a value or an
 * error. ConvertToType chooses by the target's descriptor and calls itself for keys and elements,
 * while the other ConvertTo functions fix the target at compile time. For basic targets an absent
 * value, a null pointer and an empty text give the zero value without an error. Declared types are
 * rejected as basic sources and targets.
 */
#include "convert/convert.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include "convert/parse.h"
#include "convert/parse_internal.h"
#include "types/format.h"

namespace kelpwave::convert {

using types::Any;
using types::Kind;
using types::Type;

namespace {

using internal::ParseStatus;

// The kind of a built-in basic type; Invalid for every other type, declared ones included.
inline Kind BasicKind(const Type* t) { return t->is_basic() ? t->kind() : Kind::Invalid; }

// A value seen through at most one pointer, without copying it: a long text behind a pointer
// must not cost an allocation on the way to a number.
struct Source {
  const Type* type = nullptr;  // null: absent value or null pointer
  // Borrowed from the Any or from what its pointer refers to, so it must not outlive them.
  const void* data = nullptr;
};

// Takes off one pointer level. A pointer to a pointer yields a Source of pointer type, for which
// BasicKind gives Invalid, so the converters report it as unsupported.
inline Source Deref(const Any& v) {
  const Type* t = v.type();
  if (t == nullptr) return {};
  if (t->kind() == Kind::Pointer) {
    void* p = t->storage().deref(v.data());
    if (p == nullptr) return {};
    return {t->elem(), p};
  }
  return {t, v.data()};
}

// An unchecked cast: T must be the stored C++ type of the kind just tested, such as int64_t for
// both Int and Int64.
template <class T>
const T& At(const void* p) {
  return *static_cast<const T*>(p);
}

std::string_view Text(const void* p) { return At<std::string>(p); }

// An integer source as 64 bits: sign-extended for the signed kinds, zero-extended otherwise.
struct IntegerBits {
  uint64_t bits;
  bool is_signed;
};

// Returns false and leaves `out` untouched for a kind that is not an integer, so callers can go on
// to their own switch. Sign extension lets one cast serve every target width: int8 -1 becomes 64
// one bits, which cut to int16 is -1 and cut to uint8 is 255.
inline bool ReadInteger(Kind k, const void* d, IntegerBits& out) {
  switch (k) {
    case Kind::Int:
    case Kind::Int64: out = {static_cast<uint64_t>(At<int64_t>(d)), true}; return true;
    case Kind::Int8: out = {static_cast<uint64_t>(int64_t{At<int8_t>(d)}), true}; return true;
    case Kind::Int16: out = {static_cast<uint64_t>(int64_t{At<int16_t>(d)}), true}; return true;
    case Kind::Int32: out = {static_cast<uint64_t>(int64_t{At<int32_t>(d)}), true}; return true;
    case Kind::Uint:
    case Kind::Uint64:
    case Kind::Uintptr: out = {At<uint64_t>(d), false}; return true;
    case Kind::Uint8: out = {At<uint8_t>(d), false}; return true;
    case Kind::Uint16: out = {At<uint16_t>(d), false}; return true;
    case Kind::Uint32: out = {At<uint32_t>(d), false}; return true;
    default: return false;
  }
}

// Truncation toward zero. Out of the target's range the result saturates at its minimum or
// maximum, and NaN gives 0: a plain cast would be undefined there.
template <class T>
T TruncateToInteger(double x) {
  using L = std::numeric_limits<T>;
  if constexpr (std::is_signed_v<T>) {
    // NaN fails both range comparisons below and would otherwise reach the cast.
    if (std::isnan(x)) return 0;
    constexpr double lo = static_cast<double>(L::min());  // -2^(n-1), exact
    constexpr double hi = -lo;                            // max + 1, exact
    if (x < lo) return L::min();
    if (x >= hi) return L::max();
    return static_cast<T>(x);
  } else {
    // Negated so that NaN lands here too. A value such as -0.5 goes on, because it truncates to 0,
    // which an unsigned type can hold.
    if (!(x > -1.0)) return 0;                                  // below zero after truncation, or NaN
    // For uint8_t this is 255 + 1 = 256. For uint64_t the maximum already rounds up to 2^64 as a
    // double, and adding 1.0 changes nothing.
    constexpr double hi = static_cast<double>(L::max()) + 1.0;  // 2^n, exact
    if (x >= hi) return L::max();
    return static_cast<T>(x);
  }
}

// Round to nearest single precision; beyond the largest float (by at least half a unit in the
// last place) the result is an infinity, as the hardware gives, without relying on a cast of an
// out-of-range value.
inline float NarrowToFloat(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;  // FLT_MAX plus half an ulp: ties go to infinity
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

template <class R>
R ToReal(double d) {
  if constexpr (std::is_same_v<R, float>) {
    return NarrowToFloat(d);
  } else {
    return d;
  }
}

[[gnu::cold, gnu::noinline]] types::Error Unsupported(const Any& v, Kind target) {
  return types::Error::Of(ErrCanNotConvertType{v, v.type(), types::BasicType(target), {}});
}

// The error carries the text as its value but v's own type as the source, so a failure behind a
// pointer shows the pointed-to text with the pointer type. Any status other than kRange is
// reported as a syntax error, so the caller must have ruled out kOk.
[[gnu::cold, gnu::noinline]] types::Error ParseFailed(const Any& v, std::string_view text, Kind target,
                                                      std::string_view func, ParseStatus st) {
  ParseError pe{std::string(func), std::string(text), std::string(st == ParseStatus::kRange ? kErrRange : kErrSyntax)};
  return types::Error::Of(
      ErrCanNotConvertType{Any(types::String(), std::string(text)), v.type(), types::BasicType(target), {pe.Error()}});
}

template <class T>
struct IsComplex : std::false_type {};
template <class F>
struct IsComplex<std::complex<F>> : std::true_type {};

// The failure of TextToInteger, out of line so that the hot path keeps no registers for it.
template <class T, Kind K>
[[gnu::noinline, gnu::cold]] types::Result<T> TextToIntegerFailed(const Any& v, const std::string& str,
                                                                  ParseStatus st) {
  return ParseFailed(v, str, K, std::is_signed_v<T> ? "ParseInt" : "ParseUint", st);
}

// A text into an integer target: the hot path (request parameters arrive as text).
template <class T, Kind K>
types::Result<T> TextToInteger(const Any& v, const std::string& str) {
  if (str.empty()) return T{};
  // The parser gets the target's width so that it can report a text out of range; the narrowing
  // casts below rely on that check.
  constexpr int bits = sizeof(T) * 8;
  // The string's whole buffer may be read, so short texts are parsed from one load.
  if constexpr (std::is_signed_v<T>) {
    int64_t n = 0;
    ParseStatus st = internal::ParseIntCore(str, bits, n, str.capacity());
    if (st != ParseStatus::kOk) [[unlikely]]
      return TextToIntegerFailed<T, K>(v, str, st);
    return static_cast<T>(n);
  } else {
    uint64_t n = 0;
    ParseStatus st = internal::ParseUintCore(str, bits, n, str.capacity());
    if (st != ParseStatus::kOk) [[unlikely]]
      return TextToIntegerFailed<T, K>(v, str, st);
    return static_cast<T>(n);
  }
}

// Every other source: absent values, pointers, numbers, flags, and the rejected types.
template <class T, Kind K>
[[gnu::noinline]] types::Result<T> OtherToInteger(const Any& v) {
  Source s = Deref(v);
  if (s.type == nullptr) return T{};
  Kind k = BasicKind(s.type);
  if (k == Kind::String) return TextToInteger<T, K>(v, At<std::string>(s.data));
  IntegerBits ib;
  // An integer wraps where a float saturates: 300 to uint8_t gives 44 (300 - 256), while 300.0
  // gives 255.
  if (ReadInteger(k, s.data, ib)) return static_cast<T>(ib.bits);  // keeps the low bits
  switch (k) {
    case Kind::Bool: return static_cast<T>(At<bool>(s.data) ? 1 : 0);
    case Kind::Float32: return TruncateToInteger<T>(At<float>(s.data));
    case Kind::Float64: return TruncateToInteger<T>(At<double>(s.data));
    case Kind::Complex64: return TruncateToInteger<T>(At<std::complex<float>>(s.data).real());
    case Kind::Complex128: return TruncateToInteger<T>(At<std::complex<double>>(s.data).real());
    default: return Unsupported(v, K);
  }
}

// Sends a direct string straight to the parser and leaves pointers and other kinds to the slower
// function. K does not affect the value: Int and Int64 share int64_t and differ in the target type
// that an error names.
template <class T, Kind K>
types::Result<T> ToInteger(const Any& v) {
  const Type* t = v.type();
  if (t != nullptr && t->is_basic() && t->kind() == Kind::String) [[likely]]
    return TextToInteger<T, K>(v, At<std::string>(v.data()));
  return OtherToInteger<T, K>(v);
}

// Float and complex targets. `R` is the precision a real number passes through on its way in:
// single for float32, complex64 and (deliberately) complex128, double for float64.
template <class T, Kind K>
types::Result<T> ToFloating(const Any& v) {
  using R = std::conditional_t<std::is_same_v<T, double>, double, float>;
  // Gives complex targets a zero imaginary part. For complex128 the number has already passed
  // through float, so the integer 16777217 (2^24 + 1) arrives as 16777216.
  constexpr auto make = [](R r) -> T {
    if constexpr (IsComplex<T>::value) {
      return T(static_cast<typename T::value_type>(r), 0);
    } else {
      return static_cast<T>(r);
    }
  };
  Source s = Deref(v);
  if (s.type == nullptr) return T{};
  Kind k = BasicKind(s.type);
  IntegerBits ib;
  // The signed flag decides how the bits are read: those of -1 taken as unsigned would give about
  // 1.8e19.
  if (ReadInteger(k, s.data, ib)) {
    // Straight from the integer to R: one rounding, not two.
    return make(ib.is_signed ? static_cast<R>(static_cast<int64_t>(ib.bits)) : static_cast<R>(ib.bits));
  }
  switch (k) {
    case Kind::String: {
      std::string_view text = Text(s.data);
      if (text.empty()) return T{};
      double d = 0;
      // The width is that of R, not of T: a text bound for complex128 is parsed at 32 bits.
      ParseStatus st = internal::ParseFloatCore(text, sizeof(R) * 8, d);
      if (st != ParseStatus::kOk) return ParseFailed(v, text, K, "ParseFloat", st);
      return make(static_cast<R>(d));  // exact: d already has R's precision
    }
    case Kind::Bool: return make(At<bool>(s.data) ? 1 : 0);
    case Kind::Float32: return make(static_cast<R>(At<float>(s.data)));
    case Kind::Float64: return make(ToReal<R>(At<double>(s.data)));
    case Kind::Complex64: {
      const auto& c = At<std::complex<float>>(s.data);
      if constexpr (IsComplex<T>::value) {
        return T(c.real(), c.imag());
      } else {
        return make(c.real());
      }
    }
    case Kind::Complex128: {
      const auto& c = At<std::complex<double>>(s.data);
      // A complex128 source bound for complex128 is returned whole and keeps its double precision,
      // unlike a float64 source, which is narrowed to float first.
      if constexpr (std::is_same_v<T, std::complex<double>>) {
        return c;
      } else if constexpr (std::is_same_v<T, std::complex<float>>) {
        return T(NarrowToFloat(c.real()), NarrowToFloat(c.imag()));
      } else {
        return make(ToReal<R>(c.real()));
      }
    }
    default: return Unsupported(v, K);
  }
}

void IntegerText(const IntegerBits& ib, std::string& out) {
  // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so
  // to_chars cannot run out of room. It writes no terminator, hence the explicit end in the
  // assign.
  char buf[24];
  std::to_chars_result r = ib.is_signed ? std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(ib.bits))
                                        : std::to_chars(buf, buf + sizeof buf, ib.bits);
  out.assign(buf, r.ptr);
}

std::string TypeName(const Type* t) { return t ? t->String() : std::string("<nil>"); }

// Wraps a typed result as an Any carrying the target's descriptor. T must be the C++ type that
// stores values of `target`; ConvertToType sees to that by pairing each kind with its converter.
// The error is moved over separately and so survives the change of type.
template <class T>
types::Result<Any> Typed(const Type* target, types::Result<T>&& r) {
  types::Result<Any> out(std::in_place, target, std::move(r.value));  // no dynamic value moved
  out.error = std::move(r.error);
  return out;
}

types::Error CanNotConvert(const Any& v, const Type* target) {
  return types::Error::Of(ErrCanNotConvertType{v, v.type(), target, {}});
}

// Keys and elements each go through ConvertToType, so nested maps and lists work. Distinct source
// keys can meet: 1.2 and 1.7 both convert to int 1, and MapSet then runs twice with that key.
types::Result<Any> ConvertMap(const Any& v, const Type* target) {
  Any out = Any::Zero(target);
  types::Value dst = out.Ref();
  types::Value src = v.Ref();
  dst.Reserve(src.MapLen());
  types::Error err;
  src.MapRange([&](const types::Value& key, const types::Value& elem) {
    // The callback returns nothing that could stop the walk, so after the first error the
    // remaining entries are skipped here.
    if (err) return;
    types::Result<Any> k = ConvertToType(key.Get(), target->key());
    if (k.error) {
      err = std::move(k.error);
      return;
    }
    types::Result<Any> e = ConvertToType(elem.Get(), target->elem());
    if (e.error) {
      err = std::move(e.error);
      return;
    }
    err = dst.MapSet(k.value, e.value);
  });
  if (err) return err;
  return out;
}

types::Result<Any> ConvertList(const Any& v, const Type* target) {
  Any out = Any::Zero(target);
  types::Value dst = out.Ref();
  types::Value src = v.Ref();
  size_t n = src.Len();
  dst.Reserve(src.Cap());
  // The elements must exist before the loop can set them through Index(i).
  dst.Resize(n);
  for (size_t i = 0; i < n; ++i) {
    types::Result<Any> e = ConvertToType(src.Index(i).Get(), target->elem());
    // The first failing element ends the conversion and drops the partial list; its error is
    // passed on without the index.
    if (e.error) return std::move(e.error);
    if (types::Error err = dst.Index(i).Set(e.value)) return err;
  }
  return out;
}

}  // namespace

// Reasons are joined with a comma and a space, so "a" and "b" end the message with ", reason: a,
// b". That part is left out when the joined text is empty.
std::string ErrCanNotConvertType::Error() const {
  std::string joined;
  for (size_t i = 0; i < reason.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += reason[i];
  }
  std::string msg = "Can not convert '" + types::FormatLiteral(value) + "' of type '" + TypeName(from) + "' to '" +
                    TypeName(to) + "'";
  if (!joined.empty()) msg += ", reason: " + joined;
  return msg;
}

// Accepts bool, int and string, directly or behind one pointer. Other integer widths, floats and
// complex numbers are unsupported here, although the integer converters take them.
types::Result<bool> ConvertToBool(const Any& v) {
  Source s = Deref(v);
  if (s.type == nullptr) return false;
  switch (BasicKind(s.type)) {
    case Kind::Bool: return At<bool>(s.data);
    case Kind::Int: return At<int64_t>(s.data) != 0;
    case Kind::String: {
      std::string_view text = Text(s.data);
      if (text.empty()) return false;
      // A negative answer means the text was not accepted, 1 means true and the rest means false.
      // ParseBool runs afterwards just to build the error.
      int b = internal::ParseBoolCore(text);
      if (b < 0) return ParseBool(text).error;  // the parser's own error, not a conversion error
      return b == 1;
    }
    default: return Unsupported(v, Kind::Bool);
  }
}

types::Result<int64_t> ConvertToInt(const Any& v) { return ToInteger<int64_t, Kind::Int>(v); }
types::Result<int8_t> ConvertToInt8(const Any& v) { return ToInteger<int8_t, Kind::Int8>(v); }
types::Result<int16_t> ConvertToInt16(const Any& v) { return ToInteger<int16_t, Kind::Int16>(v); }
types::Result<int32_t> ConvertToInt32(const Any& v) { return ToInteger<int32_t, Kind::Int32>(v); }
types::Result<int64_t> ConvertToInt64(const Any& v) { return ToInteger<int64_t, Kind::Int64>(v); }
types::Result<uint64_t> ConvertToUint(const Any& v) { return ToInteger<uint64_t, Kind::Uint>(v); }
types::Result<uint8_t> ConvertToUint8(const Any& v) { return ToInteger<uint8_t, Kind::Uint8>(v); }
types::Result<uint16_t> ConvertToUint16(const Any& v) { return ToInteger<uint16_t, Kind::Uint16>(v); }
types::Result<uint32_t> ConvertToUint32(const Any& v) { return ToInteger<uint32_t, Kind::Uint32>(v); }
types::Result<uint64_t> ConvertToUint64(const Any& v) { return ToInteger<uint64_t, Kind::Uint64>(v); }

types::Result<float> ConvertToFloat32(const Any& v) { return ToFloating<float, Kind::Float32>(v); }
types::Result<double> ConvertToFloat64(const Any& v) { return ToFloating<double, Kind::Float64>(v); }
types::Result<std::complex<float>> ConvertToComplex64(const Any& v) {
  return ToFloating<std::complex<float>, Kind::Complex64>(v);
}
types::Result<std::complex<double>> ConvertToComplex128(const Any& v) {
  return ToFloating<std::complex<double>, Kind::Complex128>(v);
}

// A complex number gives the text of its real part, so the imaginary part is lost. For an
// unsupported type the value stays empty and the error is set.
types::Result<std::string> ConvertToString(const Any& v) {
  // Filled in place and returned by name: moving a short string out costs a copy of its bytes.
  types::Result<std::string> out;
  Source s = Deref(v);
  if (s.type == nullptr) return out;
  Kind k = BasicKind(s.type);
  IntegerBits ib;
  if (ReadInteger(k, s.data, ib)) {
    IntegerText(ib, out.value);
    return out;
  }
  switch (k) {
    case Kind::String: out.value = At<std::string>(s.data); break;
    case Kind::Bool: out.value = At<bool>(s.data) ? "true" : "false"; break;
    case Kind::Float32: types::FormatFloatTo(out.value, At<float>(s.data), 32); break;
    case Kind::Float64: types::FormatFloatTo(out.value, At<double>(s.data), 64); break;
    case Kind::Complex64: types::FormatFloatTo(out.value, At<std::complex<float>>(s.data).real(), 32); break;
    case Kind::Complex128: types::FormatFloatTo(out.value, At<std::complex<double>>(s.data).real(), 64); break;
    default: out.error = Unsupported(v, Kind::String); break;
  }
  return out;
}

// The order of the checks matters. A null target has no kind to ask, and an interface target takes
// v unchanged, absent or not. Maps and lists are matched on v's own type, so a pointer to a map is
// refused. An absent v skips that step and gives the zero value for a basic target or an error for
// a map or list.
types::Result<Any> ConvertToType(const Any& v, const Type* target) {
  if (target == nullptr) return CanNotConvert(v, target);
  if (target->kind() == Kind::Interface) return v;
  if (const Type* from = v.type()) {
    if (from->kind() == Kind::Map && target->kind() == Kind::Map) return ConvertMap(v, target);
    if (from->kind() == Kind::List && target->kind() == Kind::List) return ConvertList(v, target);
  }
  // BasicKind sends declared targets to the default case, so converting to a type such as
  // ContextKey fails even though it is stored as a string.
  switch (BasicKind(target)) {
    case Kind::Bool: return Typed(target, ConvertToBool(v));
    case Kind::Int: return Typed(target, ToInteger<int64_t, Kind::Int>(v));
    case Kind::Int8: return Typed(target, ToInteger<int8_t, Kind::Int8>(v));
    case Kind::Int16: return Typed(target, ToInteger<int16_t, Kind::Int16>(v));
    case Kind::Int32: return Typed(target, ToInteger<int32_t, Kind::Int32>(v));
    case Kind::Int64: return Typed(target, ToInteger<int64_t, Kind::Int64>(v));
    case Kind::Uint: return Typed(target, ToInteger<uint64_t, Kind::Uint>(v));
    case Kind::Uint8: return Typed(target, ToInteger<uint8_t, Kind::Uint8>(v));
    case Kind::Uint16: return Typed(target, ToInteger<uint16_t, Kind::Uint16>(v));
    case Kind::Uint32: return Typed(target, ToInteger<uint32_t, Kind::Uint32>(v));
    case Kind::Uint64: return Typed(target, ToInteger<uint64_t, Kind::Uint64>(v));
    case Kind::Float32: return Typed(target, ConvertToFloat32(v));
    case Kind::Float64: return Typed(target, ConvertToFloat64(v));
    case Kind::Complex64: return Typed(target, ConvertToComplex64(v));
    case Kind::Complex128: return Typed(target, ConvertToComplex128(v));
    case Kind::String: return Typed(target, ConvertToString(v));
    default: return CanNotConvert(v, target);  // uintptr is a source only
  }
}

// Takes off one pointer level and returns the pointee as a value of its own type. A null pointer
// becomes an absent value, and a non-pointer comes back as it is.
Any Indirect(const Any& v) {
  const Type* t = v.type();
  if (t == nullptr || t->kind() != Kind::Pointer) return v;
  void* p = t->storage().deref(v.data());
  if (p == nullptr) return Any();
  return types::Value(t->elem(), p, false).Get();
}

types::Value IndirectValue(const types::Value& v) { return v.kind() == Kind::Pointer ? v.Elem() : v; }

// With `indirect` set every pointer level is removed, unlike in Indirect: for int** the test for
// Int is true and the test for Pointer is false. A null type matches nothing.
bool IsTypeKind(const Type* type, Kind kind, bool indirect) {
  if (indirect) {
    while (type != nullptr && type->kind() == Kind::Pointer) type = type->elem();
  }
  return type != nullptr && type->kind() == kind;
}

// Describes the type behind all pointer levels, so int** reports int. A null type gives a default
// TypeInfo.
TypeInfo GetTypeInfo(const Type* type) {
  while (type != nullptr && type->kind() == Kind::Pointer) type = type->elem();
  if (type == nullptr) return {};
  return {type, type->module_path(), type->name()};
}

}  // namespace kelpwave::convert

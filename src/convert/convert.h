// Value conversion: any dynamic value, above all text, into a value of a requested basic type,
// list or map; plus small helpers over type descriptors.
//
// The scalar converters ConvertToBool ... ConvertToString take one value and
//   1. dereference one pointer level (a pointer to a pointer stays and is rejected);
//   2. give the zero value for an absent value (or a null pointer);
//   3. choose by the exact type: only the built-in basic types are accepted as sources. A
//      declared type, even one of kind string or int, counts as "other" and is rejected.
// Integer targets keep the low bits of integer sources (300 as int8 is 44) and truncate floats
// toward zero; a float beyond the target's range saturates at its minimum or maximum, and NaN
// gives 0. Float targets round integers to the nearest value. Complex sources give their real
// part. Texts are parsed as described in convert/parse.h; the empty text gives the zero value.
//
// Every failure is an ErrCanNotConvertType carried by an Error:
//   if (auto* e = err.As<convert::ErrCanNotConvertType>()) ...
// with one exception: ConvertToBool of a text that is not a boolean word returns the parser's
// own error (a convert::ParseError). On failure the value returned is the target's zero value.
//
// Successful scalar conversions allocate nothing, apart from a ConvertToString result too long
// to be held inside a std::string.
//
// Thread safety: there is no state; every function may be called from any thread.
#pragma once

#include <complex>
#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "types/error.h"
#include "types/type.h"
#include "types/value.h"

namespace kelpwave::convert {

// A failed conversion. `value` and `from` are the value and its type as the caller passed them,
// except after a failed parse, where `value` is the text reached through a pointer (and `from`
// still the pointer type). `reason` holds the parser's message, if any.
struct ErrCanNotConvertType {
  types::Any value;
  const types::Type* from = nullptr;
  const types::Type* to = nullptr;
  std::vector<std::string> reason;

  // "Can not convert '<value as a literal>' of type '<from>' to '<to>'" followed by
  // ", reason: " and the reasons joined with ", " when there are any.
  std::string Error() const;
};

template <class... Reasons>
requires(std::convertible_to<Reasons, std::string>&&...) ErrCanNotConvertType
    NewErrCanNotConvertType(types::Any value, const types::Type* from, const types::Type* to, Reasons&&... reasons) {
  return ErrCanNotConvertType{std::move(value), from, to, {std::string(std::forward<Reasons>(reasons))...}};
}

// Non-zero integers of the plain `int` type are true; other integer types and floats are
// rejected. Texts must be one of the twelve boolean words (see parse.h).
types::Result<bool> ConvertToBool(const types::Any& v);

types::Result<int64_t> ConvertToInt(const types::Any& v);
types::Result<int8_t> ConvertToInt8(const types::Any& v);
types::Result<int16_t> ConvertToInt16(const types::Any& v);
types::Result<int32_t> ConvertToInt32(const types::Any& v);
types::Result<int64_t> ConvertToInt64(const types::Any& v);
types::Result<uint64_t> ConvertToUint(const types::Any& v);
types::Result<uint8_t> ConvertToUint8(const types::Any& v);
types::Result<uint16_t> ConvertToUint16(const types::Any& v);
types::Result<uint32_t> ConvertToUint32(const types::Any& v);
types::Result<uint64_t> ConvertToUint64(const types::Any& v);

types::Result<float> ConvertToFloat32(const types::Any& v);
types::Result<double> ConvertToFloat64(const types::Any& v);

types::Result<std::complex<float>> ConvertToComplex64(const types::Any& v);
// Every source except float32, complex64 and complex128 passes through single precision: the
// float64 0.1 gives a real part of 0.10000000149011612.
types::Result<std::complex<double>> ConvertToComplex128(const types::Any& v);

// Decimal integers, "true"/"false", the shortest text that reads back as the same float at its
// source's precision (no exponent), the real part of a complex value, a text unchanged.
types::Result<std::string> ConvertToString(const types::Any& v);

// Into a value of `target`:
//   - an interface target takes the value unchanged (not dereferenced);
//   - a map into a map type and a list into a list type, converting every key and element
//     with ConvertToType; the first failure is returned as it is, with no partial result;
//   - the sixteen basic types bool ... string through the scalar converters, the result typed
//     `target` (its zero value on failure);
//   - anything else (uintptr, declared types, arrays, records, pointers, a text for a list
//     type) fails with an ErrCanNotConvertType without reason.
// An absent value gives the zero value of a basic target and fails for the others.
types::Result<types::Any> ConvertToType(const types::Any& v, const types::Type* target);

// The value a pointer points to, one level only; any other value unchanged. A null pointer
// gives an absent value.
types::Any Indirect(const types::Any& v);
// The same on a handle: a pointer handle becomes a handle of its pointee (invalid when null).
types::Value IndirectValue(const types::Value& v);

// Whether `type` is of `kind`; with `indirect`, looking through any number of pointer levels.
bool IsTypeKind(const types::Type* type, types::Kind kind, bool indirect);

struct TypeInfo {
  const types::Type* type = nullptr;  // innermost type, every pointer level stripped
  std::string module_path;            // empty for built-in and unnamed types
  std::string name;                   // empty for unnamed types
};
TypeInfo GetTypeInfo(const types::Type* type);

}  // namespace kelpwave::convert

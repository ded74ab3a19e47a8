// Filling typed storage from argument texts, one text per target, matched by position.
//
// Each target is a pointer (a types::Any of pointer kind, as MethodMeta::ParamValues makes
// them) and the kind of what it points to decides how its text is read:
//   list, fixed-size array, map, record   one JSON document, through configuration::ParseJSON
//                                         and configuration::Decode with JSON keys; the
//                                         reader's error is returned unchanged
//   pointer                               refused: "Type of target[i] cannot be double ptr, ..."
//   anything else                         convert::ConvertToType of the text as a string value:
//                                         a string takes the text exactly as it is, numbers and
//                                         flags are parsed, the empty text gives the zero value,
//                                         an interface that holds any value takes the text
// The first failure ends the work: targets before it keep what was stored, the failing one
// gets nothing (a JSON document may have filled it partly), later ones are untouched. Positions
// in messages count from 0.
//
// Thread safety: no state; calls on different targets may run at once.
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

#include "types/error.h"
#include "types/value.h"

namespace kelpwave::invoke {

// A read-only view of argument texts owned by the caller: a braced list of texts, or a
// contiguous range of std::string or std::string_view (a vector, an array, a span). Like any
// view it must not outlive what it looks at; it is meant to be passed as an argument.
class Texts {
 public:
  Texts() = default;
  // The list lives until the end of the full expression it is written in: long enough for a call.
  Texts(std::initializer_list<std::string_view> texts) : views_(std::data(texts)), size_(texts.size()) {}
  template <std::ranges::contiguous_range R>
  requires std::same_as<std::ranges::range_value_t<R>, std::string> Texts(const R& texts)
      : strings_(std::ranges::data(texts)), size_(std::ranges::size(texts)) {}  // NOLINT
  template <std::ranges::contiguous_range R>
  requires std::same_as<std::ranges::range_value_t<R>, std::string_view> Texts(const R& texts)
      : views_(std::ranges::data(texts)), size_(std::ranges::size(texts)) {}  // NOLINT

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view operator[](size_t i) const noexcept { return strings_ ? std::string_view(strings_[i]) : views_[i]; }

 private:
  const std::string* strings_ = nullptr;
  const std::string_view* views_ = nullptr;
  size_t size_ = 0;
};

// Fills targets[i] from values[i] (see the top). Errors:
//   "Count of raw[%d] and targets[%d] is not same"                   nothing is filled
//   "Type of target[%d] must be ptr but is %s, value=%s"             kind name of the target
//   "Type of target[%d] cannot be double ptr, value=%s"
//   "Type conversion of value[%s] has been failed to %s[%d]"         kind name of the pointee;
//       also when the converted value cannot be stored (an interface over a C++ object)
//   "Target[%d] is a nil ptr, value=%s"                              a pointer to nothing
//   the JSON reader's error
types::Error SetValueWithJSONStringArray(Texts values, std::span<const types::Any> targets);

}  // namespace kelpwave::invoke

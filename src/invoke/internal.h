// Internal to the invoke module (and its tests).
#pragma once

#include <cstddef>
#include <string_view>

#include "types/error.h"
#include "types/value.h"

namespace kelpwave::invoke::internal {

// Decodes `text` into `storage` (what target `position` points to) by the storage's kind, as
// SetValueWithJSONStringArray does for each target.
types::Error DecodeText(std::string_view text, const types::Value& storage, size_t position);

// Whether `r` is an upper-case letter (Unicode general category Lu).
bool IsUpper(char32_t r) noexcept;

// Whether the first character of `name` (a full UTF-8 sequence, not a byte) is an upper-case
// letter; false for the empty name and for a name that does not begin with valid UTF-8.
bool isExported(std::string_view name) noexcept;

}  // namespace kelpwave::invoke::internal

// The renderings that messages are built from, shared by every module:
//   Quote        %q  a text in double quotes with backslash escapes
//   FormatValue  %v  a value plainly; a list as "[a b]"
//   FormatLiteral %#v a value in literal notation: strings quoted, numbers and flags plain,
//                    an absent value as "<nil>"
//   a type's display name (%s of a type): Type::String()
// fmt knows how to print Error (its message) and Any (as %v); "{:#}" prints an Any as %#v.
//
// All functions are pure and thread-safe.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "types/bytes.h"
#include "types/error.h"
#include "types/value.h"

namespace kelpwave::types {

// Double-quoted, with \" \\ \a \b \f \n \r \t \v escaped, other ASCII control characters and
// DEL as \xNN, non-printing code points (C1 controls, format characters, separators other than
// the blank) as \uNNNN, and each byte of an invalid UTF-8 sequence as \xNN. Printable text,
// Unicode included, is kept as it is.
std::string Quote(std::string_view text);

// Decodes the UTF-8 sequence at s[i]: its length, with the code point in *r, or 0 when the bytes
// there are not a valid, shortest-form sequence of a code point outside the surrogates.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r);

std::string FormatValue(const Any& v);
std::string FormatLiteral(const Any& v);

// "[a b c]": the items separated by single blanks, in brackets.
std::string FormatList(std::span<const std::string> items);

// The shortest decimal text that reads back as the same number at its own precision, written
// positionally (no exponent): 0.1, 1000000000000000000000, -2.5. "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v, int bits);
// The same, written into `out` (its contents replaced), so that a caller filling a result in
// place pays no copy or move of the text.
void FormatFloatTo(std::string& out, double v, int bits);

}  // namespace kelpwave::types

template <>
struct fmt::formatter<kelpwave::types::Error> : fmt::formatter<std::string_view> {
  auto format(const kelpwave::types::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

template <>
struct fmt::formatter<kelpwave::types::Any> {
  bool literal = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      literal = true;
      ++it;
    }
    return it;
  }
  auto format(const kelpwave::types::Any& v, fmt::format_context& ctx) const {
    std::string s = literal ? kelpwave::types::FormatLiteral(v) : kelpwave::types::FormatValue(v);
    return fmt::format_to(ctx.out(), "{}", s);
  }
};

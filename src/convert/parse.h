// Parsers of number and flag texts, shared by the value converter, the annotation language and
// the argument decoder.
//
// Grammar (text is never trimmed; a blank anywhere makes it invalid):
//   integers  [+|-] ( "0x"|"0X" hexdigits | "0" octdigits | decimal digits )
//             unsigned targets take no sign at all
//   floats    [+|-] ( digits ["." [digits]] | "." digits ) [ (e|E) [+|-] digits ]
//             or, in any letter case, "inf", "infinity" with an optional sign, or "nan"
//   booleans  1 t T TRUE true True / 0 f F FALSE false False, compared exactly
//
// Failures are errors of kind ParseError, whose message reads
//   ParseInt: parsing "abc": invalid syntax
// naming the operation, quoting the input and ending with the cause, "invalid syntax" or
// "value out of range". When a text is both malformed and too large, syntax wins.
//
// Thread safety: every function here is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "types/error.h"

namespace kelpwave::convert {

inline constexpr std::string_view kErrSyntax = "invalid syntax";
inline constexpr std::string_view kErrRange = "value out of range";

// The detail of a parse failure; err.As<convert::ParseError>() gives it back.
struct ParseError {
  std::string func;   // "ParseInt", "ParseUint", "ParseFloat", "ParseBool"
  std::string input;  // the text as given
  std::string cause;  // kErrSyntax or kErrRange

  std::string Error() const;
};

// A signed integer that fits in `bits` bits (8, 16, 32 or 64).
types::Result<int64_t> ParseInt(std::string_view text, int bits);

// An unsigned integer that fits in `bits` bits (8, 16, 32 or 64).
types::Result<uint64_t> ParseUint(std::string_view text, int bits);

// The number nearest to the text at `bits` precision (32 or 64). With 32 the text is rounded
// once, straight to single precision, and the result is that float widened exactly. A finite
// text beyond the largest finite value fails with kErrRange; one too small to represent gives
// a zero of its sign.
types::Result<double> ParseFloat(std::string_view text, int bits);

types::Result<bool> ParseBool(std::string_view text);

}  // namespace kelpwave::convert

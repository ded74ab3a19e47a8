/*
 * Parses number and flag texts in two layers: a core that reports only a status, and public
 * functions that wrap a failed status in a ParseError. The float core lives here; the integer and
 * boolean cores come from parse_internal.h. A float text is first matched by hand against the
 * grammar, then handed to std::from_chars for the value, and the scan's notes settle what an
 * out-of-range report means.
 */
#include "convert/parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "convert/parse_internal.h"
#include "types/format.h"

namespace kelpwave::convert {

namespace internal {
namespace {

bool EqualsIgnoreCase(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Setting bit 0x20 folds ASCII upper case onto lower case: 'I' (0x49) becomes 'i' (0x69).
    // `lower_word` must hold lower-case letters only, as nothing folds it.
    if ((static_cast<unsigned char>(s[i]) | 0x20u) != static_cast<unsigned char>(lower_word[i])) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ParseStatus ParseFloatCore(std::string_view s, int bits, double& out) {
  const char* begin = s.data();
  const char* end = begin + s.size();
  const char* p = begin;
  bool neg = false;
  bool sign = false;
  if (p != end && (*p == '+' || *p == '-')) {
    neg = *p == '-';
    sign = true;
    ++p;
  }
  std::string_view rest(p, static_cast<size_t>(end - p));
  if (EqualsIgnoreCase(rest, "inf") || EqualsIgnoreCase(rest, "infinity")) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return ParseStatus::kOk;
  }
  // A signed "nan" skips this branch, meets no digit in the scan below and ends as kSyntax.
  if (!sign && EqualsIgnoreCase(rest, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return ParseStatus::kOk;
  }

  // The library parser accepts more than our grammar ("1e" as 1, "inf(...)", "nan(...)"), so
  // the text is checked here first and only well-formed numbers reach it. While scanning, the
  // decimal position of the first significant digit is noted: the library reports underflow and
  // overflow alike, and that position tells them apart.
  int64_t magnitude = 0;  // power of ten just above the first significant digit
  bool significant = false;
  size_t digits = 0;
  for (; p != end && IsDigit(*p); ++p, ++digits) {
    // Each further integer digit, zero or not, lifts the leading one by a place: "123" ends with
    // magnitude 3, since 123 lies below 10^3.
    if (significant) {
      ++magnitude;
    } else if (*p != '0') {
      significant = true;
      magnitude = 1;
    }
  }
  if (p != end && *p == '.') {
    ++p;
    for (; p != end && IsDigit(*p); ++p, ++digits) {
      // Only zeros ahead of the first significant digit count here: "0.001" ends at -2, since
      // 0.001 lies below 10^-2.
      if (!significant) {
        if (*p != '0') {
          significant = true;
        } else {
          --magnitude;
        }
      }
    }
  }
  // Rejects texts such as "", "+", "." and ".e5", which have no digit before the exponent.
  if (digits == 0) return ParseStatus::kSyntax;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_neg = false;
    if (p != end && (*p == '+' || *p == '-')) {
      exp_neg = *p == '-';
      ++p;
    }
    if (p == end) return ParseStatus::kSyntax;
    int64_t exp = 0;
    for (; p != end && IsDigit(*p); ++p) {
      // Past the cap digits are still consumed, so that trailing garbage is found, but the value
      // stays below 10^10 and cannot overflow.
      if (exp < 1'000'000'000) exp = exp * 10 + (*p - '0');
    }
    if (p != end) return ParseStatus::kSyntax;
    magnitude += exp_neg ? -exp : exp;
  }
  if (p != end) return ParseStatus::kSyntax;

  // std::from_chars takes a leading minus but not a plus.
  const char* first = sign && !neg ? begin + 1 : begin;
  std::from_chars_result r;
  if (bits == 32) {
    float f = 0;
    r = std::from_chars(first, end, f, std::chars_format::general);
    out = f;
  } else {
    double d = 0;
    r = std::from_chars(first, end, d, std::chars_format::general);
    out = d;
  }
  if (r.ec == std::errc::result_out_of_range) {
    // A positive magnitude means at least 1, so the failure can only be overflow: "1e400" has 1 +
    // 400 = 401. Otherwise the number is too small: "-1e-400" has 1 - 400 = -399 and gives -0.0.
    if (significant && magnitude > 0) return ParseStatus::kRange;
    out = neg ? -0.0 : 0.0;
    return ParseStatus::kOk;
  }
  if (r.ec != std::errc() || r.ptr != end) return ParseStatus::kSyntax;
  return ParseStatus::kOk;
}

}  // namespace internal

namespace {

// Copies the operation name and the text, so the error does not depend on the caller's view. Any
// status but kRange reads as a syntax error.
types::Error Failure(std::string_view func, std::string_view text, internal::ParseStatus st) {
  return types::Error::Of(ParseError{std::string(func), std::string(text),
                                     std::string(st == internal::ParseStatus::kRange ? kErrRange : kErrSyntax)});
}

}  // namespace

std::string ParseError::Error() const { return func + ": parsing " + types::Quote(input) + ": " + cause; }

types::Result<int64_t> ParseInt(std::string_view text, int bits) {
  int64_t v = 0;
  // `readable` keeps its default of 0, so the core loads no byte beyond the text.
  internal::ParseStatus st = internal::ParseIntCore(text, bits, v);
  if (st != internal::ParseStatus::kOk) return Failure("ParseInt", text, st);
  return v;
}

types::Result<uint64_t> ParseUint(std::string_view text, int bits) {
  uint64_t v = 0;
  internal::ParseStatus st = internal::ParseUintCore(text, bits, v);
  if (st != internal::ParseStatus::kOk) return Failure("ParseUint", text, st);
  return v;
}

types::Result<double> ParseFloat(std::string_view text, int bits) {
  double v = 0;
  internal::ParseStatus st = internal::ParseFloatCore(text, bits, v);
  if (st != internal::ParseStatus::kOk) return Failure("ParseFloat", text, st);
  return v;
}

types::Result<bool> ParseBool(std::string_view text) {
  int b = internal::ParseBoolCore(text);
  if (b < 0) return Failure("ParseBool", text, internal::ParseStatus::kSyntax);
  return b == 1;
}

}  // namespace kelpwave::convert

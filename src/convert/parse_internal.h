// Internal to the convert module: the parsers without their error values, so that the
// converters pay for a message only when a parse fails. The integer parsers are inline because
// they sit on the hottest conversion path (request parameters to numbers).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelpwave::convert::internal {

enum class ParseStatus : uint8_t { kOk, kSyntax, kRange };

inline unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  unsigned lower = static_cast<unsigned char>(c) | 0x20u;
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return 99;
}

// One to eight decimal digits at once: the text right-aligned in a word of '0' bytes, checked
// and combined with three multiplications instead of a multiply-add per digit. `readable` is
// where the caller's storage ends (at least `end`): with eight bytes readable the word is one
// load, the bytes beyond the text shifted out unseen.
inline ParseStatus ParseEightDigits(const char* p, const char* end, const char* readable, uint64_t& out) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u;
  constexpr uint64_t kZeros = 0x3030303030303030u;
  uint64_t v;
  if (std::endian::native == std::endian::little && readable - p >= 8) {
    std::memcpy(&v, p, sizeof v);
    unsigned shift = static_cast<unsigned>(8 - (end - p)) * 8;  // 0..56
    v = (v << shift) | (kZeros & ((uint64_t{1} << shift) - 1));
  } else {
    // Shifted in from the top, so that the last digit ends in the highest byte, as a
    // little-endian load of the padded text would place it.
    v = kZeros;
    for (const char* q = p; q != end; ++q) v = (v >> 8) | (uint64_t{static_cast<unsigned char>(*q)} << 56);
  }
  // Every byte 0x30..0x39: high nibble 3, and still 3 after adding 6 to the low nibble.
  if ((v & kHigh) != kZeros || ((v + 0x0606060606060606u) & kHigh) != kZeros) return ParseStatus::kSyntax;
  v -= kZeros;
  v = v * 10 + (v >> 8);  // pairs of digits in the even bytes
  v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
      32;
  out = v;
  return ParseStatus::kOk;
}

// Digits with the base prefix, no sign, into a 64-bit magnitude.
inline ParseStatus ParseMagnitude(const char* p, const char* end, const char* readable, uint64_t& out) {
  if (p == end) return ParseStatus::kSyntax;
  unsigned base = 10;
  if (p[0] == '0' && end - p > 1) {
    if ((p[1] == 'x' || p[1] == 'X') && end - p > 2) {
      base = 16;
      p += 2;
    } else {
      base = 8;  // "0x" alone falls here and fails on the 'x'
      p += 1;
    }
  }
  uint64_t n = 0;
  if (base == 10 && end - p <= 8) return ParseEightDigits(p, end, readable, out);
  if (base == 10 && end - p <= 19) {
    // Nineteen decimal digits cannot overflow 64 bits.
    for (; p != end; ++p) {
      unsigned d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
      if (d > 9) return ParseStatus::kSyntax;
      n = n * 10 + d;
    }
    out = n;
    return ParseStatus::kOk;
  }
  bool overflow = false;
  for (; p != end; ++p) {
    unsigned d = DigitValue(*p);
    if (d >= base) return ParseStatus::kSyntax;
    if (!overflow && (__builtin_mul_overflow(n, base, &n) || __builtin_add_overflow(n, d, &n))) overflow = true;
  }
  if (overflow) return ParseStatus::kRange;
  out = n;
  return ParseStatus::kOk;
}

// `readable`: how many bytes from s.data() the caller's storage holds (0: just the text).
inline ParseStatus ParseIntCore(std::string_view s, int bits, int64_t& out, size_t readable = 0) {
  const char* p = s.data();
  const char* storage_end = p + std::max(readable, s.size());
  const char* end = p + s.size();
  bool neg = false;
  if (p != end && (*p == '+' || *p == '-')) {
    neg = *p == '-';
    ++p;
  }
  uint64_t n;
  ParseStatus st = ParseMagnitude(p, end, storage_end, n);
  if (st != ParseStatus::kOk) return st;
  uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is one less
  if (neg ? n > limit : n >= limit) return ParseStatus::kRange;
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return ParseStatus::kOk;
}

inline ParseStatus ParseUintCore(std::string_view s, int bits, uint64_t& out, size_t readable = 0) {
  // A sign is not a digit, so ParseMagnitude rejects it as invalid syntax.
  uint64_t n;
  ParseStatus st = ParseMagnitude(s.data(), s.data() + s.size(), s.data() + std::max(readable, s.size()), n);
  if (st != ParseStatus::kOk) return st;
  if (bits < 64 && n >> bits != 0) return ParseStatus::kRange;
  out = n;
  return ParseStatus::kOk;
}

// `out` gets the nearest value at `bits` precision (a float widened when bits is 32).
ParseStatus ParseFloatCore(std::string_view s, int bits, double& out);

// 1 for true, 0 for false, -1 for a text that is not one of the twelve words.
inline int ParseBoolCore(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return 1;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return 0;
  return -1;
}

}  // namespace kelpwave::convert::internal

#pragma once

// Small byte helpers shared by the parsers: ASCII case, trimming, HTTP token characters, and the
// steps of text scanners that look at eight bytes at a time.
//
// Everything here works on bytes, not on characters of any locale: only 'A'-'Z' and 'a'-'z' change
// case, and bytes above 127 are never blanks, letters or token characters. All functions are pure
// and safe to call from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kelpwave::types {

constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Whether `a` and `b` are equal when ASCII case is ignored.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Whether `s` in upper case is `upper`, without building it.
constexpr bool EqualsUpper(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (AsciiUpper(s[i]) != upper[i]) return false;
  }
  return true;
}

// The blanks of an HTTP field: space and horizontal tab.
constexpr bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
// The white space of the C locale: space, \t, \n, \v, \f, \r.
constexpr bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `s` without the leading and trailing bytes for which `blank` holds.
template <class Pred>
constexpr std::string_view TrimIf(std::string_view s, Pred blank) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// `s` without leading and trailing spaces and tabs.
constexpr std::string_view TrimSpaceTab(std::string_view s) { return TrimIf(s, IsSpaceOrTab); }
// `s` without leading and trailing white space (IsWhiteSpace).
constexpr std::string_view TrimWhiteSpace(std::string_view s) { return TrimIf(s, IsWhiteSpace); }
// `s` without leading and trailing spaces (tabs stay).
constexpr std::string_view TrimSpaces(std::string_view s) {
  return TrimIf(s, [](char c) { return c == ' '; });
}

// The characters of an HTTP token: letters, digits and !#$%&'*+-.^_`|~ (visible ASCII but for
// the separators), indexed by byte value.
inline constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

constexpr bool IsTokenChar(char c) { return kTokenChar[static_cast<unsigned char>(c)]; }

// Whether every byte of `s` is a token character; true for the empty string (callers that need a
// non-empty token check the size themselves).
constexpr bool AllTokenChars(std::string_view s) {
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Eight (four) bytes at `p` as one word, in memory order; `p` need not be aligned.
inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint32_t Load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
// The text of 4 to 8 bytes at `p` as one word: its first four bytes and its last four, which
// overlap when `n` is below 8.
inline uint64_t LoadShort(const char* p, size_t n) { return Load4(p) | uint64_t{Load4(p + n - 4)} << 32; }

// Whether any of the 8 bytes in `w` equals `b`.
inline bool HasByte8(uint64_t w, unsigned char b) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t x = w ^ (b * kOnes);
  return ((x - kOnes) & ~x & kHigh) != 0;
}

// Whether any of the 8 bytes in `w` is below `n`, for `n` up to 128.
inline bool HasByteBelow8(uint64_t w, unsigned char n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  return ((w - n * kOnes) & ~w & kHigh) != 0;
}

// Whether any of the 8 bytes in `w` is above 127.
inline bool HasHighByte8(uint64_t w) { return (w & 0x8080808080808080ull) != 0; }

}  // namespace kelpwave::types

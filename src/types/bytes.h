#pragma once

// Small byte helpers shared by the parsers: ASCII case, trimming, HTTP token characters.
//
// Everything here works on bytes, not on characters of any locale: only 'A'-'Z' and 'a'-'z' change
// case, and bytes above 127 are never blanks, letters or token characters. All functions are pure
// and safe to call from any thread.

#include <array>
#include <cstddef>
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

}  // namespace kelpwave::types

/*
 * Recases and splits the text that CORS decisions compare, changing ASCII letters only. A table
 * built at compile time tells which bytes may stand in a header name. CanonicalHeaderKey and
 * CanonicalEquals share that table and the same per-character rule, so comparing directly gives
 * the result of building the canonical form first.
 */
#include "cors/internal/internal.h"

#include <array>

namespace kelpwave::cors::internal {

namespace {

// The characters of an HTTP token: letters, digits and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsToken(std::string_view s) {
  // Unsigned, so that a byte of 128 or more reaches the table's upper half instead of becoming a
  // negative index. An empty string passes.
  for (unsigned char c : s) {
    if (!kTokenChar[c]) return false;
  }
  return true;
}

// The canonical form of the character at a position, given whether a hyphen came before it.
char CanonicalChar(char c, bool upper) {
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

}  // namespace

std::vector<std::string> ParseHeaderList(std::string_view value) {
  std::vector<std::string> names;
  // The view dies when the callback returns, so each name is copied into the list.
  ForEachHeaderName(value, [&](std::string_view name) { names.emplace_back(name); });
  return names;
}

std::vector<std::string> Convert(const std::vector<std::string>& s,
                                 const std::function<std::string(std::string_view)>& converter) {
  std::vector<std::string> out;
  out.reserve(s.size());
  for (const std::string& e : s) out.push_back(converter(e));
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!IsToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = CanonicalChar(c, upper);
    upper = c == '-';
  }
  return out;
}

bool CanonicalEquals(std::string_view name, std::string_view canonical) {
  // Recasing never changes the length, so unequal sizes settle it.
  if (name.size() != canonical.size()) return false;
  if (!IsToken(name)) return name == canonical;
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    // For "x-id" the flag runs true, false, true, false, which gives "X-Id".
    if (CanonicalChar(name[i], upper) != canonical[i]) return false;
    upper = name[i] == '-';
  }
  return true;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kelpwave::cors::internal

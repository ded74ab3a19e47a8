/*
 * Checks the three request-head rules that the parser template applies field by field: folded
 * lines, Host values and Transfer-Encoding codings. The functions keep no state and only answer
 * yes or no; the template turns the answer into a parse error. Folded reads the raw buffer beyond
 * the field's name, while the other two see just the field's value.
 */
#include "web/strict_parser.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "types/bytes.h"

namespace kelpwave::web::internal::strict {

namespace {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
constexpr bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// An IPv6 address in text, as the platform reads it.
bool IsIPv6(std::string_view s) {
  // inet_pton needs a terminating zero, which a string_view does not promise, so the text is
  // copied into a zeroed array one byte longer than the longest literal let through.
  std::array<char, INET6_ADDRSTRLEN + 1> text{};
  if (s.empty() || s.size() >= text.size()) return false;
  std::memcpy(text.data(), s.data(), s.size());
  in6_addr addr{};
  return inet_pton(AF_INET6, text.data(), &addr) == 1;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool IsIPvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t i = 1;
  while (i < s.size() && IsHex(s[i])) ++i;
  if (i == 1 || i >= s.size() || s[i] != '.' || i + 1 == s.size()) return false;
  for (++i; i < s.size(); ++i) {
    if (!IsUnreserved(s[i]) && !IsSubDelim(s[i]) && s[i] != ':') return false;
  }
  return true;
}

}  // namespace

bool Folded(const char* name_end) {
  // A field's value holds no CR (Beast ends it at the first control byte other than a tab, and
  // only a CRLF ends it well), so the first CR ends the field's first line.
  const char* p = name_end;
  while (*p != '\r') ++p;
  return p[2] == ' ' || p[2] == '\t';
}

bool ValidHost(std::string_view v) {
  size_t i = 0;
  if (!v.empty() && v[0] == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:80" the "]" is at 4, so the literal is the 3 characters "::1" and i becomes 5,
    // the ":" before the port.
    const std::string_view literal = v.substr(1, close - 1);
    if (!IsIPv6(literal) && !IsIPvFuture(literal)) return false;
    i = close + 1;
  } else {
    for (; i < v.size() && v[i] != ':'; ++i) {
      const char c = v[i];
      if (c == '%') {
        // Both digits must lie inside the value: "%4" has size 2 and is refused at i = 0, while
        // "%41" passes and the loop's own ++i then steps past its last digit.
        if (i + 2 >= v.size() || !IsHex(v[i + 1]) || !IsHex(v[i + 2])) return false;
        i += 2;
      } else if (!IsUnreserved(c) && !IsSubDelim(c)) {
        return false;
      }
    }
  }
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  for (++i; i < v.size(); ++i) {
    if (!IsDigit(v[i])) return false;
  }
  return true;
}

bool OnlyChunked(std::string_view value) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view coding = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    coding = types::TrimSpaceTab(coding);
    if (coding.empty()) continue;
    if (!types::EqualsIgnoreCase(coding, "chunked")) return false;
  }
  return true;
}

}  // namespace kelpwave::web::internal::strict

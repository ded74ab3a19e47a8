#include "cors/internal/internal.h"

#include "types/bytes.h"

namespace kelpwave::cors::internal {

namespace {

using types::AllTokenChars;

// The canonical form of the character at a position, given whether a hyphen came before it.
char CanonicalChar(char c, bool upper) { return upper ? types::AsciiUpper(c) : types::AsciiLower(c); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A character of a host-name label.
bool IsLabelChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

}  // namespace

bool Wildcard::Match(std::string_view origin) const {
  if (origin.size() < Prefix.size() + Suffix.size() || !origin.starts_with(Prefix) || !origin.ends_with(Suffix)) {
    return false;
  }
  const std::string_view star = origin.substr(Prefix.size(), origin.size() - Prefix.size() - Suffix.size());
  const char before = Prefix.empty() ? '\0' : Prefix.back();
  const char after = Suffix.empty() ? '\0' : Suffix.front();
  const size_t authority = std::string_view(Prefix).find("://");

  if (authority != std::string_view::npos && Prefix.find(':', authority + 3) != std::string::npos) {
    // In the port: digits, and at least one when nothing else follows the ":".
    for (char c : star) {
      if (!IsDigit(c)) return false;
    }
    return !star.empty() || before != ':' || IsDigit(after);
  }

  // In the host: label characters and dots, each dot (also a dot that begins Suffix) after a
  // label character, and a host that is not left empty.
  char previous = before;
  for (char c : star) {
    if (c == '.' ? !IsLabelChar(previous) : !IsLabelChar(c)) return false;
    previous = c;
  }
  if (after == '.' && !IsLabelChar(previous)) return false;
  return !star.empty() || before != '/' || IsLabelChar(after);
}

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
  if (!AllTokenChars(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = CanonicalChar(c, upper);
    upper = c == '-';
  }
  return out;
}

bool CanonicalEquals(std::string_view name, std::string_view canonical) {
  if (name.size() != canonical.size()) return false;
  if (!AllTokenChars(name)) return name == canonical;
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    if (CanonicalChar(name[i], upper) != canonical[i]) return false;
    upper = name[i] == '-';
  }
  return true;
}

std::string ToUpper(std::string_view s) { return types::AsciiUpper(s); }

std::string ToLower(std::string_view s) { return types::AsciiLower(s); }

}  // namespace kelpwave::cors::internal

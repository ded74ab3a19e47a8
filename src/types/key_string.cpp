#include "types/key_string.h"

namespace kelpwave::types {
namespace {

// Unquotes the double-quoted text `q` (quotes included), resolving the usual backslash
// escapes. Returns false when it is not well formed.
bool Unquote(std::string_view q, std::string* out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  out->clear();
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    char c = q[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i >= q.size() - 1) return false;  // a lone backslash before the closing quote
    switch (q[i]) {
      case 'n': out->push_back('\n'); break;
      case 't': out->push_back('\t'); break;
      case 'r': out->push_back('\r'); break;
      case '\\': out->push_back('\\'); break;
      case '"': out->push_back('"'); break;
      case '\'': out->push_back('\''); break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

bool KeyString::Lookup(std::string_view key, std::string* value) const {
  std::string_view s = text_;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    s.remove_prefix(i);
    if (s.empty()) break;
    // The key runs up to the colon; it holds no blanks, quotes or control characters.
    i = 0;
    while (i < s.size() && s[i] > ' ' && s[i] != ':' && s[i] != '"' && s[i] != 0x7f) ++i;
    if (i == 0 || i + 1 >= s.size() || s[i] != ':' || s[i + 1] != '"') break;
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i + 1);
    // The value is a quoted text up to the next unescaped quote.
    i = 1;
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\') ++i;
      ++i;
    }
    if (i >= s.size()) break;
    std::string_view quoted = s.substr(0, i + 1);
    s.remove_prefix(i + 1);
    if (name == key) {
      std::string v;
      if (!Unquote(quoted, &v)) break;
      if (value) *value = std::move(v);
      return true;
    }
  }
  if (value) value->clear();
  return false;
}

std::string KeyString::Get(std::string_view key) const {
  std::string v;
  Lookup(key, &v);
  return v;
}

}  // namespace kelpwave::types

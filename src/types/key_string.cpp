#include "types/key_string.h"

namespace kelpwave::types {
namespace {

// Unquotes the double-quoted text `q` (quotes included), resolving the usual backslash
// escapes. Returns false when it is not well formed. Runs without escapes are copied whole:
// annotation entries are long and seldom escaped.
bool Unquote(std::string_view q, std::string* out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  std::string_view body = q.substr(1, q.size() - 2);
  out->clear();
  out->reserve(body.size());
  while (true) {
    size_t esc = body.find('\\');
    out->append(body.substr(0, esc));
    if (esc == std::string_view::npos) return true;
    if (esc + 1 >= body.size()) return false;  // a lone backslash before the closing quote
    switch (body[esc + 1]) {
      case 'n': out->push_back('\n'); break;
      case 't': out->push_back('\t'); break;
      case 'r': out->push_back('\r'); break;
      case '\\': out->push_back('\\'); break;
      case '"': out->push_back('"'); break;
      case '\'': out->push_back('\''); break;
      default: return false;
    }
    body.remove_prefix(esc + 2);
  }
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
    // The value is a quoted text up to the next unescaped quote, found with the library's
    // (vectorised) search rather than byte by byte.
    i = 1;
    while (true) {
      size_t quote = s.find('"', i);
      size_t esc = quote == std::string_view::npos ? quote : s.substr(0, quote).find('\\', i);
      if (esc == std::string_view::npos) {
        i = quote;
        break;
      }
      i = esc + 2;  // past the escaped character, which may be a quote
    }
    if (i == std::string_view::npos) break;
    std::string_view quoted = s.substr(0, i + 1);
    s.remove_prefix(i + 1);
    if (name == key) {
      // Straight into *value, so that a caller's string keeps its room from call to call.
      std::string scratch;
      if (!Unquote(quoted, value != nullptr ? value : &scratch)) break;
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

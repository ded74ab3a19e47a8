/*
 * Turns a configuration::Node tree into canonical JSON text by appending to one output string.
 * AppendJSON picks the form by node kind and calls itself for list items; maps go through
 * AppendMap, which sorts the members and comes back to AppendJSON for their values.
 * WriteSigninResult parses a text into such a tree and writes it again beside a token. Nesting in
 * the value becomes recursion here, so stack use grows with its depth.
 */
#include "service/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "types/format.h"

namespace kelpwave::service {
namespace {

using configuration::Node;

// What a byte of a string needs: 0 nothing, 1 an escape of its own, 2 a look at the UTF-8
// sequence it starts.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

void AppendMap(std::string& out, const Node& map) {
  std::vector<const Node*> members;
  members.reserve(map.children.size());
  for (const Node& m : map.children) members.push_back(&m);
  // Stable, so that among members of one key the document's last comes last.
  std::stable_sort(members.begin(), members.end(), [](const Node* a, const Node* b) { return a->key < b->key; });
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < members.size(); ++i) {
    // Equal keys are neighbours after the sort, so only the last of a run is written. The comma
    // hangs on first, not on i: for keys a, a, b index 0 is skipped and index 1 must still come
    // without a comma.
    if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, members[i]->key);
    out.push_back(':');
    AppendJSON(out, *members[i]);
  }
  out.push_back('}');
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t copied = 0;  // bytes of `s` already in `out`
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const uint8_t cls = kByteClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    std::string_view replacement;
    size_t len = 1;
    if (cls == 2) {
      char32_t rune;
      len = types::DecodeRune(s, i, &rune);
      // A length of 0 means no valid sequence starts here: one byte is replaced and the scan
      // resumes at the next.
      if (len == 0) {
        replacement = "\\ufffd";
        len = 1;
      } else if (rune == 0x2028) {
        replacement = "\\u2028";
      } else if (rune == 0x2029) {
        replacement = "\\u2029";
      } else {
        i += len;
        continue;
      }
    }
    out.append(s.data() + copied, i - copied);
    if (cls == 1) {
      AppendEscape(out, c);
    } else {
      out += replacement;
    }
    i += len;
    copied = i;
  }
  out.append(s.data() + copied, s.size() - copied);
  out.push_back('"');
}

void AppendJSONNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back, in the form d[.ddd]e(+|-)dd, laid out again below.
  char sci[40];
  const std::to_chars_result r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  char digits[24];
  size_t n = 0;
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') digits[n++] = s[i];
  }
  int exp = 0;
  // Skips the e and the sign, since from_chars takes no leading plus; the sign is applied below.
  // 1.5e-07 gives digits 15, n 2 and exp -7, which is written as 1.5e-7.
  std::from_chars(s.data() + e + 2, s.data() + s.size(), exp);
  if (s[e + 1] == '-') exp = -exp;

  if (exp < -6 || exp > 20) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    char buf[8];
    const std::to_chars_result x = std::to_chars(buf, buf + sizeof buf, std::abs(exp));
    out.append(buf, x.ptr);
  } else if (exp < 0) {
    out += "0.";
    // With exp -6 and digits 1 this adds five zeros: 0.000001.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(exp) + 1 >= n) {
    // All digits lie before the point: 17 digits with exp 19 need 20 places, so three zeros
    // follow.
    out.append(digits, n);
    out.append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
  }
}

void AppendJSON(std::string& out, const Node& value) {
  switch (value.kind) {
    case Node::Kind::Null: out += "null"; return;
    case Node::Kind::Bool: out += value.flag ? "true" : "false"; return;
    // Integers beyond 2^53 may change on the way through double: 9007199254740993 is written as
    // 9007199254740992.
    case Node::Kind::Int: AppendJSONNumber(out, static_cast<double>(value.integer)); return;
    case Node::Kind::Uint: AppendJSONNumber(out, static_cast<double>(value.unsigned_)); return;
    case Node::Kind::Float: AppendJSONNumber(out, value.real); return;
    case Node::Kind::String: AppendJSONString(out, value.text); return;
    case Node::Kind::List: {
      out.push_back('[');
      for (size_t i = 0; i < value.children.size(); ++i) {
        if (i) out.push_back(',');
        AppendJSON(out, value.children[i]);
      }
      out.push_back(']');
      return;
    }
    case Node::Kind::Map: AppendMap(out, value); return;
  }
}

types::Result<std::string> WriteSigninResult(std::string_view auth_token, std::string_view domain_member) {
  auto [member, err] = configuration::ParseJSON(domain_member);
  if (err) return err;
  std::string out;
  // The fixed text and the token's quotes take 32 of the 36 bytes; escapes can still make the
  // string grow.
  out.reserve(auth_token.size() + domain_member.size() + 36);
  out += R"({"authToken":)";
  AppendJSONString(out, auth_token);
  out += R"(,"domainMember":)";
  AppendJSON(out, member);
  out.push_back('}');
  return out;
}

}  // namespace kelpwave::service

/*
 * Turns values into text in two notations: a plain one, and a literal one that adds type names and
 * quotes strings. FormatValue and FormatLiteral enter Render, which walks interfaces, pointers,
 * lists, maps and records recursively and hands scalars to RenderScalar. Floats go through
 * FormatG, which chooses between an exponent and the fixed form that FormatFloatTo writes. Literal
 * strings go through Quote, which reads UTF-8 with DecodeRune.
 */
#include "types/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kelpwave::types {
// Reads the UTF-8 sequence at i, which must be below s.size() because the first byte is read
// unchecked. Returns its length, or 0 when it is malformed or cut off, and then leaves *r as it
// was. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC and the result is 3.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n;
  char32_t cp;
  if (c < 0x80) {
    *r = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    // C0 and C1 are left out of this range because they could only begin overlong forms of ASCII.
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Has to precede the loop, which indexes up to i + n - 1 without checking.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0), surrogates, and values past the last code
  // point (F4 90 80 80 decodes to 0x110000).
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *r = cp;
  return n;
}

namespace {

// Code points outside ASCII that are not shown as they are: C1 controls, separators other than
// the blank, format characters and noncharacters.
bool NonPrinting(char32_t r) {
  // The 0xFFFE mask drops the plane and the lowest bit, so it catches the last two code points of
  // every plane, such as 0x1FFFE and 0x1FFFF.
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
         (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
         (r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xE0000 && r <= 0xE007F);
}

// Writes exactly `digits` digits, padded with zeros; higher bits of v would be lost, so the caller
// picks a width that fits.
void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(v >> (4 * d)) & 0xF]);
}

// %v of a float: the shortest text that reads back, with an exponent when the decimal exponent
// is below -4 or at least 21.
std::string FormatG(double v, int bits) {
  // NaN and infinities have to leave here, since their text has no exponent for the search below
  // to find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // A 32-bit value is narrowed first, so its digits are the shortest for a float: 0.1f gives 0.1,
  // not 0.10000000149011612.
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 21) {
    // At least two exponent digits: 1e+21, 1e-05.
    std::string mant(sci.substr(0, e));
    char sign = exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    // Parsing the exponent lost its leading zero, which is put back here: 0.000015 has exp -5 and
    // becomes 1.5e-05.
    return mant + "e" + sign + (a < 10 ? "0" : "") + std::to_string(a);
  }
  return FormatFloat(v, bits);
}

std::string FormatComplex(std::complex<double> c, int bits) {
  std::string im = FormatG(c.imag(), bits);
  // +Inf already carries its sign, but NaN and non-negative numbers do not; 1 and 2 give (1+2i).
  if (im[0] != '-' && im[0] != '+') im = "+" + im;
  return "(" + FormatG(c.real(), bits) + im + "i)";
}

std::string Render(const Value& v, bool literal, bool top);

std::string RenderScalar(const Value& v, bool literal) {
  switch (v.kind()) {
    case Kind::Bool: return v.Bool() ? "true" : "false";
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return std::to_string(v.Int());
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: return std::to_string(v.Uint());
    case Kind::Uintptr: {
      if (!literal) return std::to_string(v.Uint());
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v.Uint()));
      return buf;
    }
    case Kind::Float32: return FormatG(v.Float(), 32);
    case Kind::Float64: return FormatG(v.Float(), 64);
    case Kind::Complex64: return FormatComplex(v.Complex(), 32);
    case Kind::Complex128: return FormatComplex(v.Complex(), 64);
    case Kind::String: return literal ? Quote(v.Str()) : std::string(v.Str());
    default: return {};
  }
}

// `top` holds until the walk enters a container or follows a pointer.
std::string Render(const Value& v, bool literal, bool top) {
  if (!v.valid()) return "<nil>";
  const Type* t = v.type();
  switch (t->kind()) {
    case Kind::Interface: {
      if (t->holds_any()) {
        Value inner = v.Elem();
        // Passing `top` on lets a pointer held directly in an any still be followed.
        return inner.valid() ? Render(inner, literal, top) : (literal ? t->String() + "(nil)" : "<nil>");
      }
      if (t->storage().deref != nullptr) {  // an interface over a C++ object: shown by its address
        void* p = t->storage().deref(v.data());
        if (p == nullptr) return literal ? t->String() + "(nil)" : "<nil>";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", p);
        return literal ? t->String() + "(" + buf + ")" : buf;
      }
      // An interface type that gets this far must store an Error, because the cast is unchecked.
      const Error& e = *static_cast<const Error*>(v.data());
      return e.ok() ? "<nil>" : (literal ? Quote(e.message()) : e.message());
    }
    case Kind::Pointer: {
      void* p = t->storage().deref(v.data());
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", p);
      if (p == nullptr) return literal ? "(" + t->String() + ")(nil)" : "<nil>";
      // Only an outermost pointer is followed; inner ones print as addresses, so a record that
      // points back to itself ends after one level.
      if (top && !literal &&
          (t->elem()->kind() == Kind::Record || t->elem()->kind() == Kind::List || t->elem()->kind() == Kind::Map)) {
        return "&" + Render(v.Elem(), false, false);
      }
      return literal ? "(" + t->String() + ")(" + buf + ")" : buf;
    }
    case Kind::List:
    case Kind::Array: {
      std::string s = literal ? t->String() + "{" : "[";
      for (size_t i = 0; i < v.Len(); ++i) {
        if (i) s += literal ? ", " : " ";
        s += Render(v.Index(i), literal, false);
      }
      return s + (literal ? "}" : "]");
    }
    case Kind::Map: {
      std::vector<std::pair<std::string, std::string>> entries;
      v.MapRange([&](Value k, Value e) { entries.emplace_back(Render(k, literal, false), Render(e, literal, false)); });
      // Sorting the rendered text makes the output independent of iteration order, but integer
      // keys 2 and 10 come out as 10, 2.
      std::sort(entries.begin(), entries.end());
      std::string s = literal ? t->String() + "{" : "map[";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) s += literal ? ", " : " ";
        s += entries[i].first + ":" + entries[i].second;
      }
      return s + (literal ? "}" : "]");
    }
    case Kind::Record: {
      std::string s = literal ? t->String() + "{" : "{";
      for (size_t i = 0; i < v.NumMembers(); ++i) {
        if (i) s += literal ? ", " : " ";
        if (literal) s += v.MemberInfo(i).name + ":";
        s += Render(v.MemberAt(i), literal, false);
      }
      return s + "}";
    }
    case Kind::Func: return literal ? "(" + t->String() + ")(nil)" : "<func>";
    default: break;
  }
  std::string s = RenderScalar(v, literal);
  // A declared scalar type shows its name in literal notation, except strings and the built-ins.
  if (literal && BasicType(t->kind()) != t && t->kind() != Kind::String && t->kind() != Kind::Bool) {
    return t->String() + "(" + s + ")";
  }
  return s;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: AppendHex(out, "\\x", c, 2); break;
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    // Only the one bad byte is escaped, and decoding starts afresh at the next: E2 followed by an
    // opening parenthesis gives \xe2(.
    if (n == 0) {
      AppendHex(out, "\\x", c, 2);
      ++i;
    } else if (NonPrinting(r)) {
      // Four digits reach only 0xFFFF; 0xE0001 needs the long form, \U000e0001.
      if (r > 0xFFFF) {
        AppendHex(out, "\\U", r, 8);
      } else {
        AppendHex(out, "\\u", r, 4);
      }
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatValue(const Any& v) { return Render(v.Ref(), false, true); }
// `top` has no effect here, as Render acts on it only in plain notation.
std::string FormatLiteral(const Any& v) { return Render(v.Ref(), true, true); }

// Items go in as they are, without quotes; an empty list gives [].
std::string FormatList(std::span<const std::string> items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s.push_back(' ');
    s += items[i];
  }
  s.push_back(']');
  return s;
}

// Replaces whatever `out` held, and never writes an exponent.
void FormatFloatTo(std::string& out, double v, int bits) {
  if (std::isnan(v)) {
    out = "NaN";
    return;
  }
  if (std::isinf(v)) {
    out = v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The plain shortest form is faster than the fixed one and is the same text whenever it comes
  // out without an exponent. Short texts are written straight into the string's own buffer.
  out.assign(15, '\0');  // what a std::string holds without allocating
  std::to_chars_result r = bits == 32 ? std::to_chars(out.data(), out.data() + out.size(), static_cast<float>(v))
                                      : std::to_chars(out.data(), out.data() + out.size(), v);
  // Fails for text over 15 characters, such as 0.30000000000000004, and for 100000, whose shortest
  // form is 1e+05; both are redone in fixed notation below.
  if (r.ec == std::errc() && std::find(out.data(), r.ptr, 'e') == r.ptr) {
    out.resize(static_cast<size_t>(r.ptr - out.data()));
    return;
  }
  // Fixed notation with no precision is the shortest text that reads back: up to 309 integer
  // digits for the largest double, plus sign and fraction.
  char buf[400];
  // Tiny values need the most room: 5e-324 takes 326 characters, which still fits.
  r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.assign(buf, r.ptr);
}

std::string FormatFloat(double v, int bits) {
  std::string out;
  FormatFloatTo(out, v, bits);
  return out;
}

}  // namespace kelpwave::types

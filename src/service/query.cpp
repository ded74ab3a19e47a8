/*
 * Escapes one value for a URL query byte by byte, with a compile-time table of the bytes that stay
 * as they are.
 */
#include "service/query.h"

#include <array>
#include <cstdint>

namespace kelpwave::service {
namespace {

constexpr std::array<bool, 256> kKept = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : {'-', '_', '.', '~'}) t[c] = true;
  return t;
}();

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, since a negative char would index outside the table; UTF-8 is escaped per byte, so
    // C3 A9 becomes %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    if (kKept[c]) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      const char esc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
  return out;
}

}  // namespace kelpwave::service

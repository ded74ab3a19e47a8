/*
 * Converts between bytes and base64url text with one alphabet and a reverse table derived from it
 * at compile time. Encoding appends without padding; decoding also takes complete padding, and
 * refuses bad lengths, foreign characters and non-zero leftover bits.
 */
#include "service/base64url.h"

#include <array>
#include <cstdint>

namespace kelpwave::service {
namespace {

constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Has an entry for every byte value, so any character can index it unchecked; -1 marks those
// outside the alphabet.
constexpr std::array<int8_t, 256> kBase64URLValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64URL[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

void AppendBase64URL(std::string& out, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  const size_t at = out.size();
  // This is 4n/3 rounded up: 1 byte takes 2 characters, 2 take 3 and 3 take 4.
  out.resize(at + (4 * n + 2) / 3);
  char* w = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    *w++ = kBase64URL[v >> 18];
    *w++ = kBase64URL[(v >> 12) & 63];
    *w++ = kBase64URL[(v >> 6) & 63];
    *w++ = kBase64URL[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    *w++ = kBase64URL[v >> 18];
    *w++ = kBase64URL[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
    *w++ = kBase64URL[v >> 18];
    *w++ = kBase64URL[(v >> 12) & 63];
    *w++ = kBase64URL[(v >> 6) & 63];
  }
}

types::Result<std::string> DecodeBase64URL(std::string_view s) {
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  const size_t len = s.size() - pad;
  // Padding must fill the last group of four, so "QQ==" passes and "QQ=" does not. A single
  // leftover character carries 6 bits, too few for a byte.
  if ((pad > 0 && s.size() % 4 != 0) || len % 4 == 1) {
    return types::Error("invalid base64url length " + std::to_string(s.size()));
  }
  std::string out(len * 3 / 4, '\0');
  char* w = out.data();
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    const int8_t v = kBase64URLValue[static_cast<unsigned char>(s[i])];
    if (v < 0) return types::Error("invalid base64url at byte " + std::to_string(i));
    // Old bits fall off the top of the unsigned value harmlessly, as at most 6 are still pending.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *w++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "QQ" gives "A" with four zero bits left; "QR" leaves 0001 and is refused. For empty input the
  // mask is 0, so `len - 1` is not reached.
  if ((acc & ((1u << bits) - 1)) != 0) return types::Error::Of(StrayBase64URLBits{len - 1});
  return out;
}

}  // namespace kelpwave::service

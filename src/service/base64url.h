// Base64url (RFC 4648, section 5) as tokens and key sets use it: written without padding, read
// with its padding or without.
//
// Thread safety: pure; may be called from any thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "types/error.h"

namespace kelpwave::service {

// Appends the encoding of `n` bytes at `data` to `out`, without padding.
void AppendBase64URL(std::string& out, const void* data, size_t n);

// Decodes base64url text with its "=" padding or without any. The bits of the last character
// that fall below the last whole byte must be zero, so that a text has one encoding only; when
// they are not, the error carries a StrayBase64URLBits.
types::Result<std::string> DecodeBase64URL(std::string_view s);

// The detail of the error for a text of the alphabet, of a length that decodes, whose last
// character (at byte `at`) has bits set below its last whole byte.
struct StrayBase64URLBits {
  size_t at;
  std::string Error() const { return "invalid base64url at byte " + std::to_string(at); }
};

}  // namespace kelpwave::service

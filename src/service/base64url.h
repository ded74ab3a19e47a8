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
// that fall below the last whole byte must be zero, so that a text has one encoding only.
types::Result<std::string> DecodeBase64URL(std::string_view s);

}  // namespace kelpwave::service

// The token verification keys as a JSON Web Key Set (RFC 7517), so that other services can
// verify the gateway's tokens without a copy of its PEM files:
//
//   {"keys":[{"kty":"RSA","use":"sig","alg":"RS512","kid":"<thumbprint>","n":"<modulus>","e":"AQAB"}, ...]}
//
// `n` and `e` are the key's modulus and public exponent as unsigned big-endian numbers without
// leading zero bytes, base64url without padding; `kid` is the key's RFC 7638 thumbprint: the
// SHA-256 of {"e":..,"kty":"RSA","n":..} (those members, in that order, no blanks), base64url.
// A verifier picks the key by `kid`; the tokens the gateway issues carry none, so it tries each.
//
// Thread safety: pure; may be called from any thread at once, with keys shared between threads.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <span>
#include <string>

#include "types/error.h"

namespace kelpwave::service {

// The RFC 7638 thumbprint of an RSA public (or private) key; an error for any other key.
types::Result<std::string> Thumbprint(const std::shared_ptr<EVP_PKEY>& key);

// The key set of `keys`, in their order; a key whose thumbprint came earlier in the list is left
// out. An error when a key is not an RSA key.
types::Result<std::string> JWKSet(std::span<const std::shared_ptr<EVP_PKEY>> keys);

}  // namespace kelpwave::service

/*
 * Builds the JSON Web Key Set text from RSA keys. PublicOf checks the key type and reads modulus
 * and exponent through Param as base64url; ThumbprintOf hashes these two strings into the kid, and
 * JWKSet uses the kid both as a member and to drop repeated keys. The first key that fails ends
 * the whole set with its error.
 */
#include "service/jwks.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <set>
#include <vector>

#include "service/base64url.h"

namespace kelpwave::service {
namespace {

struct BigNumFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};

// An RSA parameter of `key` (OSSL_PKEY_PARAM_RSA_N or _E), base64url of its minimal big-endian bytes.
types::Result<std::string> Param(EVP_PKEY* key, const char* name) {
  // Must start null: OpenSSL then allocates the number, and the unique_ptr below takes over
  // freeing it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return types::Error(std::string("JWK: the key has no ") + name);
  std::unique_ptr<BIGNUM, BigNumFree> n(raw);
  // BN_num_bytes counts without leading zeros; 65537 takes three bytes, 01 00 01, encoded as AQAB.
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(n.get())));
  BN_bn2bin(n.get(), bytes.data());
  std::string out;
  AppendBase64URL(out, bytes.data(), bytes.size());
  return out;
}

struct RSAPublic {
  std::string n, e;
};

types::Result<RSAPublic> PublicOf(const std::shared_ptr<EVP_PKEY>& key) {
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return types::Error("JWK: not an RSA key");
  auto [n, nerr] = Param(key.get(), OSSL_PKEY_PARAM_RSA_N);
  if (nerr) return nerr;
  auto [e, eerr] = Param(key.get(), OSSL_PKEY_PARAM_RSA_E);
  if (eerr) return eerr;
  return RSAPublic{std::move(n), std::move(e)};
}

// The base64url members hold only letters, digits, "-" and "_": no JSON escaping is needed.
std::string ThumbprintOf(const RSAPublic& k) {
  // Order and spacing are part of the hashed input: changing either changes every kid.
  const std::string canonical = R"({"e":")" + k.e + R"(","kty":"RSA","n":")" + k.n + R"("})";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(canonical.data(), canonical.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  AppendBase64URL(out, digest, size);
  return out;
}

}  // namespace

types::Result<std::string> Thumbprint(const std::shared_ptr<EVP_PKEY>& key) {
  auto [k, err] = PublicOf(key);
  if (err) return err;
  return ThumbprintOf(k);
}

types::Result<std::string> JWKSet(std::span<const std::shared_ptr<EVP_PKEY>> keys) {
  std::string out = R"({"keys":[)";
  std::set<std::string> seen;
  for (const auto& key : keys) {
    auto [k, err] = PublicOf(key);
    if (err) return err;
    std::string kid = ThumbprintOf(k);
    if (!seen.insert(kid).second) continue;
    // The set already holds this key, so a size above 1 means one was written before; for keys A,
    // A, B only B gets a comma.
    if (seen.size() > 1) out += ',';
    out += R"({"kty":"RSA","use":"sig","alg":"RS512","kid":")" + kid + R"(","n":")" + k.n + R"(","e":")" + k.e +
           R"("})";
  }
  out += "]}";
  return out;
}

}  // namespace kelpwave::service

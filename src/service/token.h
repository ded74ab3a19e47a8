// Sign-in tokens: compact JSON Web Signatures over a small claims object, issued RS512 with the
// service's private key and verified with its public key.
//
// An issued token is three base64url parts without padding, joined by ".":
//   header   {"alg":"RS512","typ":"JWT"}
//   claims   {"aud":<audience>,"exp":<iat + 86400, clock read again>,"iat":<clock>,
//             "iss":"kelpWave","sub":<subject>}
//   signature  RSASSA-PKCS1-v1_5 with SHA-512 over the first two parts as they stand
//
// Verification accepts RS256, RS384 and RS512 tokens from any issuer, for any audience, and
// checks, in this order:
//   1. three parts, else "token contains an invalid number of segments"; header and claims
//      base64url (padded or not) holding a JSON object each, else an error naming the part;
//   2. the header's `alg`: a text, else "signing method (alg) is unspecified."; one of the
//      registered names (HS*, RS*, ES*, PS* of 256/384/512, and none), else "signing method
//      (alg) is unavailable.";
//   3. key selection: an RSA PKCS #1 v1.5 algorithm, else "Webapp: Unexpected signing method:
//      <alg>", with no signature work for any other algorithm; then the verify key, which must
//      be an RSA key; then a header without `crit`, as no extension is understood, else
//      "token contains an unknown critical extension";
//   4. the time claims against the clock: "Token is expired" (now > exp), "Token used before
//      issued" (iat > now), "Token is not valid yet" (nbf > now). A claim that is absent, not a
//      number, or zero once its fraction is cut off is not checked. All three are evaluated and
//      the last one failing is reported;
//   5. the signature with the public key: "crypto/rsa: verification error" on any mismatch,
//      a signature part whose last character has stray bits below its last byte included;
//      reported in place of a time claim failure (as is a signature part that is not
//      base64url otherwise, "token signature: ...").
//
//   auto [token, err] = service::IssueToken(sign_key, audience, signin_id);
//   ...
//   auto [verified, err] = service::VerifyToken(auth_token, verify_key);
//   if (err) return err;
//   auto [subject, serr] = verified.Subject();
//   if (serr) return serr;
//
// Issuing costs one RSA private-key operation (about 0.3 ms of CPU for a 2048-bit key), a
// verification one public-key operation (about 0.03 ms); code on a request coroutine that cannot
// spend that on its loop runs them through task::RunBlocking.
//
// Keys are loaded once (main/keys.h) and only read here; nothing is parsed per call. The work of
// a verification is linear in the token's length, whatever it holds, and bounded as the JSON
// reader bounds it (configuration/document.h).
//
// Thread safety: every function may be called from any thread at once, with the same keys; the
// clock given must be safe to call from the calling thread.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "configuration/document.h"
#include "types/error.h"

namespace kelpwave::service {

inline constexpr std::string_view kTokenIssuer = "kelpWave";
inline constexpr int64_t kTokenLifetimeSeconds = 86400;
// The audience of issued tokens unless configured otherwise: the service's public host name.
inline constexpr std::string_view kDefaultTokenAudience = "kelpwave.io";

// Seconds since the Unix epoch.
using Clock = std::function<int64_t()>;
// The system clock, in whole seconds (rounded down).
int64_t UnixSeconds();

// A signed token for `subject`. Errors come from OpenSSL, or name a missing or non-RSA key.
types::Result<std::string> IssueToken(const std::shared_ptr<EVP_PKEY>& sign_key, std::string_view audience,
                                      std::string_view subject, const Clock& clock = UnixSeconds);

// What a verified token holds: its header and claims objects, members in token order.
struct VerifiedToken {
  configuration::Node header;
  configuration::Node claims;

  // The claim `name` (the last one, should the token repeat it), or null.
  const configuration::Node* Claim(std::string_view name) const;
  // The `sub` claim; an error when it is absent or not a text, which no issued token is.
  types::Result<std::string> Subject() const;
};

types::Result<VerifiedToken> VerifyToken(std::string_view token, const std::shared_ptr<EVP_PKEY>& verify_key,
                                         const Clock& clock = UnixSeconds);
// The same, with the signature checked against `verify_key` and then against each of
// `previous_keys` in turn (keys that were rotated out, whose tokens stay good until they
// expire): step 5 passes when one of them verifies the token, and fails with its one text when
// none does. Each key tried costs a public-key operation.
types::Result<VerifiedToken> VerifyToken(std::string_view token, const std::shared_ptr<EVP_PKEY>& verify_key,
                                         std::span<const std::shared_ptr<EVP_PKEY>> previous_keys,
                                         const Clock& clock = UnixSeconds);

// Why a token was refused, as metrics count it: a fixed, small set.
//   malformed      not three parts, a part that is not base64url or holds no JSON object
//   algorithm      alg missing, unknown, or not one of RS256, RS384, RS512
//   signature      no key verifies the signature
//   expired        exp has passed
//   not_yet_valid  iat or nbf in the future
//   subject        no sub text (VerifiedToken::Subject)
//   crit           a critical header extension that is not understood
//   internal       the verify key is unusable, or OpenSSL failed
inline constexpr std::array<std::string_view, 8> kTokenFailureReasons = {
    "malformed", "algorithm", "signature", "expired", "not_yet_valid", "subject", "crit", "internal"};
// The reason of an error of VerifyToken or VerifiedToken::Subject, one of kTokenFailureReasons
// ("internal" for any other error).
std::string_view TokenFailureReason(const types::Error& err);

}  // namespace kelpwave::service

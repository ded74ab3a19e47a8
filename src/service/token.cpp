/*
 * Builds and checks signed sign-in tokens with OpenSSL. Issuing writes the claims text by hand,
 * encodes it behind a fixed header and signs the bytes gathered so far. Verifying splits the text
 * at its dots, decodes both JSON parts, picks a digest from the algorithm table and tries the keys
 * in turn. A refusal carries a reason tag inside its error, which TokenFailureReason reads back
 * for counting. The order of the checks decides which error a token with several faults gets.
 */
#include "service/token.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "service/base64url.h"
#include "service/json.h"

namespace kelpwave::service {
namespace {

using configuration::Node;

// Must agree with the digest IssueToken signs with, EVP_sha512: verification picks its digest from
// this `alg`, so changing one alone yields tokens that fail their own check.
constexpr std::string_view kHeader = R"({"alg":"RS512","typ":"JWT"})";
constexpr std::string_view kSignatureMismatch = "crypto/rsa: verification error";

// What a refusal's error carries beside its text: the reason it is counted by.
struct Refusal {
  // A view, not a copy: the text must outlive the error, as the string literals passed here do.
  std::string_view reason;
};

// A verification error with `message` as its text, counted under `reason`, one of
// kTokenFailureReasons.
types::Error Refused(std::string_view reason, std::string message) {
  return types::Error::Of(Refusal{reason}, std::move(message));
}

// A header or claims part: base64url of a JSON object.
types::Result<Node> DecodeObject(std::string_view part, std::string_view what) {
  auto [bytes, err] = DecodeBase64URL(part);
  if (err) return Refused("malformed", std::string(what) + ": " + err.message());
  auto [doc, jerr] = configuration::ParseJSON(bytes);
  if (jerr) return Refused("malformed", std::string(what) + ": " + jerr.message());
  // Valid JSON that is not an object, such as `[1]`, parses but is refused here, so later lookups
  // can rely on having members.
  if (doc.kind != Node::Kind::Map) {
    return Refused("malformed", std::string(what) + ": a JSON object is expected, not " +
                                    std::string(configuration::NodeKindName(doc.kind)));
  }
  // A structured binding is not moved implicitly on return; without the move the whole document
  // would be copied.
  return std::move(doc);
}

// Searches from the back, so the last of repeated keys wins: in {"alg":"none","alg":"RS256"} `alg`
// is RS256. The pointer leads into `object` and is good only as long as that is.
const Node* Member(const Node& object, std::string_view key) {
  for (auto it = object.children.rbegin(); it != object.children.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

// The registered signature algorithms; only the RSA PKCS #1 v1.5 ones have a digest here,
// because only they are verified.
struct Algorithm {
  std::string_view name;
  const EVP_MD* (*digest)();
};
// A null digest marks a name that is known but refused. `none` therefore gets the "Unexpected
// signing method" text, while a name not listed gets "unavailable".
constexpr Algorithm kAlgorithms[] = {
    {"HS256", nullptr},    {"HS384", nullptr}, {"HS512", nullptr}, {"RS256", EVP_sha256}, {"RS384", EVP_sha384},
    {"RS512", EVP_sha512}, {"ES256", nullptr}, {"ES384", nullptr}, {"ES512", nullptr},    {"PS256", nullptr},
    {"PS384", nullptr},    {"PS512", nullptr}, {"none", nullptr},
};

// A time claim in whole seconds, or nothing when it is not to be checked.
std::optional<int64_t> TimeClaim(const Node* claim) {
  if (claim == nullptr) return std::nullopt;
  int64_t v = 0;
  switch (claim->kind) {
    case Node::Kind::Int: v = claim->integer; break;
    // Clamped to the largest time, so such an `exp` never passes, and such an `iat` or `nbf` lies
    // in the future.
    case Node::Kind::Uint: v = std::numeric_limits<int64_t>::max(); break;  // beyond int64
    case Node::Kind::Float: {
      const double t = std::trunc(claim->real);
      // Converting a double outside int64's range is undefined, so the bounds are tested first.
      // 2^63 itself does not fit, hence `>=`; -2^63 does, hence the strict `<` below.
      if (t >= 0x1p63) {
        v = std::numeric_limits<int64_t>::max();
      } else if (t < -0x1p63) {
        v = std::numeric_limits<int64_t>::min();
      } else {
        v = static_cast<int64_t>(t);
      }
      break;
    }
    default: return std::nullopt;
  }
  // Tested after truncation, so 0.9 and -0.9 count as absent too.
  if (v == 0) return std::nullopt;
  return v;
}

// An error with OpenSSL's reason for the failure just seen; the thread's error queue is left
// empty.
types::Error OpenSSLError(std::string_view what) {
  std::string message(what);
  // Takes the oldest entry of the queue; the clearing below drops the rest, so that a later
  // failure on this thread is not explained by them.
  if (unsigned long code = ERR_get_error()) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  ERR_clear_error();
  return types::Error(std::move(message));
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

void AppendInt(std::string& out, int64_t v) {
  // The longest int64 value, -9223372036854775808, takes 20 characters. to_chars writes no
  // terminator, so the text ends at `r.ptr`.
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

int64_t UnixSeconds() {
  using namespace std::chrono;
  // floor differs from a plain cast only before 1970: half a second before the epoch gives -1, not
  // 0.
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

types::Result<std::string> IssueToken(const std::shared_ptr<EVP_PKEY>& sign_key, std::string_view audience,
                                      std::string_view subject, const Clock& clock) {
  if (!sign_key) return types::Error("token signing: no sign key");
  if (EVP_PKEY_get_base_id(sign_key.get()) != EVP_PKEY_RSA) {
    return types::Error("token signing: the sign key is not an RSA key");
  }
  std::string claims;
  // The fixed text, two ten-digit times and the quotes come to 70 bytes. Escaping may need more,
  // and the string then simply grows.
  claims.reserve(80 + audience.size() + subject.size());
  claims += R"({"aud":)";
  AppendJSONString(claims, audience);
  const int64_t issued = clock();
  // A second reading: if the clock moves from 1000 to 1001 in between, `iat` is 1000 and `exp` is
  // 87401.
  const int64_t expires = clock() + kTokenLifetimeSeconds;
  claims += R"(,"exp":)";
  AppendInt(claims, expires);
  claims += R"(,"iat":)";
  AppendInt(claims, issued);
  claims += R"(,"iss":)";
  AppendJSONString(claims, kTokenIssuer);
  claims += R"(,"sub":)";
  AppendJSONString(claims, subject);
  claims.push_back('}');

  const int key_size = EVP_PKEY_get_size(sign_key.get());
  std::string token;
  // Unpadded base64 of n bytes takes (4n + 2) / 3 characters: 342 for a 256-byte signature. The
  // 27-byte header takes 36, which with two dots fits in the 40.
  token.reserve(40 + (4 * claims.size() + 2) / 3 + (4 * static_cast<size_t>(key_size) + 2) / 3);
  AppendBase64URL(token, kHeader.data(), kHeader.size());
  token.push_back('.');
  AppendBase64URL(token, claims.data(), claims.size());

  std::vector<unsigned char> signature(static_cast<size_t>(key_size));
  // Passed in as the buffer's capacity and set by EVP_DigestSign to the length written, which is
  // what gets encoded.
  size_t signature_size = signature.size();
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, sign_key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &signature_size, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size()) != 1) {
    return OpenSSLError("token signing");
  }
  // Added only after signing, since the signature covers the header, the first dot and the claims,
  // but not this dot.
  token.push_back('.');
  AppendBase64URL(token, signature.data(), signature_size);
  return token;
}

const Node* VerifiedToken::Claim(std::string_view name) const { return Member(claims, name); }

types::Result<std::string> VerifiedToken::Subject() const {
  const Node* sub = Claim("sub");
  if (sub == nullptr || sub->kind != Node::Kind::String) return Refused("subject", "token has no subject (sub) text");
  return sub->text;
}

std::string_view TokenFailureReason(const types::Error& err) {
  const Refusal* refusal = err.As<Refusal>();
  return refusal != nullptr ? refusal->reason : std::string_view("internal");
}

types::Result<VerifiedToken> VerifyToken(std::string_view token, const std::shared_ptr<EVP_PKEY>& verify_key,
                                         const Clock& clock) {
  return VerifyToken(token, verify_key, {}, clock);
}

types::Result<VerifiedToken> VerifyToken(std::string_view token, const std::shared_ptr<EVP_PKEY>& verify_key,
                                         std::span<const std::shared_ptr<EVP_PKEY>> previous_keys,
                                         const Clock& clock) {
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // For "a.b.c" the dots are at 1 and 3 and no third is found; "a.b" and "a.b.c.d" are both
  // refused.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Refused("malformed", "token contains an invalid number of segments");
  }
  auto header = DecodeObject(token.substr(0, dot1), "token header");
  if (header.error) return header.error;
  auto claims = DecodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1), "token claims");
  if (claims.error) return claims.error;
  VerifiedToken t{std::move(header.value), std::move(claims.value)};

  const Node* alg = Member(t.header, "alg");
  if (alg == nullptr || alg->kind != Node::Kind::String) {
    return Refused("algorithm", "signing method (alg) is unspecified.");
  }
  const Algorithm* algorithm = nullptr;
  for (const Algorithm& a : kAlgorithms) {
    if (a.name == alg->text) algorithm = &a;
  }
  if (algorithm == nullptr) return Refused("algorithm", "signing method (alg) is unavailable.");

  // Key selection: the verify key, for the RSA PKCS #1 v1.5 algorithms only.
  if (algorithm->digest == nullptr) return Refused("algorithm", "Webapp: Unexpected signing method: " + alg->text);
  // A missing key is the service's fault, not the token's, hence "internal". Previous keys do not
  // make up for it.
  if (!verify_key) return Refused("internal", "token verification: no verify key");
  if (EVP_PKEY_get_base_id(verify_key.get()) != EVP_PKEY_RSA) {
    return Refused("internal", "token verification: the verify key is not an RSA key");
  }
  // No header extension is understood, so a token that lists any as critical is refused,
  // whatever the list holds.
  if (Member(t.header, "crit") != nullptr) return Refused("crit", "token contains an unknown critical extension");

  // Read once, so that all three time claims are judged against the same instant.
  const int64_t now = clock();
  // Held back until the signature has been checked. With now 1000, `exp` 900 and `nbf` 2000, the
  // `nbf` failure overwrites the expiry.
  std::string_view time_error, time_reason;
  if (std::optional<int64_t> exp = TimeClaim(t.Claim("exp")); exp && now > *exp) {
    time_error = "Token is expired";
    time_reason = "expired";
  }
  if (std::optional<int64_t> iat = TimeClaim(t.Claim("iat")); iat && *iat > now) {
    time_error = "Token used before issued";
    time_reason = "not_yet_valid";
  }
  if (std::optional<int64_t> nbf = TimeClaim(t.Claim("nbf")); nbf && *nbf > now) {
    time_error = "Token is not valid yet";
    time_reason = "not_yet_valid";
  }

  auto [signature, serr] = DecodeBase64URL(token.substr(dot2 + 1));
  // Stray bits in the last character: a signature altered there, which no key verifies, since
  // no issuer writes them.
  if (serr.As<StrayBase64URLBits>() != nullptr) return Refused("signature", std::string(kSignatureMismatch));
  if (serr) return Refused("malformed", "token signature: " + serr.message());
  // The verify key first, then the previous ones: a token verifies when one of them verifies it.
  bool verified = false;
  // Index 0 is the verify key and i stands for previous_keys[i - 1], hence `<=`: two previous keys
  // give turns 0, 1 and 2.
  for (size_t i = 0; i <= previous_keys.size() && !verified; ++i) {
    EVP_PKEY* key = i == 0 ? verify_key.get() : previous_keys[i - 1].get();
    // Only a previous key can be skipped here, as the verify key was checked above.
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) continue;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, algorithm->digest(), nullptr, key) != 1) {
      return Refused("internal", OpenSSLError("token verification").message());
    }
    // The first `dot2` bytes are the signed text exactly as received, not re-encoded. Only 1 means
    // a match; 0 and negative results both move on to the next key.
    verified = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char*>(token.data()), dot2) == 1;
  }
  if (!verified) {
    // Failed attempts can leave entries in the thread's queue, which a later OpenSSLError would
    // report as its own.
    ERR_clear_error();
    return Refused("signature", std::string(kSignatureMismatch));
  }
  if (!time_error.empty()) return Refused(time_reason, std::string(time_error));
  return t;
}

}  // namespace kelpwave::service

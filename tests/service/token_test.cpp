// Tokens are checked against implementations that are not ours: the openssl command line and
// python3-jwt (with its cryptography backend) sign, verify and decode; OpenSSL's plain base64
// codec builds and takes apart the hand-made tokens.
#include "service/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "main/keys.h"
#include "service/jwks.h"
#include "support/files.h"
#include "support/key_files.h"
#include "support/temp_dir.h"

namespace kelpwave::service {
namespace {

using test_support::Output;
using test_support::Quote;
using test_support::Shell;
using test_support::Split;
using test_support::TempDir;

// The one time most verifications here run at, in Unix seconds. The claim texts below are chosen
// around it: 999999 is one second past, 1000001 one second ahead. A token issued by this clock
// carries iat 1000000 and exp 1086400, a day later, so changing the value means changing those
// literals too.
constexpr int64_t kNow = 1'000'000;
int64_t FixedClock() { return kNow; }

// The system's python, where python3-jwt lives.
constexpr const char* kPython = "/usr/bin/python3";

// The mode is the first argument and a key file the second. `sign` works on the raw signing input
// instead of building a token, so header and claims can be text a JWT library would not produce,
// such as repeated members. The digest comes from the word before the first space of the line, not
// from the header. `encode` stamps the real time, so its tokens have to be verified with a real
// clock.
constexpr const char* kPythonTool = R"(import base64, json, sys, time
import jwt
from jwt.algorithms import RSAAlgorithm
mode, key = sys.argv[1], open(sys.argv[2]).read()
if mode == "sign":  # lines "ALG signing-input" -> base64url signatures
    digests = {"RS256": RSAAlgorithm.SHA256, "RS384": RSAAlgorithm.SHA384, "RS512": RSAAlgorithm.SHA512}
    private = RSAAlgorithm(RSAAlgorithm.SHA256).prepare_key(key)  # loading checks the key: slow
    for line in sys.stdin:
        alg, data = line.rstrip("\n").split(" ", 1)
        sig = RSAAlgorithm(digests[alg]).sign(data.encode(), private)
        print(base64.urlsafe_b64encode(sig).rstrip(b"=").decode())
elif mode == "decode":  # our token -> its claims, checked the way a relying party checks them
    claims = jwt.decode(sys.argv[3], key, algorithms=["RS512"], audience="kelpwave.io", issuer="kelpWave")
    print(json.dumps(claims, sort_keys=True))
elif mode == "encode":  # tokens of another issuer, for another audience
    now = int(time.time())
    for alg in sys.argv[3:]:
        claims = {"sub": "zoe@example.org", "iss": "elsewhere", "aud": ["app.example.org"], "iat": now, "exp": now + 600}
        print(jwt.encode(claims, key, algorithm=alg))
)";

// The lines of a program's output, each ended by a newline.
std::vector<std::string> Lines(const std::string& text) {
  // Split yields an empty last piece after the final newline, and that piece is dropped. Text that
  // does not end in a newline would lose its last real line here.
  std::vector<std::string> lines = Split(text, '\n');
  lines.pop_back();
  return lines;
}

// Base64url through OpenSSL's standard-alphabet codec.
std::string ToBase64URL(std::string_view bytes, bool padded = false) {
  // EVP_EncodeBlock writes four characters for each three bytes begun and then a NUL, which is the
  // extra one. A single byte needs 4 * ((1 + 2) / 3) + 1 = 5. The returned length leaves the NUL
  // out, so the resize below drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // For empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase is a
  // harmless one from the start.
  if (!padded) out.erase(out.find_last_not_of('=') + 1);
  return out;
}

// Undoes ToBase64URL for padded and unpadded input alike: the alphabet is mapped back and the
// length filled up to a multiple of four, which EVP_DecodeBlock requires.
std::string FromBase64URL(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s.push_back('=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  EXPECT_GE(n, 0) << s;
  // EVP_DecodeBlock counts the bytes that padding stands for as zeros, so one byte is cut for each
  // '='. A 256-byte signature is 342 characters, padded to 344; that decodes to 258 bytes, and the
  // two '=' bring it back to 256.
  out.resize(static_cast<size_t>(std::max(n, 0)) - (s.size() - s.find_last_not_of('=') - 1));
  return out;
}

// Holds the keys and a scratch directory that all tests of the suite share, set up once before the
// first of them. Tests reach the keys through the static pointers, and hand the key files and
// tool.py in the directory to outside programs. SignAll overwrites inputs.txt there on each call,
// so it must not run twice at the same time.
class Tokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("kw-token");
    test_support::KeyFiles files = test_support::MakeKeyFiles(dir_->path());
    ASSERT_TRUE(dir_->Write("tool.py", kPythonTool));
    // The PKCS#8 private key and the PKIX public key are two halves of one pair: what sign_key_
    // signs, verify_key_ accepts. The PKCS#1 file holds an unrelated pair, which gives the tests a
    // valid RSA key that does not match.
    auto [sign, err] = main::ParseRSAPrivateKeyFromPEM(files.pkcs8_private);
    ASSERT_FALSE(err) << err.message();
    auto [verify, verr] = main::ParseRSAPublicKeyFromPEM(files.pkix_public);
    ASSERT_FALSE(verr) << verr.message();
    auto [other, oerr] = main::ParseRSAPrivateKeyFromPEM(files.pkcs1_private);  // a second pair
    ASSERT_FALSE(oerr) << oerr.message();
    // The BIO reads straight from the string's memory without copying it, so `files` has to live
    // until the key is parsed. The EC key is well formed but of the wrong type, for the tests that
    // expect an RSA key to be demanded.
    BIO* bio = BIO_new_mem_buf(files.ec_pkcs8_private.data(), static_cast<int>(files.ec_pkcs8_private.size()));
    ec_key_ = new std::shared_ptr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(bio);
    ASSERT_TRUE(*ec_key_);
    // Reached only if all the asserts above held, since a failing ASSERT returns from this
    // function. The pointers not yet set are then still null.
    sign_key_ = new std::shared_ptr<EVP_PKEY>(sign);
    verify_key_ = new std::shared_ptr<EVP_PKEY>(verify);
    other_key_ = new std::shared_ptr<EVP_PKEY>(other);
  }
  static void TearDownTestSuite() {
    // Deleting is fine even after a setup that stopped early, as the statics start out null and
    // delete ignores null.
    delete sign_key_;
    delete verify_key_;
    delete other_key_;
    delete ec_key_;
    delete dir_;
  }

  // Builds a shell command line for tool.py. Only the script's path is quoted here; callers quote
  // their own arguments, and may append a redirection as SignAll does.
  static std::string Python(const std::string& args) {
    return std::string(kPython) + " " + Quote(*dir_ / "tool.py") + " " + args;
  }

  // Tokens of the given algorithm, header and claims texts, signed by python3-jwt with the
  // test key, in one run.
  struct HandMade {
    // `alg` picks the digest the signature is really made with, while `header` is the text that
    // claims one. The two may differ on purpose, as in a token signed with RS256 whose header says
    // RS512.
    std::string alg, header, claims;
  };
  // Writes one line per token to inputs.txt, has python sign all of them in a single run, and
  // joins each signature to its input. The result keeps the order of `made`, so callers can pair
  // token i with case i. `padded` affects the header and claims; the signature comes back unpadded
  // either way.
  static std::vector<std::string> SignAll(const std::vector<HandMade>& made, bool padded = false) {
    std::string input;
    std::vector<std::string> inputs;
    for (const HandMade& s : made) {
      inputs.push_back(ToBase64URL(s.header, padded) + "." + ToBase64URL(s.claims, padded));
      input += s.alg + " " + inputs.back() + "\n";
    }
    EXPECT_TRUE(dir_->Write("inputs.txt", input));
    std::optional<std::string> out =
        Output(Python("sign " + Quote(*dir_ / "pkcs8.key")) + " <" + Quote(*dir_ / "inputs.txt"));
    std::vector<std::string> sigs = out ? Lines(*out) : std::vector<std::string>{};
    EXPECT_EQ(sigs.size(), made.size()) << "python3-jwt did not sign";
    // If python failed there are fewer signatures than inputs. The expectation above has recorded
    // that without stopping, so the list is filled up with empty strings to keep the loop below
    // within bounds.
    sigs.resize(made.size());
    for (size_t i = 0; i < made.size(); ++i) inputs[i] += "." + sigs[i];
    return inputs;
  }

  // Gives the error text, or an empty string when the token verifies, so an expected "" in the
  // tables below means accepted. The default key is read at each call, which is why it may name a
  // pointer that SetUpTestSuite fills in later.
  static std::string Verify(std::string_view token, const std::shared_ptr<EVP_PKEY>& key = *verify_key_,
                            const Clock& clock = FixedClock) {
    auto [t, err] = VerifyToken(token, key, clock);
    return err ? err.message() : "";
  }

  static TempDir* dir_;
  static std::shared_ptr<EVP_PKEY>* sign_key_;
  static std::shared_ptr<EVP_PKEY>* verify_key_;
  static std::shared_ptr<EVP_PKEY>* other_key_;
  static std::shared_ptr<EVP_PKEY>* ec_key_;
};

TempDir* Tokens::dir_;
std::shared_ptr<EVP_PKEY>* Tokens::sign_key_;
std::shared_ptr<EVP_PKEY>* Tokens::verify_key_;
std::shared_ptr<EVP_PKEY>* Tokens::other_key_;
std::shared_ptr<EVP_PKEY>* Tokens::ec_key_;

// Pins the exact bytes: members in alphabetical order, no spaces. The clock is read once for iat
// and again for exp, so with a clock that moves on at each reading iat is 1700000000 and exp is
// 1700000001 + 86400 = 1700086401. The 256 bytes are the signature size of a 2048-bit RSA key.
TEST_F(Tokens, IssuedTokensHaveTheExactHeaderAndClaims) {
  int64_t ticks = 1'700'000'000;
  auto ticking = [&] { return ticks++; };  // a second boundary passes between the two readings
  auto [token, err] = IssueToken(*sign_key_, "kelpwave.io", "ann@example.com", ticking);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string::npos);
  std::vector<std::string> parts = Split(token, '.');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(FromBase64URL(parts[0]), R"({"alg":"RS512","typ":"JWT"})");
  EXPECT_EQ(FromBase64URL(parts[1]),
            R"({"aud":"kelpwave.io","exp":1700086401,"iat":1700000000,"iss":"kelpWave","sub":"ann@example.com"})");
  EXPECT_EQ(FromBase64URL(parts[2]).size(), 256u);

  auto [odd, oerr] = IssueToken(*sign_key_, "a\"b", "x\"\\<y>&\n\xC3\xA9\xFF", FixedClock);
  ASSERT_FALSE(oerr) << oerr.message();
  EXPECT_EQ(FromBase64URL(Split(odd, '.')[1]),
            R"({"aud":"a\"b","exp":1086400,"iat":1000000,"iss":"kelpWave","sub":"x\"\\\u003cy\u003e\u0026\n)"
            "\xC3\xA9"
            R"(\ufffd"})");
  auto [verified, verr] = VerifyToken(odd, *verify_key_, FixedClock);
  ASSERT_FALSE(verr) << verr.message();
  EXPECT_EQ(verified.Subject().value, "x\"\\<y>&\n\xC3\xA9\xEF\xBF\xBD");
}

TEST_F(Tokens, OpensslVerifiesTheSignatureOfIssuedTokens) {
  auto [token, err] = IssueToken(*sign_key_, "kelpwave.io", "ann@example.com");
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> parts = Split(token, '.');
  ASSERT_TRUE(dir_->Write("signed.txt", parts[0] + "." + parts[1]));
  // The counter-check: one more character in the signed text must make openssl refuse, which shows
  // that the success above depends on the content.
  ASSERT_TRUE(dir_->Write("altered.txt", parts[0] + "." + parts[1] + "x"));
  // The openssl command expects the signature as raw bytes, so the base64url form in the token has
  // to be decoded first.
  ASSERT_TRUE(dir_->Write("sig.bin", FromBase64URL(parts[2])));
  const std::string verify =
      "openssl dgst -sha512 -verify " + Quote(*dir_ / "pub.pem") + " -signature " + Quote(*dir_ / "sig.bin") + " ";
  EXPECT_TRUE(Shell(verify + Quote(*dir_ / "signed.txt")));
  EXPECT_FALSE(Shell(verify + Quote(*dir_ / "altered.txt")));
}

TEST_F(Tokens, PyJWTDecodesIssuedTokens) {
  // Issued with the default clock, not the fixed one, because python3-jwt checks exp against the
  // real time.
  auto [token, err] = IssueToken(*sign_key_, "kelpwave.io", "ann@example.com");
  ASSERT_FALSE(err) << err.message();
  std::optional<std::string> claims = Output(Python("decode " + Quote(*dir_ / "pub.pem") + " " + Quote(token)));
  ASSERT_TRUE(claims) << "python3-jwt refused " << token;
  auto [doc, jerr] = configuration::ParseJSON(*claims);
  ASSERT_FALSE(jerr) << *claims;
  std::map<std::string, configuration::Node> c;
  for (const configuration::Node& n : doc.children) c[n.key] = n;
  EXPECT_EQ(c["sub"].text, "ann@example.com");
  EXPECT_EQ(c["iss"].text, "kelpWave");
  EXPECT_EQ(c["aud"].text, "kelpwave.io");
  // The extra second is allowed because iat and exp come from two clock readings, and the real
  // clock may pass a second boundary in between.
  EXPECT_TRUE(c["exp"].integer - c["iat"].integer == 86400 || c["exp"].integer - c["iat"].integer == 86401) << *claims;
}

// These tokens name another issuer and carry `aud` as a list, and they verify all the same: the
// signature and the time claims decide. They are good for 600 seconds, so a clock moved 3600
// seconds ahead finds them expired.
TEST_F(Tokens, AcceptsTokensOfAnotherIssuerMadeByPyJWT) {
  std::optional<std::string> out = Output(Python("encode " + Quote(*dir_ / "pkcs8.key") + " RS256 RS384 RS512"));
  ASSERT_TRUE(out);
  std::vector<std::string> tokens = Lines(*out);
  ASSERT_EQ(tokens.size(), 3u);
  for (const std::string& token : tokens) {
    auto [verified, err] = VerifyToken(token, *verify_key_);
    ASSERT_FALSE(err) << err.message() << "\n" << token;
    EXPECT_EQ(verified.Subject().value, "zoe@example.org");
    EXPECT_EQ(verified.Claim("iss")->text, "elsewhere");
    EXPECT_EQ(Verify(token, *verify_key_, [] { return UnixSeconds() + 3600; }), "Token is expired");
  }
}

TEST_F(Tokens, RefusesOtherAlgorithmsBeforeAnySignatureWork) {
  const std::string claims = ToBase64URL(R"({"sub":"ann@example.com"})");
  std::optional<std::string> hs256 = Output(std::string(kPython) +
                                            " -c 'import jwt; print(jwt.encode({\"sub\": \"ann\"}, \"secret\", "
                                            "algorithm=\"HS256\"))'");
  ASSERT_TRUE(hs256);
  // Four answers are told apart. A known algorithm outside the RS family is named in the error; an
  // `alg` that is missing or not text is "unspecified"; a text that is no known name is
  // "unavailable", and case counts, so rs256 is one of these; anything but three parts is refused
  // for its segments. The HS256 token loses its last character because python's print ends it with
  // a newline.
  const struct {
    std::string token, error;
  } cases[] = {
      {hs256->substr(0, hs256->size() - 1), "Webapp: Unexpected signing method: HS256"},
      {ToBase64URL(R"({"alg":"none","typ":"JWT"})") + "." + claims + ".", "Webapp: Unexpected signing method: none"},
      {ToBase64URL(R"({"alg":"ES256"})") + "." + claims + ".c2ln", "Webapp: Unexpected signing method: ES256"},
      {ToBase64URL(R"({"alg":"PS512"})") + "." + claims + ".c2ln", "Webapp: Unexpected signing method: PS512"},
      {ToBase64URL(R"({"typ":"JWT"})") + "." + claims + ".", "signing method (alg) is unspecified."},
      {ToBase64URL(R"({"alg":null})") + "." + claims + ".", "signing method (alg) is unspecified."},
      {ToBase64URL(R"({"alg":512})") + "." + claims + ".", "signing method (alg) is unspecified."},
      {ToBase64URL(R"({"alg":["RS512"]})") + "." + claims + ".", "signing method (alg) is unspecified."},
      {ToBase64URL(R"({"alg":"RS1024"})") + "." + claims + ".", "signing method (alg) is unavailable."},
      {ToBase64URL(R"({"alg":"rs256"})") + "." + claims + ".", "signing method (alg) is unavailable."},
      {ToBase64URL(R"({"alg":""})") + "." + claims + ".", "signing method (alg) is unavailable."},
      {"a.b", "token contains an invalid number of segments"},
      {"a.b.c.d", "token contains an invalid number of segments"},
      {"", "token contains an invalid number of segments"},
      {"....", "token contains an invalid number of segments"},
  };
  // With no key at all: these are decided before a key is looked at.
  for (const auto& c : cases) EXPECT_EQ(Verify(c.token, nullptr), c.error) << c.token;
  // Of a repeated `alg` the last counts.
  EXPECT_EQ(Verify(ToBase64URL(R"({"alg":"HS384","alg":"RS256"})") + "." + claims + "."),
            "crypto/rsa: verification error");
  // The reverse of the order above. There the last value, RS256, passed the algorithm check and
  // the empty signature failed; here the last value is HS384, so the algorithm itself is refused.
  EXPECT_EQ(Verify(ToBase64URL(R"({"alg":"RS256","alg":"HS384"})") + "." + claims + "."),
            "Webapp: Unexpected signing method: HS384");
}

TEST_F(Tokens, TimeClaimsAreCheckedAndTheLastFailureIsReported) {
  // A token is still good in the very second of its exp, iat or nbf. Fractions are cut toward zero
  // first, so 999999.99 counts as 999999 and is expired. An exp of zero, or one that is not a
  // number, counts as no limit, and numbers too large for an integer keep their direction. The
  // checks run exp, iat, nbf whatever the order in the text, and a later failure replaces an
  // earlier one: exp 1 with iat 2000000 reports the iat.
  const struct {
    std::string claims, error;
  } cases[] = {
      {R"({"sub":"a"})", ""},
      {R"({"exp":999999})", "Token is expired"},
      {R"({"exp":1000000})", ""},
      {R"({"exp":999999.99})", "Token is expired"},  // cut to 999999
      {R"({"exp":1000000.99})", ""},
      {R"({"exp":-5})", "Token is expired"},
      {R"({"exp":0})", ""},
      {R"({"exp":0.7})", ""},  // zero once cut
      {R"({"exp":"1"})", ""},
      {R"({"exp":true})", ""},
      {R"({"exp":1e300})", ""},
      {R"({"exp":-1e300})", "Token is expired"},
      {R"({"exp":18446744073709551615})", ""},
      {R"({"exp":5,"exp":2000000})", ""},  // the last of a repeated claim counts
      {R"({"iat":1000001})", "Token used before issued"},
      {R"({"iat":1000000})", ""},
      {R"({"iat":1000000.5})", ""},
      {R"({"nbf":1000001})", "Token is not valid yet"},
      {R"({"nbf":1000000})", ""},
      {R"({"nbf":1e300})", "Token is not valid yet"},
      {R"({"exp":1,"iat":2000000})", "Token used before issued"},
      {R"({"nbf":2000000,"exp":1})", "Token is not valid yet"},
      {R"({"iat":2000000,"nbf":2000000,"exp":1})", "Token is not valid yet"},
      {R"({"exp":1,"iat":2000000,"nbf":1})", "Token used before issued"},
  };
  // All cases are signed properly, so a refusal can only come from the claims. One SignAll call
  // covers the whole table, and token i belongs to case i.
  std::vector<HandMade> made;
  for (const auto& c : cases) made.push_back({"RS512", R"({"alg":"RS512","typ":"JWT"})", c.claims});
  std::vector<std::string> tokens = SignAll(made);
  for (size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(Verify(tokens[i]), cases[i].error) << cases[i].claims;
}

TEST_F(Tokens, AHeaderListingCriticalExtensionsIsRefusedWhateverItLists) {
  constexpr std::string_view kCrit = "token contains an unknown critical extension";
  // The presence of a member named exactly `crit` is enough, even when it is an empty list, null
  // or a string. It counts in the header alone: the same member among the claims changes nothing.
  const struct {
    std::string header, claims, error;
  } cases[] = {
      {R"({"alg":"RS512","crit":["exp"],"exp":5})", R"({"sub":"a"})", std::string(kCrit)},
      {R"({"alg":"RS512","b64":false,"crit":["b64"]})", R"({"sub":"a"})", std::string(kCrit)},
      {R"({"crit":["x"],"alg":"RS256","x":1})", R"({"sub":"a"})", std::string(kCrit)},
      {R"({"alg":"RS512","crit":[]})", R"({"sub":"a"})", std::string(kCrit)},
      {R"({"alg":"RS512","crit":null})", R"({"sub":"a"})", std::string(kCrit)},
      {R"({"alg":"RS512","crit":"exp"})", R"({"sub":"a"})", std::string(kCrit)},
      // Refused before the time claims are looked at.
      {R"({"alg":"RS512","crit":["exp"]})", R"({"exp":5,"nbf":2000000})", std::string(kCrit)},
      // Members that only look like it are not extensions.
      {R"({"alg":"RS512","Crit":["x"],"critical":["x"]})", R"({"sub":"a"})", ""},
      {R"({"alg":"RS512","typ":"JWT"})", R"({"sub":"a","crit":["x"]})", ""},
  };
  std::vector<HandMade> made;
  for (const auto& c : cases) {
    // The digest has to follow what the header says, or the signature would be wrong as well and
    // the refusal would no longer be down to `crit` alone.
    made.push_back({c.header.find("RS256") != std::string::npos ? "RS256" : "RS512", c.header, c.claims});
  }
  std::vector<std::string> tokens = SignAll(made);
  for (size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(Verify(tokens[i]), cases[i].error) << cases[i].header;

  // No signature work for it either: an altered signature gets the same answer, and the
  // algorithm is still judged first.
  std::vector<std::string> p = Split(tokens[0], '.');
  // With the signature replaced the answer is still the one about `crit`, so that check comes
  // before the signature is verified.
  EXPECT_EQ(Verify(p[0] + "." + p[1] + ".c2ln"), kCrit);
  EXPECT_EQ(Verify(ToBase64URL(R"({"alg":"HS256","crit":["x"]})") + "." + p[1] + ".c2ln"),
            "Webapp: Unexpected signing method: HS256");
}

// Every refusal carries the reason metrics count it by, one of the fixed set.
TEST_F(Tokens, EachRefusalCarriesItsReason) {
  const struct {
    std::string header, claims, reason;
  } signed_cases[] = {
      {R"({"alg":"RS512"})", R"({"sub":"a","exp":1})", "expired"},
      {R"({"alg":"RS512"})", R"({"sub":"a","nbf":2000000})", "not_yet_valid"},
      {R"({"alg":"RS512"})", R"({"sub":"a","iat":2000000})", "not_yet_valid"},
      {R"({"alg":"RS512","crit":["exp"]})", R"({"sub":"a"})", "crit"},
  };
  std::vector<HandMade> made;
  for (const auto& c : signed_cases) made.push_back({"RS512", c.header, c.claims});
  // An extra token at the end without a row in signed_cases, so the loop below, which runs over
  // the table's size, does not reach it. It verifies, but its subject is a number; tokens.back()
  // picks it up further down.
  made.push_back({"RS512", R"({"alg":"RS512"})", R"({"sub":7})"});
  std::vector<std::string> tokens = SignAll(made);
  // Maps a verification to its reason, with a marker for success that is not in the fixed set, so
  // an unexpected success shows up as a mismatch.
  auto reason = [](std::string_view token, const std::shared_ptr<EVP_PKEY>& key) {
    auto [t, err] = VerifyToken(token, key, FixedClock);
    return err ? std::string(TokenFailureReason(err)) : std::string("(verified)");
  };
  for (size_t i = 0; i < std::size(signed_cases); ++i) {
    EXPECT_EQ(reason(tokens[i], *verify_key_), signed_cases[i].reason) << signed_cases[i].claims;
  }
  const std::string claims = ToBase64URL(R"({"sub":"a"})");
  const struct {
    std::string token, reason;
  } made_cases[] = {
      {"not-a-token", "malformed"},
      {"a.b.c", "malformed"},
      {ToBase64URL("[1]") + "." + claims + ".c2ln", "malformed"},
      {ToBase64URL(R"({"alg":"RS512"})") + "." + claims + ".c2l*", "malformed"},
      {ToBase64URL(R"({"typ":"JWT"})") + "." + claims + ".c2ln", "algorithm"},
      {ToBase64URL(R"({"alg":"HS256"})") + "." + claims + ".c2ln", "algorithm"},
      {ToBase64URL(R"({"alg":"XX999"})") + "." + claims + ".c2ln", "algorithm"},
      {ToBase64URL(R"({"alg":"RS512"})") + "." + claims + ".c2ln", "signature"},
  };
  for (const auto& c : made_cases) EXPECT_EQ(reason(c.token, *verify_key_), c.reason) << c.token;
  // The key is the gateway's fault, not the client's.
  EXPECT_EQ(reason(tokens[0], *ec_key_), "internal");
  // This token expired long ago, yet the reason is "internal" and not "expired": a missing or
  // unsuitable key is reported before the time claims are judged.
  EXPECT_EQ(reason(tokens[0], nullptr), "internal");
  // A verified token without a text subject.
  auto [verified, err] = VerifyToken(tokens.back(), *verify_key_, FixedClock);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(TokenFailureReason(verified.Subject().error), "subject");
  // Any other error counts as the gateway's own.
  EXPECT_EQ(TokenFailureReason(types::Error("elsewhere")), "internal");
  // Checks one direction: each reason used above is in the published list. A further entry in that
  // list would not make this fail.
  for (std::string_view r : {"malformed", "algorithm", "signature", "expired", "not_yet_valid", "subject", "crit",
                             "internal"}) {
    EXPECT_NE(std::find(kTokenFailureReasons.begin(), kTokenFailureReasons.end(), r), kTokenFailureReasons.end()) << r;
  }
}

TEST_F(Tokens, AlteredTokensFailTheSignatureCheckEvenWhenExpired) {
  auto [fresh, err] = IssueToken(*sign_key_, "kelpwave.io", "ann@example.com", FixedClock);
  ASSERT_FALSE(err) << err.message();
  // Issued at 1000000 - 90000 = 910000, so it ran out at 996400, before the fixed clock's time.
  // Its signature is genuine, which the "Token is expired" answer below confirms.
  auto [expired, eerr] = IssueToken(*sign_key_, "kelpwave.io", "ann@example.com", [] { return kNow - 90'000; });
  ASSERT_FALSE(eerr) << eerr.message();
  ASSERT_EQ(Verify(fresh), "");
  ASSERT_EQ(Verify(expired), "Token is expired");

  std::vector<std::string> p = Split(expired, '.');
  std::string flipped = p[2];
  // Picks a replacement that is sure to differ. The position is well inside the signature, where
  // all six bits of a character count.
  flipped[100] = flipped[100] == 'A' ? 'B' : 'A';
  std::vector<std::string> q = Split(fresh, '.');
  const std::vector<HandMade> rs256 = {{"RS256", R"({"alg":"RS512"})", R"({"sub":"a"})"},
                                       {"RS256", R"({"alg":"RS256"})", R"({"sub":"a"})"}};
  std::vector<std::string> mislabelled = SignAll(rs256);
  // The expired token with a changed signature must report the signature and not the expiry, so
  // that claims are not judged before they are authenticated. The other rows swap claims or
  // signatures between tokens, cut the signature, or label it with the wrong digest. The 342
  // characters hold 2052 bits for 2048 of signature, so the last one has four spare bits; a final
  // "B" sets one of them and must be refused too.
  const std::string cases[] = {
      p[0] + "." + p[1] + "." + flipped,
      q[0] + "." + ToBase64URL(R"({"aud":"kelpwave.io","exp":1086400,"iat":1000000,"iss":"kelpWave","sub":"eve"})") +
          "." + q[2],
      q[0] + "." + q[1] + "." + p[2],
      q[0] + "." + q[1] + "." + q[2].substr(0, 340),
      // A last character with bits below the signature's last byte, changed or added.
      q[0] + "." + q[1] + "." + q[2].substr(0, 341) + "B",
      p[0] + "." + p[1] + "." + p[2] + "x",
      q[0] + "." + q[1] + ".",
      mislabelled[0],
  };
  for (const std::string& token : cases) EXPECT_EQ(Verify(token), "crypto/rsa: verification error") << token;
  // The honestly labelled RS256 token passes, so its mislabelled twin failed because of the digest
  // and not because RS256 is refused.
  EXPECT_EQ(Verify(mislabelled[1]), "");

  auto [foreign, ferr] = IssueToken(*other_key_, "kelpwave.io", "ann@example.com", FixedClock);
  ASSERT_FALSE(ferr) << ferr.message();
  EXPECT_EQ(Verify(foreign), "crypto/rsa: verification error");
}

TEST_F(Tokens, PartsMayBePaddedAndFailuresToDecodeNameThePart) {
  // The claims are 13 bytes, one more than a multiple of three, so they end in "==". The 15-byte
  // header needs no padding. The check below makes sure the token really contains padding before
  // its acceptance is taken to mean anything.
  std::vector<std::string> padded = SignAll({{"RS512", R"({"alg":"RS512"})", R"({"sub":"ann"})"}}, /*padded=*/true);
  ASSERT_NE(padded[0].find("=."), std::string::npos);
  EXPECT_EQ(Verify(padded[0]), "");
  EXPECT_EQ(Verify(padded[0] + "=="), "");  // the signature's padding

  const std::string header = ToBase64URL(R"({"alg":"RS512"})");
  const std::string claims = ToBase64URL(R"({"sub":"ann"})");
  // Parts are decoded in the order header, claims, signature, and the error names the first bad
  // one. The header is 20 characters, so one more makes 21, a length no whole number of bytes
  // encodes to. "e30" is the encoding of {}, while "e31" differs just in bits that belong to no
  // byte, which is refused at its last character.
  const struct {
    std::string token, error;
  } cases[] = {
      {"!abc." + claims + ".", "token header: invalid base64url at byte 0"},
      {header + "x." + claims + ".", "token header: invalid base64url length " + std::to_string(header.size() + 1)},
      {header + "=." + claims + ".", "token header: invalid base64url length " + std::to_string(header.size() + 1)},
      {"e31." + claims + ".", "token header: invalid base64url at byte 2"},  // stray low bits
      {header + ".e=yJ.", "token claims: invalid base64url at byte 1"},
      {header + "." + claims + ".***", "token signature: invalid base64url at byte 0"},
      {ToBase64URL("[1]") + "." + claims + ".", "token header: a JSON object is expected, not list"},
      {header + "." + ToBase64URL(R"("ann")") + ".", "token claims: a JSON object is expected, not string"},
  };
  for (const auto& c : cases) EXPECT_EQ(Verify(c.token), c.error) << c.token;
  const std::string not_json = Verify(ToBase64URL("{alg}") + "." + claims + ".");
  // rfind with position 0 tests for a prefix. The rest of the message is the JSON library's own
  // wording and is left open.
  EXPECT_EQ(not_json.rfind("token header: [json.exception.parse_error.", 0), 0u) << not_json;
}

TEST_F(Tokens, TheSubjectMustBeAText) {
  std::vector<std::string> tokens = SignAll({{"RS512", R"({"alg":"RS512"})", R"({"iss":"x"})"},
                                             {"RS512", R"({"alg":"RS512"})", R"({"sub":7})"},
                                             {"RS512", R"({"alg":"RS512"})", R"({"sub":7,"sub":"ann"})"}});
  // Verification succeeds for both, and the missing or numeric subject shows up in Subject()
  // alone. Callers have to check that error separately before using the value.
  for (size_t i = 0; i < 2; ++i) {
    auto [verified, err] = VerifyToken(tokens[i], *verify_key_, FixedClock);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(verified.Subject().error.message(), "token has no subject (sub) text");
  }
  auto [verified, err] = VerifyToken(tokens[2], *verify_key_, FixedClock);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(verified.Subject().value, "ann");
}

TEST_F(Tokens, KeysMustBeRSA) {
  EXPECT_EQ(IssueToken(nullptr, "kelpwave.io", "ann").error.message(), "token signing: no sign key");
  // The EC key loads without trouble, so this exercises the check on the key's type and not the
  // parsing.
  EXPECT_EQ(IssueToken(*ec_key_, "kelpwave.io", "ann").error.message(),
            "token signing: the sign key is not an RSA key");
  auto [token, err] = IssueToken(*sign_key_, "kelpwave.io", "ann", FixedClock);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Verify(token, nullptr), "token verification: no verify key");
  EXPECT_EQ(Verify(token, *ec_key_), "token verification: the verify key is not an RSA key");
}

TEST_F(Tokens, AnyTextIsRefusedWithoutHarm) {
  auto [token, err] = IssueToken(*sign_key_, "kelpwave.io", "ann@example.com", FixedClock);
  ASSERT_FALSE(err) << err.message();
  // Every single-byte change or loss of a valid token is refused.
  for (size_t i = 0; i < token.size(); ++i) {
    // One character from the alphabet, the part separator, the padding sign and a byte outside
    // ASCII, so that a change can hit the signature check, the segment count or the decoder.
    for (char c : {'A', '.', '=', '\xFF'}) {
      // Writing the same character back would leave the token valid, so that combination is
      // skipped.
      if (token[i] == c) continue;
      std::string t = token;
      t[i] = c;
      EXPECT_NE(Verify(t), "") << i << " " << c;
    }
    EXPECT_NE(Verify(std::string(token).erase(i, 1)), "") << i;
  }
  // Random bytes, and headers nested or sized far beyond reason.
  std::mt19937 rng(7);
  // Lengths run from 0 to 199, and the alphabet has nine characters, including the separator and
  // the start of a JSON object, hence the % 9. The fixed seed gives the same texts on each run, so
  // a failure can be repeated.
  for (int i = 0; i < 2000; ++i) {
    std::string t(rng() % 200, '\0');
    for (char& c : t) c = "A_-=.{\"x\xFF"[rng() % 9];
    EXPECT_NE(Verify(t), "");
  }
  // A hundred thousand open brackets would exhaust the stack of a parser that recurses without a
  // limit. The next line does the same for size: three million spaces before an empty object, and
  // a signature of a million characters.
  EXPECT_NE(Verify(ToBase64URL(std::string(100'000, '[')) + ".e30.e30"), "");
  EXPECT_NE(Verify(ToBase64URL(std::string(3'000'000, ' ') + "{}") + ".e30." + std::string(1'000'000, 'A')), "");
}

// Rotation: a token stays good while any key it verifies with is listed, and the signature error
// is the same one text whether none or one of several keys is tried.
TEST_F(Tokens, PreviousKeysVerifyTokensSignedBeforeARotation) {
  std::shared_ptr<EVP_PKEY> stranger(EVP_RSA_gen(2048), EVP_PKEY_free);
  ASSERT_TRUE(stranger);
  auto sign = [](const std::shared_ptr<EVP_PKEY>& key, const Clock& clock = FixedClock) {
    auto [token, err] = IssueToken(key, "kelpwave.io", "ann@example.com", clock);
    EXPECT_FALSE(err) << err.message();
    return token;
  };
  const std::string current = sign(*sign_key_), previous = sign(*other_key_), unknown = sign(stranger);
  const std::string expired_previous = sign(*other_key_, [] { return kNow - 100'000; });
  // `two` lists the stranger first, so a token signed by the other key passes only if the search
  // goes on after a previous key that does not fit.
  const std::vector<std::shared_ptr<EVP_PKEY>> none, one{*other_key_}, two{stranger, *other_key_};
  struct Case {
    const std::string* token;
    const std::vector<std::shared_ptr<EVP_PKEY>>* previous_keys;
    std::string error;
  };
  // The last two rows use one token, signed at 900000 and out of date since 986400. With its key
  // listed the answer is the expiry; without it the signature fails first and the expiry is not
  // mentioned. The stranger's token passes with `two` because that list contains its key.
  const std::vector<Case> cases = {
      {&current, &none, ""},
      {&current, &two, ""},
      {&previous, &none, "crypto/rsa: verification error"},
      {&previous, &one, ""},
      {&previous, &two, ""},
      {&unknown, &one, "crypto/rsa: verification error"},
      {&unknown, &two, ""},
      {&expired_previous, &one, "Token is expired"},
      {&expired_previous, &none, "crypto/rsa: verification error"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto [verified, err] = VerifyToken(*cases[i].token, *verify_key_, *cases[i].previous_keys, FixedClock);
    EXPECT_EQ(err.message(), cases[i].error) << "case " << i;
    if (!err) {
      EXPECT_EQ(verified.Subject().value, "ann@example.com") << "case " << i;
    }
  }
  // An altered signature verifies with none of them.
  std::string altered = previous;
  // A reference into the string, so the assignment below changes the token itself. The offset
  // lands on the fifth character of the signature.
  char& c = altered[altered.rfind('.') + 5];
  c = c == 'A' ? 'B' : 'A';
  EXPECT_EQ(VerifyToken(altered, *verify_key_, two, FixedClock).error.message(), "crypto/rsa: verification error");
}

// The key set as jwcrypto reads it: each key's RFC 7638 thumbprint as jwcrypto computes it, from
// the published key and from the PEM file, and a token of ours verified by python3-jwt with the
// published key.
constexpr const char* kKeySetTool = R"(import json, sys
import jwt
from jwcrypto import jwk
keyset, token = json.load(open(sys.argv[1])), sys.argv[2]
for k, pem in zip(keyset["keys"], sys.argv[3:]):
    published, filed = jwk.JWK(**k), jwk.JWK.from_pem(open(pem, "rb").read())
    try:
        jwt.decode(token, jwt.PyJWK(k).key, algorithms=[k["alg"]], audience="kelpwave.io")
        verifies = "verifies"
    except jwt.InvalidSignatureError:
        verifies = "does not verify"
    print(k["kid"], published.thumbprint(), filed.thumbprint(), k["kty"], k["use"], k["alg"], verifies)
print(len(keyset["keys"]))
)";

TEST_F(Tokens, TheKeySetPublishesEachKeyOnceUnderItsThumbprint) {
  // The first key is given twice and must be published once. The second is a private key, and its
  // thumbprint still has to match, since RFC 7638 takes it over the public members alone.
  auto [keys, err] = JWKSet(std::vector<std::shared_ptr<EVP_PKEY>>{*verify_key_, *other_key_, *verify_key_});
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(dir_->Write("keyset.json", keys));
  ASSERT_TRUE(dir_->Write("keyset.py", kKeySetTool));
  auto [token, terr] = IssueToken(*sign_key_, "kelpwave.io", "ann@example.com");
  ASSERT_FALSE(terr) << terr.message();
  // The PEM files must come in the same order as the keys in the set, because the tool pairs them
  // by position.
  std::optional<std::string> out = Output(std::string(kPython) + " " + Quote(*dir_ / "keyset.py") + " " +
                                          Quote(*dir_ / "keyset.json") + " " + Quote(token) + " " +
                                          Quote(*dir_ / "pub.pem") + " " + Quote(*dir_ / "pkcs1.key"));
  ASSERT_TRUE(out) << keys;
  std::vector<std::string> lines = Lines(*out);
  ASSERT_EQ(lines.size(), 3u) << *out;
  EXPECT_EQ(lines[2], "2");  // the repeated key once
  for (size_t i = 0; i < 2; ++i) {
    std::vector<std::string> f = Split(lines[i], ' ');
    // The verdict is one word or three, so a line splits into seven or nine pieces. The first six
    // are compared one by one, and the verdict is taken as the rest of the line after " RS512 ",
    // which is seven characters long.
    ASSERT_GE(f.size(), 7u) << lines[i];
    EXPECT_EQ(f[0], Thumbprint(i == 0 ? *verify_key_ : *other_key_).value);
    EXPECT_EQ(f[1], f[0]) << "jwcrypto's thumbprint of the published key";
    EXPECT_EQ(f[2], f[0]) << "jwcrypto's thumbprint of the PEM file";
    EXPECT_EQ(f[3] + " " + f[4] + " " + f[5], "RSA sig RS512");
    EXPECT_EQ(lines[i].substr(lines[i].find(" RS512 ") + 7), i == 0 ? "verifies" : "does not verify");
  }
  EXPECT_EQ(JWKSet(std::vector<std::shared_ptr<EVP_PKEY>>{*ec_key_}).error.message(), "JWK: not an RSA key");
  // No keys at all is not an error: the result is a valid set with an empty list.
  EXPECT_EQ(JWKSet({}).value, R"({"keys":[]})");
}

}  // namespace
}  // namespace kelpwave::service

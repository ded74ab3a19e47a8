#include "main/keys.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/key_files.h"
#include "support/temp_dir.h"

namespace kelpwave::main {
namespace {

using test_support::KeyFiles;
using test_support::TempDir;
using test_support::WriteFile;

class KeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    keys_ = new KeyFiles(test_support::MakeKeyFiles(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete dir_;
  }
  static const KeyFiles& keys() { return *keys_; }

  static TempDir* dir_;
  static KeyFiles* keys_;
};
TempDir* KeysTest::dir_ = nullptr;
KeyFiles* KeysTest::keys_ = nullptr;

struct Case {
  std::string name;
  std::string pem;
  std::string error;  // empty: accepted
};

const char kNotBase64[] = "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n";
const char kNotDER[] = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";

TEST_F(KeysTest, PrivateKeyForms) {
  const std::string refused = "not an RSA private key in PKCS #1 or PKCS #8 form";
  const std::vector<Case> cases = {
      {"PKCS #1 RSA", keys().pkcs1_private, ""},
      {"PKCS #8 RSA", keys().pkcs8_private, ""},
      {"PKCS #8 EC", keys().ec_pkcs8_private, "PKCS #8 key is not an RSA private key (EC)"},
      {"SEC 1 EC", keys().ec_sec1_private, refused},
      {"public key", keys().pkix_public, refused},
      {"certificate", keys().certificate, refused},
      {"PEM of no key", kNotDER, refused},
      {"broken base64", kNotBase64, "no PEM-encoded key found"},
      {"plain text", "this is not a key\n", "no PEM-encoded key found"},
      {"empty", "", "no PEM-encoded key found"},
      // Only the first block counts.
      {"RSA then EC", keys().pkcs1_private + keys().ec_pkcs8_private, ""},
      {"EC then RSA", keys().ec_pkcs8_private + keys().pkcs1_private, "PKCS #8 key is not an RSA private key (EC)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [key, err] = ParseRSAPrivateKeyFromPEM(c.pem);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(key != nullptr, c.error.empty());
    if (key) {
      EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left filled";
  }
}

TEST_F(KeysTest, PublicKeyForms) {
  const std::string refused = "not an RSA public key in PKIX or X.509 certificate form";
  const std::vector<Case> cases = {
      {"PKIX RSA", keys().pkix_public, ""},
      {"certificate with RSA key", keys().certificate, ""},
      {"PKIX EC", keys().ec_public, "public key is not an RSA key (EC)"},
      {"certificate with EC key", keys().ec_certificate, "certificate key is not an RSA key (EC)"},
      {"PKCS #1 public key", keys().pkcs1_public, refused},
      {"private key", keys().pkcs8_private, refused},
      {"PEM of no key", kNotDER, refused},
      {"plain text", "-----BEGIN PUBLIC KEY-----\n", "no PEM-encoded key found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [key, err] = ParseRSAPublicKeyFromPEM(c.pem);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(key != nullptr, c.error.empty());
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left filled";
  }
}

// The decoded keys must be the real key material: what the private key signs, the public key
// (from either form) verifies.
TEST_F(KeysTest, DecodedKeysSignAndVerifyAsAPair) {
  auto sign = ParseRSAPrivateKeyFromPEM(keys().pkcs8_private);
  ASSERT_TRUE(sign.ok());
  const std::string message = "kelpwave";
  std::vector<unsigned char> signature(EVP_PKEY_get_size(sign.value.get()));
  size_t sig_len = signature.size();
  {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha512(), nullptr, sign.value.get()), 1);
    ASSERT_EQ(EVP_DigestSign(ctx, signature.data(), &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()),
              1);
    EVP_MD_CTX_free(ctx);
  }
  for (const std::string* pem : {&keys().pkix_public, &keys().certificate}) {
    auto verify = ParseRSAPublicKeyFromPEM(*pem);
    ASSERT_TRUE(verify.ok());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha512(), nullptr, verify.value.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, signature.data(), sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()),
              1);
    EVP_MD_CTX_free(ctx);
  }
  auto other = ParseRSAPrivateKeyFromPEM(keys().pkcs1_private);
  auto pub = ParseRSAPublicKeyFromPEM(keys().pkix_public);
  ASSERT_TRUE(other.ok() && pub.ok());
  EXPECT_NE(EVP_PKEY_eq(other.value.get(), pub.value.get()), 1);
}

// A pair is told by its public half, whatever form either file takes.
TEST_F(KeysTest, IsPairTellsAPairFromTwoKeys) {
  auto pkcs8 = ParseRSAPrivateKeyFromPEM(keys().pkcs8_private).value;
  auto pkcs1 = ParseRSAPrivateKeyFromPEM(keys().pkcs1_private).value;
  auto pkix = ParseRSAPublicKeyFromPEM(keys().pkix_public).value;
  auto certificate = ParseRSAPublicKeyFromPEM(keys().certificate).value;
  EXPECT_TRUE(IsPair({pkcs8, pkix}));
  EXPECT_TRUE(IsPair({pkcs8, certificate}));
  EXPECT_FALSE(IsPair({pkcs1, pkix}));
  EXPECT_FALSE(IsPair({pkcs1, certificate}));
  EXPECT_FALSE(IsPair({nullptr, pkix}));
  EXPECT_EQ(
      NotAPairMessage("conf/"),
      "conf/kelpWave-public.pem is not the public key of conf/kelpWave-private.key: tokens signed with the private "
      "key fail verification, and the key set publishes a key that verifies none");
}

TEST_F(KeysTest, LoadKeysReadsBothFilesFromTheDirectory) {
  TempDir conf;
  WriteFile(conf / "kelpWave-private.key", keys().pkcs1_private);
  WriteFile(conf / "kelpWave-public.pem", keys().certificate);
  for (const std::string& dir : {conf.path(), conf.path() + "/", conf.path() + "//./"}) {
    SCOPED_TRACE(dir);
    auto [pair, err] = LoadKeys(dir);
    ASSERT_FALSE(err) << err.message();
    EXPECT_NE(pair.sign_key, nullptr);
    EXPECT_NE(pair.verify_key, nullptr);
  }
}

TEST_F(KeysTest, LoadKeysErrorsNameTheFile) {
  TempDir conf;
  const std::string priv = conf / "kelpWave-private.key";
  const std::string pub = conf / "kelpWave-public.pem";

  // The private key comes first: with neither file present, and with a broken public key
  // file, the error is about the private key.
  EXPECT_EQ(LoadKeys(conf.path()).error.message(), "open " + priv + ": No such file or directory");
  WriteFile(pub, "garbage");
  EXPECT_EQ(LoadKeys(conf.path()).error.message(), "open " + priv + ": No such file or directory");

  WriteFile(priv, keys().ec_pkcs8_private);
  EXPECT_EQ(LoadKeys(conf.path()).error.message(), priv + ": PKCS #8 key is not an RSA private key (EC)");

  WriteFile(priv, keys().pkcs8_private);
  EXPECT_EQ(LoadKeys(conf.path()).error.message(), pub + ": no PEM-encoded key found");
  WriteFile(pub, keys().ec_certificate);
  EXPECT_EQ(LoadKeys(conf.path()).error.message(), pub + ": certificate key is not an RSA key (EC)");
  std::filesystem::remove(pub);
  EXPECT_EQ(LoadKeys(conf.path()).error.message(), "open " + pub + ": No such file or directory");

  std::filesystem::remove(priv);
  ASSERT_EQ(mkdir(priv.c_str(), 0700), 0);
  EXPECT_EQ(LoadKeys(conf.path()).error.message(), "read " + priv + ": Is a directory");
}

TEST_F(KeysTest, PreviousPublicKeysAreReadInOrderAgainstTheConfigurationDirectory) {
  TempDir conf, elsewhere;
  std::filesystem::create_directories(conf / "old");
  WriteFile(conf / "old/2025.pem", keys().pkix_public);
  WriteFile(elsewhere / "2024.crt", keys().certificate);
  WriteFile(elsewhere / "ec.pem", keys().ec_public);
  // Relative to the directory, absolute as given; the certificate holds the same key.
  auto [loaded, err] = LoadPublicKeys(conf.path(), {"old/2025.pem", elsewhere / "2024.crt"});
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(EVP_PKEY_eq(loaded[0].get(), loaded[1].get()), 1);
  EXPECT_TRUE(LoadPublicKeys(conf.path(), {}).value.empty());

  // The first failure ends the reading, naming its file.
  EXPECT_EQ(LoadPublicKeys(conf.path(), {"old/2025.pem", "missing.pem", elsewhere / "ec.pem"}).error.message(),
            "open " + conf / "missing.pem" + ": No such file or directory");
  EXPECT_EQ(LoadPublicKeys(conf.path(), {elsewhere / "ec.pem"}).error.message(),
            elsewhere / "ec.pem" + ": public key is not an RSA key (EC)");
}

TEST(KeyPaths, JoinAndCleanLexically) {
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/../b", "b"},
      {"a/b/../..", "."},
      {"../a", "../a"},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"//a//", "/a"},
      {"/", "/"},
      {"$HOME/kw", "$HOME/kw"},
      {"~/kw", "~/kw"},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;

  const std::vector<std::pair<std::string, std::string>> joined = {
      {"./", "kelpWave-private.key"},
      {"", "kelpWave-private.key"},
      {".", "kelpWave-private.key"},
      {"conf", "conf/kelpWave-private.key"},
      {"conf/", "conf/kelpWave-private.key"},
      {"conf//", "conf/kelpWave-private.key"},
      {"/etc/kw/", "/etc/kw/kelpWave-private.key"},
      {"/", "/kelpWave-private.key"},
      {"../conf/./", "../conf/kelpWave-private.key"},
      {"$HOME", "$HOME/kelpWave-private.key"},
  };
  for (const auto& [dir, out] : joined) EXPECT_EQ(JoinPath(dir, kPrivateKeyFile), out) << dir;
}

}  // namespace
}  // namespace kelpwave::main

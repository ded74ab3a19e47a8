/*
 * Turns PEM files into OpenSSL key objects and lets only RSA keys through. A load joins and cleans
 * the path, reads the whole file, extracts the DER bytes of one PEM block and offers them to one
 * decoder after another. A decoder returns null for bytes that are not in its form, and the Parse
 * functions turn that into a message once the last one has refused. Keys are held in shared
 * pointers from the moment they are decoded, so the early returns release them.
 */
#include "main/keys.h"

#include <fcntl.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kelpwave::main {
namespace {

using types::Error;
using types::Result;
using PKey = std::shared_ptr<EVP_PKEY>;

// A null `k` is allowed: the result then tests as false, and EVP_PKEY_free ignores null.
PKey Own(EVP_PKEY* k) { return PKey(k, EVP_PKEY_free); }

// The name belongs to the key, so it is copied. The null test is needed because a std::string
// cannot be built from a null pointer.
std::string TypeName(const EVP_PKEY* k) {
  const char* n = EVP_PKEY_get0_type_name(k);
  return n != nullptr ? n : "unknown";
}

// RSA-PSS keys have an identifier of their own in OpenSSL and so do not pass.
bool IsRSA(const EVP_PKEY* k) { return EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA; }

// Failed decoding attempts leave entries on the thread's OpenSSL error queue; they say nothing
// the caller needs and would confuse the next user of the queue.
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

// The DER bytes of the first PEM block, whatever its label.
Result<std::vector<unsigned char>> FirstPEMBlock(std::string_view pem) {
  // The memory BIO takes its length as an int, and a negative one would make it look for a
  // terminating zero instead.
  if (pem.size() > static_cast<size_t>(INT32_MAX)) return Error("no PEM-encoded key found");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Error("no PEM-encoded key found");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The three buffers are allocated only on success, so the failing return has nothing to free.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return Error("no PEM-encoded key found");
  std::vector<unsigned char> der(data, data + len);
  // The block may be a private key, so OpenSSL's buffer is wiped before it is released. The copy
  // in `der` is the caller's to wipe.
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

// PKCS #1 RSAPrivateKey.
PKey DecodePKCS1(const std::vector<unsigned char>& der) {
  EVP_PKEY* k = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&k, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return nullptr;
  const unsigned char* p = der.data();
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  // Owned before the checks, so that a key refused for trailing bytes or its type is still freed.
  PKey key = Own(k);
  if (ok != 1 || key == nullptr || left != 0 || !IsRSA(key.get())) return nullptr;
  return key;
}

// PKCS #8 PrivateKeyInfo of any algorithm.
PKey DecodePKCS8(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return nullptr;
  // The parser moves `p` past what it consumed; if it stops short of the end, bytes follow the
  // structure and the block is refused.
  bool whole = p == der.data() + der.size();
  EVP_PKEY* k = whole ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  return Own(k);
}

// Accepts any algorithm, leaving the RSA test to the caller so that its message can name the
// actual type.
PKey DecodePKIX(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  PKey key = Own(k);
  if (key && p != der.data() + der.size()) return nullptr;
  return key;
}

// The certificate serves only as a container for the key, and nothing else is taken from it.
PKey DecodeCertificateKey(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return nullptr;
  bool whole = p == der.data() + der.size();
  EVP_PKEY* k = whole ? X509_get_pubkey(cert) : nullptr;  // a reference of our own
  X509_free(cert);
  return Own(k);
}

}  // namespace

// Splits at slashes and keeps a stack of elements, so "a//b/./../c" becomes "a/c". The stack holds
// views into `path`, which must stay valid until the result is assembled.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which cannot be resolved
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a name above the leading ".." elements can be popped. For "../a/../..", the second
      // ".." removes "a"; the third finds one element with `dotdots` at 1, so it is kept and the
      // result is "../..".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Empty only when a relative path cancels out, as "a/.." does; a rooted one still has its slash.
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Without this case an empty directory would put a slash in front and turn a relative name into
  // a rooted one.
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

// Opening a directory for reading succeeds on Linux and the first read fails, so that mistake is
// reported as "read" rather than "open".
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // The message is built before the close, which may change errno.
      Error err("read " + path + ": " + std::strerror(errno));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::shared_ptr<EVP_PKEY>> ParseRSAPrivateKeyFromPEM(std::string_view pem) {
  ClearErrorsOnExit clear;
  auto [der, err] = FirstPEMBlock(pem);
  if (err) return err;
  PKey k = DecodePKCS1(der);
  if (!k) k = DecodePKCS8(der);
  // Wiped before either error return, so the key bytes do not stay in memory on any path.
  OPENSSL_cleanse(der.data(), der.size());
  if (!k) return Error("not an RSA private key in PKCS #1 or PKCS #8 form");
  // Only a PKCS #8 key can get here with another type, since DecodePKCS1 already refuses anything
  // but RSA.
  if (!IsRSA(k.get())) return Error("PKCS #8 key is not an RSA private key (" + TypeName(k.get()) + ")");
  return k;
}

Result<std::shared_ptr<EVP_PKEY>> ParseRSAPublicKeyFromPEM(std::string_view pem) {
  ClearErrorsOnExit clear;
  auto [der, err] = FirstPEMBlock(pem);
  if (err) return err;
  // A block that decodes as a public key is settled here: another algorithm is an error at once
  // and the certificate form is not tried.
  if (PKey k = DecodePKIX(der)) {
    if (!IsRSA(k.get())) return Error("public key is not an RSA key (" + TypeName(k.get()) + ")");
    return k;
  }
  PKey k = DecodeCertificateKey(der);
  if (!k) return Error("not an RSA public key in PKIX or X.509 certificate form");
  if (!IsRSA(k.get())) return Error("certificate key is not an RSA key (" + TypeName(k.get()) + ")");
  return k;
}

namespace {

// A public key file: read, then decoded; decode errors are prefixed with the path.
Result<std::shared_ptr<EVP_PKEY>> LoadPublicKey(const std::string& path) {
  auto [pem, read_err] = ReadFile(path);
  // Passed on unchanged because ReadFile already names the path; the decoder never sees it, so its
  // errors get the prefix below.
  if (read_err) return read_err;
  auto [key, err] = ParseRSAPublicKeyFromPEM(pem);
  if (err) return Error(path + ": " + err.message());
  return key;
}

}  // namespace

Result<std::shared_ptr<EVP_PKEY>> LoadSignKey(std::string_view config_dir) {
  std::string private_path = JoinPath(config_dir, kPrivateKeyFile);
  auto [private_pem, read_err] = ReadFile(private_path);
  if (read_err) return read_err;
  auto [sign, sign_err] = ParseRSAPrivateKeyFromPEM(private_pem);
  // Comes before the error test, so the text is wiped whether or not it decoded.
  OPENSSL_cleanse(private_pem.data(), private_pem.size());
  if (sign_err) return Error(private_path + ": " + sign_err.message());
  return sign;
}

Result<std::shared_ptr<EVP_PKEY>> LoadVerifyKey(std::string_view config_dir) {
  return LoadPublicKey(JoinPath(config_dir, kPublicKeyFile));
}

Result<KeyPair> LoadKeys(std::string_view config_dir) {
  KeyPair keys;
  auto [sign, sign_err] = LoadSignKey(config_dir);
  if (sign_err) return sign_err;
  keys.sign_key = std::move(sign);
  auto [verify, verify_err] = LoadVerifyKey(config_dir);
  if (verify_err) return verify_err;
  keys.verify_key = std::move(verify);
  return keys;
}

bool IsPair(const KeyPair& keys) {
  if (!keys.sign_key || !keys.verify_key) return false;
  ClearErrorsOnExit clear;
  // The private key carries its public numbers, and these are what is compared. The result is 0
  // for different keys and negative when they cannot be compared, hence the test for exactly 1.
  return EVP_PKEY_eq(keys.sign_key.get(), keys.verify_key.get()) == 1;
}

std::string NotAPairMessage(std::string_view config_dir) {
  return JoinPath(config_dir, kPublicKeyFile) + " is not the public key of " + JoinPath(config_dir, kPrivateKeyFile) +
         ": tokens signed with the private key fail verification, and the key set publishes a key that verifies none";
}

Result<std::vector<std::shared_ptr<EVP_PKEY>>> LoadPublicKeys(std::string_view config_dir,
                                                              const std::vector<std::string>& paths) {
  std::vector<std::shared_ptr<EVP_PKEY>> keys;
  for (const std::string& p : paths) {
    // JoinPath would put even an absolute path under the directory, so those are only cleaned. An
    // empty entry names the directory itself, which then fails to read.
    auto [key, err] = LoadPublicKey(!p.empty() && p[0] == '/' ? CleanPath(p) : JoinPath(config_dir, p));
    // Keys loaded so far are released; the caller gets all of them or none. An empty list gives an
    // empty result without error.
    if (err) return err;
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace kelpwave::main

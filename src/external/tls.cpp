/*
 * Loads the PEM files named in the TLS settings and checks them before they are used for
 * credentials. ReadTLSFiles reads each file through ReadFile, which caps its size, then parses the
 * text with OpenSSL only to check it; what it returns is the original text, not the parsed
 * objects. The CA file is independent of the certificate and key, which must come as a pair and
 * match.
 */
#include "external/tls.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "types/format.h"

namespace kelpwave::external {

const types::Type* grpc::TLS::Reflect() {
  static const types::Type* t = types::Record<TLS>("TLS", "kelpwave/external/grpc")
                                    .Field<&TLS::CaFile>("CaFile", R"(json:"caFile")")
                                    .Field<&TLS::CertFile>("CertFile", R"(json:"certFile")")
                                    .Field<&TLS::KeyFile>("KeyFile", R"(json:"keyFile")")
                                    .Field<&TLS::ServerName>("ServerName", R"(json:"serverName")")
                                    .Build();
  return t;
}

namespace internal {
namespace {

using types::Error;
using types::Quote;
using types::Result;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// OpenSSL's error queue is per thread; what a failed parse leaves there must not be taken for
// the cause of a later, unrelated failure.
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

// `setting` names the file in errors: "tls.caFile \"conf/ca.pem\"".
std::string Named(const char* setting, const std::string& path) { return std::string(setting) + " " + Quote(path); }

Result<std::string> ReadFile(const char* setting, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("GRPC: cannot read " + Named(setting, path) + ": " + std::strerror(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close(), which may change errno.
      Error err("GRPC: cannot read " + Named(setting, path) + ": " + std::strerror(errno));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    // Checked before appending, so `out` never grows past the limit. A file of exactly 1 MiB
    // passes; one more byte is refused.
    if (out.size() + static_cast<size_t>(n) > kMaxTLSFileBytes) {
      ::close(fd);
      OPENSSL_cleanse(out.data(), out.size());
      return Error("GRPC: cannot read " + Named(setting, path) + ": larger than 1 MiB");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The BIO reads `text` in place without copying, so `text` must outlive it. The cast to int cannot
// overflow for texts from ReadFile, which are at most 1 MiB.
Bio MemBio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The first certificate of a PEM text, or null.
Cert FirstCertificate(const std::string& pem) {
  // Parsing stops after the first certificate; later ones in the text are not checked here.
  Bio bio = MemBio(pem);
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A passphrase callback that has none: an encrypted key fails to load instead of asking for one
// on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

Result<TLSFiles> ReadTLSFiles(const grpc::TLS& tls) {
  ClearErrorsOnExit clear;
  // True when exactly one of the two is set; both or neither is fine.
  if (tls.CertFile.empty() != tls.KeyFile.empty())
    return Error("GRPC: tls.certFile and tls.keyFile must be given together (" +
                 (tls.CertFile.empty() ? Named("tls.keyFile", tls.KeyFile) : Named("tls.certFile", tls.CertFile)) +
                 " is given alone)");
  TLSFiles files;
  if (!tls.CaFile.empty()) {
    auto [roots, err] = ReadFile("tls.caFile", tls.CaFile);
    if (err) return err;
    if (!FirstCertificate(roots))
      return Error("GRPC: " + Named("tls.caFile", tls.CaFile) + " holds no PEM certificate");
    files.roots = std::move(roots);
  }
  // After the pairing check an empty certFile means keyFile is empty too, so only the roots, if
  // given, are returned.
  if (tls.CertFile.empty()) return files;

  auto [chain, chain_err] = ReadFile("tls.certFile", tls.CertFile);
  if (chain_err) return chain_err;
  // The first certificate is the one the key is checked against, so the client's own certificate
  // must come before any intermediates.
  Cert cert = FirstCertificate(chain);
  if (!cert) return Error("GRPC: " + Named("tls.certFile", tls.CertFile) + " holds no PEM certificate");
  auto [key_text, key_err] = ReadFile("tls.keyFile", tls.KeyFile);
  if (key_err) return key_err;
  PKey key;
  if (Bio bio = MemBio(key_text)) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    // The text may be a real key, for instance an encrypted one, so it is wiped before its memory
    // is released; unlike a plain memset, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(key_text.data(), key_text.size());
    return Error("GRPC: " + Named("tls.keyFile", tls.KeyFile) + " holds no unencrypted PEM private key");
  }
  // Compares the certificate's public key with the private key, so a mismatched pair is reported
  // here with both file names rather than during a handshake.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    OPENSSL_cleanse(key_text.data(), key_text.size());
    return Error("GRPC: " + Named("tls.keyFile", tls.KeyFile) + " is not the key of the certificate in " +
                 Named("tls.certFile", tls.CertFile));
  }
  // Moved in only once every check has passed, so the certificate and its key are set together or
  // not at all.
  files.cert_chain = std::move(chain);
  files.private_key = std::move(key_text);
  return files;
}

}  // namespace internal
}  // namespace kelpwave::external

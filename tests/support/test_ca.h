// Certificates for tests of TLS, made with OpenSSL in the test process: a certificate authority
// that issues certificates for names and loopback addresses, with P-256 keys (quick to make).
// Everything is made fresh and lives a day; no key leaves the test's own files.
//
//   TestCA ca("Kelpwave test CA");
//   TestCA::Issued api = ca.Issue("api", {"api.kelpwave.test", "localhost"}, {"127.0.0.1"});
//   write ca.cert(), api.cert, api.key to files the peers read
//
// Any failure of OpenSSL aborts the test program: a test without its certificates means nothing.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kelpwave::test_support {

class TestCA {
 public:
  struct Issued {
    std::string cert;  // PEM "CERTIFICATE"
    std::string key;   // PEM "PRIVATE KEY" (PKCS #8, unencrypted)
  };

  explicit TestCA(const std::string& name) : key_(NewKey()), cert_(X509_new()) {
    Fill(cert_.get(), name, cert_.get(), key_.get());
    Extend(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    Extend(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    Extend(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    Sign(cert_.get(), key_.get());
  }

  // The authority's own certificate, the root that verifies what it issues.
  std::string cert() const { return CertPEM(cert_.get()); }

  // A certificate for `dns` names and `ips` (as subject alternative names), good for a server
  // and for a client.
  Issued Issue(const std::string& common_name, const std::vector<std::string>& dns = {},
               const std::vector<std::string>& ips = {}) const {
    Key key = NewKey();
    Cert cert(X509_new());
    Fill(cert.get(), common_name, cert_.get(), key.get());
    std::string names;
    for (const std::string& d : dns) names += (names.empty() ? "DNS:" : ",DNS:") + d;
    for (const std::string& ip : ips) names += (names.empty() ? "IP:" : ",IP:") + ip;
    if (!names.empty()) Extend(cert.get(), cert_.get(), NID_subject_alt_name, names);
    Extend(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    Extend(cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
    Extend(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth,clientAuth");
    Extend(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid");
    Sign(cert.get(), key_.get());
    return {CertPEM(cert.get()), KeyPEM(key.get())};
  }

  // A new P-256 private key in PEM, belonging to no certificate.
  static std::string StrayKey() { return KeyPEM(NewKey().get()); }

  // A new RSA key pair in PEM: PKCS #8 private, PKIX public.
  static Issued RSAKeyPair(int bits = 2048) {
    Key key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    Check(key != nullptr, "EVP_RSA_gen");
    BIO* bio = BIO_new(BIO_s_mem());
    Check(PEM_write_bio_PUBKEY(bio, key.get()) == 1, "PEM_write_bio_PUBKEY");
    return {Drain(bio), KeyPEM(key.get())};
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
  using Cert = std::unique_ptr<X509, CertFree>;

  static void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "TestCA: %s failed\n", what);
    std::abort();
  }

  static Key NewKey() {
    Key key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "EVP_EC_gen");
    return key;
  }

  // Subject `name`, the issuer's subject, a random serial, valid from an hour ago for a day.
  static void Fill(X509* cert, const std::string& name, X509* issuer, EVP_PKEY* key) {
    Check(X509_set_version(cert, 2) == 1, "X509_set_version");
    unsigned char serial[16];
    FILE* r = std::fopen("/dev/urandom", "rb");
    Check(r != nullptr && std::fread(serial, 1, sizeof serial, r) == sizeof serial, "reading /dev/urandom");
    std::fclose(r);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    Check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr, "serial");
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_NAME* subject = X509_get_subject_name(cert);
    Check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                                     -1, -1, 0) == 1,
          "subject");
    Check(X509_set_issuer_name(cert, issuer == cert ? subject : X509_get_subject_name(issuer)) == 1, "issuer");
    Check(X509_set_pubkey(cert, key) == 1, "X509_set_pubkey");
  }

  static void Extend(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
    X509_EXTENSION_free(ext);
  }

  static void Sign(X509* cert, EVP_PKEY* key) { Check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign"); }

  static std::string Drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  static std::string CertPEM(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    Check(PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
    return Drain(bio);
  }
  static std::string KeyPEM(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_bio_PrivateKey");
    return Drain(bio);
  }

  Key key_;
  Cert cert_;
};

}  // namespace kelpwave::test_support

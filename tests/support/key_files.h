// Key files made with the openssl command line, for the tests that load keys and sign tokens.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"

namespace kelpwave::test_support {

// Key material made with the openssl command line, once per test program.
struct KeyFiles {
  std::string pkcs1_private;  // "RSA PRIVATE KEY"
  std::string pkcs8_private;  // "PRIVATE KEY", RSA
  std::string pkix_public;    // "PUBLIC KEY" of pkcs8_private
  std::string pkcs1_public;   // "RSA PUBLIC KEY" of pkcs8_private
  std::string certificate;    // self-signed X.509 over pkcs8_private
  std::string ec_pkcs8_private;
  std::string ec_sec1_private;  // "EC PRIVATE KEY"
  std::string ec_public;
  std::string ec_certificate;
};

// Generates the files in `dir`; fails the current test when openssl does not cooperate.
inline KeyFiles MakeKeyFiles(const std::string& dir) {
  KeyFiles k;
  auto at = [&](const std::string& name) { return Quote(dir + "/" + name); };
  bool ok = Shell("openssl genrsa -traditional -out " + at("pkcs1.key") + " 2048") &&
            Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + at("pkcs8.key")) &&
            Shell("openssl pkey -in " + at("pkcs8.key") + " -pubout -out " + at("pub.pem")) &&
            Shell("openssl rsa -in " + at("pkcs8.key") + " -RSAPublicKey_out -out " + at("rsapub.pem")) &&
            Shell("openssl req -x509 -new -key " + at("pkcs8.key") + " -subj /CN=kelpwave-test -days 2 -out " +
                  at("cert.pem")) &&
            Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + at("ec.key")) &&
            Shell("openssl ec -in " + at("ec.key") + " -out " + at("ec-sec1.key")) &&
            Shell("openssl pkey -in " + at("ec.key") + " -pubout -out " + at("ec-pub.pem")) &&
            Shell("openssl req -x509 -new -key " + at("ec.key") + " -subj /CN=kelpwave-test -days 2 -out " +
                  at("ec-cert.pem"));
  EXPECT_TRUE(ok) << "openssl could not make the test keys in " << dir;
  auto read = [&](const std::string& name) { return ReadAll(dir + "/" + name); };
  k.pkcs1_private = read("pkcs1.key");
  k.pkcs8_private = read("pkcs8.key");
  k.pkix_public = read("pub.pem");
  k.pkcs1_public = read("rsapub.pem");
  k.certificate = read("cert.pem");
  k.ec_pkcs8_private = read("ec.key");
  k.ec_sec1_private = read("ec-sec1.key");
  k.ec_public = read("ec-pub.pem");
  k.ec_certificate = read("ec-cert.pem");
  return k;
}

}  // namespace kelpwave::test_support

// Helpers of the tests that run programs: temporary directories, files, shell commands and
// openssl-made key files.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelpwave::main::testing_util {

using kelpwave::test_support::TempDir;

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command line quietly; true when it exits with status 0.
inline bool Shell(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Runs a shell command line; its standard output, or nothing when it fails.
inline std::optional<std::string> Output(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// The pieces of `text` between the separators (one more than there are separators).
inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t end; (end = text.find(separator, at)) != std::string::npos; at = end + 1)
    parts.push_back(text.substr(at, end - at));
  parts.push_back(text.substr(at));
  return parts;
}

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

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

}  // namespace kelpwave::main::testing_util

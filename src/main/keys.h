// The RSA key pair the gateway signs and verifies sign-in tokens with, read from two PEM files
// in the configuration directory:
//   kelpWave-private.key   an RSA private key, PKCS #1 ("RSA PRIVATE KEY") or PKCS #8
//                          ("PRIVATE KEY", unencrypted)
//   kelpWave-public.pem    an RSA public key as a PKIX SubjectPublicKeyInfo ("PUBLIC KEY"), or
//                          an X.509 certificate holding one
// Only the first PEM block of a file is used, whatever its label says; a key of any other
// algorithm is refused.
//
// Key file paths are the directory and the file name joined with one slash and cleaned
// lexically, so "./" and "" give the bare names and "conf" and "conf/" give the same paths.
// Nothing in the directory name is expanded ($HOME stays as written).
//
// Thread safety: the functions keep no state and may be called from any thread. A loaded
// EVP_PKEY is only read afterwards and may be shared between threads.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"

namespace kelpwave::main {

inline constexpr std::string_view kPrivateKeyFile = "kelpWave-private.key";
inline constexpr std::string_view kPublicKeyFile = "kelpWave-public.pem";

// Lexical clean-up of a slash-separated path: duplicate slashes, "." elements and ".."
// elements that follow a name are removed; ".." at the root stays at the root; an empty
// result is ".". No file system access.
std::string CleanPath(std::string_view path);
// CleanPath(dir + "/" + name); an empty `dir` gives the cleaned `name`.
std::string JoinPath(std::string_view dir, std::string_view name);

// The whole file. Errors name the path and the system's reason:
// "open conf/kelpWave-private.key: No such file or directory".
types::Result<std::string> ReadFile(const std::string& path);

// The first PEM block of `pem` decoded as an RSA private key: PKCS #1 tried first, then PKCS #8.
types::Result<std::shared_ptr<EVP_PKEY>> ParseRSAPrivateKeyFromPEM(std::string_view pem);
// The first PEM block of `pem` decoded as an RSA public key: a PKIX public key tried first, then
// an X.509 certificate.
types::Result<std::shared_ptr<EVP_PKEY>> ParseRSAPublicKeyFromPEM(std::string_view pem);

struct KeyPair {
  std::shared_ptr<EVP_PKEY> sign_key;    // private
  std::shared_ptr<EVP_PKEY> verify_key;  // public
};

// Reads and decodes the private key file, then the public key file, stopping at the first
// error (the public key file is not opened when the private one fails). Decode errors are
// prefixed with the file's path.
types::Result<KeyPair> LoadKeys(std::string_view config_dir);
// Each of the two files on its own, as LoadKeys reads it.
types::Result<std::shared_ptr<EVP_PKEY>> LoadSignKey(std::string_view config_dir);
types::Result<std::shared_ptr<EVP_PKEY>> LoadVerifyKey(std::string_view config_dir);

// Whether the public key is the public half of the private key (false when either is missing).
bool IsPair(const KeyPair& keys);
// What to say about a pair that is not one: "conf/kelpWave-public.pem is not the public key of
// conf/kelpWave-private.key: ...".
std::string NotAPairMessage(std::string_view config_dir);

// Reads and decodes each of `paths` as a public key file (ParseRSAPublicKeyFromPEM), in order,
// stopping at the first error; decode errors are prefixed with the file's path. A relative path
// is taken against `config_dir` (JoinPath), an absolute one as it is.
types::Result<std::vector<std::shared_ptr<EVP_PKEY>>> LoadPublicKeys(std::string_view config_dir,
                                                                     const std::vector<std::string>& paths);

}  // namespace kelpwave::main

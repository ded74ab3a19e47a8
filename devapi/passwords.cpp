/*
 * Draws random bytes from the kernel, encodes bytes as base64url text, and makes and checks
 * Argon2id hashes. Hashing and checking both hold a Turn from one process-wide semaphore during
 * the costly call, so they count against the same limit.
 */
#include "devapi/passwords.h"

#include <argon2.h>
#include <errno.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/random.h>

#include <semaphore>

namespace kelpwave::devapi {

namespace {

// Memory-hard work, bounded in how much of it runs at once (see the header).
std::counting_semaphore<kConcurrentHashes>& HashTurns() {
  static std::counting_semaphore<kConcurrentHashes> turns(kConcurrentHashes);
  return turns;
}

struct Turn {
  Turn() { HashTurns().acquire(); }
  ~Turn() { HashTurns().release(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
};

}  // namespace

types::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // The kernel may return fewer bytes than asked for, or a signal may interrupt the call, so the
    // loop asks again for the rest.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return types::Error(std::string("getrandom: ") + ::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string Base64URL(std::string_view bytes) {
  // The extra byte takes the NUL that EVP_EncodeBlock writes. 32 bytes need 4 * 11 + 1 = 45; 44
  // characters come back, and dropping the one "=" leaves 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

types::Result<std::string> HashPassword(std::string_view password) {
  auto [salt, err] = RandomBytes(kSaltBytes);
  if (err) return err;
  std::string encoded(
      argon2_encodedlen(kArgon2Passes, kArgon2MemoryKiB, kArgon2Lanes, kSaltBytes, kHashBytes, Argon2_id), '\0');
  int rc;
  {
    // The turn covers the hashing alone; the salt is drawn before a caller starts to wait.
    Turn turn;
    rc = argon2id_hash_encoded(kArgon2Passes, kArgon2MemoryKiB, kArgon2Lanes, password.data(), password.size(),
                               salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
  }
  if (rc != ARGON2_OK) return types::Error(std::string("argon2id: ") + argon2_error_message(rc));
  // The buffer was sized with room for the closing NUL, which must not become part of the stored
  // string.
  encoded.resize(::strlen(encoded.c_str()));
  return encoded;
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  std::string terminated(hash);  // the library reads the hash up to its NUL
  Turn turn;
  return argon2id_verify(terminated.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace kelpwave::devapi

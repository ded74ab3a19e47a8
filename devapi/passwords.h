// Password hashes and secret random bytes for the development API server.
//
// Passwords are kept only as Argon2id hashes in the PHC string form
// ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"), with OWASP's first recommended setting:
// 19 MiB of memory, 2 passes, 1 lane, a 16-byte salt from the operating system per password
// and a 32-byte hash. Verification reads the parameters from the stored string, so hashes made
// with other settings still verify.
//
// One hash costs about 19 MiB and some tens of milliseconds of one core; at most
// kConcurrentHashes run at once, further callers wait for their turn, so a burst of calls
// cannot take more than kConcurrentHashes * 19 MiB.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/error.h"

namespace kelpwave::devapi {

inline constexpr uint32_t kArgon2MemoryKiB = 19 * 1024;
inline constexpr uint32_t kArgon2Passes = 2;
inline constexpr uint32_t kArgon2Lanes = 1;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kHashBytes = 32;
inline constexpr int kConcurrentHashes = 4;

// `n` bytes from the operating system's random source (getrandom), or its error.
types::Result<std::string> RandomBytes(size_t n);

// The base64url text of `bytes` without padding: letters, digits, "-" and "_" only.
std::string Base64URL(std::string_view bytes);

// The Argon2id hash of `password` with a fresh salt, in PHC string form.
types::Result<std::string> HashPassword(std::string_view password);

// Whether `password` matches `hash`. A hash that cannot be read is no match.
bool VerifyPassword(std::string_view hash, std::string_view password);

}  // namespace kelpwave::devapi

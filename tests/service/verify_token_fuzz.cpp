// VerifyToken on any text, with an RSA key pair made at start and a fixed clock.
//
// The first byte picks how the rest is used:
//   0        the token as it stands: it can never verify, since only the fuzzer holds the key;
//   1, 2, 3  a header and a claims object, the two texts separated by the first newline, made
//            into a token signed with the key (SHA-256, -384, -512), so that what follows a
//            good signature (the header's alg, the time claims, the subject) is fuzzed too.
// The remaining values of the first byte repeat the four.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/token.h"

namespace {

using namespace kelpwave;

constexpr int64_t kNow = 1'700'000'000;
int64_t FixedClock() { return kNow; }

const std::shared_ptr<EVP_PKEY>& Key() {
  static const std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) std::abort();
  return key;
}

std::string Base64URL(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  out.erase(out.find_last_not_of('=') + 1);
  return out;
}

// header.claims with its signature by `md`.
std::string Signed(std::string_view header, std::string_view claims, const EVP_MD* md) {
  std::string token = Base64URL(header) + "." + Base64URL(claims);
  std::vector<unsigned char> sig(static_cast<size_t>(EVP_PKEY_get_size(Key().get())));
  size_t sig_size = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, md, nullptr, Key().get()) != 1 ||
      EVP_DigestSign(ctx, sig.data(), &sig_size, reinterpret_cast<const unsigned char*>(token.data()), token.size()) !=
          1) {
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return token + "." + Base64URL(std::string_view(reinterpret_cast<const char*>(sig.data()), sig_size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int mode = data[0] % 4;
  if (mode == 0) {
    auto [verified, err] = service::VerifyToken(rest, Key(), FixedClock);
    if (!err) std::abort();  // a token nobody signed
    return 0;
  }
  size_t nl = rest.find('\n');
  std::string_view header = rest.substr(0, nl);
  std::string_view claims = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  const EVP_MD* md = mode == 1 ? EVP_sha256() : mode == 2 ? EVP_sha384() : EVP_sha512();
  auto [verified, err] = service::VerifyToken(Signed(header, claims, md), Key(), FixedClock);
  if (!err) {
    auto [subject, serr] = verified.Subject();
    if (!serr && verified.Claim("sub") == nullptr) std::abort();
  }
  return 0;
}

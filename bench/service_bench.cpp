// Figures of the sign-in token code against the bare RSA operations it is built on:
//   token.sign_vs_rsa_sign      issuing a whole token (claims, base64url, the RS512 signature)
//                               over one EVP_DigestSign RS512 of the same bytes
//   token.verify_vs_rsa_verify  verifying a token (split, decode, JSON, claims, signature) over
//                               one EVP_DigestVerify RS512 of the same bytes
// The times per call go to standard error.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "figure.h"
#include "service/token.h"

namespace {

namespace service = kelpwave::service;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string FromBase64URL(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Microseconds per call: the median of `rounds` timings.
double MedianMicros(const std::function<void()>& fn, long iterations, int rounds = 5) {
  std::vector<double> t;
  for (int r = 0; r < rounds; ++r) t.push_back(kelpwave::bench::TimePerCall(fn, iterations) / 1000);
  std::nth_element(t.begin(), t.begin() + rounds / 2, t.end());
  return t[rounds / 2];
}

}  // namespace

int main() {
  using kelpwave::bench::PrintFigure;
  using kelpwave::bench::Ratio;

  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return 1;
  const std::string subject = "ann.member@example.com";
  auto [token, err] = service::IssueToken(key, service::kDefaultTokenAudience, subject);
  if (err || service::VerifyToken(token, key).error) {
    std::fprintf(stderr, "token round trip failed: %s\n", err.message().c_str());
    return 1;
  }
  const size_t dot = token.rfind('.');
  const std::string signed_part = token.substr(0, dot);
  const std::string signature = FromBase64URL(token.substr(dot + 1));
  const auto* data = reinterpret_cast<const unsigned char*>(signed_part.data());

  auto issue = [&] {
    auto t = service::IssueToken(key, service::kDefaultTokenAudience, subject);
    benchmark::DoNotOptimize(t);
  };
  auto rsa_sign = [&] {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned char sig[512];
    size_t n = sizeof sig;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key.get());
    EVP_DigestSign(ctx.get(), sig, &n, data, signed_part.size());
    benchmark::DoNotOptimize(sig);
  };
  auto verify = [&] {
    auto v = service::VerifyToken(token, key);
    benchmark::DoNotOptimize(v);
  };
  auto rsa_verify = [&] {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key.get());
    int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              data, signed_part.size());
    benchmark::DoNotOptimize(ok);
  };

  double sign_ratio = Ratio(issue, rsa_sign, 300, 11);
  std::fprintf(stderr, "token issuing: %.1f us per token, RSA-2048 RS512 signature alone: %.1f us\n",
               MedianMicros(issue, 100), MedianMicros(rsa_sign, 100));
  PrintFigure("token.sign_vs_rsa_sign", sign_ratio, "<=", 1.05);

  double verify_ratio = Ratio(verify, rsa_verify, 5000, 11);
  std::fprintf(stderr, "token verification: %.1f us per token, RSA-2048 RS512 verification alone: %.1f us\n",
               MedianMicros(verify, 2000), MedianMicros(rsa_verify, 2000));
  PrintFigure("token.verify_vs_rsa_verify", verify_ratio, "<=", 1.25);
  return 0;
}

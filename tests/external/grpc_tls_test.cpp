// The API server client over TLS, against a real gRPC server in the test process with
// certificates of test authorities made here: which servers it trusts, which names it checks,
// mutual TLS, and the checks of the TLS files before a channel is made.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "external/grpc.h"
#include "external/tls.h"
#include "support/api_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "web/log_capture.h"

namespace kelpwave::external::grpc {
namespace {

using test_support::ApiServer;
using test_support::TempDir;
using test_support::TestCA;

constexpr const char* kUnavailable = "rpc error: code = Unavailable desc = ";

// The authorities and certificates of every test here, as files, made once per process:
//   ca.pem         the API server's authority; api.pem/api.key for api.kelpwave.test and
//                  127.0.0.1 (addresses here are IPs: resolving a name leaks in the
//                  resolver's library, which the leak checker of the sanitizer build reports)
//   other-ca.pem   an authority nobody here trusts; stranger.pem/.key, a client it issued
//   client-ca.pem  the authority of client certificates; gw.pem/gw.key, the gateway's
// The default roots are ca.pem ($GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, set before any channel
// asks for them).
struct PKI {
  TempDir dir{"kw-grpc-tls"};
  std::string api_cert, api_key, client_ca;

  static const PKI& Get() {
    static const PKI* pki = new PKI;
    return *pki;
  }
  std::string operator/(const std::string& name) const { return dir / name; }

 private:
  PKI() {
    TestCA ca("Kelpwave test API CA"), other("Someone else's CA"), clients("Kelpwave test client CA");
    TestCA::Issued api = ca.Issue("api", {"api.kelpwave.test"}, {"127.0.0.1"});
    TestCA::Issued gw = clients.Issue("kelpwave-gateway");
    TestCA::Issued stranger = other.Issue("stranger");
    api_cert = api.cert;
    api_key = api.key;
    client_ca = clients.cert();
    bool ok = dir.Write("ca.pem", ca.cert()) && dir.Write("other-ca.pem", other.cert()) &&
              dir.Write("client-ca.pem", clients.cert()) && dir.Write("api.pem", api.cert) &&
              dir.Write("api.key", api.key) && dir.Write("gw.pem", gw.cert) && dir.Write("gw.key", gw.key) &&
              dir.Write("stranger.pem", stranger.cert) && dir.Write("stranger.key", stranger.key);
    if (!ok) std::abort();
    ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (dir / "ca.pem").c_str(), 1);
  }
};

// The API server over TLS, counting the calls that reach it and keeping the common name of the
// last client certificate it saw.
class TLSServer {
 public:
  explicit TLSServer(bool require_client_certificate)
      : server_([this](::grpc::ServerContext* ctx, const ::ServerInput& in,
                       ::ServerOutput* out) { return Serve(ctx, in, out); },
                0, Credentials(require_client_certificate)) {}

  int port() const { return server_.port(); }
  int calls() const { return calls_.load(); }
  std::string peer() {
    std::lock_guard lock(mu_);
    return peer_;
  }

 private:
  static std::shared_ptr<::grpc::ServerCredentials> Credentials(bool require_client_certificate) {
    const PKI& pki = PKI::Get();
    ::grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({pki.api_key, pki.api_cert});
    if (require_client_certificate) {
      options.pem_root_certs = pki.client_ca;
      options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    }
    return ::grpc::SslServerCredentials(options);
  }

  ::grpc::Status Serve(::grpc::ServerContext* ctx, const ::ServerInput& in, ::ServerOutput* out) {
    ++calls_;
    std::string cn;
    for (const auto& v : ctx->auth_context()->FindPropertyValues("x509_common_name")) cn.assign(v.data(), v.size());
    {
      std::lock_guard lock(mu_);
      peer_ = cn;
    }
    out->set_result(in.target() + "." + in.method() + "(" + (in.params_size() > 0 ? in.params(0) : "") + ")");
    return ::grpc::Status::OK;
  }

  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::string peer_;
  ApiServer server_;
};

// One call through a client made for `host`:port with `tls`.
types::Result<std::string> CallOver(const std::string& host, int port, const TLS& tls) {
  web::testing::LogCapture::Get();
  GRPC settings{.Network = "tcp",
                .Address = host + ":" + std::to_string(port),
                .CallTimeout = std::chrono::seconds(20),
                .TLS = std::make_shared<TLS>(tls)};
  InitPackage(&settings);
  return Exec("MemberService.signin", {"ann@example.com", "pw"});
}

struct Case {
  std::string name;
  std::string host;
  TLS tls;
  bool served;
};

void CallEach(TLSServer& server, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = server.calls();
    auto [result, err] = CallOver(c.host, server.port(), c.tls);
    if (c.served) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(result, "MemberService.signin(ann@example.com)");
      EXPECT_EQ(server.calls(), before + 1);
    } else {
      EXPECT_EQ(err.message().rfind(kUnavailable, 0), 0u) << err.message();
      EXPECT_EQ(server.calls(), before) << "a call reached a server the client does not trust";
    }
  }
}

TEST(ExecOverTLS, ServesOnlyAServerItVerifiesUnderTheExpectedName) {
  const PKI& pki = PKI::Get();
  TLSServer server(false);
  const std::vector<Case> cases = {
      {"the server's CA, the address an IP of the certificate", "127.0.0.1", {pki / "ca.pem"}, true},
      {"serverName one of the certificate's names", "127.0.0.1", {pki / "ca.pem", "", "", "api.kelpwave.test"}, true},
      {"no caFile: the default roots", "127.0.0.1", {}, true},
      {"another CA", "127.0.0.1", {pki / "other-ca.pem"}, false},
      {"serverName not in the certificate", "127.0.0.1", {pki / "ca.pem", "", "", "elsewhere.kelpwave.test"}, false},
      {"serverName right, another CA", "127.0.0.1", {pki / "other-ca.pem", "", "", "api.kelpwave.test"}, false},
  };
  CallEach(server, cases);
  EXPECT_EQ(server.peer(), "");  // no client certificate was asked for

  // A plaintext client is not served either.
  int before = server.calls();
  web::testing::LogCapture::Get();
  GRPC plain{.Network = "tcp",
             .Address = "127.0.0.1:" + std::to_string(server.port()),
             .CallTimeout = std::chrono::seconds(20)};
  InitPackage(&plain);
  EXPECT_EQ(Exec("MemberService.signin", {}).error.message().rfind(kUnavailable, 0), 0u);
  EXPECT_EQ(server.calls(), before);
}

TEST(ExecOverTLS, MutualTLSServesTheClientWithACertificateOfTheServersClientCA) {
  const PKI& pki = PKI::Get();
  TLSServer server(true);
  const std::vector<Case> cases = {
      {"no client certificate", "127.0.0.1", {pki / "ca.pem"}, false},
      {"a client certificate of another CA",
       "127.0.0.1",
       {pki / "ca.pem", pki / "stranger.pem", pki / "stranger.key"},
       false},
      {"the gateway's certificate", "127.0.0.1", {pki / "ca.pem", pki / "gw.pem", pki / "gw.key"}, true},
  };
  CallEach(server, cases);
  EXPECT_EQ(server.peer(), "kelpwave-gateway");
  // What the set-up said, last: how the channel is secured, then the line it logs plaintext too.
  std::vector<std::string> said;
  for (const std::string& line : web::testing::LogCapture::Get().Lines()) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("L", "") == "info") said.push_back(entry.value("M", ""));
  }
  ASSERT_GE(said.size(), 2u);
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(said[said.size() - 2], "GRPC: TLS to " + address + ", verified by \"" + (pki / "ca.pem") +
                                       "\", client certificate \"" + (pki / "gw.pem") + "\"");
  EXPECT_EQ(said.back(), "GRPC: connected to " + address);
}

TEST(TLSSettings, AreReadFromTheFileWithEnvironmentOverridesAndAbsentMeansPlaintext) {
  TempDir dir("kw-grpc-tls-settings");
  ASSERT_TRUE(dir.Write("tls.json", R"({"address": "api:9443",
      "tls": {"caFile": "ca.pem", "certFile": "gw.pem", "keyFile": "gw.key", "serverName": "api.internal"}})"));
  ASSERT_TRUE(dir.Write("plain.json", R"({"address": "api:9000"})"));
  auto loader = configuration::New();
  loader->SetEnvPrefix("KWTLSTEST");
  ::setenv("KWTLSTEST_TLS_CAFILE", "/etc/kelpwave/api-ca.pem", 1);

  GRPC tls;
  ASSERT_FALSE(configuration::LoadInto(*loader, tls, {dir / "tls.json"}));
  ASSERT_NE(tls.TLS, nullptr);
  EXPECT_EQ(tls.TLS->CaFile, "/etc/kelpwave/api-ca.pem");
  EXPECT_EQ(tls.TLS->CertFile, "gw.pem");
  EXPECT_EQ(tls.TLS->KeyFile, "gw.key");
  EXPECT_EQ(tls.TLS->ServerName, "api.internal");

  GRPC plain;
  ASSERT_FALSE(configuration::LoadInto(*loader, plain, {dir / "plain.json"}));
  EXPECT_EQ(plain.TLS, nullptr);  // and its variables are not consulted
  ::unsetenv("KWTLSTEST_TLS_CAFILE");
}

// An encrypted PEM private key of a new key pair.
std::string EncryptedKey() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  BIO* bio = BIO_new(BIO_s_mem());
  char pass[] = "secret";
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), pass, 6, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

TEST(TLSFiles, AreReadAndCheckedBeforeAChannelIsMadeAndErrorsNameTheFile) {
  const PKI& pki = PKI::Get();
  TempDir dir("kw-grpc-tls-files");
  ASSERT_TRUE(dir.Write("not-pem.pem", "just text\n"));
  ASSERT_TRUE(dir.Write("stray.key", TestCA::StrayKey()));
  ASSERT_TRUE(dir.Write("encrypted.key", EncryptedKey()));
  ASSERT_TRUE(dir.Write("big.pem", std::string(external::internal::kMaxTLSFileBytes + 1, 'x')));
  std::filesystem::create_directory(dir / "a-directory");
  const std::string ca = pki / "ca.pem", gw = pki / "gw.pem", gw_key = pki / "gw.key";
  auto q = [](const std::string& s) { return "\"" + s + "\""; };

  struct Failing {
    TLS tls;
    std::string says;
  };
  const std::vector<Failing> failing = {
      {{dir / "missing.pem"}, "GRPC: cannot read tls.caFile " + q(dir / "missing.pem") + ": No such file or directory"},
      {{dir / "a-directory"}, "GRPC: cannot read tls.caFile " + q(dir / "a-directory") + ": Is a directory"},
      {{dir / "big.pem"}, "GRPC: cannot read tls.caFile " + q(dir / "big.pem") + ": larger than 1 MiB"},
      {{dir / "not-pem.pem"}, "GRPC: tls.caFile " + q(dir / "not-pem.pem") + " holds no PEM certificate"},
      {{ca, gw_key, gw_key}, "GRPC: tls.certFile " + q(gw_key) + " holds no PEM certificate"},
      {{ca, gw, dir / "missing.key"},
       "GRPC: cannot read tls.keyFile " + q(dir / "missing.key") + ": No such file or directory"},
      {{ca, gw, gw}, "GRPC: tls.keyFile " + q(gw) + " holds no unencrypted PEM private key"},
      {{ca, gw, dir / "encrypted.key"},
       "GRPC: tls.keyFile " + q(dir / "encrypted.key") + " holds no unencrypted PEM private key"},
      {{ca, gw, dir / "stray.key"},
       "GRPC: tls.keyFile " + q(dir / "stray.key") + " is not the key of the certificate in tls.certFile " + q(gw)},
      {{ca, gw, pki / "stranger.key"},
       "GRPC: tls.keyFile " + q(pki / "stranger.key") + " is not the key of the certificate in tls.certFile " + q(gw)},
      {{ca, gw, ""},
       "GRPC: tls.certFile and tls.keyFile must be given together (tls.certFile " + q(gw) + " is given alone)"},
      {{ca, "", gw_key},
       "GRPC: tls.certFile and tls.keyFile must be given together (tls.keyFile " + q(gw_key) + " is given alone)"},
  };
  for (const Failing& f : failing) {
    auto [files, err] = external::internal::ReadTLSFiles(f.tls);
    EXPECT_EQ(err.message(), f.says);
  }

  auto [files, err] = external::internal::ReadTLSFiles({ca, gw, gw_key, "api.kelpwave.test"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(files.roots.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(files.cert_chain.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(files.private_key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  auto [none, none_err] = external::internal::ReadTLSFiles({});
  EXPECT_FALSE(none_err);
  EXPECT_TRUE(none.roots.empty() && none.cert_chain.empty() && none.private_key.empty());
}

}  // namespace
}  // namespace kelpwave::external::grpc

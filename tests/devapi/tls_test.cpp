// The gateway and kelpwave-devapi of this build over TLS: the whole member flow through a channel
// that verifies kelpwave-devapi's certificate (from a test authority made here) and shows the
// gateway's client certificate; a gateway without one, or trusting another authority, is refused
// and its calls never reach the API server; and kelpwave-devapi's TLS options.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "devapi/program.h"
#include "service/query.h"
#include "support/api_server.h"
#include "support/child_process.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kelpwave::devapi_test {
namespace {

using test_support::ApiServer;
using test_support::GatewayProcess;
using test_support::Reply;
using test_support::RunChild;
using test_support::TempDir;
using test_support::TestCA;

// The path of the kelpwave-devapi binary comes from the build as a macro, so these tests run the
// program built beside them.
constexpr const char* kDevapi = KELPWAVE_DEVAPI;
// Both programs log JSON lines to stderr with this. The keys matter: Devapi::Calls() looks up
// "msg", and the tests compare level names such as "panic" and "info" in lower case.
constexpr const char* kLogging = R"({"level": "info", "encoding": "json",
  "encoderConfig": {"messageKey": "msg", "levelKey": "level", "levelEncoder": "lowercase"},
  "outputPaths": ["stderr"], "errorOutputPaths": ["stderr"]})";

// Authorities and certificates as files in `dir`: ca.pem with devapi.pem/.key (127.0.0.1 and
// localhost); client-ca.pem with gw.pem/.key; other-ca.pem, trusted by nobody; stray.key, the
// key of no certificate.
void WritePKI(const TempDir& dir) {
  // Three separate authorities, so that each side must be told whom to trust: the gateway needs
  // ca.pem to accept the server, and the server needs client-ca.pem to accept the gateway. A
  // single shared authority would hide a mix-up of the two.
  TestCA ca("Kelpwave test API CA"), clients("Kelpwave test client CA"), other("Someone else's CA");
  TestCA::Issued devapi = ca.Issue("kelpwave-devapi", {"localhost"}, {"127.0.0.1"});
  TestCA::Issued gw = clients.Issue("kelpwave-gateway");
  // A fatal assertion returns from this helper only, which is also why it must return void. The
  // chain stops at the first file that cannot be written.
  ASSERT_TRUE(dir.Write("ca.pem", ca.cert()) && dir.Write("client-ca.pem", clients.cert()) &&
              dir.Write("other-ca.pem", other.cert()) && dir.Write("devapi.pem", devapi.cert) &&
              dir.Write("devapi.key", devapi.key) && dir.Write("gw.pem", gw.cert) && dir.Write("gw.key", gw.key) &&
              dir.Write("stray.key", TestCA::StrayKey()));
}

// kelpwave-devapi on free ports with `tls_args`, and the gRPC address it announced.
struct Devapi {
  // Checks in here are EXPECT_, because ASSERT_ returns a value-less result that a constructor
  // does not allow. A failed start therefore leaves `grpc` empty, and the test has to check that
  // itself.
  Devapi(const TempDir& dir, std::vector<std::string> tls_args) {
    // The directory must exist before logging.json is written into it and before the program is
    // started in it.
    std::filesystem::create_directories(dir / "devapi");
    EXPECT_TRUE(dir.Write("devapi/logging.json", kLogging));
    // Port 0 lets the system pick a free port for each listener, so the real address is known only
    // from what the program prints.
    std::vector<std::string> argv{kDevapi,         "-data-dir",   dir / "devapi/data",
                                  "-grpc-address", "127.0.0.1:0", "-page-address",
                                  "127.0.0.1:0",   "-log-config", dir / "devapi/logging.json"};
    argv.insert(argv.end(), tls_args.begin(), tls_args.end());
    program.emplace(dir / "devapi", argv);
    EXPECT_TRUE(program->Await(Program::kStdout, "listening ")) << program->Read(Program::kStderr);
    std::istringstream out(program->Read(Program::kStdout));
    for (std::string word; out >> word;)
      if (word == "grpc") out >> grpc;
  }
  // The calls kelpwave-devapi has answered so far (one log entry each).
  size_t Calls() const {
    // Reads the whole log anew on each call, so the count is a running total since the start;
    // tests compare two totals to see whether a call came in between.
    std::istringstream err(program->Read(Program::kStderr));
    size_t n = 0;
    for (std::string line; std::getline(err, line);) {
      // With exceptions turned off, a line that is not JSON gives a discarded value, which is no
      // object and is skipped in the condition below.
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("msg", "").rfind("exec ", 0) == 0) ++n;
    }
    return n;
  }

  // Optional because the process can be started only once the argument list is complete, in the
  // constructor's body.
  std::optional<Program> program;
  std::string grpc;  // host:port
};

// The gateway with its configuration in dir/<name>/conf: RSA keys, the TLS files of `pki` copied
// into conf/tls, and `grpc` as the external.grpc object.
class Gateway {
 public:
  // Unlike kelpwave-devapi, the gateway gets its port chosen beforehand, since the address has to
  // stand in config.json before the process starts. `name` gives each gateway a directory of its
  // own, so several can share `dir`.
  Gateway(const TempDir& dir, const TempDir& pki, const std::string& name, const std::string& grpc)
      : dir_(dir / name), port_(ApiServer::FreePort()) {
    std::filesystem::create_directories(dir_ + "/conf/tls");
    for (const char* f : {"ca.pem", "other-ca.pem", "gw.pem", "gw.key", "stray.key"})
      std::filesystem::copy_file(pki / f, dir_ + "/conf/tls/" + f);
    // This pair is for the gateway's own key files in conf, and is separate from the TLS
    // certificates copied above.
    TestCA::Issued keys = TestCA::RSAKeyPair();
    Write("conf/kelpWave-private.key", keys.key);
    Write("conf/kelpWave-public.pem", keys.cert);
    Write("logging.json", kLogging);
    // `grpc` is pasted in as it is, so it must be a complete JSON object. The server name is fixed
    // to "gw" whatever `name` is, so the start message is "Server[gw]: Started" for every gateway
    // here.
    Write("conf/config.json", R"({"serverHandler": {"network": "tcp", "address": ")" + Address() +
                                  R"(", "name": "gw", "readTimeout": 5000000000}, "external": {"grpc": )" + grpc +
                                  "}}");
    // Started last, when all files are in place. The two options are passed in different forms,
    // one with a separate value and one joined by "=".
    process_.emplace(dir_,
                     std::vector<std::string>{"-config-dir", dir_ + "/conf", "-log-config=" + dir_ + "/logging.json"});
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  GatewayProcess& process() { return *process_; }

  Reply Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form) const {
    std::string body;
    // Values are escaped but keys are not, so keys must be plain names. The first pair gets no
    // "&": two pairs a=1 and b=2 give "a=1&b=2".
    for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + k + "=" + service::QueryEscape(v);
    return test_support::Fetch(Address(), "POST", "/webapp/account/" + path,
                               {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  }

 private:
  void Write(const std::string& name, const std::string& content) {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << name;
  }

  std::string dir_;
  int port_;
  std::optional<GatewayProcess> process_;
};

// The external.grpc object for `address` with the tls object `tls`.
std::string GRPC(const std::string& address, const std::string& tls) {
  return R"({"network": "tcp", "address": ")" + address + R"(", "tls": )" + tls + "}";
}

// Each test gets fresh directories: pki_ holds the source certificates and dir_ the files of the
// running programs. A fatal failure in SetUp keeps the test body from running.
class OverTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(test_support::GatewayBinary().empty()) << "KELPWAVE_BINARY is not set";
    WritePKI(pki_);
  }
  TempDir pki_{"kw-tls-pki"};
  TempDir dir_{"kw-tls"};
};

TEST_F(OverTLS, TheMemberFlowRunsOverMutualTLSAndAGatewayTheServerCannotTrustIsRefused) {
  // The client authority option is given with two dashes and the others with one, so both
  // spellings are exercised.
  Devapi api(dir_, {"-tls-cert", pki_ / "devapi.pem", "-tls-key", pki_ / "devapi.key", "--tls-client-ca",
                    pki_ / "client-ca.pem"});
  ASSERT_FALSE(api.grpc.empty());
  EXPECT_NE(api.program->Read(Program::kStderr).find("(gRPC over TLS, client certificates required)"),
            std::string::npos);

  // Relative paths, against the configuration directory.
  Gateway gw(dir_, pki_, "gw",
             GRPC(api.grpc, R"({"caFile": "tls/ca.pem", "certFile": "tls/gw.pem", "keyFile": "./tls/gw.key"})"));
  ASSERT_TRUE(gw.process().AwaitStderr("Server[gw]: Started")) << gw.process().Stderr();

  const std::string member = R"({"email":"tia@example.com","name":"Tia"})";
  Reply up = gw.Post("signup", {{"member", member}, {"pw", "tia's password"}});
  ASSERT_EQ(up.result_int(), 200) << up.body();
  auto signed_up = nlohmann::json::parse(up.body());
  EXPECT_EQ(signed_up.value("email", ""), "tia@example.com");
  Reply in = gw.Post("signin", {{"signinID", "tia@example.com"}, {"signinPW", "tia's password"}});
  ASSERT_EQ(in.result_int(), 200) << in.body();
  auto signed_in = nlohmann::json::parse(in.body());
  EXPECT_EQ(signed_in["domainMember"], signed_up);
  Reply by_token = gw.Post("signin_cookie", {{"authToken", signed_in.value("authToken", "")}});
  ASSERT_EQ(by_token.result_int(), 200) << by_token.body();
  EXPECT_EQ(nlohmann::json::parse(by_token.body()), signed_up);
  // A wrong password is refused by the API server itself, so this call does get through and counts
  // below.
  Reply wrong = gw.Post("signin", {{"signinID", "tia@example.com"}, {"signinPW", "a guess"}});
  EXPECT_EQ(wrong.body(), "rpc error: code = Unauthenticated desc = wrong e-mail address or password");
  const size_t answered = api.Calls();
  // The four are signup, signin, signin_cookie and the signin with a wrong password.
  EXPECT_EQ(answered, 4u);

  // Without a client certificate, or trusting another authority than the server's: the call
  // fails Unavailable, and kelpwave-devapi answers nothing more.
  struct Refused {
    std::string name, tls;
  };
  // Each name also becomes the gateway's directory. In "wrong-name" the authority and client
  // certificate are right, but serverName asks for a name that the server's certificate does not
  // carry.
  const std::vector<Refused> refused = {
      {"no-client-cert", R"({"caFile": "tls/ca.pem"})"},
      {"other-ca", R"({"caFile": "tls/other-ca.pem", "certFile": "tls/gw.pem", "keyFile": "tls/gw.key"})"},
      {"wrong-name", R"({"caFile": "tls/ca.pem", "certFile": "tls/gw.pem", "keyFile": "tls/gw.key",
                        "serverName": "api.elsewhere.test"})"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    Gateway other(dir_, pki_, r.name, GRPC(api.grpc, r.tls));
    // The TLS files themselves are usable, so the gateway starts; the refusal shows only when a
    // call needs the connection.
    ASSERT_TRUE(other.process().AwaitStderr("Server[gw]: Started")) << other.process().Stderr();
    // The credentials are the ones that worked above, so only the TLS settings can make this fail.
    Reply reply = other.Post("signin", {{"signinID", "tia@example.com"}, {"signinPW", "tia's password"}});
    EXPECT_EQ(reply.result_int(), 500);
    // Only the start of the text is compared, as the rest describes the connection failure in
    // detail.
    EXPECT_EQ(reply.body().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << reply.body();
    EXPECT_EQ(reply.body().find("authToken"), std::string::npos);
    other.process().Signal(SIGTERM);
    EXPECT_EQ(other.process().Wait(), 0);
  }
  // Still four: none of the refused gateways' sign-ins was answered by the server.
  EXPECT_EQ(api.Calls(), answered);

  gw.process().Signal(SIGTERM);
  EXPECT_EQ(gw.process().Wait(), 0);
  api.program->Signal(SIGTERM);
  EXPECT_EQ(api.program->Wait(), 0);
}

TEST_F(OverTLS, TLSFilesThatCannotBeUsedEndTheGatewaysStartWithStatus2AndTheFilesName) {
  const std::string address = "127.0.0.1:" + std::to_string(ApiServer::FreePort());  // never asked
  struct Case {
    std::string name, tls;
    std::vector<std::string> says;  // in the panic entry's message
  };
  // The expected paths show relative names resolved against each gateway's own conf directory:
  // "tls/missing.pem" in case missing-ca ends in /missing-ca/conf/tls/missing.pem. Only the tail
  // is compared because the front is a temporary directory. In not-a-pair, stray.key is a key but
  // belongs to no certificate.
  const std::vector<Case> cases = {
      {"missing-ca", R"({"caFile": "tls/missing.pem"})", {"tls.caFile", "/missing-ca/conf/tls/missing.pem\""}},
      {"ca-a-directory", R"({"caFile": "tls"})", {"tls.caFile", "/ca-a-directory/conf/tls\": Is a directory"}},
      {"not-a-pair",
       R"({"caFile": "tls/ca.pem", "certFile": "tls/gw.pem", "keyFile": "tls/stray.key"})",
       {"tls.keyFile", "/not-a-pair/conf/tls/stray.key\" is not the key of the certificate in tls.certFile",
        "/not-a-pair/conf/tls/gw.pem\""}},
      {"key-alone", R"({"keyFile": "tls/gw.key"})", {"tls.keyFile", "/key-alone/conf/tls/gw.key\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw(dir_, pki_, c.name, GRPC(address, c.tls));
    EXPECT_EQ(gw.process().Wait(), 2) << gw.process().Stderr();
    // Stays empty when no panic was logged, and then every expected piece below is reported as
    // missing.
    std::string panic;
    for (auto& [level, message] : gw.process().Entries())
      if (level == "panic") panic = message;
    for (const std::string& s : c.says)
      EXPECT_NE(panic.find(s), std::string::npos) << s << "\n" << gw.process().Stderr();
    EXPECT_FALSE(gw.process().Logged("info", "Server[gw]: Started"));
  }
}

TEST(DevapiTLS, OptionsAreListedAndFilesThatCannotServeEndTheStartWithStatus2) {
  auto usage = RunChild({kDevapi, "-help"}).err;
  // The leading spaces and the line end make each entry match as a whole line, with its value
  // type.
  for (const char* option : {"  -tls-cert string\n", "  -tls-client-ca string\n", "  -tls-key string\n"})
    EXPECT_NE(usage.find(option), std::string::npos) << option << "\n" << usage;

  TempDir dir("kw-devapi-tls");
  WritePKI(dir);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // The first three cases give incomplete sets of options. The next two give complete sets with
  // one file missing, so the read error is what shows. The last has two readable files that do not
  // belong together.
  const std::vector<Case> cases = {
      {{"-tls-cert", dir / "devapi.pem"}, "-tls-cert and -tls-key go together"},
      {{"-tls-key", dir / "devapi.key"}, "-tls-cert and -tls-key go together"},
      {{"-tls-client-ca", dir / "client-ca.pem"}, "-tls-client-ca needs -tls-cert and -tls-key"},
      {{"-tls-cert", dir / "missing.pem", "-tls-key", dir / "devapi.key"},
       "cannot read -tls-cert \"" + (dir / "missing.pem") + "\": No such file or directory"},
      {{"-tls-cert", dir / "devapi.pem", "-tls-key", dir / "devapi.key", "-tls-client-ca", dir / "missing.pem"},
       "cannot read -tls-client-ca \"" + (dir / "missing.pem") + "\": No such file or directory"},
      {{"-tls-cert", dir / "devapi.pem", "-tls-key", dir / "stray.key"},
       "(or -tls-cert and -tls-key are not a certificate and its key)"},
  };
  for (const Case& c : cases) {
    // Everything but the TLS options is usable, with ports picked by the system, so the exit
    // status comes from the case's own arguments.
    std::vector<std::string> argv{kDevapi,       "-data-dir",     dir / "data", "-grpc-address",
                                  "127.0.0.1:0", "-page-address", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = RunChild(argv);
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kelpwave::devapi_test

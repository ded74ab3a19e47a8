// The whole gateway end to end: the real executable with key files made by openssl, in front of
// a real gRPC server in this process as its API server. Tokens are checked, and made, by
// implementations that are not ours: the openssl command line verifies issued tokens, and
// python3-jwt signs the tokens of other issuers and the hostile ones.
//
// Each test starts its own gateway (CTest runs every test in a process of its own) and sends it
// many requests, table by table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "service/json.h"
#include "service/query.h"
#include "service/token.h"
#include "support/api_server.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/redis_server.h"

namespace kelpwave::server {
namespace {

using namespace std::chrono_literals;
using test_support::Output;
using test_support::Quote;
using test_support::ReadAll;
using test_support::Shell;
using test_support::Split;
using test_support::TempDir;
using test_support::WriteFile;
using test_support::ApiServer;
using test_support::GatewayProcess;
using test_support::Reply;
using test_support::RequestHeaders;
using Form = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kAudience = "members.kelpwave.test";
constexpr const char* kOrigin = "https://app.kelpwave.example";
constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// JSON entries on standard error, so that tests can read level and message back.
constexpr const char* kLoggingJSON = R"({
  "level": "info", "encoding": "json",
  "encoderConfig": {"messageKey": "msg", "levelKey": "level", "levelEncoder": "lowercase"},
  "outputPaths": ["stderr"], "errorOutputPaths": ["stderr"]
})";

// Tokens as other parties make them, one "name<TAB>token" line each. argv: the gateway's private
// key, another private key, a token the gateway issued (for the altered ones).
constexpr const char* kTokenTool = R"(import base64, json, sys, time
import jwt
key, other, ours = open(sys.argv[1]).read(), open(sys.argv[2]).read(), sys.argv[3]
now = int(time.time())
def b64(d):
    return base64.urlsafe_b64encode(json.dumps(d, separators=(",", ":")).encode()).rstrip(b"=").decode()
def claims(**kw):
    c = {"sub": "zoe@example.org", "iss": "elsewhere", "aud": ["app.example.org"], "iat": now, "exp": now + 600}
    c.update(kw)
    return {k: v for k, v in c.items() if v is not None}
head, body, sig = ours.split(".")
issued = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
def altered(**kw):
    return head + "." + b64(dict(issued, **kw)) + "." + sig
rows = {
    "rs256 of another issuer": jwt.encode(claims(), key, algorithm="RS256"),
    "rs384 of another issuer": jwt.encode(claims(sub="yan@example.org"), key, algorithm="RS384"),
    "none": b64({"alg": "none", "typ": "JWT"}) + "." + b64(claims()) + ".",
    "hs256": jwt.encode(claims(), "a shared secret", algorithm="HS256"),
    "unknown alg": b64({"alg": "XY512"}) + "." + b64(claims()) + ".c2ln",
    "no alg": b64({"typ": "JWT"}) + "." + b64(claims()) + ".c2ln",
    "expired": jwt.encode(claims(iat=now - 7200, exp=now - 3600), key, algorithm="RS512"),
    "not yet valid": jwt.encode(claims(nbf=now + 3600), key, algorithm="RS512"),
    "issued in the future": jwt.encode(claims(iat=now + 3600, exp=now + 7200), key, algorithm="RS512"),
    "altered": altered(sub="mallory@example.org"),
    "altered and expired": altered(exp=now - 10),
    "another key": jwt.encode(claims(), other, algorithm="RS512"),
    "no sub": jwt.encode(claims(sub=None), key, algorithm="RS256"),
    "numeric sub": jwt.encode(claims(sub=12345), key, algorithm="RS256"),
    "two parts": head + "." + body,
    "critical extension": jwt.encode(claims(), key, algorithm="RS512", headers={"crit": ["exp"], "exp": now + 60}),
    "long": jwt.encode(claims(pad="x" * 20000), key, algorithm="RS256"),
    "long and expired": jwt.encode(claims(pad="x" * 20000, exp=now - 10), key, algorithm="RS256"),
}
for name, token in rows.items():
    print(name + "\t" + token)
)";

// Base64url without padding, decoded by coreutils.
std::string DecodeBase64URL(std::string s) {
  s.append((4 - s.size() % 4) % 4, '=');
  auto out = Output("printf %s " + Quote(s) + " | basenc --base64url -d");
  EXPECT_TRUE(out) << s;
  return out.value_or("");
}

std::string FormBody(const Form& form) {
  std::string body;
  for (const auto& [k, v] : form)
    body += (body.empty() ? "" : "&") + service::QueryEscape(k) + "=" + service::QueryEscape(v);
  return body;
}

// Two RSA key pairs made by openssl once per test program: the gateway's and a stranger's.
struct Keys {
  TempDir dir{"kw-gateway-keys"};
  std::string private_key = dir / "kelpWave-private.key";
  std::string public_key = dir / "kelpWave-public.pem";
  std::string other_private_key = dir / "other.key";

  static const Keys& Get() {
    static const Keys* keys = [] {
      auto* k = new Keys;
      EXPECT_TRUE(Shell("openssl genrsa -out " + Quote(k->private_key) + " 2048") &&
                  Shell("openssl rsa -in " + Quote(k->private_key) + " -pubout -out " + Quote(k->public_key)) &&
                  Shell("openssl genrsa -out " + Quote(k->other_private_key) + " 2048"))
          << "openssl could not make the test keys";
      return k;
    }();
    return *keys;
  }
};

// The API server: records every call, answers each target with the result or status set for
// it (an empty result when none is set), and can hold calls of one target for a while.
class Upstream {
 public:
  struct Call {
    std::string name;  // target "." method
    std::vector<std::string> params;
    bool operator==(const Call&) const = default;
  };

  Upstream()
      : server_(
            [this](::grpc::ServerContext*, const ::ServerInput& in, ::ServerOutput* out) { return Serve(in, out); }) {}

  std::string address() const { return server_.address(); }

  void Answer(const std::string& name, std::string result) {
    std::lock_guard lock(mu_);
    answers_[name] = {::grpc::Status::OK, std::move(result)};
  }
  void Fail(const std::string& name, ::grpc::Status status) {
    std::lock_guard lock(mu_);
    answers_[name] = {std::move(status), ""};
  }
  void Hold(const std::string& name, std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    held_[name] = d;
  }
  // The calls since the last Take, in arrival order.
  std::vector<Call> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  int MostAtOnce() const { return most_.load(); }

 private:
  ::grpc::Status Serve(const ::ServerInput& in, ::ServerOutput* out) {
    int now = ++in_flight_;
    for (int most = most_.load(); now > most && !most_.compare_exchange_weak(most, now);) {
    }
    Call call{in.target() + "." + in.method(), {in.params().begin(), in.params().end()}};
    std::pair<::grpc::Status, std::string> answer{::grpc::Status::OK, ""};
    std::chrono::milliseconds hold{0};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      if (auto it = answers_.find(call.name); it != answers_.end()) answer = it->second;
      if (auto it = held_.find(call.name); it != held_.end()) hold = it->second;
    }
    std::this_thread::sleep_for(hold);
    out->set_result(answer.second);
    --in_flight_;
    return answer.first;
  }

  std::mutex mu_;
  std::map<std::string, std::pair<::grpc::Status, std::string>> answers_;
  std::map<std::string, std::chrono::milliseconds> held_;
  std::vector<Call> calls_;
  std::atomic<int> in_flight_{0}, most_{0};
  ApiServer server_;
};

// The gateway executable serving on loopback; `extra` is added to config.json's top level.
class Gateway {
 public:
  // `handler`: members of the serverHandler section besides network, address and name.
  explicit Gateway(const std::string& extra, const std::string& handler = R"("readTimeout": 5000000000)") {
    const Keys& keys = Keys::Get();
    port_ = ApiServer::FreePort();
    std::filesystem::create_directories(dir_ / "conf");
    WriteFile(dir_ / "logging.json", kLoggingJSON);
    WriteFile(dir_ / "conf/kelpWave-private.key", ReadAll(keys.private_key));
    WriteFile(dir_ / "conf/kelpWave-public.pem", ReadAll(keys.public_key));
    WriteFile(dir_ / "conf/config.json", R"({"serverHandler": {"network": "tcp", "address": "127.0.0.1:)" +
                                             std::to_string(port_) + R"(", "name": "gw")" +
                                             (handler.empty() ? "" : ", " + handler) + "}" +
                                             (extra.empty() ? "" : ", " + extra) + "}");
    process_.emplace(dir_.path(),
                     std::vector<std::string>{"-config-dir", dir_ / "conf", "-log-config=" + (dir_ / "logging.json")});
  }

  // Whether the server came up.
  bool Started() const { return process_->AwaitStderr("Server[gw]: Started"); }
  GatewayProcess& process() { return *process_; }

  Reply Fetch(const std::string& method, const std::string& target, const RequestHeaders& headers = {},
              const std::string& body = {}) const {
    return test_support::Fetch("127.0.0.1:" + std::to_string(port_), method, target, headers, body);
  }
  Reply Post(const std::string& path, const Form& form, RequestHeaders headers = {}) const {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return Fetch("POST", "/webapp/account/" + path, headers, FormBody(form));
  }

  int port() const { return port_; }

  // Stops the gateway with `sig`; its exit status, after checking it logged the stop.
  int Stop(int sig) {
    process_->Signal(sig);
    int status = process_->Wait();
    EXPECT_TRUE(process_->Logged("info", "Server[gw]: Stopped")) << process_->Stderr();
    return status;
  }

 private:
  TempDir dir_{"kw-gateway"};
  int port_ = 0;
  std::optional<GatewayProcess> process_;
};

std::string ExternalGRPC(const std::string& address) {
  return R"("external": {"grpc": {"network": "tcp", "address": ")" + address + R"("}})";
}

std::string Describe(const Reply& r) {
  return std::to_string(r.result_int()) + " [" + std::string(r[boost::beast::http::field::content_type]) + "] " +
         r.body();
}

// The "sub" claim of a token's claims part, or empty.
std::string Subject(const std::string& token) {
  auto claims = nlohmann::json::parse(DecodeBase64URL(Split(token, '.').at(1)), nullptr, false);
  return claims.is_object() && claims.contains("sub") && claims["sub"].is_string() ? claims["sub"].get<std::string>()
                                                                                   : "";
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(test_support::GatewayBinary().empty()) << "KELPWAVE_BINARY is not set"; }
};

TEST_F(GatewayTest, EndpointsForwardTheirParametersAndAnswerWithTheResultOrTheErrorText) {
  Upstream api;
  Gateway gw(ExternalGRPC(api.address()));
  ASSERT_TRUE(gw.Started()) << gw.process().Stderr();

  struct Case {
    std::string path;
    Form form;
    std::string result;  // the API server's
    Upstream::Call sent;
  };
  const std::string member = R"({"email":"ann@example.com", "name":"Ann <A&B>", "n": 1.50})";
  const std::vector<Case> forwarded = {
      {"signup",
       {{"member", member}, {"pw", "p w&=%"}},
       R"({"created": true})",
       {"MemberService.signup", {member, "p w&=%"}}},
      // Unknown parameters are not passed; the result is the body byte for byte, JSON or not.
      {"signup",
       {{"pw", "x"}, {"member", "m"}, {"extra", "e"}},
       "not JSON \x01\xff",
       {"MemberService.signup", {"m", "x"}}},
      {"forgot_password",
       {{"signinID", "ann@example.com"}},
       "",
       {"MemberService.sendEmailForPassword", {"ann@example.com"}}},
      // The key query-escaped and first, the password as it came.
      {"reset_pw_confirm",
       {{"pw", "new pw/+"}, {"key", "a/b c+d%~é"}},
       "reset",
       {"MemberService.resetPassword", {"a%2Fb+c%2Bd%25~%C3%A9", "new pw/+"}}},
      {"reset_pw_confirm", {{"key", ""}, {"pw", ""}}, "", {"MemberService.resetPassword", {"", ""}}},
  };
  for (const Case& c : forwarded) {
    SCOPED_TRACE(c.path + " " + FormBody(c.form));
    api.Answer(c.sent.name, c.result);
    Reply r = gw.Post(c.path, c.form);
    EXPECT_EQ(r.result_int(), 200) << r.body();
    EXPECT_EQ(r[boost::beast::http::field::content_type], kTextPlain);
    EXPECT_EQ(r.body(), c.result);
    EXPECT_EQ(api.Take(), std::vector<Upstream::Call>{c.sent});
  }

  // The API server's status error, with nothing written before it.
  api.Fail("MemberService.signup", ::grpc::Status(::grpc::StatusCode::ALREADY_EXISTS, "member exists"));
  api.Fail("MemberService.signin", ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "no such member"));
  struct Refusal {
    std::string method, target, body;
    int status;
    std::string text;
    size_t calls;
  };
  const std::string form = "application/x-www-form-urlencoded";
  const std::vector<Refusal> refused = {
      {"POST", "/webapp/account/signup", "member=m&pw=p", 500, "rpc error: code = AlreadyExists desc = member exists",
       1},
      {"POST", "/webapp/account/signin", "signinID=a&signinPW=b", 500,
       "rpc error: code = NotFound desc = no such member", 1},
      {"POST", "/webapp/account/signin", "signinPW=b", 400, "Parameter for signinID is not valied", 0},
      {"POST", "/webapp/account/signin?signinID=a&signinPW=b", "", 400, "Parameter for signinID is not valied", 0},
      {"POST", "/webapp/account/reset_pw_confirm", "pw=p", 400, "Parameter for key is not valied", 0},
      {"POST", "/webapp/account/signin_cookie", "", 400, "Parameter for authToken is not valied", 0},
      {"GET", "/webapp/account/email_confirm", "", 400, "Parameter for token is not valied", 0},
      {"POST", "/webapp/account/email_confirm", "token=t", 404, "Not Found for [POST]/webapp/account/email_confirm", 0},
      {"GET", "/webapp/account/signup?member=m&pw=p", "", 404, "Not Found for [GET]/webapp/account/signup", 0},
      {"DELETE", "/webapp/account/signin", "", 404, "Not Found for [DELETE]/webapp/account/signin", 0},
      {"post", "/webapp/account/signin", "signinID=a&signinPW=b", 404, "Not Found for [post]/webapp/account/signin", 0},
      {"GET", "/account/email_confirm?token=t", "", 404, "Not Found", 0},
  };
  for (const Refusal& c : refused) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Reply r = gw.Fetch(c.method, c.target, {{"Origin", kOrigin}, {"Content-Type", form}}, c.body);
    EXPECT_EQ(Describe(r), std::to_string(c.status) + " [" + kTextPlain + "] " + c.text);
    // An error reply replaces everything, the CORS headers included.
    EXPECT_EQ(r.count("Access-Control-Allow-Origin"), 0u);
    EXPECT_EQ(api.Take().size(), c.calls);
  }

  // E-mail confirmation: a fixed reply with one cookie, and no call.
  Reply confirm = gw.Fetch("GET", "/webapp/account/email_confirm?token=anything&x=1");
  EXPECT_EQ(Describe(confirm), std::string("200 [") + kTextPlain + "] DDDDDDD");
  EXPECT_EQ(confirm.count(boost::beast::http::field::set_cookie), 1u);
  EXPECT_EQ(confirm[boost::beast::http::field::set_cookie], "cookie-name=cookie-value");
  EXPECT_TRUE(api.Take().empty());

  // CORS: an actual request gets the policy's headers on its reply ...
  api.Answer("MemberService.sendEmailForPassword", "sent");
  Reply actual = gw.Post("forgot_password", {{"signinID", "ann@example.com"}}, {{"Origin", kOrigin}});
  EXPECT_EQ(actual.body(), "sent");
  EXPECT_EQ(actual["Access-Control-Allow-Origin"], kOrigin);
  EXPECT_EQ(actual["Access-Control-Allow-Credentials"], "true");
  EXPECT_EQ(actual["Vary"], "Origin");
  EXPECT_EQ(api.Take().size(), 1u);
  // ... and a preflight is answered by the policy alone. Had it reached the REST servlet, OPTIONS
  // would have found no mapping there: 404.
  for (const std::string path : {"/webapp/account/signup", "/webapp/account/email_confirm", "/elsewhere"}) {
    Reply pre = gw.Fetch("OPTIONS", path,
                         {{"Origin", kOrigin},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(pre.result_int(), 200) << path << ": " << pre.body();
    EXPECT_EQ(pre.body(), "") << path;
    EXPECT_EQ(pre["Access-Control-Allow-Origin"], kOrigin) << path;
    EXPECT_EQ(pre["Access-Control-Allow-Methods"], "POST") << path;
  }
  EXPECT_TRUE(api.Take().empty());

  // Without a token setting, issued tokens are for the default audience.
  api.Answer("MemberService.signin", "{}");
  auto signin = nlohmann::json::parse(gw.Post("signin", {{"signinID", "a"}, {"signinPW", "b"}}).body(), nullptr, false);
  ASSERT_TRUE(signin.is_object() && signin["authToken"].is_string());
  auto claims = nlohmann::json::parse(DecodeBase64URL(Split(signin["authToken"], '.').at(1)), nullptr, false);
  EXPECT_EQ(claims.value("aud", ""), service::kDefaultTokenAudience);
  EXPECT_EQ(gw.Stop(SIGTERM), 0);
}

TEST_F(GatewayTest, SigninIssuesATokenThatOthersVerifyAndSigninByCookieChecksTokens) {
  Upstream api;
  Gateway gw(ExternalGRPC(api.address()) + R"(, "token": {"audience": ")" + kAudience + R"("})");
  ASSERT_TRUE(gw.Started()) << gw.process().Stderr();
  const Keys& keys = Keys::Get();

  // Sign-in: the API server's member record, rewritten, with a new token.
  api.Answer("MemberService.signin", R"({"name":"<Ann>","id":7})");
  const int64_t before = std::time(nullptr);
  Reply r = gw.Post("signin", {{"signinPW", "pw"}, {"signinID", "ann@example.com"}});
  const int64_t after = std::time(nullptr);
  ASSERT_EQ(r.result_int(), 200) << r.body();
  EXPECT_EQ(r[boost::beast::http::field::content_type], kTextPlain);
  EXPECT_EQ(api.Take(), (std::vector<Upstream::Call>{{"MemberService.signin", {"ann@example.com", "pw"}}}));
  auto reply = nlohmann::json::parse(r.body(), nullptr, false);
  ASSERT_TRUE(reply.is_object() && reply["authToken"].is_string()) << r.body();
  const std::string token = reply["authToken"];
  EXPECT_EQ(r.body(), R"({"authToken":")" + token + R"(","domainMember":{"id":7,"name":"\u003cAnn\u003e"}})");

  // The token: exact header bytes, the claims in key order without blanks, and a signature
  // that openssl verifies over the first two parts.
  std::vector<std::string> parts = Split(token, '.');
  ASSERT_EQ(parts.size(), 3u) << token;
  for (const std::string& p : parts) EXPECT_EQ(p.find('='), std::string::npos) << "padding in " << token;
  EXPECT_EQ(DecodeBase64URL(parts[0]), R"({"alg":"RS512","typ":"JWT"})");
  const std::string claims = DecodeBase64URL(parts[1]);
  auto c = nlohmann::json::parse(claims, nullptr, false);
  ASSERT_TRUE(c.is_object()) << claims;
  const int64_t iat = c.value("iat", int64_t{0}), exp = c.value("exp", int64_t{0});
  EXPECT_EQ(claims, R"({"aud":")" + std::string(kAudience) + R"(","exp":)" + std::to_string(exp) + R"(,"iat":)" +
                        std::to_string(iat) + R"(,"iss":"kelpWave","sub":"ann@example.com"})");
  EXPECT_TRUE(iat >= before && iat <= after) << iat << " not in [" << before << ", " << after << "]";
  EXPECT_TRUE(exp - iat == 86400 || exp - iat == 86401) << exp - iat;
  TempDir scratch("kw-gateway-sig");
  WriteFile(scratch / "signed", parts[0] + "." + parts[1]);
  WriteFile(scratch / "sig", DecodeBase64URL(parts[2]));
  auto verified = Output("openssl dgst -sha512 -verify " + Quote(keys.public_key) + " -signature " +
                         Quote(scratch / "sig") + " " + Quote(scratch / "signed"));
  EXPECT_EQ(verified.value_or("(openssl failed)"), "Verified OK\n");

  // The member record is parsed and written again, whatever JSON it is; anything else is a 500
  // with the parser's message and no token.
  const std::vector<std::pair<std::string, std::string>> members = {
      {R"({"b":1,"a":{"d":[],"c":null},"b":2})", R"({"a":{"c":null,"d":[]},"b":2})"},
      {R"([1.50, 1e21, 0.0000001, 123456789012345678901234, -0.0])", R"([1.5,1e+21,1e-7,1.2345678901234569e+23,-0])"},
      {R"("a&b<c>\u2028")", R"("a\u0026b\u003cc\u003e\u2028")"},
      {" true ", "true"},
      {"null", "null"},
  };
  for (const auto& [in, out] : members) {
    api.Answer("MemberService.signin", in);
    Reply m = gw.Post("signin", {{"signinID", "ann@example.com"}, {"signinPW", "pw"}});
    auto j = nlohmann::json::parse(m.body(), nullptr, false);
    ASSERT_TRUE(j.is_object() && j["authToken"].is_string()) << m.body();
    EXPECT_EQ(m.body(), R"({"authToken":")" + j["authToken"].get<std::string>() + R"(","domainMember":)" + out + "}");
  }
  for (const std::string bad : {"", "{\"id\":", "not json"}) {
    api.Answer("MemberService.signin", bad);
    Reply m = gw.Post("signin", {{"signinID", "ann@example.com"}, {"signinPW", "pw"}});
    EXPECT_EQ(Describe(m),
              std::string("500 [") + kTextPlain + "] " + service::WriteSigninResult("t", bad).error.message());
  }
  api.Take();

  // Token sign-in with the issued token: the API server gets the subject, the body its result.
  api.Answer("DomainMemberService.readByMemberEmail", R"({"email":"ann@example.com"} as it is)");
  Reply again = gw.Post("signin_cookie", {{"authToken", token}});
  EXPECT_EQ(Describe(again), std::string("200 [") + kTextPlain + R"(] {"email":"ann@example.com"} as it is)");
  EXPECT_EQ(api.Take(), (std::vector<Upstream::Call>{{"DomainMemberService.readByMemberEmail", {"ann@example.com"}}}));

  // Tokens of other makers: accepted when RS256/384/512 with the gateway's key, whoever issued
  // them for whatever audience; refused with the exact texts otherwise.
  auto made = Output(std::string(kPython) + " -c " + Quote(kTokenTool) + " " + Quote(keys.private_key) + " " +
                     Quote(keys.other_private_key) + " " + Quote(token));
  ASSERT_TRUE(made) << "python3-jwt could not make the tokens";
  std::map<std::string, std::string> tokens;
  for (const std::string& line : Split(*made, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> cols = Split(line, '\t');
    tokens[cols.at(0)] = cols.at(1);
  }
  const std::vector<std::pair<std::string, std::string>> verdicts = {
      {"rs256 of another issuer", ""},  // accepted
      {"rs384 of another issuer", ""},
      {"none", "Webapp: Unexpected signing method: none"},
      {"hs256", "Webapp: Unexpected signing method: HS256"},
      {"unknown alg", "signing method (alg) is unavailable."},
      {"no alg", "signing method (alg) is unspecified."},
      {"expired", "Token is expired"},
      {"not yet valid", "Token is not valid yet"},
      {"issued in the future", "Token used before issued"},
      {"altered", "crypto/rsa: verification error"},
      {"altered and expired", "crypto/rsa: verification error"},
      {"another key", "crypto/rsa: verification error"},
      {"no sub", "token has no subject (sub) text"},
      {"numeric sub", "token has no subject (sub) text"},
      {"two parts", "token contains an invalid number of segments"},
      {"critical extension", "token contains an unknown critical extension"},
      // Verified off the request's loop, with the same outcomes.
      {"long", ""},
      {"long and expired", "Token is expired"},
  };
  api.Answer("DomainMemberService.readByMemberEmail", "member");
  for (const auto& [name, refusal] : verdicts) {
    SCOPED_TRACE(name);
    ASSERT_EQ(tokens.count(name), 1u);
    Reply v = gw.Post("signin_cookie", {{"authToken", tokens[name]}});
    if (refusal.empty()) {
      EXPECT_EQ(Describe(v), std::string("200 [") + kTextPlain + "] member");
      EXPECT_EQ(api.Take(),
                (std::vector<Upstream::Call>{{"DomainMemberService.readByMemberEmail", {Subject(tokens[name])}}}));
    } else {
      EXPECT_EQ(Describe(v), std::string("500 [") + kTextPlain + "] " + refusal);
      EXPECT_TRUE(api.Take().empty());
    }
  }

  EXPECT_EQ(gw.Stop(SIGINT), 0);
}

TEST_F(GatewayTest, CallsReachTheApiServerOneAtATime) {
  Upstream api;
  api.Hold("MemberService.signup", 100ms);
  api.Answer("MemberService.signup", "created");
  Gateway gw(ExternalGRPC(api.address()));
  ASSERT_TRUE(gw.Started()) << gw.process().Stderr();

  std::vector<std::string> bodies(4);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < bodies.size(); ++i) {
    clients.emplace_back([&, i] {
      bodies[i] = gw.Post("signup", {{"member", "m" + std::to_string(i)}, {"pw", "p"}}).body();
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(bodies, std::vector<std::string>(bodies.size(), "created"));
  EXPECT_EQ(api.Take().size(), bodies.size());
  EXPECT_EQ(api.MostAtOnce(), 1);
  EXPECT_EQ(gw.Stop(SIGTERM), 0);
}

TEST_F(GatewayTest, CallsOverTheCallTimeoutOrResultsOver4MiBAnswer500) {
  Upstream api;
  api.Hold("MemberService.signup", 1000ms);  // far beyond the timeout
  api.Answer("MemberService.sendEmailForPassword", "sent");
  api.Answer("MemberService.resetPassword", std::string((4 << 20) + 1, 'x'));
  Gateway gw(R"("external": {"grpc": {"network": "tcp", "address": ")" + api.address() +
             R"(", "callTimeout": 300000000}})");
  ASSERT_TRUE(gw.Started()) << gw.process().Stderr();

  Reply slow;
  std::thread client([&] { slow = gw.Post("signup", {{"member", "m"}, {"pw", "p"}}); });
  std::vector<Upstream::Call> calls;
  for (int i = 0; i < 1000 && calls.empty(); ++i) {
    calls = api.Take();
    if (calls.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(calls.size(), 1u);
  // Waits for its turn behind the held call, then goes out at once.
  Reply next = gw.Post("forgot_password", {{"signinID", "a"}});
  client.join();
  EXPECT_EQ(Describe(slow),
            std::string("500 [") + kTextPlain + "] rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_EQ(Describe(next), std::string("200 [") + kTextPlain + "] sent");
  // The gRPC client takes messages of up to 4 MiB.
  EXPECT_EQ(Describe(gw.Post("reset_pw_confirm", {{"pw", "p"}, {"key", "k"}})),
            std::string("500 [") + kTextPlain +
                "] rpc error: code = ResourceExhausted desc = Received message larger than max (4194310 vs. 4194304)");
  EXPECT_EQ(gw.Stop(SIGTERM), 0);
}

TEST_F(GatewayTest, WithoutAnApiServerOnlyEmailConfirmSucceeds) {
  // No external section: no client at all. A valid token still needs the API server.
  const Keys& keys = Keys::Get();
  auto made = Output(std::string(kPython) + " -c " +
                     Quote("import jwt, sys; print(jwt.encode({'sub': 'ann@example.com'}, open(sys.argv[1]).read(), "
                           "algorithm='RS512'))") +
                     " " + Quote(keys.private_key));
  ASSERT_TRUE(made);
  const std::string token = made->substr(0, made->find('\n'));
  const std::vector<std::pair<std::string, Form>> calls = {
      {"signin", {{"signinID", "a"}, {"signinPW", "b"}}}, {"signin_cookie", {{"authToken", token}}},
      {"signup", {{"member", "m"}, {"pw", "p"}}},         {"forgot_password", {{"signinID", "a"}}},
      {"reset_pw_confirm", {{"pw", "p"}, {"key", "k"}}},
  };
  // And an API server that is not there when the gateway starts: every call fails Unavailable.
  const std::string nowhere = "127.0.0.1:" + std::to_string(ApiServer::FreePort());
  for (const std::string& extra : {std::string(), ExternalGRPC(nowhere)}) {
    SCOPED_TRACE(extra.empty() ? "no external section" : "nothing at " + nowhere);
    Gateway gw(extra);
    ASSERT_TRUE(gw.Started()) << gw.process().Stderr();
    EXPECT_EQ(gw.process().Logged("info", "GRPC: connected to "), !extra.empty());
    Reply confirm = gw.Fetch("GET", "/webapp/account/email_confirm?token=t");
    EXPECT_EQ(Describe(confirm), std::string("200 [") + kTextPlain + "] DDDDDDD");
    EXPECT_EQ(confirm[boost::beast::http::field::set_cookie], "cookie-name=cookie-value");
    for (const auto& [path, form] : calls) {
      Reply r = gw.Post(path, form);
      EXPECT_EQ(r.result_int(), 500) << path;
      if (extra.empty()) {
        EXPECT_EQ(r.body(), "GRPC Client is not initialized") << path;
      } else {
        EXPECT_EQ(r.body().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << path << ": " << r.body();
      }
    }
    EXPECT_EQ(gw.Stop(extra.empty() ? SIGINT : SIGTERM), 0);
  }

  // A target gRPC cannot use at all ends the start: panic, exit status 2.
  Gateway broken(ExternalGRPC("dns:///"));
  EXPECT_EQ(broken.process().Wait(), 2);
  EXPECT_TRUE(broken.process().Logged("panic", "GRPC: cannot open a channel to \"dns:///\""))
      << broken.process().Stderr();
}

// Limits that a test reaches in a few requests; a token comes back only after 1000 s.
TEST_F(GatewayTest, AbuseLimitsAnswer429PerClientAddressWithoutCallingTheApiServer) {
  Upstream api;
  api.Answer("MemberService.signin", "{}");
  api.Answer("MemberService.signup", "created");
  api.Answer("MemberService.sendEmailForPassword", "sent");
  api.Answer("MemberService.resetPassword", "reset");
  api.Answer("DomainMemberService.readByMemberEmail", "member");
  Gateway gw(ExternalGRPC(api.address()) + R"(, "limits": {"signin": {"rate": 0.001, "burst": 3},
      "signup": {"rate": 0.001, "burst": 1}, "forgotPassword": {"rate": 0.001, "burst": 2}})");
  ASSERT_TRUE(gw.Started()) << gw.process().Stderr();

  auto expect_limited = [&](const Reply& r) {
    EXPECT_EQ(Describe(r), std::string("429 [") + kTextPlain + "] Too Many Requests");
    EXPECT_EQ(r.reason(), "Too Many Requests");
    const std::string wait(r["Retry-After"]);
    EXPECT_TRUE(wait == "1000" || wait == "999") << "Retry-After: " << wait;
  };
  const Form signin = {{"signinID", "ann@example.com"}, {"signinPW", "guess"}};
  std::string token;
  for (int i = 0; i < 3; ++i) {
    Reply r = gw.Post("signin", signin);
    EXPECT_EQ(r.result_int(), 200) << r.body();
    if (i == 0) token = nlohmann::json::parse(r.body(), nullptr, false).value("authToken", "");
  }
  EXPECT_EQ(api.Take().size(), 3u);
  // Past the burst: 429, and no call. Without trusted proxies X-Forwarded-For is the client's
  // own claim and changes nothing.
  expect_limited(gw.Post("signin", signin));
  expect_limited(gw.Post("signin", signin, {{"X-Forwarded-For", "203.0.113.9"}}));
  // The policy's CORS headers stay, so that a page can read the status and the wait.
  Reply cors = gw.Post("signin", signin, {{"Origin", kOrigin}});
  expect_limited(cors);
  EXPECT_EQ(cors["Access-Control-Allow-Origin"], kOrigin);
  EXPECT_EQ(cors["Access-Control-Allow-Credentials"], "true");
  EXPECT_EQ(cors["Access-Control-Expose-Headers"], "Retry-After");
  // The limits come before the body is read or parsed: past the burst, a request the servlet
  // would refuse is a 429 as well, and a body that is not even a form costs no parsing.
  expect_limited(gw.Post("signin", {{"signinPW", "x"}}));
  Reply junk = gw.Fetch("POST", "/webapp/account/signin", {{"Content-Type", "application/x-www-form-urlencoded"}},
                        std::string(100000, '%'));
  expect_limited(junk);
  EXPECT_TRUE(api.Take().empty());

  // Each endpoint has buckets of its own.
  EXPECT_EQ(gw.Post("signup", {{"member", "m"}, {"pw", "p"}}).body(), "created");
  expect_limited(gw.Post("signup", {{"member", "m"}, {"pw", "p"}}));
  EXPECT_EQ(gw.Post("forgot_password", {{"signinID", "a"}}).body(), "sent");
  EXPECT_EQ(gw.Post("forgot_password", {{"signinID", "a"}}).body(), "sent");
  expect_limited(gw.Post("forgot_password", {{"signinID", "a"}}));
  EXPECT_EQ(api.Take().size(), 3u);
  // The other endpoints are not limited.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(gw.Post("signin_cookie", {{"authToken", token}}).body(), "member");
    EXPECT_EQ(gw.Post("reset_pw_confirm", {{"pw", "p"}, {"key", "k"}}).body(), "reset");
    EXPECT_EQ(gw.Fetch("GET", "/webapp/account/email_confirm?token=t").body(), "DDDDDDD");
    EXPECT_EQ(gw.Fetch("GET", "/").result_int(), 404);
  }
  EXPECT_EQ(api.Take().size(), 10u);
  EXPECT_EQ(gw.Stop(SIGTERM), 0);
}

TEST_F(GatewayTest, AbuseLimitsCountTheClientThatTrustedProxiesForwardInATableOfFixedSize) {
  Upstream api;
  api.Answer("MemberService.signin", "{}");
  api.Answer("MemberService.signup", "created");
  // One set of 8 clients per endpoint.
  Gateway gw(ExternalGRPC(api.address()) + R"(, "limits": {"signin": {"rate": 0.001, "burst": 2},
      "signup": {"rate": 0.001, "burst": 1}, "trustedProxies": ["127.0.0.1", "10.0.0.0/8"], "maxClients": 8})");
  ASSERT_TRUE(gw.Started()) << gw.process().Stderr();
  auto signin = [&](const std::string& forwarded) {
    RequestHeaders h;
    if (!forwarded.empty()) h.emplace_back("X-Forwarded-For", forwarded);
    return gw.Post("signin", {{"signinID", "a"}, {"signinPW", "b"}}, h).result_int();
  };
  auto signup = [&](const std::string& forwarded) {
    return gw.Post("signup", {{"member", "m"}, {"pw", "p"}}, {{"X-Forwarded-For", forwarded}}).result_int();
  };

  // The table is bounded: once as many clients as it holds have spent their tokens after the
  // first one, the first is forgotten and may try again.
  EXPECT_EQ(signup("198.51.100.1"), 200);
  EXPECT_EQ(signup("198.51.100.1"), 429);
  for (int i = 10; i < 18; ++i) {
    const std::string other = "198.51.100." + std::to_string(i);
    EXPECT_EQ(signup(other), 200) << other;
    EXPECT_EQ(signup(other), 429) << other;
  }
  EXPECT_EQ(signup("198.51.100.1"), 200);
  EXPECT_EQ(api.Take().size(), 10u);

  struct Step {
    std::string forwarded;
    int status;
  };
  const std::vector<Step> steps = {
      {"203.0.113.1", 200},
      {"203.0.113.1", 200},
      {"203.0.113.1", 429},
      {"203.0.113.2", 200},  // another client
      // The walk from the right: what the client wrote further left does not count, trusted
      // hops are passed over.
      {"1.1.1.1, 203.0.113.1", 429},
      {"203.0.113.1, 10.0.0.5", 429},
      {"203.0.113.2:4711", 200},
      {"203.0.113.2", 429},
      // IPv6 clients by their /64 network.
      {"2001:db8:1:2::1", 200},
      {"[2001:db8:1:2::2]:443", 200},
      {"2001:db8:1:2::beef", 429},
      {"2001:db8:1:3::1", 200},
      // What is no address leaves the trusted peer as the client: no fresh buckets from
      // made-up values.
      {"nonsense", 200},
      {"203.0.113.7, also nonsense", 200},
      {"", 429},
  };
  for (const Step& s : steps) EXPECT_EQ(signin(s.forwarded), s.status) << "X-Forwarded-For: " << s.forwarded;

  // A client that spent its burst is not pushed out by a crowd that comes once each.
  for (int i = 0; i < 30; ++i) {
    const std::string once = "192.0.2." + std::to_string(i);
    EXPECT_EQ(signin(once), 200) << once;
  }
  EXPECT_EQ(signin("203.0.113.1"), 429);
  EXPECT_EQ(gw.Stop(SIGTERM), 0);
}

TEST_F(GatewayTest, LimitsThatCannotBeUsedEndTheStart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("limits": {"trustedProxies": ["127.0.0.1", "10.0.0.300"]})",
       R"(Config: limits.trustedProxies: "10.0.0.300" is neither an IP address, a CIDR range nor unix)"},
      {R"("limits": {"signup": {"rate": -1, "burst": 5}})", "Config: limits.signup.rate must not be negative"},
      {R"("limits": {"signin": {"rate": 1}, "store": "redis"})",
       R"(Config: limits.store is "redis" but external.redis is not set)"},
  };
  for (const auto& [extra, message] : cases) {
    Gateway gw(extra);
    EXPECT_EQ(gw.process().Wait(), 2) << extra;
    EXPECT_TRUE(gw.process().Logged("panic", message)) << gw.process().Stderr();
  }
}

// Two gateways with their buckets in one Redis: one budget per client between them, and when
// Redis stops answering, each does what its storeFailure says.
TEST_F(GatewayTest, GatewaysWithTheRedisStoreShareOneBudgetAndFollowTheirStoreFailure) {
  test_support::RedisServer redis;
  ASSERT_TRUE(redis.up()) << "redis-server did not start";
  Upstream api;
  api.Answer("MemberService.signin", "{}");
  const std::string admin = "127.0.0.1:" + std::to_string(ApiServer::FreePort());
  auto config = [&](const std::string& failure, const std::string& more) {
    return R"("external": {"grpc": {"network": "tcp", "address": ")" + api.address() +
           R"("}, "redis": {"network": "tcp", "address": ")" + redis.address() +
           R"("}}, "limits": {"signin": {"rate": 0.001, "burst": 4}, "store": "redis", "storeFailure": ")" + failure +
           R"("})" + more;
  };
  Gateway open(config("open", R"(, "admin": {"address": ")" + admin + R"("})"));
  Gateway closed(config("closed", ""));
  ASSERT_TRUE(open.Started()) << open.process().Stderr();
  ASSERT_TRUE(closed.Started()) << closed.process().Stderr();
  ASSERT_TRUE(open.process().AwaitStderr("Server[gw-admin]: Started")) << open.process().Stderr();

  const Form signin = {{"signinID", "ann@example.com"}, {"signinPW", "guess"}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ((i % 2 == 0 ? open : closed).Post("signin", signin).result_int(), 200) << i;
  for (Gateway* gw : {&open, &closed}) {
    Reply r = gw->Post("signin", signin);
    EXPECT_EQ(r.result_int(), 429);
    const std::string wait(r["Retry-After"]);
    EXPECT_TRUE(wait == "1000" || wait == "999") << "Retry-After: " << wait;
  }
  EXPECT_EQ(api.Take().size(), 4u);
  EXPECT_EQ(redis.Command({"EXISTS", "kelpwave:limits:signin:127.0.0.1"}), "1");
  auto store_errors = [&] {
    for (const std::string& line : Split(test_support::Fetch(admin, "GET", "/metrics").body(), '\n'))
      if (line.rfind("kelpwave_limits_store_errors_total ", 0) == 0) return std::stod(line.substr(line.find(' ') + 1));
    return -1.0;
  };
  EXPECT_EQ(store_errors(), 0);
  auto eventually = [](const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  redis.Pause();
  EXPECT_EQ(open.Post("signin", signin).result_int(), 200);
  Reply refused = closed.Post("signin", signin);
  EXPECT_EQ(Describe(refused), std::string("503 [") + kTextPlain + "] Service Unavailable");
  EXPECT_EQ(refused["Retry-After"], "1");
  EXPECT_EQ(api.Take().size(), 1u);
  EXPECT_EQ(store_errors(), 1);
  EXPECT_TRUE(open.process().Logged("warn", "limits: the Redis store at tcp:" + redis.address() + " failed"))
      << open.process().Stderr();
  EXPECT_TRUE(closed.process().Logged("warn", "limits: the Redis store at tcp:" + redis.address() + " failed"))
      << closed.process().Stderr();

  redis.Continue();
  EXPECT_TRUE(eventually([&] { return open.Post("signin", signin).result_int() == 429; }));
  EXPECT_TRUE(eventually([&] { return closed.Post("signin", signin).result_int() == 429; }));
  EXPECT_EQ(open.Stop(SIGTERM), 0);
  EXPECT_EQ(closed.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace kelpwave::server

namespace kelpwave::server {
namespace {

// A connection of an attacker: from a loopback address of its own (so that the gateway counts it
// as a client apart from the ordinary one on 127.0.0.1), raw bytes in, raw bytes out. Every wait
// is bounded.
class Raw {
 public:
  Raw(const std::string& from, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in self{}, to{};
    self.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &self.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    connected_ = bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
                 connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Raw() { close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  // False once the gateway has closed (or reset) the connection.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Whether bytes or the end of the connection are there to read within `wait`.
  bool Ready(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // One reply: the head up to its blank line and a body of its Content-Length; empty when the
  // connection ends first or nothing comes within `wait`.
  std::string Reply(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0, at = in_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(in_.substr(at + 16));
        if (in_.size() >= end + 4 + length) {
          std::string reply = in_.substr(0, end + 4 + length);
          in_.erase(0, reply.size());
          return reply;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Ready(left) || !Fill()) return {};
    }
  }
  // Whether the gateway ends the connection within `wait`, whatever it sends before.
  bool Ends(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Ready(left)) return false;
      if (!Fill()) return true;
    }
  }
  // What has come and not been taken as a reply.
  const std::string& pending() const { return in_; }

 private:
  bool Fill() {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

int StatusOf(const std::string& reply) { return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0; }

// Each attack against a gateway of its own, with no read timeout and the bounds at their
// defaults (without a limits section) but for the one the attack meets where its default would
// take the test too long (the head timeout) or is off (the per-client cap, which the example
// configuration sets to 64; the abuse limits): what the attacker gets, and that an ordinary
// client is served while the attack holds its connections.
TEST_F(GatewayTest, HostileClientsGetTheirBoundsWhileOrdinaryClientsAreServed) {
  Upstream api;
  api.Answer("MemberService.signin", "{}");
  api.Answer("MemberService.resetPassword", "reset");
  std::optional<Gateway> gw;
  int port = 0;
  auto ordinary = [&] {
    EXPECT_EQ(gw->Fetch("GET", "/webapp/account/email_confirm?token=t").body(), "DDDDDDD");
    EXPECT_EQ(gw->Post("reset_pw_confirm", {{"pw", "p"}, {"key", "k"}}).body(), "reset");
  };
  auto post = [](const std::string& path, const std::string& body, size_t length) {
    return "POST /webapp/account/" + path +
           " HTTP/1.1\r\nHost: gw\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n" + body;
  };
  const std::string confirm = "GET /webapp/account/email_confirm?token=t HTTP/1.1\r\nHost: gw\r\n\r\n";

  struct Attack {
    std::string name;
    std::string limits;  // the limits section; none when empty
    std::function<void()> run;
  };
  const std::vector<Attack> attacks = {
      {"form bodies of 100,000 distinct pairs are parsed in time linear in their size", "",
       [&] {
         std::string pairs;
         for (int i = 0; i < 100000; ++i) pairs += (i ? "&k" : "k") + std::to_string(i) + "=v";
         std::vector<std::unique_ptr<Raw>> many;
         for (int i = 0; i < 4; ++i) {
           many.push_back(std::make_unique<Raw>("127.0.0.2", port));
           ASSERT_TRUE(many.back()->Send(post("reset_pw_confirm", pairs, pairs.size())));
         }
         ordinary();
         for (auto& c : many) {
           std::string reply = c->Reply(std::chrono::seconds(60));
           EXPECT_EQ(StatusOf(reply), 400);
           EXPECT_NE(reply.find("Parameter for pw is not valied"), std::string::npos) << reply.substr(0, 200);
         }
       }},
      {"partial bodies take no more than the body budget: the one over it gets 503 with Retry-After", "",
       [&] {
         // 64 MiB holds 67 bodies of 1,000,000 bytes; the clients are four, so that the
         // per-client cap does not answer first.
         std::vector<std::unique_ptr<Raw>> held;
         const std::string half(500000, 'a');
         for (int i = 0; i < 70; ++i) {
           held.push_back(std::make_unique<Raw>("127.0.0." + std::to_string(3 + i % 4), port));
           ASSERT_TRUE(held.back()->connected());
           held.back()->Send(post("reset_pw_confirm", half, 1000000));
         }
         // The refused are answered at once, the others hold on: wait for the first three
         // answers, then take what has come.
         auto answered = [&] {
           return std::count_if(held.begin(), held.end(), [](auto& c) { return c->Ready(std::chrono::milliseconds(0)); });
         };
         for (int i = 0; i < 200 && answered() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         int refused = 0, waiting = 0;
         for (auto& c : held) {
           if (!c->Ready(std::chrono::milliseconds(0))) {
             ++waiting;
             continue;
           }
           std::string reply = c->Reply();
           EXPECT_EQ(StatusOf(reply), 503) << reply;
           EXPECT_NE(reply.find("\r\nRetry-After: 1\r\n"), std::string::npos) << reply;
           EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
           ++refused;
         }
         EXPECT_EQ(refused, 3);
         EXPECT_EQ(waiting, 67);
         ordinary();
         held.clear();
         // Once the bodies are gone there is room again: a client that waits as told is served.
         int status = 0;
         for (int i = 0; i < 50 && status != 400; ++i) {
           Raw late("127.0.0.3", port);
           late.Send(post("reset_pw_confirm", std::string(1000000, 'a'), 1000000));
           status = StatusOf(late.Reply());
           if (status != 400) std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         EXPECT_EQ(status, 400);  // the body was read and parsed: it has no pw
       }},
      {"slow clients, in the head or in the body, are closed at the head timeout without a reply",
       R"({"headerTimeout": 2000000000})",
       [&] {
         std::vector<std::unique_ptr<Raw>> slow;
         for (int i = 0; i < 40; ++i) {
           slow.push_back(std::make_unique<Raw>("127.0.0.7", port));
           slow.back()->Send(i % 2 ? "GET /webapp/account/email_confirm HTTP/1.1\r\nHost: gw\r\nX-Trickle: "
                                   : post("reset_pw_confirm", "pw=", 100));
         }
         ordinary();
         size_t ended = 0;
         std::vector<bool> gone(slow.size());
         for (int round = 0; round < 300 && ended < slow.size(); ++round) {
           for (size_t i = 0; i < slow.size(); ++i) {
             if (gone[i]) continue;
             if (slow[i]->Ends(std::chrono::milliseconds(0)) || !slow[i]->Send("a")) {
               gone[i] = true;
               ++ended;
               EXPECT_EQ(slow[i]->pending(), "") << "a slow client got a reply";
             }
           }
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         EXPECT_EQ(ended, slow.size());
       }},
      {"a client over maxConnectionsPerClient gets 503 and a close; the others stay served",
       R"({"maxConnectionsPerClient": 64})",
       [&] {
         std::vector<std::unique_ptr<Raw>> mine;
         for (int i = 0; i < 64; ++i) {
           mine.push_back(std::make_unique<Raw>("127.0.0.8", port));
           ASSERT_TRUE(mine.back()->Send(confirm));
           ASSERT_EQ(StatusOf(mine.back()->Reply()), 200) << i;
         }
         Raw over("127.0.0.8", port);
         over.Send(confirm);
         std::string reply = over.Reply();
         EXPECT_EQ(StatusOf(reply), 503) << reply;
         EXPECT_NE(reply.find("\r\nRetry-After: 1\r\n"), std::string::npos) << reply;
         EXPECT_TRUE(over.Ends(std::chrono::seconds(10)));
         // Its connections that were let in go on serving it.
         ASSERT_TRUE(mine[0]->Send(confirm));
         EXPECT_EQ(StatusOf(mine[0]->Reply()), 200);
         ordinary();
         // One of them gone, there is room for one more.
         mine.pop_back();
         int status = 0;
         for (int i = 0; i < 50 && status != 200; ++i) {
           Raw again("127.0.0.8", port);
           again.Send(confirm);
           status = StatusOf(again.Reply());
           if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         EXPECT_EQ(status, 200);
       }},
      {"a client over its abuse limit gets its 429 before its body is read, on a connection that stays usable",
       R"({"signin": {"rate": 0.001, "burst": 1}})",
       [&] {
         Raw c("127.0.0.9", port);
         ASSERT_TRUE(c.Send(post("signin", "signinID=a&signinPW=b", 21)));
         EXPECT_EQ(StatusOf(c.Reply()), 200);
         const std::string junk(900000, '%');  // not even a form
         ASSERT_TRUE(c.Send(post("signin", junk, junk.size())));
         std::string reply = c.Reply();
         EXPECT_EQ(StatusOf(reply), 429) << reply;
         EXPECT_NE(reply.find("\r\nRetry-After: "), std::string::npos) << reply;
         EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
         ASSERT_TRUE(c.Send(confirm));
         EXPECT_EQ(StatusOf(c.Reply()), 200);
         ordinary();
       }},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    gw.emplace(ExternalGRPC(api.address()) + (a.limits.empty() ? "" : R"(, "limits": )" + a.limits), "");
    ASSERT_TRUE(gw->Started()) << gw->process().Stderr();
    port = gw->port();
    a.run();
    EXPECT_EQ(gw->Stop(SIGTERM), 0);
    gw.reset();
  }
}

}  // namespace
}  // namespace kelpwave::server

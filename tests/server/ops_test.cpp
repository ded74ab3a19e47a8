// The operators' side of the gateway end to end: the real executable with an admin server and an
// access log, in front of a real gRPC server in this process. Read back by parties that are not
// ours: python3-prometheus-client parses the metrics, python3-jwt's PyJWKClient fetches the key
// set and verifies a token with it, python3-jwt signs the tokens of the previous and of an
// unknown key.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "service/query.h"
#include "support/api_server.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/prometheus_text.h"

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
namespace asio = boost::asio;

// The one origin the gateway's CORS policy allows in these tests. The refused preflight in the
// access-log test depends on using an origin other than this one.
constexpr const char* kOrigin = "https://app.kelpwave.example";
// The result of each call the API server answers with OK. The signin_cookie test compares a reply
// body with it byte for byte, so spacing and key order matter.
constexpr const char* kMember = R"({"email":"ann@example.com","id":7})";

// Whether `cond` comes to hold within `limit`.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  // The limit bounds the polling and not the condition itself: a `cond` that blocks, such as a
  // slow fetch, can carry the wait past it.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so that a condition that came true during the final sleep
  // still counts. With a limit of zero this is the only check.
  return cond();
}

// The gateway's key pair, the pair it used before (kept as previous.pem), and a stranger's key.
struct KeyDir {
  // Declared before `ok`, whose initializer already writes into this directory; members are
  // initialized in declaration order.
  TempDir dir{"kw-ops-keys"};
  // The chain stops at the first command that fails and leaves `ok` false. The current key gets a
  // bare public key and the previous one a self-signed certificate, so the gateway has to load
  // both forms.
  bool ok = Shell("openssl genrsa -out " + Quote(dir / "current.key") + " 2048") &&
            Shell("openssl rsa -in " + Quote(dir / "current.key") + " -pubout -out " + Quote(dir / "current.pem")) &&
            Shell("openssl genrsa -out " + Quote(dir / "previous.key") + " 2048") &&
            Shell("openssl req -x509 -new -key " + Quote(dir / "previous.key") +
                  " -subj /CN=kelpwave-2025 -days 2 -out " + Quote(dir / "previous.crt")) &&
            Shell("openssl genrsa -out " + Quote(dir / "stranger.key") + " 2048");

  // The keys are made once, on first use, and shared by the tests in this process. The object is
  // never deleted, so references to it hold until the process ends. The check runs on every call,
  // so each test that needs the keys reports a failed setup; it is an EXPECT because an ASSERT
  // cannot return from a function with a result.
  static const KeyDir& Get() {
    static const KeyDir* keys = new KeyDir;
    EXPECT_TRUE(keys->ok) << "openssl could not make the test keys";
    return *keys;
  }
};

// The API server, on a port that stays the same when it is taken down and brought back. Answers
// signin and readByMemberEmail, fails signup, and holds sendEmailForPassword until released.
class Api {
 public:
  Api() : port_(ApiServer::FreePort()) { Up(); }
  void Up() {
    server_.emplace([this](::grpc::ServerContext* ctx, const ::ServerInput& in,
                           ::ServerOutput* out) { return Serve(ctx, in, out); },
                    port_);
  }
  void Down() { server_.reset(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The x-request-id of each call, in the order of Calls; empty when a call had none.
  std::vector<std::string> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  ::grpc::Status Serve(::grpc::ServerContext* ctx, const ::ServerInput& in, ::ServerOutput* out) {
    std::unique_lock lock(mu_);
    calls_.push_back(in.method() + (in.params_size() > 0 ? " " + in.params(0) : ""));
    auto id = ctx->client_metadata().find("x-request-id");
    ids_.push_back(id == ctx->client_metadata().end() ? "" : std::string(id->second.data(), id->second.size()));
    if (in.method() == "signup") return ::grpc::Status(::grpc::StatusCode::INTERNAL, "no");
    if (in.method() == "sendEmailForPassword") cv_.wait(lock, [&] { return released_; });
    out->set_result(kMember);
    return ::grpc::Status::OK;
  }

  int port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> calls_;
  std::vector<std::string> ids_;
  std::optional<ApiServer> server_;  // last: it serves until it goes
};

// The gateway executable with an admin server, an access log and the previous key.
class Gateway {
 public:
  // `grpc` adds members to the external.grpc settings (", \"maxWaiting\": 2").
  explicit Gateway(const Api& api, int concurrency = 0, const std::string& grpc = "") {
    const KeyDir& keys = KeyDir::Get();
    port_ = ApiServer::FreePort();
    admin_port_ = ApiServer::FreePort();
    std::filesystem::create_directories(dir_ / "conf/old");
    WriteFile(dir_ / "logging.json", R"({"level": "info", "encoding": "json",
      "encoderConfig": {"messageKey": "msg", "levelKey": "level"}, "outputPaths": ["stderr"]})");
    WriteFile(dir_ / "conf/kelpWave-private.key", ReadAll(keys.dir / "current.key"));
    WriteFile(dir_ / "conf/kelpWave-public.pem", ReadAll(keys.dir / "current.pem"));
    WriteFile(dir_ / "conf/old/previous.crt", ReadAll(keys.dir / "previous.crt"));
    WriteFile(dir_ / "conf/config.json",
              R"({"serverHandler": {"network": "tcp", "address": "127.0.0.1:)" + std::to_string(port_) +
                  R"(", "name": "gw", "readTimeout": 5000000000, "concurrency": )" + std::to_string(concurrency) +
                  R"(},
      "external": {"grpc": {"network": "tcp", "address": ")" +
                  api.address() + R"(")" + grpc + R"(}},
      "cors": {"allowedOrigins": [")" +
                  kOrigin + R"("], "allowCredentials": true},
      "token": {"audience": "kelpwave.io", "previousVerifyKeys": ["old/previous.crt"]},
      "limits": {"signup": {"rate": 0.001, "burst": 2}},
      "admin": {"address": "127.0.0.1:)" +
                  std::to_string(admin_port_) + R"("},
      "accessLog": {"enabled": true, "outputPaths": [")" +
                  (dir_ / "access.log") + R"("]}})");
    process_.emplace(dir_.path(),
                     std::vector<std::string>{"-config-dir", dir_ / "conf", "-log-config=" + (dir_ / "logging.json")});
  }

  // "gw" is the name set in config.json, and the admin server adds "-admin" to it. Both lines are
  // needed before a test may use both ports.
  bool Started() const {
    return process_->AwaitStderr("Server[gw-admin]: Started") && process_->AwaitStderr("Server[gw]: Started");
  }
  GatewayProcess& process() { return *process_; }
  std::string public_addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string admin_addr() const { return "127.0.0.1:" + std::to_string(admin_port_); }
  const TempDir& dir() const { return dir_; }

  Reply Fetch(const std::string& method, const std::string& target, const RequestHeaders& headers = {},
              const std::string& body = {}) const {
    return test_support::Fetch(public_addr(), method, target, headers, body);
  }
  Reply Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form,
             RequestHeaders headers = {}) const {
    std::string body;
    // Pairs are joined in the order given: {signinID, a}, {signinPW, b} becomes
    // "signinID=a&signinPW=b". Only values are escaped, so keys must be plain names.
    for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + k + "=" + service::QueryEscape(v);
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return Fetch("POST", "/webapp/account/" + path, headers, body);
  }
  Reply Admin(const std::string& target) const { return test_support::Fetch(admin_addr(), "GET", target); }
  // Reads from the admin listener, so taking a sample does not add to the public server's request
  // and connection counts.
  test_support::Scrape Scrape() const {
    Reply r = Admin("/metrics");
    EXPECT_EQ(r.result_int(), 200) << r.body();
    return test_support::ParsePrometheus(r.body());
  }

  // The access log's lines so far, as JSON.
  std::vector<nlohmann::json> AccessLines() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(dir_ / "access.log");
    // Parsing without exceptions turns a line that is only partly written into a discarded value
    // instead of throwing; callers check is_object(). A log that does not exist yet gives an empty
    // list.
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
  }

 private:
  // Declared before `process_`, so the process is destroyed first, while its configuration and log
  // directory still exists.
  TempDir dir_{"kw-ops"};
  int port_ = 0, admin_port_ = 0;
  std::optional<GatewayProcess> process_;
};

asio::ip::tcp::socket Connect(asio::io_context& io, const std::string& addr) {
  asio::ip::tcp::socket s(io);
  s.connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)))});
  return s;
}

// A POST written on a connection of its own (closed after the reply), left open for the test to
// read the reply from or to close.
asio::ip::tcp::socket SendPost(asio::io_context& io, const std::string& addr, const std::string& path,
                               const std::string& form) {
  asio::ip::tcp::socket s = Connect(io, addr);
  std::string req =
      "POST /webapp/account/" + path + " HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n" +
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" +
      form;
  asio::write(s, asio::buffer(req));
  return s;
}

// What the server sends on `s` until it closes it (at most 20 s); empty when it sent nothing.
std::string ReadToEnd(asio::ip::tcp::socket& s) {
  timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

// Tokens signed by python3-jwt: argv the private key, the subject.
constexpr const char* kSignTool = R"(import sys, time
import jwt
now = int(time.time())
print(jwt.encode({"sub": sys.argv[2], "iat": now, "exp": now + 600}, open(sys.argv[1]).read(), algorithm="RS512"))
)";

// The key set fetched by PyJWKClient from the admin server; argv its URL, a token. Prints each
// key's kid and whether the token verifies with it.
constexpr const char* kJwksTool = R"(import sys
import jwt
client = jwt.PyJWKClient(sys.argv[1], cache_keys=False)
for key in client.get_signing_keys():
    try:
        claims = jwt.decode(sys.argv[2], key.key, algorithms=["RS512"], audience="kelpwave.io", issuer="kelpWave")
        print(key.key_id, "verifies", claims["sub"])
    except jwt.InvalidSignatureError:
        print(key.key_id, "refuses")
)";

class OpsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing binary gives this
  // message rather than a failed start.
  void SetUp() override { ASSERT_FALSE(test_support::GatewayBinary().empty()) << "KELPWAVE_BINARY is not set"; }
  // Runs `tool` as a script and returns its output, including the newline that print adds. `args`
  // goes to a shell as it is, so callers quote what needs it. On failure the result is a text that
  // matches no expected output and shows in the message.
  std::string Python(const std::string& tool, const std::string& args) {
    WriteFile(scratch_ / "tool.py", tool);
    return Output("/usr/bin/python3 " + Quote(scratch_ / "tool.py") + " " + args).value_or("(python failed)");
  }
  TempDir scratch_{"kw-ops-py"};
};

TEST_F(OpsTest, HealthAndReadinessFollowTheApiServerAndOneSignalStopsBothServers) {
  Api api;
  Gateway gw(api);
  ASSERT_TRUE(gw.Started()) << gw.process().Stderr();
  EXPECT_EQ(gw.Admin("/healthz").body(), "ok");
  // Polled because the gateway may report that it has started before its channel to the API server
  // is up.
  EXPECT_TRUE(Within(10s, [&] { return gw.Admin("/readyz").result_int() == 200; }));
  EXPECT_EQ(gw.Admin("/readyz").body(), "ok");
  // The admin resources are not on the public listener.
  for (const std::string target : {"/healthz", "/readyz", "/metrics", "/.well-known/jwks.json"})
    EXPECT_EQ(gw.Fetch("GET", target).result_int(), 404) << target;

  // The API server goes: the next call fails and the channel is in a failed state.
  api.Down();
  // Only the start of the message is compared, as the rest depends on how the connection failed.
  EXPECT_EQ(gw.Post("signin", {{"signinID", "a"}, {"signinPW", "b"}}).body().rfind("rpc error: code = Unavailable", 0),
            0u);
  EXPECT_TRUE(Within(10s, [&] { return gw.Admin("/readyz").result_int() == 503; }));
  EXPECT_EQ(gw.Admin("/readyz").body(), "not ready: the channel to the API server is TRANSIENT_FAILURE");
  EXPECT_EQ(gw.Admin("/healthz").body(), "ok");  // alive all the same

  // It comes back: ready again, without a call.
  api.Up();
  // gRPC waits between reconnection attempts, so readiness can lag behind Up().
  EXPECT_TRUE(Within(15s, [&] { return gw.Admin("/readyz").result_int() == 200; }));
  EXPECT_EQ(gw.Post("signin", {{"signinID", "a"}, {"signinPW", "b"}}).result_int(), 200);

  gw.process().Signal(SIGTERM);
  // The exit code is checked before the log, so both "Stopped" lines are looked for after the
  // process has ended.
  EXPECT_EQ(gw.process().Wait(), 0);
  EXPECT_TRUE(gw.process().Logged("info", "Server[gw-admin]: Stopped")) << gw.process().Stderr();
  EXPECT_TRUE(gw.process().Logged("info", "Server[gw]: Stopped"));
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::tcp::socket s(io);
  // The overload with an error code is used because refusal is the expected outcome here; the
  // Connect() helper would throw.
  s.connect({asio::ip::make_address("127.0.0.1"),
             static_cast<unsigned short>(std::stoi(gw.admin_addr().substr(gw.admin_addr().rfind(':') + 1)))},
            ec);
  EXPECT_TRUE(ec) << "the admin server still listens";
}

TEST_F(OpsTest, WithoutAnApiServerTheGatewayIsReady) {
  const KeyDir& keys = KeyDir::Get();
  TempDir dir("kw-ops-bare");
  WriteFile(dir / "kelpWave-private.key", ReadAll(keys.dir / "current.key"));
  WriteFile(dir / "kelpWave-public.pem", ReadAll(keys.dir / "current.pem"));
  const std::string admin = "127.0.0.1:" + std::to_string(ApiServer::FreePort());
  WriteFile(dir / "config.json", R"({"serverHandler": {"network": "tcp", "address": "127.0.0.1:)" +
                                     std::to_string(ApiServer::FreePort()) + R"(", "name": "gw"},
                                     "admin": {"address": ")" +
                                     admin + R"("}})");
  GatewayProcess g(dir.path(), {"-config-dir", dir.path()});
  ASSERT_TRUE(g.AwaitStderr("Server[gw-admin]: Started")) << g.Stderr();
  EXPECT_TRUE(Within(10s, [&] { return test_support::Fetch(admin, "GET", "/readyz").body() == "ok"; }));
  auto s = test_support::ParsePrometheus(test_support::Fetch(admin, "GET", "/metrics").body());
  EXPECT_EQ(s.Sum("kelpwave_upstream_channel_state"), 0);  // no channel, no state
  g.Signal(SIGTERM);
  EXPECT_EQ(g.Wait(), 0);
}

TEST_F(OpsTest, TheKeySetVerifiesIssuedTokensAndThePreviousKeyStillSignsIn) {
  Api api;
  Gateway gw(api);
  ASSERT_TRUE(gw.Started()) << gw.process().Stderr();
  const KeyDir& keys = KeyDir::Get();

  Reply keyset = gw.Admin("/.well-known/jwks.json");
  EXPECT_EQ(keyset[boost::beast::http::field::content_type], "application/json");
  auto set = nlohmann::json::parse(keyset.body(), nullptr, false);
  ASSERT_TRUE(set.is_object() && set["keys"].is_array() && set["keys"].size() == 2) << keyset.body();

  Reply signin = gw.Post("signin", {{"signinID", "ann@example.com"}, {"signinPW", "pw"}});
  ASSERT_EQ(signin.result_int(), 200) << signin.body();
  const std::string token = nlohmann::json::parse(signin.body())["authToken"];
  // Issued tokens carry no kid: exactly the header they always had.
  EXPECT_EQ(Split(token, '.')[0], "eyJhbGciOiJSUzUxMiIsInR5cCI6IkpXVCJ9");
  std::string verified =
      Python(kJwksTool, Quote("http://" + gw.admin_addr() + "/.well-known/jwks.json") + " " + Quote(token));
  std::string current_kid = set["keys"][0]["kid"], previous_kid = set["keys"][1]["kid"];
  EXPECT_EQ(verified, current_kid + " verifies ann@example.com\n" + previous_kid + " refuses\n");

  // A token signed with the previous key signs in; one of an unknown key is refused.
  std::string old_token = Python(kSignTool, Quote(keys.dir / "previous.key") + " zoe@example.org");
  old_token.pop_back();
  Reply old_reply = gw.Post("signin_cookie", {{"authToken", old_token}});
  EXPECT_EQ(old_reply.result_int(), 200) << old_reply.body();
  EXPECT_EQ(old_reply.body(), kMember);
  EXPECT_EQ(api.Calls().back(), "readByMemberEmail zoe@example.org");
  std::string strange = Python(kSignTool, Quote(keys.dir / "stranger.key") + " eve@example.org");
  strange.pop_back();
  Reply refused = gw.Post("signin_cookie", {{"authToken", strange}});
  EXPECT_EQ(refused.result_int(), 500);
  EXPECT_EQ(refused.body(), "crypto/rsa: verification error");
  EXPECT_EQ(gw.Post("signin_cookie", {{"authToken", token}}).result_int(), 200);
}

TEST_F(OpsTest, EveryMetricMovesWhenItsEventHappens) {
  Api api;
  Gateway gw(api, 4);
  ASSERT_TRUE(gw.Started()) << gw.process().Stderr();
  auto before = gw.Scrape();
  const std::map<std::string, std::string> confirm_ok = {
      {"servlet", "/webapp"}, {"route", "/account/email_confirm"}, {"method", "GET"}, {"status", "2xx"}};
  const std::map<std::string, std::string> none_404 = {
      {"servlet", "none"}, {"route", "none"}, {"method", "GET"}, {"status", "4xx"}};
  const std::map<std::string, std::string> signin_ok = {
      {"target", "MemberService"}, {"method", "signin"}, {"code", "OK"}};
  const std::map<std::string, std::string> signup_err = {
      {"target", "MemberService"}, {"method", "signup"}, {"code", "Internal"}};

  EXPECT_EQ(before.Get("kelpwave_build_info{version=" KELPWAVE_VERSION ",}"), 1);
  gw.Fetch("GET", "/webapp/account/email_confirm?token=t");
  gw.Fetch("GET", "/nowhere");
  gw.Fetch("GET", "/webapp/account/nothing");
  gw.Post("signin", {{"signinID", "a"}, {"signinPW", "b"}});
  gw.Post("signup", {{"member", "m"}, {"pw", "p"}});
  // A reply is counted once it has been written, so the client may see it a moment before the
  // count moves: wait for the five replies' counts.
  auto replies = [&](const test_support::Scrape& s) {
    return s.Sum("kelpwave_http_request_duration_seconds_count") -
           before.Sum("kelpwave_http_request_duration_seconds_count");
  };
  test_support::Scrape after = gw.Scrape();
  EXPECT_TRUE(Within(10s, [&] { return replies(after = gw.Scrape()) >= 5; }));
  EXPECT_EQ(
      after.Sum("kelpwave_http_requests_total", confirm_ok) - before.Sum("kelpwave_http_requests_total", confirm_ok),
      1);
  EXPECT_EQ(after.Sum("kelpwave_http_requests_total", none_404) - before.Sum("kelpwave_http_requests_total", none_404),
            1);
  EXPECT_EQ(after.Sum("kelpwave_http_requests_total", {{"servlet", "/webapp"}, {"route", "none"}, {"status", "4xx"}}), 1);
  EXPECT_EQ(after.Sum("kelpwave_http_requests_total", {{"route", "/account/signup"}, {"status", "5xx"}}), 1);
  EXPECT_EQ(after.Sum("kelpwave_http_requests_total", {{"servlet", "/webapp"}, {"status", "5xx"}}), 1);
  EXPECT_EQ(after.Sum("kelpwave_http_request_duration_seconds_count", {{"servlet", "/webapp"}}), 4);
  EXPECT_EQ(after.Sum("kelpwave_http_request_duration_seconds_count", {{"route", "/account/signin"}}), 1);
  EXPECT_EQ(after.Sum("kelpwave_http_request_duration_seconds_count", {{"servlet", "none"}}), 1);
  EXPECT_EQ(after.Sum("kelpwave_upstream_calls_total", signin_ok), 1);
  EXPECT_EQ(after.Sum("kelpwave_upstream_calls_total", signup_err), 1);
  EXPECT_EQ(after.Sum("kelpwave_upstream_call_duration_seconds_count", {{"target", "MemberService"}}), 2);
  EXPECT_EQ(after.Sum("kelpwave_http_connections_total") - before.Sum("kelpwave_http_connections_total"), 5);
  EXPECT_EQ(after.Sum("kelpwave_upstream_channel_state", {{"state", "READY"}}), 1);
  EXPECT_EQ(after.Sum("kelpwave_upstream_channel_state"), 1);
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds"})
    EXPECT_GT(after.Sum(name), 0) << name;

  // Callers waiting for their turn: the first holds the line, two wait behind it.
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { gw.Post("forgot_password", {{"signinID", "x"}}); });
  EXPECT_TRUE(Within(10s, [&] { return gw.Scrape().Sum("kelpwave_upstream_waiting") == 2; }));
  api.Release();
  for (auto& t : callers) t.join();
  EXPECT_TRUE(Within(10s, [&] { return gw.Scrape().Sum("kelpwave_upstream_waiting") == 0; }));

  // The sign-up limit (a burst of 2) refuses the third; refused tokens count by reason.
  EXPECT_EQ(after.Sum("kelpwave_limits_refused_total"), 0);
  gw.Post("signup", {{"member", "m"}, {"pw", "p"}});
  EXPECT_EQ(gw.Post("signup", {{"member", "m"}, {"pw", "p"}}).result_int(), 429);
  EXPECT_EQ(gw.Post("signin_cookie", {{"authToken", "not-a-token"}}).result_int(), 500);
  EXPECT_EQ(gw.Post("signin_cookie", {{"authToken", "a.b.c"}}).result_int(), 500);
  std::string strange = Python(kSignTool, Quote(KeyDir::Get().dir / "stranger.key") + " eve@example.org");
  strange.pop_back();
  EXPECT_EQ(gw.Post("signin_cookie", {{"authToken", strange}}).result_int(), 500);
  // Counted with each reply, once it has been written (see above).
  test_support::Scrape refusals = gw.Scrape();
  EXPECT_TRUE(Within(10s, [&] {
    refusals = gw.Scrape();
    return refusals.Sum("kelpwave_token_failures_total") >= 3 && refusals.Sum("kelpwave_limits_refused_total") >= 1;
  }));
  EXPECT_EQ(refusals.Get("kelpwave_limits_refused_total{route=/account/signup,}"), 1);
  EXPECT_EQ(refusals.Sum("kelpwave_limits_refused_total"), 1);
  EXPECT_EQ(refusals.Sum("kelpwave_http_requests_total", {{"route", "/account/signup"}, {"status", "4xx"}}), 1);
  EXPECT_EQ(refusals.Get("kelpwave_token_failures_total{reason=malformed,}"), 2);
  EXPECT_EQ(refusals.Get("kelpwave_token_failures_total{reason=signature,}"), 1);
  EXPECT_EQ(refusals.Sum("kelpwave_token_failures_total"), 3);

  // Prometheus's own linter has nothing to say about the text (when promtool is installed).
  if (Shell("command -v promtool")) {
    WriteFile(scratch_ / "metrics.txt", gw.Admin("/metrics").body());
    EXPECT_EQ(Output("promtool check metrics < " + Quote(scratch_ / "metrics.txt") + " 2>&1"), std::string());
  }

  // Open connections, and one over the cap of 4 refused.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 4; ++i) held.push_back(Connect(io, gw.public_addr()));
  EXPECT_TRUE(Within(10s, [&] { return gw.Scrape().Sum("kelpwave_http_open_connections") == 4; }));
  auto extra = Connect(io, gw.public_addr());
  std::string reply;
  boost::system::error_code ec;
  asio::read(extra, asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << reply;
  EXPECT_EQ(gw.Scrape().Sum("kelpwave_http_refused_total"), 1);
  held.clear();
  EXPECT_TRUE(Within(10s, [&] { return gw.Scrape().Sum("kelpwave_http_open_connections") == 0; }));
}

TEST_F(OpsTest, TheAccessLogHasALinePerReplyAndNoSecret) {
  Api api;
  Gateway gw(api);
  ASSERT_TRUE(gw.Started()) << gw.process().Stderr();
  const RequestHeaders secrets = {{"Cookie", "session=S3cret-cookie"}, {"Authorization", "Bearer S3cret-bearer"}};
  RequestHeaders with_id = secrets;
  with_id.emplace_back("X-Request-Id", "edge-7f3a");
  Reply ok = gw.Post("signin", {{"signinID", "ann@example.com"}, {"signinPW", "S3cret-pw"}}, with_id);
  ASSERT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.count("X-Request-Id"), 0u);  // the id is not sent back
  const std::string token = nlohmann::json::parse(ok.body())["authToken"];
  EXPECT_EQ(gw.Fetch("GET", "/nowhere/x?password=S3cret-query", secrets).result_int(), 404);
  RequestHeaders unusable_id = secrets;
  unusable_id.emplace_back("X-Request-Id", "not usable");  // a blank: an id is made instead
  EXPECT_EQ(gw.Post("signup", {{"member", "m"}, {"pw", "S3cret-pw2"}}, unusable_id).result_int(), 500);
  Reply preflight = gw.Fetch("OPTIONS", "/webapp/account/signin?key=S3cret-key",
                             {{"Origin", "https://elsewhere.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.result_int(), 200);
  EXPECT_EQ(preflight.count("Access-Control-Allow-Origin"), 0u);  // refused by the policy
  EXPECT_EQ(gw.Post("signin_cookie", {{"authToken", token}}).result_int(), 200);

  // Lines are written behind, at least once a second. Each IO loop writes its own, so lines of
  // requests served on different loops may come out in either order: they are matched by
  // method and path, which differ for each request here.
  std::vector<nlohmann::json> written;
  EXPECT_TRUE(Within(10s, [&] { return (written = gw.AccessLines()).size() == 5; }));
  ASSERT_EQ(written.size(), 5u);
  struct Want {
    std::string method, path;
    int status;
    std::string upstream, upstream_code;
  };
  const std::vector<Want> want = {
      {"POST", "/webapp/account/signin", 200, "MemberService.signin", "OK"},
      {"GET", "/nowhere/x", 404, "", ""},
      {"POST", "/webapp/account/signup", 500, "MemberService.signup", "Internal"},
      {"OPTIONS", "/webapp/account/signin", 200, "", ""},
      {"POST", "/webapp/account/signin_cookie", 200, "DomainMemberService.readByMemberEmail", "OK"},
  };
  std::vector<nlohmann::json> lines;
  for (const Want& w : want) {
    auto line = std::find_if(written.begin(), written.end(), [&](const nlohmann::json& l) {
      return l.is_object() && l.value("method", "") == w.method && l.value("path", "") == w.path;
    });
    ASSERT_NE(line, written.end()) << w.method << " " << w.path << " is not logged";
    lines.push_back(*line);
  }
  std::set<std::string> ids;
  for (size_t i = 0; i < want.size(); ++i) {
    const nlohmann::json& l = lines[i];
    EXPECT_EQ(l.value("method", ""), want[i].method) << i;
    EXPECT_EQ(l.value("path", ""), want[i].path) << i;
    EXPECT_EQ(l.value("status", 0), want[i].status) << i;
    EXPECT_EQ(l.value("upstream", "?"), want[i].upstream) << i;
    EXPECT_EQ(l.value("remote", "").rfind("127.0.0.1:", 0), 0u) << i;
    EXPECT_GT(l.value("duration", 0.0), 0) << i;
    EXPECT_TRUE(l.contains("time")) << i;
    EXPECT_EQ(l.value("client", ""), "127.0.0.1") << i;
    EXPECT_EQ(l.value("upstream_code", "?"), want[i].upstream_code) << i;
    EXPECT_GE(l.value("upstream_wait", -1.0), 0) << i;
    ids.insert(l.value("request_id", ""));
  }
  // Each request has its own id, the client's when usable; the API server gets it with the call.
  EXPECT_EQ(ids.size(), want.size());
  EXPECT_EQ(lines[0].value("request_id", ""), "edge-7f3a");
  const std::string made = lines[2].value("request_id", "");
  EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{32}"))) << made;
  EXPECT_EQ(api.Ids(), (std::vector<std::string>{"edge-7f3a", made, lines[4].value("request_id", "")}));
  EXPECT_EQ(lines[0].value("size", 0u), ok.body().size());
  EXPECT_EQ(lines[1].value("size", 0u), std::string("Not Found").size());
  const std::string log = ReadAll(gw.dir() / "access.log");
  for (const std::string& secret : std::vector<std::string>{"S3cret", token, "Bearer"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

// The line to the API server, bounded: a caller whose client has left is taken out and its call
// never sent; one that finds maxWaiting callers waiting is answered 503 at once; one that waits
// longer than waitTimeout is answered 503; none of their calls reach the API server.
TEST_F(OpsTest, CallersTheLineCannotServeLeaveItUnsentAndAreAnswered503) {
  Api api;
  Gateway gw(api, 0, R"(, "maxWaiting": 2, "waitTimeout": 3000000000)");
  ASSERT_TRUE(gw.Started()) << gw.process().Stderr();
  auto refused = [&](const char* reason) {
    return gw.Scrape().Sum("kelpwave_upstream_refused_total", {{"reason", reason}});
  };
  auto waiting = [&] { return gw.Scrape().Sum("kelpwave_upstream_waiting"); };
  std::vector<std::thread> callers;
  std::map<std::string, Reply> replies;
  std::mutex mu;
  auto call = [&](const std::string& id) {
    callers.emplace_back([&, id] {
      Reply r = gw.Post("forgot_password", {{"signinID", id}});
      std::lock_guard lock(mu);
      replies[id] = r;
    });
  };
  call("held");  // in flight until released
  EXPECT_TRUE(Within(10s, [&] { return !api.Calls().empty(); }));

  // A client that leaves while it waits.
  asio::io_context io;
  {
    asio::ip::tcp::socket gone = SendPost(io, gw.public_addr(), "forgot_password", "signinID=gone");
    EXPECT_TRUE(Within(10s, [&] { return waiting() == 1; }));
  }
  EXPECT_TRUE(Within(10s, [&] { return refused("gone") == 1 && waiting() == 0; }));

  // Two wait; a third finds the line full.
  call("w1");
  EXPECT_TRUE(Within(10s, [&] { return waiting() == 1; }));
  call("w2");
  EXPECT_TRUE(Within(10s, [&] { return waiting() == 2; }));
  Reply full = gw.Post("forgot_password", {{"signinID", "full"}}, {{"Origin", kOrigin}});
  EXPECT_EQ(full.result_int(), 503);
  EXPECT_EQ(full.body(), "Service Unavailable");
  EXPECT_EQ(full["Retry-After"], "1");
  EXPECT_EQ(full["Access-Control-Allow-Origin"], kOrigin);
  EXPECT_EQ(full["Access-Control-Expose-Headers"], "Retry-After");
  EXPECT_EQ(refused("full"), 1);

  // The two waiters' time runs out while "held" is still out.
  for (auto& t : callers) {
    if (&t != &callers.front()) t.join();
  }
  EXPECT_EQ(refused("timeout"), 2);
  for (const char* id : {"w1", "w2"}) {
    EXPECT_EQ(replies[id].result_int(), 503) << id;
    EXPECT_EQ(replies[id]["Retry-After"], "1") << id;
  }
  api.Release();
  callers.front().join();
  EXPECT_EQ(replies["held"].result_int(), 200);
  EXPECT_EQ(api.Calls(), std::vector<std::string>{"sendEmailForPassword held"});

  // Their access log lines: the upstream tried, no status, the time waited.
  std::vector<nlohmann::json> lines;
  EXPECT_TRUE(Within(10s, [&] { return (lines = gw.AccessLines()).size() >= 5; }));
  int unsent = 0;
  for (const nlohmann::json& l : lines) {
    if (l.value("path", "") != "/webapp/account/forgot_password" || l.value("status", 0) != 503) continue;
    ++unsent;
    EXPECT_EQ(l.value("upstream", ""), "MemberService.sendEmailForPassword");
    EXPECT_EQ(l.value("upstream_code", "?"), "");
  }
  EXPECT_EQ(unsent, 4);  // gone, full, w1, w2
  EXPECT_GE(lines.back().value("upstream_wait", 0.0), 0.0);
}

// When the shutdown's deadline comes, callers still waiting behind a call that does not end get
// their 503 (with their access log lines), rather than a connection closed without a reply.
TEST_F(OpsTest, AtTheShutdownDeadlineWaitingCallersAreAnswered503) {
  Api api;
  Gateway gw(api);
  ASSERT_TRUE(gw.Started()) << gw.process().Stderr();
  asio::io_context io;
  asio::ip::tcp::socket held = SendPost(io, gw.public_addr(), "forgot_password", "signinID=held");
  EXPECT_TRUE(Within(10s, [&] { return !api.Calls().empty(); }));
  std::vector<asio::ip::tcp::socket> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(SendPost(io, gw.public_addr(), "forgot_password", "signinID=w" + std::to_string(i)));
    EXPECT_TRUE(Within(10s, [&] { return gw.Scrape().Sum("kelpwave_upstream_waiting") == i + 1; }));
  }
  gw.process().Signal(SIGTERM);
  for (auto& w : waiters) {
    std::string reply = ReadToEnd(w);
    EXPECT_EQ(reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nRetry-After: 1\r\n"), std::string::npos) << reply;
  }
  EXPECT_EQ(gw.process().Wait(), 0);
  api.Release();
  EXPECT_EQ(api.Calls(), std::vector<std::string>{"sendEmailForPassword held"});
  int answered = 0;
  for (const nlohmann::json& l : gw.AccessLines()) answered += l.value("status", 0) == 503 ? 1 : 0;
  EXPECT_EQ(answered, 2);
}

}  // namespace
}  // namespace kelpwave::server

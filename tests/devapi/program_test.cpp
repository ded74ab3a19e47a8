// The kelpwave-devapi program: its options, the page it serves, its gRPC port, its members kept
// across runs, its stop on a signal, and the starts that cannot serve.
#include "devapi/program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "server_grpc/server_grpc.h"
#include "support/api_server.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace kelpwave::devapi_test {
namespace {

using test_support::ApiServer;
using test_support::RunChild;
using test_support::TempDir;

// Runs the built kelpwave-devapi binary as a separate process and judges it from outside, by exit
// status, output, files, HTTP replies and gRPC results. Tests that need a live server call Start,
// which waits for the announced addresses; Exec and Fetch then talk to those, and a signal
// followed by Wait ends the run. Starts that are meant to fail go through RunChild, which collects
// the status and both outputs. The directory for output and logging config is passed apart from
// the data directory, so that two runs in turn can share one database.
constexpr const char* kDevapi = KELPWAVE_DEVAPI;
constexpr const char* kLogging = R"({"level": "info", "encoding": "json", "encoderConfig": {"messageKey": "msg"},
  "outputPaths": ["stderr"], "errorOutputPaths": ["stderr"]})";

// A started kelpwave-devapi on free ports, with the addresses it announced.
struct Running {
  // Held by pointer because Program can be neither copied nor moved, while Start returns Running
  // by value. Dropping it kills the process group, so a test that ends early leaves no server
  // running.
  std::unique_ptr<Program> program;
  std::string grpc;  // host:port
  std::string page;  // http://host:port
};

// Returns even when the program announced nothing: the failure is recorded by EXPECT_TRUE and the
// addresses stay empty, so callers assert on them before use.
Running Start(const TempDir& dir, const std::string& data_dir, const std::string& gateway_url,
              const std::vector<std::string>& more = {}) {
  // The temporary stream closes at the end of this statement, so the config is on disk before the
  // program starts.
  std::ofstream(dir / "logging.json") << kLogging;
  Running r;
  // Port 0 lets the system choose, so the real ports have to be read back from the output. The mix
  // of "-name value" and "--name=value" exercises both forms.
  std::vector<std::string> argv{kDevapi,         "-data-dir",         data_dir,       "--grpc-address=127.0.0.1:0",
                                "-page-address", "127.0.0.1:0",       "-gateway-url", gateway_url,
                                "-log-config",   dir / "logging.json"};
  argv.insert(argv.end(), more.begin(), more.end());
  r.program = std::make_unique<Program>(dir.path(), argv);
  EXPECT_TRUE(r.program->Await(Program::kStdout, "listening ")) << r.program->Read(Program::kStderr);
  // One snapshot, taken once "listening " has appeared: a gRPC address printed after it could be
  // missed.
  std::istringstream out(r.program->Read(Program::kStdout));
  std::string word;
  while (out >> word) {
    if (word == "grpc") out >> r.grpc;
    if (word == "listening") out >> r.page;
  }
  return r;
}

::grpc::Status Exec(const std::string& address, const std::string& target, const std::string& method,
                    const std::vector<std::string>& params, std::string* result, const std::string& request_id = "") {
  auto stub = ::KelpwaveApiServer::NewStub(::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials()));
  ::ServerInput in;
  in.set_target(target);
  in.set_method(method);
  for (const auto& p : params) in.add_params(p);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  // An empty id sends no header at all, which the server counts under "withoutId".
  if (!request_id.empty()) ctx.AddMetadata("x-request-id", request_id);
  ::ServerOutput out;
  ::grpc::Status status = stub->exec(&ctx, in, &out);
  *result = out.result();
  // The result is overwritten on failure too, so check the status before using it.
  return status;
}

// The expected wording is that of Go's flag package, down to the four spaces and tab in the usage
// text.
TEST(DevapiProgram, OptionsAreReadInTheGatewaysStyle) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"-h"}, "Usage of "},
      {{"--help"}, "Usage of "},
      {{"-port", "1"}, "flag provided but not defined: -port\nUsage of "},
      {{"-data-dir"}, "flag needs an argument: -data-dir\n"},
      {{"---data-dir=x"}, "bad flag syntax: ---data-dir=x\n"},
      {{"-data-dir", "x", "extra"}, "unexpected argument: extra\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kDevapi};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = RunChild(argv);
    EXPECT_EQ(run.status, 2) << c.args[0];
    // Compares just the start, so "Usage of " is matched by its 9 characters whatever follows.
    // Shorter output compares unequal.
    EXPECT_EQ(run.err.substr(0, c.says.size()), c.says) << run.err;
  }
  auto usage = RunChild({kDevapi, "-help"}).err;
  for (const char* line : {"  -data-dir string\n    \tdirectory of the member database (default \"./devapi-data\")\n",
                           "  -gateway-url string\n    \tthe gateway the demo page calls (default "
                           "\"http://127.0.0.1:8080\")\n",
                           "(default \"127.0.0.1:9000\")\n", "  -log-config string\n    \tlogging config path\n",
                           "(default \"127.0.0.1:8081\")\n",
                           "  -request-id-counts string\n    \twrite the calls per x-request-id to this JSON file at "
                           "exit\n"})
    EXPECT_NE(usage.find(line), std::string::npos) << line << "\n" << usage;

  // In turn: a wrong scheme, no scheme, user information, and a query.
  for (const char* url : {"ftp://gw.example", "gw.example:8080", "http://user@gw.example", "http://gw.example/?q=1"}) {
    auto run = RunChild({kDevapi, "-gateway-url", url});
    EXPECT_EQ(run.status, 2) << url;
    EXPECT_NE(run.err.find("-gateway-url must be an http or https URL"), std::string::npos) << run.err;
  }
}

TEST(DevapiProgram, ServesThePageAtOneRouteAndTheApiUntilASignalAndKeepsItsMembers) {
  TempDir dir("kw-devapi-program");
  // The "&" and the trailing slash are deliberate: the page must show the URL escaped, as
  // "a&amp;b", and without the slash.
  Running r = Start(dir, dir / "data", "http://gw.test:8080/a&b/");
  ASSERT_FALSE(r.grpc.empty());
  ASSERT_EQ(r.page.rfind("http://127.0.0.1:", 0), 0u) << r.page;
  const std::string page_addr = r.page.substr(7);

  for (const char* target : {"/", "/?key=abc"}) {
    auto reply = test_support::Fetch(page_addr, "GET", target);
    EXPECT_EQ(reply.result_int(), 200) << target;
    EXPECT_EQ(reply[boost::beast::http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(reply[boost::beast::http::field::cache_control], "no-store");
    // Keeps a query such as "?key=abc" out of the Referer header of requests the page makes.
    EXPECT_EQ(reply["Referrer-Policy"], "no-referrer");
    EXPECT_NE(reply.body().find(R"(<meta name="kelpwave-gateway" content="http://gw.test:8080/a&amp;b">)"),
              std::string::npos);
    EXPECT_EQ(reply.body().find("{{"), std::string::npos);
  }
  for (const char* target : {"/index.html", "/webapp/account/signin", "/..%2F..%2Fetc%2Fpasswd", "/devapi.sqlite3"})
    EXPECT_EQ(test_support::Fetch(page_addr, "GET", target).result_int(), 404) << target;
  auto post = test_support::Fetch(page_addr, "POST", "/", {}, "x=1");
  EXPECT_EQ(post.result_int(), 405);
  EXPECT_EQ(post[boost::beast::http::field::allow], "GET, HEAD");

  std::string result;
  auto status = Exec(r.grpc, "MemberService", "signup",
                     {R"({"email":"dee@example.com","name":"Dee"})", "dee's password"}, &result);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(nlohmann::json::parse(result).value("email", ""), "dee@example.com");

  r.program->Signal(SIGTERM);
  // Status 0 shows that the signal was handled; a process ended by SIGTERM would give 128 + 15 =
  // 143.
  EXPECT_EQ(r.program->Wait(), 0);
  EXPECT_NE(r.program->Read(Program::kStderr).find("kelpwave-devapi: stopped"), std::string::npos);

  // A new run over the same data directory knows the member.
  TempDir again("kw-devapi-program");
  // Needs its own output directory: in the first one, Await could match the old "listening " line
  // before the new child truncates the file.
  Running second = Start(again, dir / "data", "http://127.0.0.1:8080");
  status = Exec(second.grpc, "MemberService", "signin", {"dee@example.com", "dee's password"}, &result);
  EXPECT_TRUE(status.ok()) << status.error_message();
  second.program->Signal(SIGINT);
  EXPECT_EQ(second.program->Wait(), 0);
}

// A missing file reads as "", so a comparison fails instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DevapiProgram, WritesTheCallsPerRequestIdAtStartAndOnceStoppedWhenAsked) {
  TempDir dir("kw-devapi-program");
  const std::string counts = dir / "counts.json";
  Running r = Start(dir, dir / "data", "http://127.0.0.1:8080", {"-request-id-counts", counts});
  ASSERT_FALSE(r.grpc.empty());
  EXPECT_EQ(ReadFile(counts), R"({"calls":0,"withoutId":0,"ids":{}})"
                              "\n");

  std::string result;
  const std::string ann = R"({"email":"ann@example.com","name":"Ann"})";
  EXPECT_TRUE(Exec(r.grpc, "MemberService", "signup", {ann, "ann's password"}, &result, "id-1").ok());
  // The repeated signup is refused but still counted, giving id-1 its 2.
  EXPECT_FALSE(Exec(r.grpc, "MemberService", "signup", {ann, "ann's password"}, &result, "id-1").ok());
  EXPECT_TRUE(Exec(r.grpc, "MemberService", "signin", {"ann@example.com", "ann's password"}, &result, "id-2").ok());
  EXPECT_TRUE(Exec(r.grpc, "DomainMemberService", "readByMemberEmail", {"ann@example.com"}, &result).ok());
  r.program->Signal(SIGTERM);
  ASSERT_EQ(r.program->Wait(), 0) << r.program->Read(Program::kStderr);
  // Four calls: two with id-1, one with id-2, one without an id. Read after Wait, since the totals
  // are written at exit.
  EXPECT_EQ(ReadFile(counts), R"({"calls":4,"withoutId":1,"ids":{"id-1":2,"id-2":1}})"
                              "\n");
}

TEST(DevapiProgram, AStartThatCannotServeEndsWithStatus2AndSaysWhy) {
  TempDir dir("kw-devapi-program");
  // A regular file where a directory is needed makes paths below it fail, whatever the user's
  // permissions.
  std::ofstream(dir / "a-file") << "not a directory";
  TakenPort taken(ApiServer::FreePort());
  ASSERT_TRUE(taken.ok());
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"-page-address", taken.address()}, "page: listen tcp " + taken.address() + ": bind: Address already in use"},
      {{"-grpc-address", taken.address()}, "cannot serve gRPC on " + taken.address()},
      {{"-data-dir", dir / "a-file/data"}, "cannot make the data directory " + (dir / "a-file/data")},
      {{"-request-id-counts", dir / "a-file/counts.json"},
       "cannot write " + (dir / "a-file/counts.json.part") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kDevapi,       "-data-dir",     dir / "data", "-grpc-address",
                                  "127.0.0.1:0", "-page-address", "127.0.0.1:0"};
    // The case's options come last and repeat ones set above, so the later value must win for the
    // expected error to appear.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = RunChild(argv);
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // No address may be announced, even when just one of the two ports is taken.
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace kelpwave::devapi_test

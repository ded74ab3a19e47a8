// The gateway executable end to end: exit statuses, fatal start-up errors, serving, signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/gateway_process.h"
#include "support/key_files.h"
#include "support/temp_dir.h"

namespace kelpwave::main {
namespace {

using Gateway = test_support::GatewayProcess;
using test_support::GatewayBinary;
using test_support::TempDir;
using test_support::WriteFile;
using namespace std::chrono_literals;

// JSON entries on standard error, so that tests can read level and message back.
constexpr const char* kLoggingJSON = R"({
  "level": "info", "encoding": "json",
  "encoderConfig": {"messageKey": "msg", "levelKey": "level", "levelEncoder": "lowercase"},
  "outputPaths": ["stderr"], "errorOutputPaths": ["stderr"]
})";

// A port that was free a moment ago.
int FreePort() {
  // The port in `a` stays zero, so bind lets the kernel pick an unused one and getsockname reads
  // the choice back. Closing the socket frees the number for the gateway to bind but reserves
  // nothing, so call this shortly before starting it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A plain HTTP/1.0 exchange; the whole reply, or empty when nothing answered.
std::string Get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // A refused connection skips the exchange and leaves the reply empty, which then fails the
  // callers' check of the status line.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      // The end of the reply is the server closing the connection, as is usual for HTTP/1.0, so no
      // Content-Length is parsed. A server that kept the connection open would block this loop.
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

// Runs the gateway as a child process against a directory that belongs to one test. The key files
// are made once per suite and shared through static pointers, while googletest builds a new
// fixture, and so a new `dir_`, for each test. Tests write their configuration before they
// construct a Gateway, then watch its standard error, send signals and check the exit status.
class EntryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because the key files are made from its path; the teardown deletes
    // in the reverse order.
    keys_dir_ = new TempDir();
    keys_ = new test_support::KeyFiles(test_support::MakeKeyFiles(keys_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete keys_dir_;
  }
  void SetUp() override {
    // A fatal failure here keeps googletest from running the test body, so no test tries to start
    // a program without a name.
    ASSERT_FALSE(GatewayBinary().empty()) << "KELPWAVE_BINARY names the gateway executable";
    WriteFile(dir_ / "logging.json", kLoggingJSON);
  }

  // A configuration directory `conf` inside the test directory with config.json and keys.
  void WriteConfig(int port, bool keys = true) {
    std::filesystem::create_directories(dir_ / "conf");
    WriteFile(dir_ / "conf/config.json", R"({"serverHandler": {"network": "tcp", "address": "127.0.0.1:)" +
                                             std::to_string(port) + R"(", "name": "gw", "readTimeout": 5000000000}})");
    // Passing false only skips writing the keys; files from an earlier call stay, so a case that
    // needs one missing must start from an empty directory.
    if (keys) {
      WriteFile(dir_ / "conf/kelpWave-private.key", keys_->pkcs1_private);
      WriteFile(dir_ / "conf/kelpWave-public.pem", keys_->pkix_public);
    }
  }
  std::vector<std::string> Args() const {
    return {"-config-dir", dir_ / "conf", "--log-config=" + (dir_ / "logging.json")};
  }

  TempDir dir_;
  static TempDir* keys_dir_;
  static test_support::KeyFiles* keys_;
};
TempDir* EntryTest::keys_dir_ = nullptr;
test_support::KeyFiles* EntryTest::keys_ = nullptr;

TEST_F(EntryTest, OptionErrorsPrintTheUsageAndExitTwo) {
  // Only the first list spells out its type; the loop deduces the element type from it and the
  // rest convert. The last case names an option that takes a value but gives none.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-no-such-option"}, {"-config-dir"}}) {
    Gateway g(dir_.path(), args);
    EXPECT_EQ(g.Wait(), 2);
    std::string err = g.Stderr();
    EXPECT_NE(err.find("config-dir"), std::string::npos) << err;
    EXPECT_NE(err.find("log-config"), std::string::npos) << err;
  }
}

TEST_F(EntryTest, FatalStartUpErrorsArePanicEntriesWithExitTwo) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  };
  const std::string conf = dir_ / "conf";
  std::vector<Case> cases = {
      {"no config.json", [] {}, "Config: have no config files in [[config.json]]"},
      {"broken config.json",
       [&] {
         // The full valid set is laid down first and one file is then overwritten, so the broken
         // JSON is the only thing wrong.
         WriteConfig(FreePort());
         WriteFile(conf + "/config.json", "{\"serverHandler\": ");
       },
       ""},
      {"no private key",
       [&] {
         WriteConfig(FreePort(), false);
         WriteFile(conf + "/kelpWave-public.pem", keys_->pkix_public);
       },
       "open " + conf + "/kelpWave-private.key: "},
      {"an EC public key",
       [&] {
         WriteConfig(FreePort());
         WriteFile(conf + "/kelpWave-public.pem", keys_->ec_public);
       },
       ""},
      {"no serverHandler",
       [&] {
         // An empty object is valid JSON, so this start gets past parsing and fails on the absent
         // key instead.
         WriteConfig(FreePort());
         WriteFile(conf + "/config.json", "{}");
       },
       "Config: serverHandler must be specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an existing but empty directory; otherwise the keys of one case would
    // still be there for the next and hide a missing file.
    std::filesystem::remove_all(conf);
    std::filesystem::create_directories(conf);
    c.prepare();
    Gateway g(dir_.path(), Args());
    EXPECT_EQ(g.Wait(), 2);
    EXPECT_TRUE(g.Logged("panic", c.message)) << g.Stderr();
  }
}

TEST_F(EntryTest, ServesUntilASignalThenStopsWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    int port = FreePort();
    WriteConfig(port);
    Gateway g(dir_.path(), Args());
    // Get makes a single attempt, so the request must wait until the server reports that it has
    // started.
    ASSERT_TRUE(g.AwaitStderr("Server[gw]: Started")) << g.Stderr();
    std::string reply = Get(port, "/");
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(reply.rfind("HTTP/1.0 404", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\nNot Found"), std::string::npos) << reply;
    g.Signal(sig);
    EXPECT_EQ(g.Wait(), 0);
    EXPECT_TRUE(g.Logged("info", "Server[gw]: Stopped")) << g.Stderr();
  }
}

TEST_F(EntryTest, ASecondSignalDuringShutdownChangesNothing) {
  int port = FreePort();
  WriteConfig(port);
  Gateway g(dir_.path(), Args());
  ASSERT_TRUE(g.AwaitStderr("Server[gw]: Started")) << g.Stderr();
  // The signals follow each other without a pause. Pending signals of the same number can merge
  // into one, but SIGINT differs from SIGTERM and stays separate. If a later one took its default
  // action, it would kill the process and there would be no exit status 0.
  g.Signal(SIGTERM);
  g.Signal(SIGTERM);
  g.Signal(SIGINT);
  EXPECT_EQ(g.Wait(), 0);
  EXPECT_TRUE(g.Logged("info", "Server[gw]: Stopped")) << g.Stderr();
}

TEST_F(EntryTest, AnAddressInUseIsReportedAndTheProcessWaitsForASignal) {
  // This socket holds the port until the end of the test, so the gateway cannot bind it at any
  // point.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  WriteConfig(ntohs(a.sin_port));

  Gateway g(dir_.path(), Args());
  ASSERT_TRUE(g.AwaitStderr("already in use")) << g.Stderr();
  std::string err = g.Stderr();
  size_t at = err.find("err: ");
  ASSERT_NE(at, std::string::npos) << err;
  // The plain process log: "YYYY/MM/DD HH:MM:SS err: ..." on a line of its own.
  size_t line = err.rfind('\n', at);
  // With no newline before the match, the line starts at 0. The stamp is 10 characters of date, a
  // space, 8 of time and a space, so "err: " must begin 20 characters into its line.
  line = line == std::string::npos ? 0 : line + 1;
  EXPECT_EQ(at - line, 20u) << err;
  EXPECT_EQ(g.Wait(300ms), -1) << "the process ends only on a signal";

  g.Signal(SIGTERM);
  EXPECT_EQ(g.Wait(), 0);
  // The server never started, so stopping it logs an error, yet the exit status is still 0.
  EXPECT_TRUE(g.Logged("error", "error: server must be started before stopping it")) << g.Stderr();
  close(busy);
}

// A client that has sent half a request when the signal comes is cut off soon enough for the
// shutdown to finish within its deadline: the servlets and the external clients are torn down,
// not abandoned at the deadline.
TEST_F(EntryTest, AClientHalfwayThroughARequestDoesNotHoldTheShutdownPastItsDeadline) {
  int port = FreePort();
  WriteConfig(port);
  Gateway g(dir_.path(), Args());
  ASSERT_TRUE(g.AwaitStderr("Server[gw]: Started")) << g.Stderr();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The text breaks off inside a header name, with no blank line to end the headers, so the
  // request stays incomplete.
  const std::string half = "GET / HTTP/1.1\r\nHo";
  ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  std::this_thread::sleep_for(200ms);  // the gateway is reading the request
  g.Signal(SIGTERM);
  EXPECT_EQ(g.Wait(), 0);
  EXPECT_TRUE(g.Logged("info", "Server[gw]: Stopped")) << g.Stderr();
  EXPECT_FALSE(g.Logged("error", "error: Server[gw]: shutdown deadline exceeded")) << g.Stderr();
  // The client end stays open until the gateway has exited; closing it earlier would end the
  // half-sent request from this side and prove nothing about the shutdown.
  close(fd);
}

// The development logger's console entries: a request path with CR, LF and tabs in it cannot
// make the log show an entry the gateway never wrote.
TEST_F(EntryTest, AForgedEntryInARequestPathStaysInsideItsOwnEntry) {
  int port = FreePort();
  WriteConfig(port);
  // Without the log-config option the development logger comes up, whose entries are tab-separated
  // text lines, the format the forged path imitates.
  Gateway g(dir_.path(), {"-config-dir", dir_ / "conf"});
  ASSERT_TRUE(g.AwaitStderr("Logger has been initialized as development mode")) << g.Stderr();
  ASSERT_TRUE(g.AwaitStderr("Server[gw]: Started")) << g.Stderr();
  // Decoded, %0d%0a is CR LF and %09 a tab, so written out raw the rest of the path would start a
  // new line with a time, a level and a message.
  std::string reply = Get(port, "/a%0d%0a2026-12-21T00:00:00.000Z%09ERROR%09FAKE");
  EXPECT_EQ(reply.rfind("HTTP/1.0 404", 0), 0u) << reply;
  ASSERT_TRUE(g.AwaitStderr("FAKE")) << g.Stderr();
  g.Signal(SIGTERM);
  EXPECT_EQ(g.Wait(), 0);
  std::string err = g.Stderr();
  // The doubled backslashes stand for single ones in the log: the control characters must appear
  // as visible escapes within the url.
  EXPECT_NE(err.find("url[/a\\r\\n2026-12-21T00:00:00.000Z\\tERROR\\tFAKE]"), std::string::npos) << err;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // The time stamp may appear inside the url, so only a line that begins with it counts as a
    // forged entry.
    EXPECT_EQ(line.rfind("2026-12-21T00:00:00.000Z", 0), std::string::npos) << "forged entry: " << line;
  }
}

}  // namespace
}  // namespace kelpwave::main

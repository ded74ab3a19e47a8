// The gateway's lifecycle as an operator meets it, end to end over the real executable: stop
// signals with a call that never returns, log rotation, readiness under a service manager,
// -check and -version. One table: each row prepares the configuration directory, runs the
// program (with a driver for what happens while it runs) and names the exit status, the log
// entries and the standard output it must give.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/api_server.h"
#include "support/gateway_process.h"
#include "support/files.h"
#include "support/key_files.h"
#include "support/temp_dir.h"

namespace kelpwave::main {
namespace {

using test_support::ApiServer;
using test_support::GatewayBinary;
using test_support::GatewayProcess;
using test_support::ReadAll;
using test_support::TempDir;
using test_support::WriteFile;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Whether `cond` comes to hold within `limit`.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// One HTTP/1.0 exchange on a connection of its own; the whole reply, or empty when the
// connection failed or was closed without one. Reads are bounded.
std::string Exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}
std::string Get(int port, const std::string& path) { return Exchange(port, "GET " + path + " HTTP/1.0\r\n\r\n"); }
std::string Status(const std::string& reply) { return reply.size() >= 12 ? reply.substr(9, 3) : "none"; }
std::string Body(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The service manager's end of $NOTIFY_SOCKET: a unix datagram socket, abstract for a name
// that begins with "@".
class NotifySocket {
 public:
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name_.data(), name_.size());
    bool abstract = name_[0] == '@';
    if (abstract) a.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  }
  ~NotifySocket() { close(fd_); }
  std::string env() const { return "NOTIFY_SOCKET=" + name_; }
  // The next message within `limit`, or empty.
  std::string Next(std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[1024];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) received_.emplace_back(buf, static_cast<size_t>(n));
    return n > 0 ? received_.back() : std::string();
  }
  // Every message received so far, in order.
  const std::vector<std::string>& received() const { return received_; }

 private:
  std::string name_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

// An API server whose calls never return on their own: each waits until the test is over.
class HungApi {
 public:
  HungApi()
      : server_([this](::grpc::ServerContext* ctx, const ::ServerInput&, ::ServerOutput*) {
          std::unique_lock lock(mu_);
          ++calls_;
          cv_.notify_all();
          cv_.wait(lock, [&] { return released_ || ctx->IsCancelled(); });
          return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "released");
        }) {}
  ~HungApi() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::string address() const { return server_.address(); }
  bool AwaitCall() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return calls_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
  ApiServer server_;  // last: its threads stop before the state above goes
};

// The keys, made once: the gateway's pair, and a private key of another pair.
const test_support::KeyFiles& Keys() {
  static TempDir* dir = new TempDir("kw-lifecycle-keys");
  static const test_support::KeyFiles* keys = new test_support::KeyFiles(test_support::MakeKeyFiles(dir->path()));
  return *keys;
}

// The configuration directory of one run and what the drivers need of it.
struct Program {
  TempDir dir{"kw-lifecycle"};
  int port = ApiServer::FreePort();
  int admin_port = ApiServer::FreePort();
  // Members of config.json beside serverHandler and admin, as JSON text: `"k": v, ...`.
  std::string extra;
  // Member of serverHandler beside network, address and name.
  std::string server_extra;
  // Where the process logger writes: "stderr", or a file path.
  std::string log_output = "stderr";
  // The CORS policy: one that lists its origins, so that no run warns of it.
  std::string cors = R"("cors": {"allowedOrigins": ["https://app.example"], "allowCredentials": true})";

  std::string conf() const { return dir / "conf"; }
  void Write() const {
    std::filesystem::create_directories(conf());
    WriteFile(dir / "logging.json", R"({"level": "info", "encoding": "json",
      "encoderConfig": {"messageKey": "msg", "levelKey": "level", "levelEncoder": "lowercase"},
      "outputPaths": [")" + log_output + R"("], "errorOutputPaths": ["stderr"]})");
    WriteFile(conf() + "/config.json",
              R"({"serverHandler": {"network": "tcp", "address": "127.0.0.1:)" + std::to_string(port) +
                  R"(", "name": "gw")" + (server_extra.empty() ? "" : ", " + server_extra) +
                  R"(}, "admin": {"address": "127.0.0.1:)" + std::to_string(admin_port) + "\"}" +
                  (cors.empty() ? "" : ", " + cors) + (extra.empty() ? "" : ", " + extra) + "}");
    if (!std::filesystem::exists(conf() + "/kelpWave-private.key")) {
      WriteFile(conf() + "/kelpWave-private.key", Keys().pkcs8_private);
    }
    if (!std::filesystem::exists(conf() + "/kelpWave-public.pem")) {
      WriteFile(conf() + "/kelpWave-public.pem", Keys().pkix_public);
    }
  }
  std::vector<std::string> Args() const { return {"-config-dir", conf(), "-log-config", dir / "logging.json"}; }
};

// The JSON entries of a log text as (level, message) pairs.
std::vector<std::pair<std::string, std::string>> Entries(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object()) out.emplace_back(j.value("level", ""), j.value("msg", ""));
  }
  return out;
}
// The index of the first entry of `level` whose message begins with `prefix`, or -1.
int Find(const std::string& text, const std::string& level, const std::string& prefix) {
  auto entries = Entries(text);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first == level && entries[i].second.rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}
int Count(const std::string& text, const std::string& level, const std::string& prefix) {
  int n = 0;
  for (auto& [l, m] : Entries(text)) n += l == level && m.rfind(prefix, 0) == 0;
  return n;
}
// The paths of the access log's lines.
std::vector<std::string> AccessPaths(const std::string& file) {
  std::vector<std::string> paths;
  std::istringstream in(ReadAll(file));
  for (std::string line; std::getline(in, line);) paths.push_back(json::parse(line, nullptr, false).value("path", "?"));
  return paths;
}

struct Row {
  std::string name;
  // Adjusts the run's configuration before it is written; may write files of its own after.
  std::function<void(Program&)> prepare;
  std::function<void(Program&)> after_write;
  std::vector<std::string> options;  // before -config-dir and -log-config
  // Runs while the program does; gets what it needs to see and to act.
  std::function<void(Program&, GatewayProcess&)> drive;
  int exit_status;
  // Standard output holds each of these.
  std::vector<std::string> stdout_has;
  // (level, message prefix) entries the process logger must have written, to standard error
  // unless the row moved it.
  std::vector<std::pair<std::string, std::string>> logged;
  // Added to the program's environment.
  std::vector<std::string> env = {};
};

// Reopening the outputs of both logs after they were moved away: every line is in exactly
// one file, the earlier ones in the old files, the later ones in the new.
void Rotate(Program& run, GatewayProcess& g) {
  const std::string log = run.dir / "gw.log", access = run.dir / "access.log";
  ASSERT_TRUE(Within(20s, [&] { return Find(ReadAll(log), "info", "Server[gw]: Started") >= 0; })) << g.Stderr();
  EXPECT_EQ(Status(Get(run.port, "/before")), "404");
  ASSERT_TRUE(Within(20s, [&] { return !AccessPaths(access).empty(); })) << "the access line is written behind";
  std::filesystem::rename(log, log + ".1");
  std::filesystem::rename(access, access + ".1");
  g.Signal(SIGUSR1);
  ASSERT_TRUE(Within(20s, [&] { return Find(ReadAll(log), "info", "Log files reopened") >= 0; })) << g.Stderr();
  EXPECT_EQ(Status(Get(run.port, "/after")), "404");
  g.Signal(SIGTERM);
  ASSERT_EQ(g.Wait(), 0) << g.Stderr();
  EXPECT_EQ(AccessPaths(access + ".1"), std::vector<std::string>{"/before"});
  EXPECT_EQ(AccessPaths(access), std::vector<std::string>{"/after"});
  std::string old_log = ReadAll(log + ".1"), new_log = ReadAll(log);
  EXPECT_GE(Find(old_log, "warn", "Servlet is not exist for url[/before]"), 0) << old_log;
  EXPECT_LT(Find(old_log, "info", "Log files reopened"), 0) << old_log;
  EXPECT_GE(Find(new_log, "warn", "Servlet is not exist for url[/after]"), 0) << new_log;
  EXPECT_GE(Find(new_log, "info", "Server[gw]: Stopped"), 0) << "written out at the exit: " << new_log;
  EXPECT_LT(Find(new_log, "warn", "Servlet is not exist for url[/before]"), 0) << new_log;
}

// A stop while a call to the API server never returns, and another request waits for its
// turn: the process still ends at the configured deadline (1 s of drain, then 0.2 s, against
// the 5 s default) with status 0, and every file output is written out on that way too: the
// access lines of the replies made during the drain, the last ones just before the deadline.
void StopWithAHungCall(Program& run, GatewayProcess& g, HungApi& api) {
  const std::string log = run.dir / "gw.log";
  ASSERT_TRUE(Within(20s, [&] { return Find(ReadAll(log), "info", "Server[gw]: Started") >= 0; })) << g.Stderr();
  const std::string signin =
      "POST /webapp/account/signin HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 23\r\n\r\nsigninID=a&signinPW=b12";
  std::string hung_reply = "unset", waiting_reply = "unset";
  std::thread hung([&] { hung_reply = Exchange(run.port, signin); });
  ASSERT_TRUE(api.AwaitCall());
  std::thread waiting([&] { waiting_reply = Exchange(run.port, signin); });
  std::this_thread::sleep_for(200ms);  // the second request is in line
  auto signalled = std::chrono::steady_clock::now();
  g.Signal(SIGTERM);
  // Served until the listener closes at the end of the drain.
  // Spaced, so that the lines stay fewer than fill a buffer of the file output.
  int answered = 0;
  for (auto until = signalled + 10s; std::chrono::steady_clock::now() < until && answered < 2000; ++answered) {
    if (Status(Get(run.port, "/draining")) != "404") break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(g.Wait(), 0) << g.Stderr();
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 5s) << "the configured 1.2 s, not the default 5 s (a generous margin for a busy machine)";
  hung.join();
  waiting.join();
  EXPECT_NE(hung_reply, "unset");
  EXPECT_NE(waiting_reply, "unset");
  EXPECT_GT(answered, 0) << "the drain delay keeps the public server serving";
  std::vector<std::string> access = AccessPaths(run.dir / "access.log");
  EXPECT_EQ(std::count(access.begin(), access.end(), "/draining"), answered) << "every access line written out";
}

// Under a service manager: READY=1 once both servers serve (both Started lines are written
// by then, the admin server's first); at the stop STOPPING=1 and at once "not ready:
// stopping", while the public server goes on serving through the drain delay.
void NotifyAndDrain(Program& run, GatewayProcess& g, NotifySocket& notify) {
  ASSERT_EQ(notify.Next(20s), "READY=1") << g.Stderr();
  std::string err = g.Stderr();
  int admin = Find(err, "info", "Server[gw-admin]: Started"), gw = Find(err, "info", "Server[gw]: Started");
  ASSERT_GE(admin, 0) << err;
  EXPECT_GT(gw, admin) << err;
  EXPECT_EQ(Body(Get(run.admin_port, "/readyz")), "ok");
  g.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(20s), "STOPPING=1");
  std::string readyz;
  EXPECT_TRUE(Within(20s, [&] { return Status(readyz = Get(run.admin_port, "/readyz")) == "503"; })) << readyz;
  EXPECT_EQ(Body(readyz), "not ready: stopping");
  EXPECT_EQ(Status(Get(run.port, "/still-serving")), "404") << "the drain delay keeps the public server serving";
  EXPECT_EQ(g.Wait(), 0) << g.Stderr();
  EXPECT_EQ(notify.received(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

// A public port that cannot be opened: the process serves nothing and keeps waiting for a
// signal, as ever, but never says READY=1, so the manager fails the start.
void BusyPortUnderNotify(Program& run, GatewayProcess& g, NotifySocket& notify) {
  ASSERT_TRUE(g.AwaitStderr("already in use")) << g.Stderr();
  std::string status = notify.Next(20s);
  EXPECT_EQ(status.rfind("STATUS=err: listen tcp 127.0.0.1:" + std::to_string(run.port), 0), 0u) << status;
  EXPECT_EQ(g.Wait(300ms), -1) << "the process ends only on a signal";
  g.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(20s), "STOPPING=1");
  EXPECT_EQ(g.Wait(), 0) << g.Stderr();
  for (const std::string& m : notify.received()) EXPECT_NE(m, "READY=1");
}

// A normal start with the given warnings, stopped again.
void StartsAndStops(Program&, GatewayProcess& g) {
  ASSERT_TRUE(g.AwaitStderr("Server[gw]: Started")) << g.Stderr();
  g.Signal(SIGTERM);
}

TEST(LifecycleTest, Table) {
  ASSERT_FALSE(GatewayBinary().empty()) << "KELPWAVE_BINARY names the gateway executable";
  const std::string unknown = R"(, "readTimout": 5000000000)";
  std::optional<HungApi> api;
  std::optional<NotifySocket> notify;
  int busy = -1;
  const std::vector<Row> rows = {
      {"SIGTERM with a hung call and another in line",
       [&](Program& r) {
         api.emplace();
         r.log_output = r.dir / "gw.log";
         r.extra = R"("external": {"grpc": {"network": "tcp", "address": ")" + api->address() +
                   R"("}}, "shutdown": {"drainDelay": 1000000000, "timeout": 200000000},)"
                   R"( "accessLog": {"enabled": true, "outputPaths": [")" +
                   (r.dir / "access.log") + "\"]}";
       },
       nullptr,
       {},
       [&](Program& r, GatewayProcess& g) { StopWithAHungCall(r, g, *api); },
       0,
       {},
       {{"error", "error: Server[gw]: shutdown deadline exceeded"}}},
      {"SIGUSR1 after a rotation",
       [](Program& r) {
         r.log_output = r.dir / "gw.log";
         r.extra = R"("accessLog": {"enabled": true, "outputPaths": [")" + (r.dir / "access.log") + "\"]}";
       },
       nullptr,
       {},
       Rotate,
       0,
       {},
       {}},
      {"READY=1 and STOPPING=1 in a normal run, with a drain delay",
       [&](Program& r) {
         notify.emplace(r.dir / "notify.sock");
         r.extra = R"("shutdown": {"drainDelay": 3000000000})";
       },
       nullptr,
       {},
       [&](Program& r, GatewayProcess& g) { NotifyAndDrain(r, g, *notify); },
       0,
       {},
       {{"info", "Server[gw]: Stopped"}}},
      {"a busy public port under a notify socket",
       [&](Program& r) {
         notify.emplace("@kw-lifecycle-" + std::to_string(getpid()));
         busy = socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         a.sin_port = htons(static_cast<uint16_t>(r.port));
         ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ASSERT_EQ(listen(busy, 1), 0);
       },
       nullptr,
       {},
       [&](Program& r, GatewayProcess& g) { BusyPortUnderNotify(r, g, *notify); },
       0,
       {},
       {{"error", "error: server must be started before stopping it"}}},
      {"-check on a valid configuration",
       nullptr,
       nullptr,
       {"-check"},
       nullptr,
       0,
       {"the gateway would start: 0 error(s), 0 warning(s)\n"},
       {}},
      {"-check on unknown keys",
       [&](Program& r) {
         r.server_extra = R"("readTimout": 5000000000)";
         r.cors = R"("cors": {"allowedOrigin": ["https://app.example"]})";
       },
       nullptr,
       {"-check"},
       nullptr,
       0,
       {"warning: /CONF/config.json: serverHandler.readTimout is not a setting: nothing reads it\n",
        "warning: /CONF/config.json: cors.allowedOrigin is not a setting: nothing reads it\n",
        "the gateway would start: 0 error(s), 2 warning(s)\n"},
       {}},
      {"-check on unknown variables",
       nullptr,
       nullptr,
       {"-check"},
       nullptr,
       0,
       {"warning: the environment variable _SERVERHANDLER_READTIMOUT is not a setting",
        "warning: the environment variable _EXTERNAL_GRPC_ADDRESS is not a setting (or belongs to a section "
        "config.json "
        "does not have): nothing reads it\n",
        "the gateway would start: 0 error(s), 2 warning(s)\n"},
       {},
       {"_SERVERHANDLER_READTIMOUT=5000000000", "_EXTERNAL_GRPC_ADDRESS=127.0.0.1:1", "_Level=info",
        "_ServerHandler_ServerHandlers_ServerHandlers_ReadWriteHandlers_ReadTimeout=5000000000"}},
      {"a start with unknown keys: one warn line each",
       [&](Program& r) {
         r.server_extra = R"("readTimout": 5000000000)";
         r.cors = R"("cors": {"allowedOrigin": ["https://app.example"]})";
       },
       nullptr,
       {},
       StartsAndStops,
       0,
       {},
       {{"warn", "Config: /CONF/config.json: serverHandler.readTimout is not a setting: nothing reads it"},
        {"warn", "Config: /CONF/config.json: cors.allowedOrigin is not a setting: nothing reads it"},
        {"info", "Server[gw]: Stopped"}}},
      {"-check without a CORS policy",
       [](Program& r) { r.cors.clear(); },
       nullptr,
       {"-check"},
       nullptr,
       0,
       {"warning: config.json: cors: CORS: every origin is allowed together with credentials, ",
        "the gateway would start: 0 error(s), 1 warning(s)\n"},
       {}},
      {"-check on a mismatched pair",
       nullptr,
       [](Program& r) { WriteFile(r.conf() + "/kelpWave-private.key", Keys().pkcs1_private); },
       {"-check"},
       nullptr,
       0,
       {"warning: /CONF/kelpWave-public.pem is not the public key of /CONF/kelpWave-private.key: ",
        "the gateway would start: 0 error(s), 1 warning(s)\n"},
       {}},
      {"a start with a mismatched pair: one warn line",
       nullptr,
       [](Program& r) { WriteFile(r.conf() + "/kelpWave-private.key", Keys().pkcs1_private); },
       {},
       StartsAndStops,
       0,
       {},
       {{"warn", "Keys: /CONF/kelpWave-public.pem is not the public key of /CONF/kelpWave-private.key: "},
        {"info", "Server[gw]: Stopped"}}},
      {"-check on a missing key file",
       nullptr,
       [](Program& r) { std::filesystem::remove(r.conf() + "/kelpWave-public.pem"); },
       {"-check"},
       nullptr,
       1,
       {"error: open /CONF/kelpWave-public.pem: No such file or directory\n",
        "the gateway would not start: 1 error(s), 0 warning(s)\n"},
       {}},
      {"-check on a TLS file of the API server's channel that is missing",
       [](Program& r) {
         r.extra = R"("external": {"grpc": {"address": "127.0.0.1:1", "tls": {"caFile": "missing-ca.pem"}}})";
       },
       nullptr,
       {"-check"},
       nullptr,
       1,
       {"error: config.json: external.grpc.tls.caFile: open /CONF/missing-ca.pem: No such file or directory\n"},
       {}},
      {"-check on a negative drain delay, which the start refuses",
       [](Program& r) { r.extra = R"("shutdown": {"drainDelay": -1})"; },
       nullptr,
       {"-check"},
       nullptr,
       1,
       {"error: config.json: shutdown: Config: shutdown.drainDelay must not be negative\n"},
       {}},
      {"a start with a negative drain delay",
       [](Program& r) { r.extra = R"("shutdown": {"drainDelay": -1})"; },
       nullptr,
       {},
       nullptr,
       2,
       {},
       {{"panic", "Config: shutdown.drainDelay must not be negative"}}},
      {"-version", nullptr, nullptr, {"-version"}, nullptr, 0, {"kelpwave-gateway " KELPWAVE_TEST_VERSION "\n"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Program run;
    if (row.prepare) row.prepare(run);
    if (HasFatalFailure()) return;
    run.Write();
    if (row.after_write) row.after_write(run);
    auto fill = [&](std::string s) {
      for (size_t at; (at = s.find("/CONF")) != std::string::npos;) s.replace(at, 5, run.conf());
      return s;
    };
    std::vector<std::string> args = row.options;
    for (const std::string& a : run.Args()) args.push_back(a);
    std::vector<std::string> env = row.env;
    if (notify) env.push_back(notify->env());
    {
      GatewayProcess g(run.dir.path(), args, env);
      if (row.drive) row.drive(run, g);
      EXPECT_EQ(g.Wait(), row.exit_status) << g.Stderr();
      std::string out = g.Stdout();
      for (const std::string& s : row.stdout_has)
        EXPECT_NE(out.find(fill(s)), std::string::npos) << fill(s) << "\n" << out;
      std::string log = run.log_output == "stderr" ? g.Stderr() : ReadAll(run.log_output);
      for (const auto& [level, prefix] : row.logged) {
        EXPECT_EQ(Count(log, level, fill(prefix)), 1) << level << " " << fill(prefix) << "\n" << log;
      }
      if (!row.options.empty()) EXPECT_EQ(g.Stderr().find("Started"), std::string::npos) << "nothing was served";
    }
    api.reset();
    notify.reset();
    if (busy >= 0) close(busy);
    busy = -1;
  }
}

}  // namespace
}  // namespace kelpwave::main

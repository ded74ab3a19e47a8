// The access log's line: its fields and nothing else, written through the logger's file output.
#include "ops/access_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/temp_dir.h"

namespace kelpwave::ops {
namespace {

using namespace std::chrono_literals;

// One ReplyInfo is logged twice, the second time with a changed method and upstream, and the file
// is then read back and parsed line by line.
TEST(AccessLog, WritesOneJSONLinePerReplyWithItsFields) {
  test_support::TempDir dir("kw-access");
  auto [log, err] = AccessLog::Open({dir / "access.log"});
  ASSERT_FALSE(err) << err.message();
  web::ReplyInfo r;
  r.method = "POST";
  r.path = "/webapp/account/signin";
  r.servlet = "/webapp";
  r.remote = "127.0.0.1:5555";
  r.upstream = "MemberService.signin";
  r.status = 200;
  r.body_bytes = 212;
  // Durations are written as seconds in floating point: 4117us becomes 0.004117, and the wait of
  // 312us becomes 0.000312.
  r.duration = 4117us;
  r.request_id = "req-7";
  r.upstream_code = "OK";
  r.upstream_wait = 312us;
  log->OnReply(r);
  r.method = "GET\"\n";  // whatever a client sends stays inside its JSON string
  r.upstream = "";
  log->OnReply(r);
  // The file is read while the log is still open, so both lines have to be flushed to it first.
  log->Sync();

  std::ifstream in(dir / "access.log");
  std::vector<nlohmann::json> lines;
  // With exceptions turned off, a malformed line parses to a discarded value, which the is_object
  // check below reports as a plain test failure.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  ASSERT_EQ(lines.size(), 2u);
  const nlohmann::json& first = lines[0];
  ASSERT_TRUE(first.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // Comparing the whole key list makes an added field fail as well as a missing one. The servlet
  // set above has no field of its own.
  EXPECT_EQ(keys, (std::vector<std::string>{"client", "duration", "method", "path", "remote", "request_id", "size",
                                            "status", "time", "upstream", "upstream_code", "upstream_wait"}));
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/webapp/account/signin");
  EXPECT_EQ(first["remote"], "127.0.0.1:5555");
  EXPECT_EQ(first["status"], 200);
  EXPECT_EQ(first["size"], 212);
  EXPECT_DOUBLE_EQ(first["duration"].get<double>(), 0.004117);
  EXPECT_EQ(first["upstream"], "MemberService.signin");
  EXPECT_EQ(first["request_id"], "req-7");
  EXPECT_EQ(first["upstream_code"], "OK");
  EXPECT_DOUBLE_EQ(first["upstream_wait"].get<double>(), 0.000312);
  EXPECT_EQ(first["client"], "");  // no request to tell it from (the gateway's tests show it)
  // Milliseconds are required, then Z or an offset without a colon, as in
  // 2024-01-02T03:04:05.678+0100.
  EXPECT_TRUE(std::regex_match(first["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")))
      << first["time"];
  EXPECT_EQ(lines[1]["method"], "GET\"\n");
  EXPECT_EQ(lines[1]["upstream"], "");
}

TEST(AccessLog, AnOutputThatCannotBeOpenedIsAnError) {
  test_support::TempDir dir("kw-access");
  // One output that cannot be opened fails the whole call, even though "stdout" comes before it in
  // the list.
  EXPECT_EQ(AccessLog::Open({"stdout", dir / "no/such/dir.log"}).error.message(),
            "accessLog: open " + dir / "no/such/dir.log" + ": No such file or directory");
}

}  // namespace
}  // namespace kelpwave::ops

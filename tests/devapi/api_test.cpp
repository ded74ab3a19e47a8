// The development API server through its gRPC port: the server of the program, in this process
// over a store with a clock of the test's, called by a real gRPC client as the gateway calls it.
// The outbox and the stored hashes are read back from the database file with SQLite, as a
// developer would, and the log from the file the process logger writes.
#include "devapi/api.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devapi/store.h"
#include "logging/logging.h"
#include "support/temp_dir.h"

namespace kelpwave::devapi {
namespace {

using ::grpc::StatusCode;
using test_support::TempDir;

constexpr int64_t kStart = 1800000000;  // 2027-01-15T08:00:00Z
// Mail links are this address followed by "?key=" and the key, which is how KeyOfMail finds them.
constexpr const char* kPage = "http://page.test/";
// The mixed-case address tests lookups that ignore case, the markup characters in the name must
// come back unchanged, and "role" is a member the server has to drop.
constexpr const char* kAnn = R"({"email":"Ann@Example.com","name":"Ann <A&B>","role":"admin"})";
constexpr const char* kAnnPassword = "correct horse";

// Reads in binary so that database files come through byte for byte. A file that cannot be opened
// gives an empty string, not a failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process logger writes JSON entries to a file of this process's, read back by the tests.
const std::string& LogFile() {
  // The lambda runs once, on the first call, and later calls return the same path. The string is
  // not freed, so the path stays valid until the process ends.
  static const std::string* path =
      [] {
        // Static so that the directory outlives the lambda, as the logger keeps writing to the
        // file in it.
        static TempDir dir("kw-devapi-log");
        auto* p = new std::string(dir / "log.json");
        // The stream is a temporary that closes at the end of this statement, so the configuration
        // is completely on disk when InitializeLogger reads it.
        std::ofstream(dir / "logging.json")
            << R"({"level": "info", "encoding": "json", "encoderConfig": {"messageKey": "msg"}, "outputPaths": [")"
            << *p << R"("], "errorOutputPaths": ["stderr"]})";
        EXPECT_FALSE(logging::InitializeLogger(dir / "logging.json"));
        return p;
      }();
  return *path;
}

// Syncs first so that buffered entries are in the file. The log is shared by all tests of the
// process, so a match may stem from an earlier test, and a check that something is absent covers
// the earlier ones too.
std::string Log() {
  logging::Logger().Sync();
  return ReadFile(LogFile());
}

// Rows of a query on the database file, each row's columns joined by tabs.
std::vector<std::string> Query(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  // Opened read-only: the query runs beside the live store's own connection and cannot change what
  // the test inspects.
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // A failed prepare leaves `stmt` null and has already been reported by the EXPECT above, so the
  // loop is skipped and no rows are returned.
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      if (i > 0) row.push_back('\t');
      // SQLite returns a null pointer for an SQL NULL, which cannot be appended as text.
      row.append(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(row);
  }
  // The statement has to be finalized before the close, because sqlite3_close refuses while
  // statements are open. Both calls accept null, so the failure paths need no extra checks.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Every byte as %XX: a query escaping of the key that leaves nothing as it was.
std::string EscapeEveryByte(const std::string& s) {
  std::string out;
  char buf[4];
  // Unsigned, so that bytes of 128 or more do not turn negative and print as more than two digits.
  // The buffer holds "%", two digits and the terminating zero; "A" becomes "%41".
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

struct Reply {
  StatusCode code;
  std::string text;  // the result, or the status message
};

// Each test gets its own directory, store, service and server, so members and mails do not leak
// between tests. Calls go through a real channel on the loopback address and are handled on gRPC's
// threads, while the test thread moves the clock and reads the database.
class DevApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)LogFile();
    StoreOptions options;
    options.data_dir = dir_ / "data";
    // The store asks this clock for the time, so tests can pass the expiry of a key without
    // waiting. The lambda holds `this`, so the store must not outlive the fixture.
    options.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); };
    options.reset_page = kPage;
    auto [store, err] = Store::Open(options);
    // A failed ASSERT leaves SetUp and skips the test body, but TearDown still runs, perhaps with
    // no server started.
    ASSERT_FALSE(err) << err.message();
    store_ = std::move(store);
    service_ = std::make_unique<ApiService>(*store_);
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; the port
    // chosen is read from the endpoint.
    auto [api, aerr] = ServeApi("127.0.0.1:0", service_.get());
    ASSERT_FALSE(aerr) << aerr.message();
    api_ = std::move(api);
    stub_ = ::KelpwaveApiServer::NewStub(
        ::grpc::CreateChannel("127.0.0.1:" + std::to_string(api_.port), ::grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // Stops the server while the service and store it calls still exist.
    if (api_.server) api_.server->Shutdown();
  }

  // One exec call, `name` split at its first dot into target and method.
  Reply Call(const std::string& name, const std::vector<std::string>& params) const {
    return CallWith(*stub_, name, params, {});
  }

  // The same through `stub`, with a metadata entry `x-request-id` for each of `request_ids`.
  static Reply CallWith(::KelpwaveApiServer::Stub& stub, const std::string& name,
                        const std::vector<std::string>& params, const std::vector<std::string>& request_ids) {
    ::ServerInput in;
    size_t dot = name.find('.');
    in.set_target(name.substr(0, dot));
    // Without the check, a name with no dot would have npos + 1, which is 0, as the start, and the
    // whole name would be sent as the method too. An empty name thus sends two empty strings,
    // which the server reports as ".".
    in.set_method(dot == std::string::npos ? "" : name.substr(dot + 1));
    for (const auto& p : params) in.add_params(p);
    ::grpc::ClientContext ctx;
    // Turns a server that hangs into a failed call after 20 seconds instead of a test that does
    // not end.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    // gRPC metadata may hold several values under one key, so each id becomes an entry of its own.
    for (const auto& id : request_ids) ctx.AddMetadata("x-request-id", id);
    ::ServerOutput out;
    ::grpc::Status status = stub.exec(&ctx, in, &out);
    return {status.error_code(), status.ok() ? out.result() : status.error_message()};
  }

  Reply SignUpAnn() const { return Call("MemberService.signup", {kAnn, kAnnPassword}); }

  // The reset key of the outbox's mail number `index` (from 0, oldest first), from its link.
  std::string KeyOfMail(size_t index) const {
    auto mails = Query(store_->path(), "SELECT recipient, subject, body FROM outbox ORDER BY id");
    EXPECT_GT(mails.size(), index);
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // this return keeps the index below in range.
    if (mails.size() <= index) return "";
    const std::string& mail = mails[index];
    size_t at = mail.find(std::string(kPage) + "?key=");
    EXPECT_NE(at, std::string::npos) << mail;
    if (at == std::string::npos) return "";
    // Skips the page address and the 5 characters of "?key=", then takes the 43 characters of the
    // key.
    std::string key = mail.substr(at + std::string(kPage).size() + 5, 43);
    // The body has to give the key a second time as plain text, for a developer who pastes it into
    // the page.
    EXPECT_NE(mail.find("reset key on the page: " + key), std::string::npos) << mail;
    return key;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the stub
  // and server go before the service, the service before the store it refers to, and the store
  // before the directory with its file.
  TempDir dir_{"kw-devapi"};
  // Atomic because the test thread changes it while server threads read it through the store's
  // clock. It counts seconds since the Unix epoch.
  std::atomic<int64_t> now_{kStart};
  std::unique_ptr<Store> store_;
  std::unique_ptr<ApiService> service_;
  ApiEndpoint api_;
  std::unique_ptr<::KelpwaveApiServer::Stub> stub_;
};

TEST_F(DevApiTest, MembersSignUpSignInAndAreReadByAddressInAnyLetterCase) {
  const nlohmann::json ann = {
      {"createdAt", "2027-01-15T08:00:00Z"}, {"email", "Ann@Example.com"}, {"name", "Ann <A&B>"}};
  Reply up = SignUpAnn();
  ASSERT_EQ(up.code, StatusCode::OK) << up.text;
  EXPECT_EQ(nlohmann::json::parse(up.text), ann);  // members beyond email and name are not kept

  // Moves the clock an hour on, so the unchanged 08:00 in the replies below shows that createdAt
  // was stored at sign-up and is not the time of the call.
  now_ += 3600;
  for (const auto& [name, params] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"MemberService.signin", {"ann@example.com", kAnnPassword}},
           {"MemberService.signin", {"Ann@Example.com", kAnnPassword}},
           {"DomainMemberService.readByMemberEmail", {"ANN@EXAMPLE.COM"}},
       }) {
    Reply r = Call(name, params);
    ASSERT_EQ(r.code, StatusCode::OK) << name << " " << params[0] << ": " << r.text;
    EXPECT_EQ(nlohmann::json::parse(r.text), ann) << name << " " << params[0];
  }
  // The name differs and the password has just the 8 characters required, so the address in
  // another letter case is the one ground for refusal. The message quotes the address as sent, not
  // as stored.
  Reply again = Call("MemberService.signup", {R"({"email":"ann@EXAMPLE.com","name":"Another Ann"})", "12345678"});
  EXPECT_EQ(again.code, StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(again.text, R"(a member with the e-mail address "ann@EXAMPLE.com" exists)");
}

// Ann is signed up first, because the sign-in cases need a member who exists to tell a wrong
// password from an unknown address and show that the answers are equal.
TEST_F(DevApiTest, BadCallsGetStatusesThatSayWhatIsWrong) {
  ASSERT_EQ(SignUpAnn().code, StatusCode::OK);
  struct Case {
    std::string name;
    std::vector<std::string> params;
    StatusCode code;
    std::string text;  // the message, or its beginning when it ends in "..."
  };
  const std::string known =
      "this server has MemberService.signup, MemberService.signin, MemberService.sendEmailForPassword, "
      "MemberService.resetPassword, DomainMemberService.readByMemberEmail";
  // Satisfies the password rules, so in the cases that use it the refusal comes from the other
  // parameter.
  const std::string pw = "long enough";
  // The cases run in order against one store, and all of them are refused. The broken JSON text
  // has 26 bytes, so the parser reports column 27, where the input ends. The 100000 brackets must
  // end in the nesting error rather than exhaust the stack. The key "abc" fails on a short
  // password first and counts as unknown only with a valid one, so the password is checked before
  // the key.
  const std::vector<Case> cases = {
      {"MemberService.delete",
       {"ann@example.com"},
       StatusCode::UNIMPLEMENTED,
       "unknown target \"MemberService.delete\"; " + known},
      {"", {}, StatusCode::UNIMPLEMENTED, "unknown target \".\"; " + known},
      {"memberservice.signin",
       {"ann@example.com", kAnnPassword},
       StatusCode::UNIMPLEMENTED,
       "unknown target \"memberservice.signin\"; ..."},
      {"MemberService.signup",
       {kAnn},
       StatusCode::INVALID_ARGUMENT,
       "MemberService.signup takes 2 parameters (member, pw), not 1"},
      {"MemberService.signin",
       {"a", "b", "c"},
       StatusCode::INVALID_ARGUMENT,
       "MemberService.signin takes 2 parameters (signinID, signinPW), not 3"},
      {"MemberService.sendEmailForPassword",
       {},
       StatusCode::INVALID_ARGUMENT,
       "MemberService.sendEmailForPassword takes 1 parameter (signinID), not 0"},
      {"MemberService.resetPassword",
       {"key"},
       StatusCode::INVALID_ARGUMENT,
       "MemberService.resetPassword takes 2 parameters (key, pw), not 1"},
      {"DomainMemberService.readByMemberEmail",
       {"a", "b"},
       StatusCode::INVALID_ARGUMENT,
       "DomainMemberService.readByMemberEmail takes 1 parameter (email), not 2"},
      {"MemberService.signup",
       {R"({"email":"bo@example.com",)", pw},
       StatusCode::INVALID_ARGUMENT,
       "member is not JSON: [json.exception.parse_error.101] parse error at line 1, column 27: ..."},
      {"MemberService.signup",
       {std::string(100000, '['), pw},
       StatusCode::INVALID_ARGUMENT,
       "member is not JSON: json: nesting deeper than 256 levels"},
      {"MemberService.signup", {"", pw}, StatusCode::INVALID_ARGUMENT, "member is not JSON: ..."},
      {"MemberService.signup",
       {R"(["bo@example.com", "Bo"])", pw},
       StatusCode::INVALID_ARGUMENT,
       R"(member must be a JSON object with the texts "email" and "name")"},
      {"MemberService.signup",
       {R"({"email":"bo@example.com"})", pw},
       StatusCode::INVALID_ARGUMENT,
       R"(member needs the text "name")"},
      {"MemberService.signup",
       {R"({"email":5,"name":"Bo"})", pw},
       StatusCode::INVALID_ARGUMENT,
       R"(member needs the text "email")"},
      {"MemberService.signup",
       {R"({"email":"bo","name":"Bo"})", pw},
       StatusCode::INVALID_ARGUMENT,
       R"(email "bo" is not an e-mail address)"},
      {"MemberService.signup",
       {R"({"email":"bo @example.com","name":"Bo"})", pw},
       StatusCode::INVALID_ARGUMENT,
       R"(email "bo @example.com" is not an e-mail address)"},
      {"MemberService.signup",
       {R"({"email":"bo@","name":"Bo"})", pw},
       StatusCode::INVALID_ARGUMENT,
       R"(email "bo@" is not an e-mail address)"},
      {"MemberService.signup",
       {R"({"email":"bo@example.com","name":""})", pw},
       StatusCode::INVALID_ARGUMENT,
       "name must have 1 to 256 bytes"},
      {"MemberService.signup",
       {R"({"email":"bo@example.com","name":"Bo"})", "short"},
       StatusCode::INVALID_ARGUMENT,
       "the password must have at least 8 characters"},
      // Seven characters in fourteen bytes.
      {"MemberService.signup",
       {R"({"email":"bo@example.com","name":"Bo"})", "ééééééé"},
       StatusCode::INVALID_ARGUMENT,
       "the password must have at least 8 characters"},
      {"MemberService.signup",
       {R"({"email":"bo@example.com","name":"Bo"})", std::string(1025, 'p')},
       StatusCode::INVALID_ARGUMENT,
       "the password must have at most 1024 bytes"},
      // A wrong password and an unknown member get the same answer.
      {"MemberService.signin",
       {"ann@example.com", "wrong horse"},
       StatusCode::UNAUTHENTICATED,
       "wrong e-mail address or password"},
      {"MemberService.signin",
       {"zed@example.com", kAnnPassword},
       StatusCode::UNAUTHENTICATED,
       "wrong e-mail address or password"},
      {"MemberService.signin",
       {"ann@example.com", ""},
       StatusCode::UNAUTHENTICATED,
       "wrong e-mail address or password"},
      {"MemberService.signin",
       {std::string(300, 'a') + "@example.com", kAnnPassword},
       StatusCode::UNAUTHENTICATED,
       "wrong e-mail address or password"},
      // Texts that are not UTF-8 break the protocol (proto3 strings), and gRPC refuses the request.
      {"MemberService.signin", {"\xff@example.com", kAnnPassword}, StatusCode::INTERNAL, ""},
      {"DomainMemberService.readByMemberEmail",
       {"zed@example.com"},
       StatusCode::NOT_FOUND,
       R"(no member with the e-mail address "zed@example.com")"},
      {"MemberService.resetPassword",
       {"abc%zz", pw},
       StatusCode::INVALID_ARGUMENT,
       "the reset key is not query-escaped: ..."},
      {"MemberService.resetPassword", {"abc", pw}, StatusCode::PERMISSION_DENIED, "the reset key is unknown"},
      {"MemberService.resetPassword",
       {std::string(5000, 'k'), pw},
       StatusCode::PERMISSION_DENIED,
       "the reset key is unknown"},
      {"MemberService.resetPassword",
       {"abc", "short"},
       StatusCode::INVALID_ARGUMENT,
       "the password must have at least 8 characters"},
  };
  for (const Case& c : cases) {
    // Names the case on failure. The parameter is cut to 60 bytes because one of them is 100000
    // bytes long.
    SCOPED_TRACE(c.name + " with " + std::to_string(c.params.size()) +
                 " parameters: " + (c.params.empty() ? "" : c.params[0].substr(0, 60)));
    Reply r = Call(c.name, c.params);
    EXPECT_EQ(r.code, c.code) << r.text;
    // The size is tested first, since subtracting 3 from the size of a shorter text would wrap
    // around and make substr throw; one case expects an empty text.
    if (c.text.size() > 3 && c.text.substr(c.text.size() - 3) == "...") {
      EXPECT_EQ(r.text.substr(0, c.text.size() - 3), c.text.substr(0, c.text.size() - 3)) << r.text;
    } else {
      EXPECT_EQ(r.text, c.text);
    }
  }

  // The gRPC layer refuses what is too large to be a call of the gateway's, and the server goes on.
  EXPECT_EQ(Call("MemberService.signin", {std::string(kMaxRequestBytes, 'x'), "pw"}).code,
            StatusCode::RESOURCE_EXHAUSTED);
  // A normal call after the oversized one shows that the refusal cost that call alone.
  EXPECT_EQ(Call("MemberService.signin", {"ann@example.com", kAnnPassword}).code, StatusCode::OK);

  // Calls are logged with their outcome, never with what they carry.
  std::string log = Log();
  // The backslashes are part of the text sought: the log entries are JSON, so quotes inside a
  // message are escaped.
  EXPECT_NE(log.find(R"(exec \"MemberService.signin\": Unauthenticated: wrong e-mail address or password)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kAnnPassword), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong horse"), std::string::npos) << log;
}

TEST_F(DevApiTest, AResetKeyFromTheOutboxSetsANewPasswordOnceAndUsesUpTheOtherKeys) {
  ASSERT_EQ(SignUpAnn().code, StatusCode::OK);
  std::vector<std::string> replies;
  // Works like Call but also keeps the reply's text, so that the end of the test can search the
  // replies for a password hash.
  auto call = [&](const std::string& name, const std::vector<std::string>& params) {
    Reply r = Call(name, params);
    replies.push_back(r.text);
    return r;
  };

  // The same answer whether or not a member has the address; a mail only for the member.
  Reply sent = call("MemberService.sendEmailForPassword", {"ann@example.com"});
  ASSERT_EQ(sent.code, StatusCode::OK) << sent.text;
  Reply unknown = call("MemberService.sendEmailForPassword", {"zed@example.com"});
  EXPECT_EQ(unknown.code, StatusCode::OK);
  // Equal texts keep a caller from finding out which addresses belong to members; the difference
  // shows in the outbox and the log.
  EXPECT_EQ(unknown.text, sent.text);
  auto answer = nlohmann::json::parse(sent.text);
  EXPECT_NE(answer.value("outbox", "").find(store_->path()), std::string::npos) << sent.text;
  // Asks again in another letter case, so the same member now has two open keys.
  ASSERT_EQ(call("MemberService.sendEmailForPassword", {"ANN@example.com"}).code, StatusCode::OK);

  auto mails = Query(store_->path(), "SELECT recipient, subject FROM outbox ORDER BY id");
  EXPECT_EQ(mails, (std::vector<std::string>{"Ann@Example.com\tReset your Kelpwave password",
                                             "Ann@Example.com\tReset your Kelpwave password"}));
  const std::string first = KeyOfMail(0), second = KeyOfMail(1);
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  std::string log = Log();
  // The log carries the whole link, so a developer can follow it without opening the database.
  EXPECT_NE(log.find(R"("link":"http://page.test/?key=)" + first + "\""), std::string::npos) << log;
  EXPECT_NE(log.find(R"(no member has the e-mail address \"zed@example.com\"; no mail written)"), std::string::npos)
      << log;
  // The table keeps the keys' hashes only.
  for (const std::string& row : Query(store_->path(), "SELECT key_hash FROM reset_keys")) {
    // The stored value has 64 characters and the key 43, so the column cannot hold the key as
    // mailed.
    EXPECT_EQ(row.size(), 64u);
    EXPECT_NE(row, first);
  }

  // A password outside the rules leaves the key usable.
  EXPECT_EQ(call("MemberService.resetPassword", {first, "short"}).code, StatusCode::INVALID_ARGUMENT);
  now_ += 60;
  // Each byte of the key is escaped, so the call works only if the server unescapes it before the
  // lookup. The 60 seconds passed are well within the key's thirty minutes.
  Reply reset = call("MemberService.resetPassword", {EscapeEveryByte(first), "battery staple"});
  ASSERT_EQ(reset.code, StatusCode::OK) << reset.text;
  EXPECT_EQ(nlohmann::json::parse(reset.text).value("email", ""), "Ann@Example.com");

  EXPECT_EQ(call("MemberService.signin", {"ann@example.com", "battery staple"}).code, StatusCode::OK);
  Reply old = call("MemberService.signin", {"ann@example.com", kAnnPassword});
  EXPECT_EQ(old.code, StatusCode::UNAUTHENTICATED);
  // The first key was spent by the reset and the second by the same reset, although it was not
  // sent itself. An older mail therefore cannot change the password again.
  for (const std::string& key : {first, second}) {
    Reply again = call("MemberService.resetPassword", {key, "another password"});
    EXPECT_EQ(again.code, StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(again.text, "the reset key has been used");
  }
  // The two refused resets must have left the password as it was.
  EXPECT_EQ(call("MemberService.signin", {"ann@example.com", "battery staple"}).code, StatusCode::OK);

  // Neither password is kept or logged in the clear, and no reply carries a hash.
  auto hashes = Query(store_->path(), "SELECT password_hash FROM members");
  ASSERT_EQ(hashes.size(), 1u);
  // rfind from position 0 tests for a prefix: the hash has to name argon2id with these cost
  // settings, followed by salt and digest.
  EXPECT_EQ(hashes[0].rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << hashes[0];
  for (const std::string& r : replies) EXPECT_EQ(r.find("$argon2"), std::string::npos) << r;
  std::string stored;
  // Reads each file in the data directory, not just the database, because SQLite may keep recent
  // changes in files beside it.
  for (const auto& f : std::filesystem::directory_iterator(dir_ / "data")) stored += ReadFile(f.path());
  stored += Log();
  for (const char* password : {kAnnPassword, "battery staple", "another password"})
    EXPECT_EQ(stored.find(password), std::string::npos) << password;
}

TEST_F(DevApiTest, AResetKeyExpiresThirtyMinutesAfterTheMail) {
  ASSERT_EQ(SignUpAnn().code, StatusCode::OK);
  ASSERT_EQ(Call("MemberService.sendEmailForPassword", {"ann@example.com"}).code, StatusCode::OK);
  const std::string late = KeyOfMail(0);
  // Exactly 1800 seconds after the mail, the key is already expired: the limit itself is outside
  // its life.
  now_ += 30 * 60;
  Reply expired = Call("MemberService.resetPassword", {late, "battery staple"});
  EXPECT_EQ(expired.code, StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(expired.text, "the reset key has expired");

  ASSERT_EQ(Call("MemberService.sendEmailForPassword", {"ann@example.com"}).code, StatusCode::OK);
  // Index 1, because the expired mail is still in the outbox.
  const std::string in_time = KeyOfMail(1);
  // One second short of the limit, 1799 seconds after the second mail, the key still works.
  // Together with the case above this fixes the boundary to the second.
  now_ += 30 * 60 - 1;
  Reply reset = Call("MemberService.resetPassword", {in_time, "battery staple"});
  EXPECT_EQ(reset.code, StatusCode::OK) << reset.text;
  EXPECT_EQ(Call("MemberService.signin", {"ann@example.com", "battery staple"}).code, StatusCode::OK);
}

TEST_F(DevApiTest, ConcurrentCallsSignUpAnAddressOnceAndUseAKeyOnce) {
  auto race = [](int n, const std::function<Reply(int)>& call) {
    // Sized before the threads start, so that each writes to an element of its own and no lock is
    // needed.
    std::vector<Reply> replies(n);
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop changes it while threads run. The references stay
    // valid since the threads are joined before `race` returns.
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { replies[i] = call(i); });
    for (auto& t : threads) t.join();
    std::map<StatusCode, int> codes;
    for (const Reply& r : replies) ++codes[r.code];
    return codes;
  };
  // The six sign-ups differ in the name alone. Which one wins is open, so the test counts status
  // codes: one OK and five refusals.
  auto signups = race(6, [&](int i) {
    return Call("MemberService.signup",
                {R"({"email":"cy@example.com","name":"Cy )" + std::to_string(i) + "\"}", kAnnPassword});
  });
  EXPECT_EQ(signups, (std::map<StatusCode, int>{{StatusCode::OK, 1}, {StatusCode::ALREADY_EXISTS, 5}}));

  ASSERT_EQ(Call("MemberService.sendEmailForPassword", {"cy@example.com"}).code, StatusCode::OK);
  const std::string key = KeyOfMail(0);
  // Each thread offers a different password with the same key; if checking the key and marking it
  // used were separate steps, two could succeed.
  auto resets = race(4, [&](int i) {
    return Call("MemberService.resetPassword", {key, "new password " + std::to_string(i)});
  });
  EXPECT_EQ(resets, (std::map<StatusCode, int>{{StatusCode::OK, 1}, {StatusCode::PERMISSION_DENIED, 3}}));
}

TEST_F(DevApiTest, ACountingServiceCountsEveryCallByItsFirstRequestIdWithinItsBound) {
  // The bound of 2 limits how many different ids are kept, not how many calls are counted.
  CallCounts counts(2);
  // A second service over the fixture's store, with a server of its own on another port. The store
  // is still empty, so the first sign-up succeeds.
  ApiService counting(*store_, &counts);
  auto [api, err] = ServeApi("127.0.0.1:0", &counting);
  ASSERT_FALSE(err) << err.message();
  auto stub = ::KelpwaveApiServer::NewStub(
      ::grpc::CreateChannel("127.0.0.1:" + std::to_string(api.port), ::grpc::InsecureChannelCredentials()));
  struct Case {
    std::string name;
    std::vector<std::string> params;
    std::vector<std::string> ids;
    StatusCode code;
  };
  // r-1 comes twice and fills the first place, and r-2 takes the second while r-9 is ignored. The
  // call without an id goes to withoutId, and r-3 finds both places taken and goes to uncounted.
  // The last r-2 is already known and still counts, which gives 2 + 2 + 1 + 1 = 6 calls.
  const std::vector<Case> cases = {
      {"MemberService.signup", {kAnn, kAnnPassword}, {"r-1"}, StatusCode::OK},
      {"MemberService.signup", {kAnn, kAnnPassword}, {"r-1"}, StatusCode::ALREADY_EXISTS},  // a refusal counts
      {"MemberService.delete", {}, {"r-2", "r-9"}, StatusCode::UNIMPLEMENTED},              // the first value
      {"DomainMemberService.readByMemberEmail", {"ann@example.com"}, {}, StatusCode::OK},
      {"DomainMemberService.readByMemberEmail", {"ann@example.com"}, {"r-3"}, StatusCode::OK},  // past the bound
      {"DomainMemberService.readByMemberEmail", {"ann@example.com"}, {"r-2"}, StatusCode::OK},
  };
  for (const Case& c : cases) EXPECT_EQ(CallWith(*stub, c.name, c.params, c.ids).code, c.code) << c.name;
  // Shutdown waits for calls in progress, so the counts are final when they are read.
  api.server->Shutdown();
  EXPECT_EQ(counts.JSON(), R"({"calls":6,"withoutId":1,"uncounted":1,"ids":{"r-1":2,"r-2":2}})"
                           "\n");
}

}  // namespace
}  // namespace kelpwave::devapi

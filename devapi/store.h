// The development API server's members, in one SQLite file: sign-up, sign-in, reading a member,
// and the password reset by mail, which goes to an outbox table and the log instead of a mail
// server.
//
// Tables (schema version 1, PRAGMA user_version):
//   members    (email TEXT PRIMARY KEY COLLATE NOCASE, name, password_hash, created_at,
//               password_changed_at)            password_hash: Argon2id, PHC string form
//   reset_keys (key_hash PRIMARY KEY, email, created_at, expires_at, used_at)
//                                               key_hash: SHA-256 of the key, hex; the key itself
//                                               is only in the mail
//   outbox     (id INTEGER PRIMARY KEY, created_at, recipient, subject, body)
// Times are seconds since 1970 (UTC). E-mail addresses are compared without regard to the case
// of ASCII letters and kept as they were signed up.
//
// Every failure is a types::Error. A refusal of the caller's input carries a Refused detail with
// the gRPC status code to answer with; an error without one is the store's own (SQLite, the
// random source) and answers Internal.
//
// Thread safety: every operation may be called from any thread at once. One mutex guards the
// connection and its statements; password hashing, the slow part, runs outside it.
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "types/error.h"

namespace kelpwave::devapi {

namespace sqlite {
class Database;
class Statement;
}  // namespace sqlite

inline constexpr size_t kMaxEmailBytes = 254;
inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMinPasswordChars = 8;
inline constexpr size_t kMaxPasswordBytes = 1024;

// The detail of an error the caller caused.
struct Refused {
  ::grpc::StatusCode code;
  std::string text;
  std::string Error() const { return text; }
};
types::Error Refuse(::grpc::StatusCode code, std::string text);

// The one answer to a wrong password and to an unknown member.
inline constexpr std::string_view kWrongCredentials = "wrong e-mail address or password";

struct Member {
  std::string email;
  std::string name;
  int64_t created_at = 0;
};

// {"createdAt":"2026-01-02T03:04:05Z","email":...,"name":...}: what the API server returns for
// a member. There is no member of the record for the password or its hash.
std::string MemberJSON(const Member& m);

struct StoreOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Holds the database file, devapi.sqlite3; made (mode 0700) when missing.
  std::string data_dir;
  // Tests set a clock of their own to reach a key's expiry.
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::chrono::seconds reset_key_lifetime{30 * 60};
  // The page the reset link of a mail opens: "<reset_page>?key=<key>".
  std::string reset_page;
};

class Store {
 public:
  // Opens or creates the database and its tables.
  static types::Result<std::unique_ptr<Store>> Open(StoreOptions options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A new member. InvalidArgument for an address, name or password outside the rules (an
  // address with one "@" between non-empty parts, no blanks or control characters, at most
  // kMaxEmailBytes; a name of 1 to kMaxNameBytes bytes; a password of kMinPasswordChars
  // characters up to kMaxPasswordBytes bytes); AlreadyExists for a known address.
  types::Result<Member> Signup(std::string_view email, std::string_view name, std::string_view password);
  // The member whose address and password these are; Unauthenticated with kWrongCredentials
  // otherwise, after the same work for an unknown address as for a wrong password.
  types::Result<Member> Signin(std::string_view email, std::string_view password);
  // NotFound for an unknown address.
  types::Result<Member> Read(std::string_view email);
  // For a member, a new single-use reset key valid for reset_key_lifetime, and the mail that
  // carries it, written to the outbox and to the log. For an unknown address nothing is written.
  // Succeeds alike in both cases.
  types::Error SendResetMail(std::string_view email);
  // Sets the password of the key's member and uses up every key of that member. InvalidArgument
  // for a password outside the rules (the key stays usable), PermissionDenied for a key that is
  // unknown, used or expired.
  types::Result<Member> ResetPassword(std::string_view key, std::string_view password);

  // The database file.
  const std::string& path() const { return path_; }

 private:
  struct Statements;
  Store(StoreOptions options, std::string path);
  int64_t Now() const;
  types::Result<Member> Find(std::string_view email, std::string* hash);

  const StoreOptions options_;
  const std::string path_;
  // Verified when a sign-in names no member, so that it costs what a wrong password costs.
  std::string decoy_hash_;
  std::mutex mu_;
  std::unique_ptr<sqlite::Database> db_;
  std::unique_ptr<Statements> st_;
};

}  // namespace kelpwave::devapi

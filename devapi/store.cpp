/*
 * Keeps members, reset keys and an outbox of mails in one SQLite file. Store::Open creates or
 * checks the schema, prepares the statements and makes a decoy hash for Signin. The operations
 * then share the one connection and its statements, and use them with mu_ held; the slow password
 * hashing is done outside that lock. Changes that belong together run in a Transaction, which
 * rolls back when an early return leaves it. Answers meant for the caller are Refused errors with
 * a gRPC status, and other failures stay plain errors, which lets Signin and SendResetMail tell an
 * unknown member from a database fault.
 */
#include "devapi/store.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "devapi/passwords.h"
#include "devapi/sqlite.h"
#include "logging/logging.h"
#include "types/format.h"

namespace kelpwave::devapi {

using ::grpc::StatusCode;
using sqlite::Use;

namespace {

// Must equal the user_version that the last entry of kSchema sets, or Open refuses the file it has
// just made.
constexpr int64_t kSchemaVersion = 1;
constexpr size_t kResetKeyBytes = 32;
// Longer than any key this server makes; such a text is not looked up.
constexpr size_t kMaxResetKeyBytes = 256;

constexpr std::string_view kSchema[] = {
    "CREATE TABLE members (email TEXT PRIMARY KEY COLLATE NOCASE, name TEXT NOT NULL, "
    "password_hash TEXT NOT NULL, created_at INTEGER NOT NULL, password_changed_at INTEGER NOT NULL)",
    "CREATE TABLE reset_keys (key_hash TEXT PRIMARY KEY, email TEXT NOT NULL COLLATE NOCASE, "
    "created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, used_at INTEGER)",
    "CREATE INDEX reset_keys_by_email ON reset_keys (email)",
    "CREATE TABLE outbox (id INTEGER PRIMARY KEY, created_at INTEGER NOT NULL, recipient TEXT NOT NULL, "
    "subject TEXT NOT NULL, body TEXT NOT NULL)",
    "PRAGMA user_version = 1",
};

// Formats Unix seconds, so 0 gives "1970-01-01T00:00:00Z"; a time that cannot be converted gives
// an empty string.
std::string UTC(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm parts{};
  char buf[32];
  if (gmtime_r(&t, &parts) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return "";
  return buf;
}

// The SHA-256 of the key in hex: what the table keeps, so that its contents open no account.
std::string KeyHash(std::string_view key) {
  // The hash has no salt, so the same key gives the same text and find_key can look it up by
  // equality. SHA-256 yields 32 bytes, hence 64 hex digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// An address as messages and the log show it: quoted, and cut short when it is too long to be
// one.
std::string Shown(std::string_view email) {
  if (email.size() <= kMaxEmailBytes) return types::Quote(email);
  return types::Quote(email.substr(0, kMaxEmailBytes)) + "... (" + std::to_string(email.size()) + " bytes)";
}

// The bytes are read as unsigned char because a signed char would make the bytes of UTF-8 letters
// negative, and they would pass for control characters.
bool HasBlankOrControl(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

// Asks for exactly one "@" with something on both sides, so "a@b" passes. The test for npos comes
// before the uses of at + 1, which would wrap to 0.
types::Error CheckEmail(std::string_view email) {
  size_t at = email.find('@');
  if (email.size() > kMaxEmailBytes || at == 0 || at == std::string_view::npos || at + 1 == email.size() ||
      email.find('@', at + 1) != std::string_view::npos || HasBlankOrControl(email))
    return Refuse(StatusCode::INVALID_ARGUMENT, "email " + Shown(email) + " is not an e-mail address");
  return {};
}

types::Error CheckName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes)
    return Refuse(StatusCode::INVALID_ARGUMENT, "name must have 1 to " + std::to_string(kMaxNameBytes) + " bytes");
  return {};
}

types::Error CheckPassword(std::string_view pw) {
  size_t chars = 0;
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is C3 A9 and counts
  // once. The minimum is thus in characters, while the maximum below is in bytes.
  for (unsigned char c : pw) chars += (c & 0xC0) != 0x80;
  if (chars < kMinPasswordChars)
    return Refuse(StatusCode::INVALID_ARGUMENT,
                  "the password must have at least " + std::to_string(kMinPasswordChars) + " characters");
  if (pw.size() > kMaxPasswordBytes)
    return Refuse(StatusCode::INVALID_ARGUMENT,
                  "the password must have at most " + std::to_string(kMaxPasswordBytes) + " bytes");
  return {};
}

// BEGIN IMMEDIATE ... COMMIT, rolled back when Commit is not reached.
class Transaction {
 public:
  // BEGIN runs here, so callers must look at error() before they go on. After a failed BEGIN the
  // destructor has nothing to roll back.
  Transaction(sqlite::Statement& begin, sqlite::Statement& commit, sqlite::Statement& rollback)
      : commit_(commit), rollback_(rollback), error_(Use(begin).Run()) {}
  ~Transaction() {
    // The operation's own error is the one returned; a failed rollback leaves the transaction to end with the connection.
    if (!error_ && !done_) (void)Use(rollback_).Run();
  }
  const types::Error& error() const { return error_; }
  types::Error Commit() {
    done_ = true;
    return Use(commit_).Run();
  }

 private:
  sqlite::Statement& commit_;
  sqlite::Statement& rollback_;
  types::Error error_;
  bool done_ = false;
};

}  // namespace

types::Error Refuse(StatusCode code, std::string text) { return types::Error::Of(Refused{code, std::move(text)}); }

std::string MemberJSON(const Member& m) {
  nlohmann::json j = {{"email", m.email}, {"name", m.name}, {"createdAt", UTC(m.created_at)}};
  // Names are checked for length only and may hold invalid UTF-8. The replace handler substitutes
  // such bytes, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Store::Statements {
  std::unique_ptr<sqlite::Statement> begin, commit, rollback, find, insert, insert_key, insert_mail, find_key,
      set_password, use_keys;
};

Store::Store(StoreOptions options, std::string path) : options_(std::move(options)), path_(std::move(path)) {}
// Defined here because destroying st_ needs the complete Statements type.
Store::~Store() = default;

types::Result<std::unique_ptr<Store>> Store::Open(StoreOptions options) {
  std::error_code ec;
  // Only a directory made here gets mode 0700; an existing one keeps its permissions.
  if (!std::filesystem::is_directory(options.data_dir, ec)) {
    std::filesystem::create_directories(options.data_dir, ec);
    if (ec) return types::Error("cannot make the data directory " + options.data_dir + ": " + ec.message());
    ::chmod(options.data_dir.c_str(), 0700);
  }
  // Must come before options is moved from. With "./devapi-data" under /work the path becomes
  // /work/devapi-data/devapi.sqlite3.
  std::string path = (std::filesystem::absolute(options.data_dir, ec) / "devapi.sqlite3").lexically_normal().string();
  std::unique_ptr<Store> s(new Store(std::move(options), path));

  auto [db, err] = sqlite::Database::Open(path);
  if (err) return err;
  s->db_ = std::move(db);
  // WAL lets a developer read the tables (sqlite3 devapi.sqlite3) while the server writes.
  if (auto e = s->db_->Run("PRAGMA journal_mode = WAL")) return e;

  auto prepare = [&](std::unique_ptr<sqlite::Statement>& into, std::string_view sql) -> types::Error {
    auto [stmt, perr] = s->db_->Prepare(sql);
    into = std::move(stmt);
    return perr;
  };
  // Declared after s, so that an early return destroys the statements before the connection s
  // owns. The three prepared first name no table and so work on an empty file, which the schema
  // step below relies on.
  auto st = std::make_unique<Statements>();
  if (auto e = prepare(st->begin, "BEGIN IMMEDIATE")) return e;
  if (auto e = prepare(st->commit, "COMMIT")) return e;
  if (auto e = prepare(st->rollback, "ROLLBACK")) return e;

  {
    std::unique_ptr<sqlite::Statement> version;
    if (auto e = prepare(version, "PRAGMA user_version")) return e;
    // The version is read inside the write transaction. Of two processes opening the same new
    // file, the second gets in only after the first has ended, and then finds the tables made.
    Transaction tx(*st->begin, *st->commit, *st->rollback);
    if (tx.error()) return tx.error();
    int64_t found = 0;
    {
      // The block resets the version query before the schema statements and the commit run.
      Use use(*version);
      auto [row, verr] = use.Step();
      if (verr) return verr;
      if (row) found = use.Int(0);
    }
    // SQLite reports user_version 0 for a new file. If a schema statement fails, the rollback also
    // undoes the ones before it, so the next start finds version 0 again.
    if (found == 0) {
      for (std::string_view sql : kSchema)
        if (auto e = s->db_->Run(sql)) return e;
    } else if (found != kSchemaVersion) {
      return types::Error(path + " has schema version " + std::to_string(found) + "; this program knows version " +
                          std::to_string(kSchemaVersion));
    }
    if (auto e = tx.Commit()) return e;
  }

  using Slot = std::unique_ptr<sqlite::Statement> Statements::*;
  // Prepared after the schema transaction because SQLite compiles a statement against tables that
  // must already exist. In the insert, ?4 fills both created_at and password_changed_at, and a
  // taken address changes no row instead of failing.
  static const std::pair<Slot, std::string_view> kStatements[] = {
      {&Statements::find, "SELECT email, name, password_hash, created_at FROM members WHERE email = ?1"},
      {&Statements::insert,
       "INSERT INTO members (email, name, password_hash, created_at, password_changed_at) "
       "VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT (email) DO NOTHING"},
      {&Statements::insert_key,
       "INSERT INTO reset_keys (key_hash, email, created_at, expires_at) VALUES (?1, ?2, ?3, ?4)"},
      {&Statements::insert_mail, "INSERT INTO outbox (created_at, recipient, subject, body) VALUES (?1, ?2, ?3, ?4)"},
      {&Statements::find_key, "SELECT email, expires_at, used_at FROM reset_keys WHERE key_hash = ?1"},
      {&Statements::set_password, "UPDATE members SET password_hash = ?2, password_changed_at = ?3 WHERE email = ?1"},
      {&Statements::use_keys, "UPDATE reset_keys SET used_at = ?2 WHERE email = ?1 AND used_at IS NULL"},
  };
  for (const auto& [slot, sql] : kStatements)
    if (auto e = prepare((*st).*slot, sql)) return e;
  s->st_ = std::move(st);

  // The decoy is the hash of random bytes nobody is told. It comes from the same HashPassword as
  // the members' hashes, so checking against it costs Signin the same work.
  auto [random, rerr] = RandomBytes(kSaltBytes);
  if (rerr) return rerr;
  auto [decoy, herr] = HashPassword(random);
  if (herr) return herr;
  s->decoy_hash_ = std::move(decoy);
  return s;
}

int64_t Store::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch()).count();
}

// With mu_ held.
types::Result<Member> Store::Find(std::string_view email, std::string* hash) {
  // Passes the stored password hash out only when asked. The returned address is the stored
  // spelling, which may differ in case from `email`. No row is a Refused error, a failed query a
  // plain one.
  Use use(*st_->find);
  use.Bind(1, email);
  auto [row, err] = use.Step();
  if (err) return err;
  if (!row) return Refuse(StatusCode::NOT_FOUND, "no member with the e-mail address " + Shown(email));
  if (hash != nullptr) *hash = use.Text(2);
  return Member{use.Text(0), use.Text(1), use.Int(3)};
}

types::Result<Member> Store::Signup(std::string_view email, std::string_view name, std::string_view password) {
  if (auto e = CheckEmail(email)) return e;
  if (auto e = CheckName(name)) return e;
  if (auto e = CheckPassword(password)) return e;
  // Hashed before the lock is taken, so other calls are not held up meanwhile. The price is that a
  // taken address is found out only after the hash has been made.
  auto [hash, herr] = HashPassword(password);
  if (herr) return herr;
  Member m{std::string(email), std::string(name), Now()};
  std::lock_guard lock(mu_);
  Use use(*st_->insert);
  use.Bind(1, m.email);
  use.Bind(2, m.name);
  use.Bind(3, hash);
  use.Bind(4, m.created_at);
  if (auto e = use.Run()) return e;
  // The insert itself decides whether the address is free, so there is no gap between a check and
  // a write for a second signup to slip into.
  if (use.Changes() == 0)
    return Refuse(StatusCode::ALREADY_EXISTS, "a member with the e-mail address " + Shown(email) + " exists");
  return m;
}

types::Result<Member> Store::Signin(std::string_view email, std::string_view password) {
  std::optional<Member> member;
  std::string hash;
  // An oversized address or password skips the lookup and leaves `member` empty, which ends in the
  // same refusal as a wrong password. The lock ends with this block, before the slow verification.
  if (email.size() <= kMaxEmailBytes && password.size() <= kMaxPasswordBytes) {
    std::lock_guard lock(mu_);
    auto [found, err] = Find(email, &hash);
    // A Refused here means no such member and must not be returned, as it would tell the caller
    // that the address is unknown.
    if (err && !err.As<Refused>()) return err;
    if (!err) member = std::move(found);
  }
  // Without a member the check still runs, against the decoy and on a password cut to the maximum
  // length. Its result does not matter, since a missing member is refused on the next line anyway.
  bool match =
      member ? VerifyPassword(hash, password) : VerifyPassword(decoy_hash_, password.substr(0, kMaxPasswordBytes));
  if (!member || !match) return Refuse(StatusCode::UNAUTHENTICATED, std::string(kWrongCredentials));
  return *std::move(member);
}

types::Result<Member> Store::Read(std::string_view email) {
  // Gives the same answer as Find for an unknown address, without a query.
  if (email.size() > kMaxEmailBytes)
    return Refuse(StatusCode::NOT_FOUND, "no member with the e-mail address " + Shown(email));
  std::lock_guard lock(mu_);
  return Find(email, nullptr);
}

types::Error Store::SendResetMail(std::string_view email) {
  // The key is made before the lookup, whether or not the member exists. An unknown address is
  // logged and still returns success, so the caller cannot tell the two cases apart from the
  // result.
  auto [random, rerr] = RandomBytes(kResetKeyBytes);
  if (rerr) return rerr;
  const std::string key = Base64URL(random);
  const int64_t now = Now();
  const int64_t expires = now + options_.reset_key_lifetime.count();
  // The key is base64url text, so it needs no escaping in the query string.
  const std::string link = options_.reset_page + "?key=" + key;
  const std::string subject = "Reset your Kelpwave password";

  std::lock_guard lock(mu_);
  Member m;
  if (email.size() <= kMaxEmailBytes) {
    auto [found, err] = Find(email, nullptr);
    if (err && !err.As<Refused>()) return err;
    if (!err) m = std::move(found);
  }
  // An empty address marks "not found"; no stored member has one, because CheckEmail refuses it at
  // signup.
  if (m.email.empty()) {
    logging::Logger().Infof("outbox: no member has the e-mail address {}; no mail written", Shown(email));
    return {};
  }
  const std::string body = "Hello " + m.name +
                           ",\n\nsomeone, hopefully you, asked to reset the password of your Kelpwave account.\n"
                           "Open this link by " +
                           UTC(expires) + " to choose a new one; it works once:\n\n" + link +
                           "\n\nor give this reset key on the page: " + key +
                           "\n\nIf you did not ask for it, ignore this mail: your password stays as it is.\n";
  // The key's hash and the mail are stored together or not at all, so no mail carries a key that
  // the table does not know.
  Transaction tx(*st_->begin, *st_->commit, *st_->rollback);
  if (tx.error()) return tx.error();
  {
    Use use(*st_->insert_key);
    use.Bind(1, KeyHash(key));
    use.Bind(2, m.email);
    use.Bind(3, now);
    use.Bind(4, expires);
    if (auto e = use.Run()) return e;
  }
  {
    Use use(*st_->insert_mail);
    use.Bind(1, now);
    use.Bind(2, m.email);
    use.Bind(3, subject);
    use.Bind(4, body);
    if (auto e = use.Run()) return e;
  }
  if (auto e = tx.Commit()) return e;
  // The development server's mail delivery: the log stands in for the recipient's mailbox.
  logging::Logger().Infow("outbox: password reset mail", "to", m.email, "subject", subject, "link", link, "expires",
                          UTC(expires));
  return {};
}

types::Result<Member> Store::ResetPassword(std::string_view key, std::string_view password) {
  // Checked before the key is looked at, so a password that is refused does not use the key up.
  if (auto e = CheckPassword(password)) return e;
  if (key.size() > kMaxResetKeyBytes) return Refuse(StatusCode::PERMISSION_DENIED, "the reset key is unknown");
  auto [hash, herr] = HashPassword(password);
  if (herr) return herr;
  const int64_t now = Now();

  std::lock_guard lock(mu_);
  // The key is checked and marked used within one write transaction. Of two calls with the same
  // key, the second finds used_at set and is refused.
  Transaction tx(*st_->begin, *st_->commit, *st_->rollback);
  if (tx.error()) return tx.error();
  std::string email;
  {
    Use use(*st_->find_key);
    use.Bind(1, KeyHash(key));
    auto [row, err] = use.Step();
    if (err) return err;
    if (!row) return Refuse(StatusCode::PERMISSION_DENIED, "the reset key is unknown");
    if (!use.IsNull(2)) return Refuse(StatusCode::PERMISSION_DENIED, "the reset key has been used");
    // The expiry second itself is too late: a key that expires at 4600 works at 4599 but not at
    // 4600.
    if (now >= use.Int(1)) return Refuse(StatusCode::PERMISSION_DENIED, "the reset key has expired");
    email = use.Text(0);
  }
  {
    Use use(*st_->set_password);
    use.Bind(1, email);
    use.Bind(2, hash);
    use.Bind(3, now);
    if (auto e = use.Run()) return e;
  }
  {
    // Marks each unused key of this address, not just the one given, so older reset links stop
    // working too.
    Use use(*st_->use_keys);
    use.Bind(1, email);
    use.Bind(2, now);
    if (auto e = use.Run()) return e;
  }
  // An UPDATE that matches no member is not an error, so this lookup catches a missing one. It
  // runs before the commit, so returning here rolls back the marking of the keys.
  auto [m, err] = Find(email, nullptr);
  if (err) return err;
  if (auto e = tx.Commit()) return e;
  return m;
}

}  // namespace kelpwave::devapi

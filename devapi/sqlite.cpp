/*
 * Wraps one SQLite connection and its prepared statements in owning types. Database compiles SQL
 * into a Statement; a Use borrows it for one run, binds values, steps through the rows and resets
 * it at the end. Statements must be destroyed before their Database, because sqlite3_close refuses
 * a connection that still has some.
 */
#include "devapi/sqlite.h"

#include <sqlite3.h>

namespace kelpwave::devapi::sqlite {

namespace {

types::Error Failure(sqlite3* db, std::string_view what) {
  return types::Error("sqlite: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// Another process holding the file's write lock is waited for this long.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

Statement::~Statement() { sqlite3_finalize(stmt_); }

Use::~Use() {
  // The reset ends a read that stopped at a row; without it the next Bind on this statement would
  // fail. Bindings survive a reset, so they are cleared separately.
  sqlite3_reset(s_.stmt_);
  sqlite3_clear_bindings(s_.stmt_);
}

// SQLITE_TRANSIENT makes SQLite copy the text, so a temporary may be bound. The first bind failure
// is kept and returned by Step, which then does not run the statement.
void Use::Bind(int i, std::string_view text) {
  if (sqlite3_bind_text(s_.stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK &&
      !bind_error_)
    bind_error_ = Failure(s_.db_, "bind");
}

void Use::Bind(int i, int64_t n) {
  if (sqlite3_bind_int64(s_.stmt_, i, n) != SQLITE_OK && !bind_error_) bind_error_ = Failure(s_.db_, "bind");
}

types::Result<bool> Use::Step() {
  if (bind_error_) return bind_error_;
  int rc = sqlite3_step(s_.stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Failure(s_.db_, "step");
}

types::Error Use::Run() {
  for (;;) {
    auto [row, err] = Step();
    if (err) return err;
    if (!row) return {};
  }
}

int64_t Use::Changes() const { return sqlite3_changes64(s_.db_); }

std::string Use::Text(int i) const {
  // The text is fetched before its length, so that the length counts the UTF-8 form. NULL reads as
  // an empty string; IsNull tells the two apart.
  const unsigned char* p = sqlite3_column_text(s_.stmt_, i);
  return p == nullptr
             ? std::string()
             : std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_.stmt_, i)));
}

int64_t Use::Int(int i) const { return sqlite3_column_int64(s_.stmt_, i); }

bool Use::IsNull(int i) const { return sqlite3_column_type(s_.stmt_, i) == SQLITE_NULL; }

types::Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle to close, and its message must be copied before the
    // close.
    types::Error err("sqlite: open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() { sqlite3_close(db_); }

types::Result<std::unique_ptr<Statement>> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return Failure(db_, "prepare " + std::string(sql));
  return std::unique_ptr<Statement>(new Statement(db_, stmt));
}

types::Error Database::Run(std::string_view sql) {
  auto [stmt, err] = Prepare(sql);
  if (err) return err;
  return Use(*stmt).Run();
}

}  // namespace kelpwave::devapi::sqlite

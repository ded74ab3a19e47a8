// A thin layer over SQLite for the development API server's store: one connection, statements
// prepared once with their parameters bound at each use, errors as types::Error.
//
//   auto [db, err] = Database::Open(path);
//   auto [find, ferr] = db->Prepare("SELECT name FROM members WHERE email = ?1");
//   {
//     Use use(*find);                       // resets the statement and its bindings on the way out
//     use.Bind(1, email);
//     auto [row, serr] = use.Step();        // true while there is a row
//     if (row) name = use.Text(0);
//   }
//
// Thread safety: none; the store that owns the connection serialises every use of it and of
// its statements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "types/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelpwave::devapi::sqlite {

class Statement {
 public:
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

 private:
  friend class Database;
  friend class Use;
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// One execution of a statement: bindings, steps and columns; reset when it goes.
class Use {
 public:
  explicit Use(Statement& s) : s_(s) {}
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Parameters are numbered from 1.
  void Bind(int i, std::string_view text);
  void Bind(int i, int64_t n);
  // True when a row is ready, false when the statement is done.
  types::Result<bool> Step();
  // Steps to the end; for statements that return no rows.
  types::Error Run();
  // The number of rows the last INSERT, UPDATE or DELETE changed.
  int64_t Changes() const;

  // Columns of the current row, numbered from 0.
  std::string Text(int i) const;
  int64_t Int(int i) const;
  bool IsNull(int i) const;

 private:
  Statement& s_;
  types::Error bind_error_;
};

class Database {
 public:
  // Opens, or creates, the database file at `path`.
  static types::Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  types::Result<std::unique_ptr<Statement>> Prepare(std::string_view sql);
  // Prepares `sql` (one statement without parameters) and runs it to the end.
  types::Error Run(std::string_view sql);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace kelpwave::devapi::sqlite

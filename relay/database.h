// A thin owner of one SQLite connection and its prepared statements. Values
// go in only through bound parameters; no SQL is ever built from input.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.h"

namespace tessarin::relay {

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return statement_ != nullptr; }

  // Binds the parameters from 1 on, after resetting the statement.
  template <typename... Values>
  Statement& bind(const Values&... values) {
    reset();
    int index = 0;
    (bind_one(++index, values), ...);
    return *this;
  }

  // One step: true while a row is ready, false when done; `failed()` tells a
  // finished statement from one that stopped on an error.
  bool step();
  // Steps to the end; false on an error.
  bool run();
  // Ends a query read only in part, so that it holds nothing.
  void finish() { sqlite3_reset(statement_); }
  bool failed() const { return failed_; }

  std::int64_t integer(int column) const;
  Bytes bytes(int column) const;
  std::string text(int column) const;
  bool is_null(int column) const;

 private:
  void reset();
  void bind_one(int index, std::int64_t value);
  void bind_one(int index, std::uint64_t value) { bind_one(index, static_cast<std::int64_t>(value)); }
  void bind_one(int index, int value) { bind_one(index, static_cast<std::int64_t>(value)); }
  void bind_one(int index, std::uint32_t value) { bind_one(index, static_cast<std::int64_t>(value)); }
  void bind_one(int index, std::string_view value);
  void bind_one(int index, const std::string& value) { bind_one(index, std::string_view(value)); }
  void bind_one(int index, ByteView value);
  void bind_one(int index, const Bytes& value) { bind_one(index, ByteView(value)); }

  sqlite3_stmt* statement_ = nullptr;
  bool failed_ = false;
};

class Database {
 public:
  // A file database in WAL mode with full syncs, or an in-memory one.
  static std::expected<Database, std::string> open(const std::optional<std::filesystem::path>& file);
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fixed SQL text (schema, pragmas, transaction control).
  bool exec(const char* sql);
  Statement prepare(std::string_view sql) const { return Statement(db_, sql); }
  std::string last_error() const;
  // Whether the last failure was a full disk.
  bool last_failure_was_full() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction; ROLLBACK unless commit() succeeded.
class Transaction {
 public:
  explicit Transaction(Database& database);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool begun() const { return begun_; }
  bool commit();

 private:
  Database& database_;
  bool begun_ = false;
  bool done_ = false;
};

}  // namespace tessarin::relay

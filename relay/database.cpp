/*
 * Owns one SQLite connection (Database), its prepared statements (Statement) and one immediate
 * write transaction (Transaction), each freeing its handle when destroyed. A Statement records any
 * failed bind, so a caller can check once after binding, stepping and reading. bind() resets the
 * statement and clears that record, so each use starts fresh. A Transaction keeps a reference to
 * its Database, which must outlive it, and rolls back on destruction unless commit() succeeded.
 */
#include "relay/database.h"

#include <utility>

namespace tessarin::relay {

Statement::Statement(sqlite3* db, std::string_view sql) {
  // On failure the handle is finalized and set to null, so prepared() is false and every step()
  // fails.
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), failed_(other.failed_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
    failed_ = other.failed_;
  }
  return *this;
}

void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  failed_ = false;
}

void Statement::bind_one(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) failed_ = true;
}

void Statement::bind_one(int index, std::string_view value) {
  if (sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    failed_ = true;
  }
}

void Statement::bind_one(int index, ByteView value) {
  // A zero-length blob still binds as a blob, never as NULL.
  static constexpr std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view need not outlive the bind.
  if (sqlite3_bind_blob64(statement_, index, data, value.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    failed_ = true;
  }
}

bool Statement::step() {
  // A failed prepare or bind makes step fail without calling SQLite; failed_ stays set until the
  // next bind().
  if (failed_ || statement_ == nullptr) {
    failed_ = true;
    return false;
  }
  int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  // Any other code, such as busy after the timeout or a full disk, marks the statement failed
  // while still returning false, so only failed() tells an error from the last row.
  if (result != SQLITE_DONE) failed_ = true;
  return false;
}

bool Statement::run() {
  while (step()) {
  }
  bool ok = !failed_;
  // The reset keeps the bindings and failed_; only the next bind() clears them.
  sqlite3_reset(statement_);
  return ok;
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

Bytes Statement::bytes(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  int size = sqlite3_column_bytes(statement_, column);
  // A NULL column or an empty blob yields a null pointer, returned as empty bytes.
  return data == nullptr ? Bytes{} : Bytes(data, data + size);
}

std::string Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  int size = sqlite3_column_bytes(statement_, column);
  return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(size));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::expected<Database, std::string> Database::open(const std::optional<std::filesystem::path>& file) {
  sqlite3* db = nullptr;
  std::string name = file ? file->string() : std::string(":memory:");
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A handle can come back even when opening fails, so it is closed here; no handle at all means
    // allocation failed.
    std::string reason = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return std::unexpected("cannot open " + name + ": " + reason);
  }
  Database database(db);
  // A call that meets a locked database retries for up to 5000 ms before failing as busy.
  sqlite3_busy_timeout(db, 5000);
  // WAL: readers never block the writer and a commit is one append; FULL: a
  // commit reaches the disk before it is reported.
  // secure_delete FAST: deleted rows are zeroed where their page is written
  // anyway, but freed pages are not rewritten. The library may be built to
  // rewrite them, which makes a delete cost as many bytes of log as it
  // frees: on a full disk, acknowledged messages could not be deleted.
  const char* setup = file ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
                             "PRAGMA secure_delete=FAST;"
                           : "PRAGMA foreign_keys=ON; PRAGMA secure_delete=FAST;";
  if (!database.exec(setup)) {
    return std::unexpected("cannot open " + name + ": " + database.last_error());
  }
  return database;
}

Database::~Database() { sqlite3_close_v2(db_); }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

bool Database::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::string Database::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

// The low byte of an extended error code is its primary code, so every extended form of
// SQLITE_FULL counts.
bool Database::last_failure_was_full() const { return db_ && (sqlite3_errcode(db_) & 0xff) == SQLITE_FULL; }

Transaction::Transaction(Database& database) : database_(database) {
  // IMMEDIATE takes the write lock at once, within the busy timeout. If it fails, begun_ is false,
  // commit() returns false and the destructor does nothing.
  begun_ = database_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (begun_ && !done_) database_.exec("ROLLBACK");
}

bool Transaction::commit() {
  if (!begun_ || done_) return false;
  // A failed COMMIT leaves done_ false, so the destructor still issues ROLLBACK.
  done_ = database_.exec("COMMIT");
  return done_;
}

}  // namespace tessarin::relay

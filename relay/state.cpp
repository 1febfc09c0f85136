/*
 * Keeps the relay's lasting state in an SQL database and a folder of blob files, and serializes
 * all access through a few mutexes. RelayState::open chooses the folder (or a temporary one),
 * opens the database, and has prepare create or upgrade the tables and compile every statement.
 * load_blobs then settles the blob folder against the blob rows, and a sweeper thread expires old
 * blobs until the destructor stops it. Message posts are batched by queue_message into one
 * transaction each. Blob uploads stream through a BlobWriter into a temporary file, which is
 * renamed into place and only then recorded as a row; their bytes are counted in blob_store_bytes_
 * under blob_mutex_.
 */
#include "relay/state.h"

#include "wire/inbox_auth.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <system_error>
#include <utility>

namespace tessarin::relay {
namespace {

// Names inside the state folder. An upload is written to its blob id plus the temporary suffix and
// renamed to the bare id when it finishes.
constexpr std::string_view kDatabaseFile = "relay.db";
constexpr std::string_view kBlobsFolder = "blobs";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kDiskReserveFile = "disk-reserve";

// Version 1: the first database layout. Version 2 remembers each inbox
// signature's timestamp while it is inside the time window (inbox_stamps)
// instead of asking timestamps to rise, and dates used upload signatures and
// retired one-time pre-keys so that the oldest can go. A folder of a later
// version is refused.
constexpr int kSchemaVersion = 2;

// Rows from version 1 get 0 in the new date columns, so forget_old_signatures and
// forget_old_retired, which keep the newest by date, drop them first. Setting user_version inside
// the script means prepare never runs it twice.
constexpr const char* kUpgradeToVersion2 = R"sql(
CREATE TABLE inbox_stamps(
  account TEXT NOT NULL,
  stamp INTEGER NOT NULL,
  PRIMARY KEY(account, stamp)) WITHOUT ROWID;
ALTER TABLE used_upload_signatures ADD COLUMN used_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE retired_one_time ADD COLUMN retired_ms INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 2;
)sql";

// Version 1's tables. On a new database prepare runs this and then the version 2 upgrade, so new
// and upgraded folders end up with the same layout. AUTOINCREMENT positions give one-time keys an
// upload order, which trim_one_time and oldest_one_time rely on. The UNIQUE account column allows
// one name per account. The inbox counters let a post be refused without counting its queue.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS usernames(
  name TEXT PRIMARY KEY,
  account TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS bundles(
  account TEXT PRIMARY KEY,
  bundle BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS one_time(
  position INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT NOT NULL,
  key_id INTEGER NOT NULL,
  entry BLOB NOT NULL,
  UNIQUE(account, key_id));
CREATE TABLE IF NOT EXISTS retired_one_time(
  account TEXT NOT NULL,
  entry BLOB NOT NULL,
  PRIMARY KEY(account, entry)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS used_upload_signatures(
  account TEXT NOT NULL,
  signature BLOB NOT NULL,
  PRIMARY KEY(account, signature)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS inboxes(
  account TEXT PRIMARY KEY,
  next_sequence INTEGER NOT NULL,
  answered_through INTEGER NOT NULL,
  last_fetch_ms INTEGER NOT NULL,  -- signatures stamped at or before it are refused (version 1's rule)
  acknowledged_form INTEGER NOT NULL,
  queued_count INTEGER NOT NULL,
  queued_bytes INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS messages(
  account TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  size INTEGER NOT NULL,
  body BLOB NOT NULL,
  PRIMARY KEY(account, sequence));
CREATE TABLE IF NOT EXISTS blobs(
  id TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  uploaded_ms INTEGER NOT NULL);
)sql";

// The refusals answered to clients. commit_messages stops a batch on status 500, and fetch_inbox
// retries only on status 507, so the two codes must stay distinct.
auto storage_failure() { return refuse(500, "cannot write the relay's database"); }
auto storage_full() { return refuse(507, "the relay's storage is full; try again later"); }
auto blob_store_full() {
  return refuse(507, "the relay's attachment store is full; older attachments expire after 30 days");
}

// Loops because write may take only part of the buffer, and retries when a signal interrupts it. A
// zero return also counts as failure, so the loop cannot spin. errno is left as write set it, and
// BlobWriter::write reads it to tell a full disk apart.
bool write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// fsync on the directory itself makes a rename into it durable, not only the file's contents.
bool sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// What relays before the database kept in the state folder.
bool holds_old_file_layout(const std::filesystem::path& state_dir) {
  // The same error_code is reused by every check here; only the last check reads it.
  std::error_code error;
  if (std::filesystem::exists(state_dir / "usernames", error) ||
      std::filesystem::exists(state_dir / "accounts", error)) {
    return true;
  }
  // With relay.db present, the blobs folder belongs to the current layout.
  if (std::filesystem::exists(state_dir / kDatabaseFile, error)) return false;
  // A blobs folder without a database counts as old only if it holds files. An error from
  // is_empty, such as a folder not yet created, counts as no old layout.
  return !std::filesystem::is_empty(state_dir / kBlobsFolder, error) && !error;
}

// Mirrors one inboxes row. The defaults are those of an inbox never written, so an account's first
// message gets sequence 1.
struct InboxRow {
  std::uint64_t next_sequence = 1;
  std::uint64_t answered_through = 0;
  std::uint64_t last_fetch_ms = 0;
  bool acknowledged_form = false;
  std::uint64_t queued_count = 0;
  std::uint64_t queued_bytes = 0;

  // The queued messages are always the contiguous sequences ending at next_sequence - 1, because
  // every drop takes the oldest. With next_sequence 8 and queued_count 3, the queue holds 5, 6 and
  // 7. An empty queue answers next_sequence.
  std::uint64_t first_sequence() const { return next_sequence - queued_count; }
};

}  // namespace

// Every query the state runs, compiled once against the open database. Each is reused: bind
// returns the statement for step or run, and finish ends it. Callers hold mutex_ while using them.
struct RelayState::Statements {
  // Preparing cannot fail loudly here; all_prepared is checked right after. The forget_old and
  // trim statements keep the newest rows and delete the rest through LIMIT -1 OFFSET n. With a
  // limit of 3 and 5 rows, the 2 oldest go.
  explicit Statements(const Database& db)
      : owner_of(db.prepare("SELECT account FROM usernames WHERE name = ?")),
        username_of(db.prepare("SELECT name FROM usernames WHERE account = ?")),
        drop_username(db.prepare("DELETE FROM usernames WHERE account = ?")),
        insert_username(db.prepare("INSERT INTO usernames(name, account) VALUES(?, ?)")),
        bundle_of(db.prepare("SELECT bundle FROM bundles WHERE account = ?")),
        has_bundle(db.prepare("SELECT 1 FROM bundles WHERE account = ?")),
        put_bundle(db.prepare("INSERT INTO bundles(account, bundle) VALUES(?, ?) "
                              "ON CONFLICT(account) DO UPDATE SET bundle = excluded.bundle")),
        retire_all_one_time(db.prepare("INSERT OR IGNORE INTO retired_one_time(account, entry, retired_ms) "
                                       "SELECT account, entry, ? FROM one_time WHERE account = ?")),
        drop_all_one_time(db.prepare("DELETE FROM one_time WHERE account = ?")),
        signature_used(db.prepare("SELECT 1 FROM used_upload_signatures WHERE account = ? AND signature = ?")),
        remember_signature(
            db.prepare("INSERT INTO used_upload_signatures(account, signature, used_ms) VALUES(?, ?, ?)")),
        forget_old_signatures(db.prepare(
            "DELETE FROM used_upload_signatures WHERE account = ?1 AND signature IN (SELECT signature FROM "
            "used_upload_signatures WHERE account = ?1 ORDER BY used_ms DESC LIMIT -1 OFFSET ?2)")),
        forget_old_retired(db.prepare(
            "DELETE FROM retired_one_time WHERE account = ?1 AND entry IN (SELECT entry FROM "
            "retired_one_time WHERE account = ?1 ORDER BY retired_ms DESC LIMIT -1 OFFSET ?2)")),
        entry_retired(db.prepare("SELECT 1 FROM retired_one_time WHERE account = ? AND entry = ?")),
        drop_one_time_id(db.prepare("DELETE FROM one_time WHERE account = ? AND key_id = ?")),
        insert_one_time(db.prepare("INSERT INTO one_time(account, key_id, entry) VALUES(?, ?, ?)")),
        trim_one_time(db.prepare("DELETE FROM one_time WHERE position IN (SELECT position FROM one_time "
                                 "WHERE account = ? ORDER BY position DESC LIMIT -1 OFFSET ?)")),
        oldest_one_time(db.prepare("SELECT position, entry FROM one_time WHERE account = ? "
                                   "ORDER BY position LIMIT 1")),
        drop_one_time_position(db.prepare("DELETE FROM one_time WHERE position = ?")),
        retire_entry(db.prepare("INSERT OR IGNORE INTO retired_one_time(account, entry, retired_ms) VALUES(?, ?, ?)")),
        inbox_of(db.prepare("SELECT next_sequence, answered_through, last_fetch_ms, acknowledged_form, "
                            "queued_count, queued_bytes FROM inboxes WHERE account = ?")),
        put_inbox(db.prepare(
            "INSERT INTO inboxes(account, next_sequence, answered_through, last_fetch_ms, acknowledged_form, "
            "queued_count, queued_bytes) VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account) DO UPDATE SET "
            "next_sequence = excluded.next_sequence, answered_through = excluded.answered_through, "
            "last_fetch_ms = excluded.last_fetch_ms, acknowledged_form = excluded.acknowledged_form, "
            "queued_count = excluded.queued_count, queued_bytes = excluded.queued_bytes")),
        insert_message(db.prepare("INSERT INTO messages(account, sequence, size, body) VALUES(?, ?, ?, ?)")),
        messages_of(db.prepare("SELECT body FROM messages WHERE account = ? ORDER BY sequence")),
        counted_through(db.prepare("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM messages "
                                   "WHERE account = ? AND sequence <= ?")),
        drop_messages_through(db.prepare("DELETE FROM messages WHERE account = ? AND sequence <= ?")),
        blob_of(db.prepare("SELECT size, uploaded_ms FROM blobs WHERE id = ?")),
        insert_blob(db.prepare("INSERT INTO blobs(id, size, uploaded_ms) VALUES(?, ?, ?)")),
        expired_blobs(db.prepare("SELECT id, size FROM blobs WHERE uploaded_ms <= ?")),
        drop_blob(db.prepare("DELETE FROM blobs WHERE id = ?")),
        blob_total(db.prepare("SELECT COALESCE(SUM(size), 0) FROM blobs")),
        all_blobs(db.prepare("SELECT id FROM blobs")),
        free_pages(db.prepare("PRAGMA freelist_count")),
        stamp_used(db.prepare("SELECT 1 FROM inbox_stamps WHERE account = ? AND stamp = ?")),
        record_stamp(db.prepare("INSERT INTO inbox_stamps(account, stamp) VALUES(?, ?)")),
        drop_stamps_before(db.prepare("DELETE FROM inbox_stamps WHERE account = ? AND stamp < ?")) {}

  // One statement that failed to compile makes prepare refuse the whole database.
  bool all_prepared() const {
    for (const Statement* statement :
         {&owner_of, &username_of, &drop_username, &insert_username, &bundle_of, &has_bundle, &put_bundle,
          &retire_all_one_time, &drop_all_one_time, &signature_used, &remember_signature, &forget_old_signatures,
          &forget_old_retired, &entry_retired,
          &drop_one_time_id, &insert_one_time, &trim_one_time, &oldest_one_time, &drop_one_time_position,
          &retire_entry, &inbox_of, &put_inbox, &insert_message, &messages_of, &counted_through,
          &drop_messages_through, &blob_of, &insert_blob, &expired_blobs, &drop_blob, &blob_total, &all_blobs, &free_pages, &stamp_used, &record_stamp, &drop_stamps_before}) {
      if (!statement->prepared()) return false;
    }
    return true;
  }

  // An account without a row answers the defaults, and write_inbox's upsert creates the row on
  // first use. Only a query error answers nullopt.
  std::optional<InboxRow> read_inbox(std::string_view account_id) {
    InboxRow row;
    if (inbox_of.bind(account_id).step()) {
      row.next_sequence = static_cast<std::uint64_t>(inbox_of.integer(0));
      row.answered_through = static_cast<std::uint64_t>(inbox_of.integer(1));
      row.last_fetch_ms = static_cast<std::uint64_t>(inbox_of.integer(2));
      row.acknowledged_form = inbox_of.integer(3) != 0;
      row.queued_count = static_cast<std::uint64_t>(inbox_of.integer(4));
      row.queued_bytes = static_cast<std::uint64_t>(inbox_of.integer(5));
    }
    inbox_of.finish();
    if (inbox_of.failed()) return std::nullopt;
    return row;
  }

  // Upserts every counter at once, so each caller reads with read_inbox, changes the fields and
  // writes the whole row back.
  bool write_inbox(std::string_view account_id, const InboxRow& row) {
    return put_inbox
        .bind(account_id, row.next_sequence, row.answered_through, row.last_fetch_ms,
              row.acknowledged_form ? 1 : 0, row.queued_count, row.queued_bytes)
        .run();
  }

  // Whether the query answers a row; none on an error.
  static std::optional<bool> exists(Statement& query) {
    bool found = query.step();
    query.finish();
    if (query.failed()) return std::nullopt;
    return found;
  }

  Statement owner_of, username_of, drop_username, insert_username;
  Statement bundle_of, has_bundle, put_bundle;
  Statement retire_all_one_time, drop_all_one_time, signature_used, remember_signature, forget_old_signatures,
      forget_old_retired, entry_retired;
  Statement drop_one_time_id, insert_one_time, trim_one_time, oldest_one_time, drop_one_time_position,
      retire_entry;
  Statement inbox_of, put_inbox, insert_message, messages_of, counted_through, drop_messages_through;
  Statement blob_of, insert_blob, expired_blobs, drop_blob, blob_total, all_blobs;
  Statement free_pages;
  Statement stamp_used, record_stamp, drop_stamps_before;
};

// Milliseconds since the Unix epoch. open uses this when no clock is given, and all dates stored
// by this code come from clock_.
WallClock system_wall_clock() {
  return [] {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
}

// Lives on its poster's stack while it waits, so the borrowed account id and body stay valid until
// result is set.
struct RelayState::PendingMessage {
  std::string_view account_id;
  ByteView sealed;
  // Under pending_mutex_: its result once committed, or whether it is its
  // poster's turn to commit what has gathered.
  std::optional<Checked<void>> result;
  bool commits_next = false;
  std::size_t slot = 0;  // the wake-up slot its poster waits on
};

// Private: only open builds a state, and it fills in sql_, disk_ and the sweeper afterwards.
RelayState::RelayState(Database database, std::filesystem::path blob_dir, bool temporary_blob_dir,
                       StateLimits limits, WallClock clock)
    : limits_(limits),
      clock_(std::move(clock)),
      blob_dir_(std::move(blob_dir)),
      temporary_blob_dir_(temporary_blob_dir),
      db_(std::move(database)) {}

// The sweeper uses the database and disk_, so it is stopped before any member goes. closing_ is
// set under sweeper_mutex_ so the sweeper's wait predicate cannot miss it.
RelayState::~RelayState() {
  if (sweeper_.joinable()) {
    {
      std::lock_guard lock(sweeper_mutex_);
      closing_ = true;
    }
    sweeper_wake_.notify_all();
    sweeper_.join();
  }
  // A folder made by mkdtemp lasts only as long as this relay, with every blob in it.
  if (temporary_blob_dir_) {
    std::error_code ignored;
    std::filesystem::remove_all(blob_dir_, ignored);
  }
}

// The steps run in a fixed order: prepare needs the database, load_blobs needs the statements, and
// the sweeper needs disk_ and the blob total. So the thread starts last, once nothing else can
// fail.
std::expected<std::unique_ptr<RelayState>, std::string> RelayState::open(
    std::optional<std::filesystem::path> state_dir, StateLimits limits, WallClock clock) {
  std::optional<std::filesystem::path> database_file;
  std::filesystem::path blob_dir;
  bool temporary = false;
  if (state_dir) {
    // Old state is refused rather than read or overwritten.
    if (holds_old_file_layout(*state_dir)) {
      return std::unexpected(state_dir->string() +
                             " holds relay state in the old file format (usernames, accounts/, blobs/), which "
                             "this relay does not read; move those aside to start afresh");
    }
    database_file = *state_dir / kDatabaseFile;
    blob_dir = *state_dir / kBlobsFolder;
    std::error_code error;
    std::filesystem::create_directories(blob_dir, error);
    if (error) return std::unexpected("cannot create " + blob_dir.string() + ": " + error.message());
  } else {
    // With no state folder, blobs go to a new private temporary folder and the database file stays
    // unset.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-relay-blobs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("cannot create a folder for blobs");
    blob_dir = pattern;
    temporary = true;
  }
  auto database = Database::open(database_file);
  if (!database) return std::unexpected(database.error());
  std::unique_ptr<RelayState> state(new RelayState(std::move(*database), std::move(blob_dir), temporary, limits,
                                                    clock ? std::move(clock) : system_wall_clock()));
  if (auto prepared = state->prepare(); !prepared) return std::unexpected(prepared.error());
  // Only a database on disk is checked for free disk space in commit_messages.
  state->database_on_disk_ = state_dir.has_value();
  // Free space is measured where the files live. Only a state folder gets a reserve file;
  // otherwise the path is empty.
  state->disk_ = std::make_unique<DiskSpace>(DiskSpace::free_space_of(state_dir ? *state_dir : state->blob_dir_),
                                             limits.min_free_disk_bytes,
                                             state_dir ? *state_dir / kDiskReserveFile : std::filesystem::path(),
                                             limits.disk_reserve_bytes);
  if (auto loaded = state->load_blobs(); !loaded) return std::unexpected(loaded.error());
  // The thread holds a raw pointer; the destructor joins it before the state is destroyed.
  state->sweeper_ = std::thread([raw = state.get()] { raw->sweep_blobs(); });
  return state;
}

// Creates or checks the tables. A database that cannot be read (damaged, or
// not a database) or of another layout version is refused, never rebuilt.
std::expected<void, std::string> RelayState::prepare() {
  auto failed = [this](const char* what) {
    return std::unexpected(std::string("cannot ") + what + " the relay's database: " + db_.last_error());
  };
  // A new database reads user_version 0. Version 0 gets the schema and the upgrade in one
  // transaction, version 1 gets the upgrade, and version 2 is left as it is.
  Statement version = db_.prepare("PRAGMA user_version");
  if (!version.prepared() || !version.bind().step()) return failed("read");
  std::int64_t found = version.integer(0);
  version.finish();
  // A later layout may hold tables this code would misread.
  if (found < 0 || found > kSchemaVersion) {
    return std::unexpected("the relay's database has layout version " + std::to_string(found) +
                           ", this relay reads versions up to " + std::to_string(kSchemaVersion));
  }
  if (found == 0) {
    Transaction transaction(db_);
    if (!transaction.begun() || !db_.exec(kSchema) || !db_.exec(kUpgradeToVersion2) || !transaction.commit()) {
      return failed("create");
    }
  } else if (found == 1) {
    Transaction transaction(db_);
    if (!transaction.begun() || !db_.exec(kUpgradeToVersion2) || !transaction.commit()) {
      return failed("upgrade");
    }
  }
  // Statements are compiled only after the tables exist, because a query naming a missing table
  // does not prepare.
  sql_ = std::make_unique<Statements>(db_);
  if (!sql_->all_prepared()) return failed("read");
  // The page size turns the count of free pages into bytes in reusable_database_bytes.
  Statement page_size = db_.prepare("PRAGMA page_size");
  if (!page_size.prepared() || !page_size.bind().step()) return failed("read");
  page_size_ = static_cast<std::uint64_t>(page_size.integer(0));
  return {};
}

// Settles uploads a crash cut short: temporary files go, and a blob file
// whose row never committed goes too (its uploader got no answer).
std::expected<void, std::string> RelayState::load_blobs() {
  // The ids of every committed blob, expired ones included.
  std::set<std::string, std::less<>> known;
  for (auto& all = sql_->all_blobs.bind(); all.step();) known.insert(all.text(0));
  if (sql_->all_blobs.failed()) return std::unexpected("cannot read the relay's database: " + db_.last_error());
  std::error_code error;
  // Any file not named by a row is removed. That covers temporary files, files renamed before
  // their row committed, and files whose row expire_blobs dropped before a crash stopped it
  // removing them.
  for (const auto& entry : std::filesystem::directory_iterator(blob_dir_, error)) {
    std::string name = entry.path().filename().string();
    if (!known.contains(name)) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
  // The iteration error is checked after the loop. A folder that cannot be opened yields no
  // entries and then reports here.
  if (error) return std::unexpected("cannot list " + blob_dir_.string() + ": " + error.message());
  auto& total = sql_->blob_total.bind();
  if (!total.step()) return std::unexpected("cannot read the relay's database: " + db_.last_error());
  // The store starts out counting every committed blob. Expired ones are released by the sweeper's
  // first pass, which runs at start.
  blob_store_bytes_ = static_cast<std::uint64_t>(total.integer(0));
  total.finish();
  return {};
}

// A query error also answers no owner.
std::optional<std::string> RelayState::owner_of(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto& query = sql_->owner_of.bind(name);
  std::optional<std::string> owner;
  if (query.step()) owner = query.text(0);
  query.finish();
  return owner;
}

// An empty name means none, which is what /whoami answers.
std::string RelayState::username_of(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  auto& query = sql_->username_of.bind(account_id);
  std::string name;
  if (query.step()) name = query.text(0);
  query.finish();
  return name;
}

// The check and the write share one transaction, so two claims of one name cannot both pass. A
// name already held by the same account succeeds without a write. Otherwise the account's old name
// is dropped before the new one is inserted, because an account may hold only one.
Checked<void> RelayState::claim_username(std::string_view name, std::string_view account_id) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  if (!transaction.begun()) return storage_failure();
  auto& owner = sql_->owner_of.bind(name);
  std::optional<std::string> held;
  if (owner.step()) held = owner.text(0);
  owner.finish();
  if (owner.failed()) return storage_failure();
  if (held) {
    if (*held != account_id) return refuse(409, "username is taken");
    return {};
  }
  if (!sql_->drop_username.bind(account_id).run() || !sql_->insert_username.bind(name, account_id).run() ||
      !transaction.commit()) {
    return storage_failure();
  }
  return {};
}

// A failed query counts as used, so the upload is refused rather than let through unchecked.
bool RelayState::signature_used(std::string_view account_id, ByteView signature) {
  return Statements::exists(sql_->signature_used.bind(account_id, signature)).value_or(true);
}

// Remembers an upload's signature and forgets the account's oldest beyond
// the limit (and its oldest retired one-time pre-keys likewise): replays of
// uploads that old are the price of a table that does not grow forever.
bool RelayState::remember_signature(std::string_view account_id, ByteView signature) {
  // The new signature is inserted before trimming, so it is among the rows kept. With a limit of 2
  // and rows dated 0, 50 and 90, the row dated 0 goes.
  return sql_->remember_signature.bind(account_id, signature, clock_()).run() &&
         sql_->forget_old_signatures.bind(account_id, static_cast<std::uint64_t>(limits_.max_used_signatures)).run() &&
         sql_->forget_old_retired.bind(account_id, static_cast<std::uint64_t>(limits_.max_retired_one_time_keys)).run();
}

// Each upload signature is good once per account. Re-sending the stored bundle keeps the one-time
// keys. A different bundle retires and drops every one the account held, so none can be handed out
// or uploaded again.
Checked<void> RelayState::put_base_bundle(std::string_view account_id, const Bytes& bundle, ByteView signature) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  if (!transaction.begun()) return storage_failure();
  if (signature_used(account_id, signature)) return refuse(409, "this upload was taken already");
  auto& held = sql_->bundle_of.bind(account_id);
  // False when no bundle is held, so a first upload retires nothing.
  bool rebuilt = held.step() && held.bytes(0) != bundle;
  held.finish();
  if (held.failed() || !remember_signature(account_id, signature)) return storage_failure();
  if (rebuilt && (!sql_->retire_all_one_time.bind(clock_(), account_id).run() ||
                  !sql_->drop_all_one_time.bind(account_id).run())) {
    return storage_failure();
  }
  if (!sql_->put_bundle.bind(account_id, bundle).run() || !transaction.commit()) return storage_failure();
  return {};
}

// Every entry is checked against the retired keys before anything is written. One retired entry
// refuses the whole upload, and its signature is not yet remembered.
Checked<void> RelayState::add_one_time_keys(std::string_view account_id, const std::vector<OneTimeEntry>& entries,
                                            ByteView signature) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  if (!transaction.begun()) return storage_failure();
  if (signature_used(account_id, signature)) return refuse(409, "this upload was taken already");
  for (const OneTimeEntry& entry : entries) {
    auto retired = Statements::exists(sql_->entry_retired.bind(account_id, entry.encoded));
    if (!retired) return storage_failure();
    if (*retired) return refuse(409, "one-time pre-key was used already");
  }
  if (!remember_signature(account_id, signature)) return storage_failure();
  for (const OneTimeEntry& entry : entries) {
    // A new key under an id already held replaces it: only one can be in the store.
    if (!sql_->drop_one_time_id.bind(account_id, entry.id).run() ||
        !sql_->insert_one_time.bind(account_id, entry.id, entry.encoded).run()) {
      return storage_failure();
    }
  }
  // Keeps the newest keys by upload order. With a limit of 100, 90 held and 20 new, the 10 oldest
  // go, and they are not retired.
  if (!sql_->trim_one_time.bind(account_id, static_cast<std::uint64_t>(limits_.max_one_time_keys)).run() ||
      !transaction.commit()) {
    return storage_failure();
  }
  return {};
}

// A bundle is required. The oldest one-time key by upload position goes with it, and it is deleted
// and retired in the same transaction, so it is handed out once and refused if uploaded again.
Checked<PreKeyAnswer> RelayState::take_prekeys(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  if (!transaction.begun()) return storage_failure();
  PreKeyAnswer answer;
  auto& bundle = sql_->bundle_of.bind(account_id);
  bool found = bundle.step();
  if (found) answer.bundle = bundle.bytes(0);
  bundle.finish();
  if (bundle.failed()) return storage_failure();
  if (!found) return refuse(404, "no bundle published");

  auto& oldest = sql_->oldest_one_time.bind(account_id);
  std::optional<std::int64_t> position;
  if (oldest.step()) {
    position = oldest.integer(0);
    answer.one_time = oldest.bytes(1);
  }
  oldest.finish();
  if (oldest.failed()) return storage_failure();
  if (position) {
    if (!sql_->drop_one_time_position.bind(*position).run() ||
        !sql_->retire_entry.bind(account_id, answer.one_time, clock_()).run() || !transaction.commit()) {
      if (!db_.last_failure_was_full()) return storage_failure();
      // A full disk cannot record the key as handed out, so none is handed
      // out: the bundle alone still sets up a session.
      answer.one_time.clear();
    }
  }
  return answer;
}

// Runs inside commit_messages' transaction and under mutex_. An account exists once it has
// published a bundle. With max_queue_bytes 1000, 900 queued and a 150-byte message, 1050 exceeds
// the limit and the post gets 429. The message takes next_sequence, and the counters follow it.
Checked<void> RelayState::insert_message(const PendingMessage& message) {
  auto has_bundle = Statements::exists(sql_->has_bundle.bind(message.account_id));
  if (!has_bundle) return storage_failure();
  if (!*has_bundle) return refuse(404, "no such account");
  auto inbox = sql_->read_inbox(message.account_id);
  if (!inbox) return storage_failure();
  if (inbox->queued_count >= limits_.max_queue_items ||
      inbox->queued_bytes + message.sealed.size() > limits_.max_queue_bytes) {
    return refuse(429, "inbox is full");
  }
  if (!sql_->insert_message
           .bind(message.account_id, inbox->next_sequence, static_cast<std::uint64_t>(message.sealed.size()),
                 message.sealed)
           .run()) {
    return storage_failure();
  }
  inbox->next_sequence += 1;
  inbox->queued_count += 1;
  inbox->queued_bytes += message.sealed.size();
  if (!sql_->write_inbox(message.account_id, *inbox)) return storage_failure();
  return {};
}

// One transaction for the whole batch; a refused message (unknown account,
// full inbox) leaves the others alone, a failed write fails them all.
std::vector<Checked<void>> RelayState::commit_messages(const std::vector<PendingMessage*>& batch) {
  std::vector<Checked<void>> results;
  results.reserve(batch.size());
  std::lock_guard lock(mutex_);
  // Each row costs its body and a little; the database's free pages are
  // filled before its file grows.
  std::uint64_t incoming = 0;
  // An estimate of 256 bytes of row overhead per message, added to each body.
  for (const PendingMessage* message : batch) incoming += message->sealed.size() + 256;
  if (database_on_disk_ && !disk_->room_for(incoming, reusable_database_bytes())) {
    results.assign(batch.size(), storage_full());
    return results;
  }
  Transaction transaction(db_);
  bool written = transaction.begun();
  for (PendingMessage* message : batch) {
    if (!written) break;
    Checked<void> result = insert_message(*message);
    // Only a failed write stops the batch. A 404 or 429 is kept as that message's result and the
    // rest carry on.
    if (!result && result.error().status == 500) written = false;
    results.push_back(std::move(result));
  }
  if (!written || !transaction.commit()) {
    // Replaces every result, refusals included, so results line up with batch index by index.
    results.assign(batch.size(), db_.last_failure_was_full() ? storage_full() : storage_failure());
  }
  return results;
}

// Group commit: one poster at a time commits every message that has
// gathered, its own included, while the others wait. Waiters are woken by
// their slot (few share one), when their message is committed or when it is
// their turn to commit the next batch, so a commit wakes hardly any thread
// that has nothing to do. The slots outlive every waiter, so they are woken
// after the lock is given up and do not wake only to wait for it.
Checked<void> RelayState::queue_message(std::string_view account_id, ByteView sealed) {
  PendingMessage mine;
  mine.account_id = account_id;
  mine.sealed = sealed;
  std::unique_lock lock(pending_mutex_);
  // Slots are handed out in turn, so posters spread over them and several may share one.
  mine.slot = next_wake_slot_++ % wake_slots_.size();
  pending_.push_back(&mine);
  // Another poster is committing. This one sleeps until its result is set or it is chosen to
  // commit next, in which case its message is still in pending_.
  if (committing_) {
    wake_slots_[mine.slot].wait(lock, [&mine] { return mine.result || mine.commits_next; });
    if (mine.result) return *mine.result;
  }
  committing_ = true;
  std::vector<PendingMessage*> batch = std::exchange(pending_, {});
  // The lock is given up during the database work, so new posters can join pending_ for the next
  // batch.
  lock.unlock();
  std::vector<Checked<void>> results = commit_messages(batch);
  std::vector<bool> to_wake(wake_slots_.size(), false);
  lock.lock();
  // Every message of the batch, this poster's own included, gets its result here.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i]->result = std::move(results[i]);
    to_wake[batch[i]->slot] = true;
  }
  // If more have gathered, committing_ stays true and the first of them is told to commit, so
  // posters arriving now still wait instead of starting a second commit.
  if (pending_.empty()) {
    committing_ = false;
  } else {
    pending_.front()->commits_next = true;
    to_wake[pending_.front()->slot] = true;
  }
  // This poster's message was always in the batch, either pushed before the exchange or still
  // pending when it was chosen, so its result is set.
  Checked<void> answer = *mine.result;
  lock.unlock();
  // Threads sharing a slot all wake; those with nothing to do find their predicate false and sleep
  // again.
  for (std::size_t slot = 0; slot < to_wake.size(); ++slot) {
    if (to_wake[slot]) wake_slots_[slot].notify_all();
  }
  return answer;
}

// Free pages times page size: 10 free pages of 4096 bytes give 40960. A failed query counts as no
// reusable room.
std::uint64_t RelayState::reusable_database_bytes() {
  auto& pages = sql_->free_pages.bind();
  std::uint64_t count = pages.step() ? static_cast<std::uint64_t>(pages.integer(0)) : 0;
  pages.finish();
  return count * page_size_;
}

// A fetch drains the store, so it must work on a full disk: when its few
// writes find no room, the reserve is given back and the fetch runs again.
Checked<InboxAnswer> RelayState::fetch_inbox(std::string_view account_id, const InboxAuth& auth) {
  // mutex_ is held across both tries, so nothing else writes in between.
  std::lock_guard lock(mutex_);
  auto answer = fetch_inbox_once(account_id, auth);
  // The second try runs only when the reserve was actually given back. The sweeper's
  // restore_reserve later takes it again.
  if (!answer && answer.error().status == 507 && disk_->release_reserve()) {
    answer = fetch_inbox_once(account_id, auth);
  }
  return answer;
}

// Failures answer 507 when the database found the disk full, which is what makes fetch_inbox
// retry.
Checked<InboxAnswer> RelayState::fetch_inbox_once(std::string_view account_id, const InboxAuth& auth) {
  auto failure = [this] { return db_.last_failure_was_full() ? storage_full() : storage_failure(); };
  Transaction transaction(db_);
  if (!transaction.begun()) return failure();
  auto inbox = sql_->read_inbox(account_id);
  if (!inbox) return failure();
  // Each signature fetches once. Its timestamp is remembered for as long as
  // the relay would take it (the window on either side of now), so a client
  // whose clock was set back, or ahead and then back, still fetches.
  auto used = Statements::exists(sql_->stamp_used.bind(account_id, auth.timestamp_ms));
  if (!used) return failure();
  // last_fetch_ms is carried over unchanged by this code, so only a value left by version 1 still
  // refuses here.
  if (*used || auth.timestamp_ms <= inbox->last_fetch_ms) return refuse(403, "inbox signature already used");
  const std::uint64_t now = clock_();
  const std::uint64_t window = static_cast<std::uint64_t>(wire::kInboxAuthWindowMs);
  // Stamps older than the window are forgotten, and the cutoff is clamped to 0 so it cannot wrap.
  // With now at 1,000,000 and a window of 300,000, stamps below 700,000 go.
  if (!sql_->drop_stamps_before.bind(account_id, now > window ? now - window : 0).run() ||
      !sql_->record_stamp.bind(account_id, auth.timestamp_ms).run()) {
    return failure();
  }
  // After one acknowledged fetch of an inbox, take-form fetches of it get 409.
  if (!auth.acknowledged && inbox->acknowledged_form) return refuse(409, "inbox needs an acknowledged fetch");
  if (auth.acknowledged && *auth.acknowledged > inbox->answered_through) {
    return refuse(400, "acknowledged more than was answered");
  }

  // The acknowledged form drops what it acknowledges, the take form drops
  // what it answers.
  std::uint64_t drop_through =
      auth.acknowledged ? std::min(*auth.acknowledged, inbox->next_sequence - 1) : inbox->next_sequence - 1;
  // Skips when everything acknowledged is already gone. With first_sequence 5 and an
  // acknowledgement of 4 there is nothing to drop. The counters are reduced by the rows' own count
  // and sizes before those rows are deleted.
  if (auth.acknowledged && drop_through >= inbox->first_sequence()) {
    auto& counted = sql_->counted_through.bind(account_id, drop_through);
    if (!counted.step()) return failure();
    inbox->queued_count -= static_cast<std::uint64_t>(counted.integer(0));
    inbox->queued_bytes -= static_cast<std::uint64_t>(counted.integer(1));
    counted.finish();
    if (!sql_->drop_messages_through.bind(account_id, drop_through).run()) return failure();
  }

  // The oldest messages, as many as fit the answer.
  InboxAnswer answer;
  // Read after the drop. With next_sequence 10, messages 5 to 9 queued and 6 acknowledged, the
  // answer starts at 7.
  answer.first_sequence = inbox->first_sequence();
  std::uint64_t answered_bytes = 0;
  auto& messages = sql_->messages_of.bind(account_id);
  while (messages.step()) {
    Bytes body = messages.bytes(0);
    // The first message always goes, even when larger than the cap, so one big message cannot
    // block the queue. With a cap of 1000 and messages of 600, 300 and 200, the first two go and
    // the third would make 1100.
    if (!answer.items.empty() && answered_bytes + body.size() > limits_.max_inbox_answer_bytes) break;
    answered_bytes += body.size();
    answer.items.push_back(std::move(body));
  }
  messages.finish();
  if (messages.failed()) return failure();
  // Used only when something was answered; with no items this would be first_sequence - 1.
  const std::uint64_t last_answered = answer.first_sequence + answer.items.size() - 1;
  // The take form drops exactly what it answered.
  if (!auth.acknowledged && !answer.items.empty()) {
    if (!sql_->drop_messages_through.bind(account_id, last_answered).run()) return failure();
    inbox->queued_count -= answer.items.size();
    inbox->queued_bytes -= answered_bytes;
  }
  // answered_through only rises, so a later acknowledgement can name anything ever answered.
  if (!answer.items.empty()) inbox->answered_through = std::max(inbox->answered_through, last_answered);
  // Once set, the acknowledged form stays set.
  inbox->acknowledged_form = inbox->acknowledged_form || auth.acknowledged.has_value();
  if (!sql_->write_inbox(account_id, *inbox) || !transaction.commit()) return failure();
  return answer;
}

// ---------------------------------------------------------------- blobs

std::filesystem::path RelayState::blob_path(std::string_view blob_id) const {
  // The id is used as a file name in the blob folder as it is.
  return blob_dir_ / std::string(blob_id);
}

// `take`: count the bytes as used; otherwise only tell whether they fit now.
Checked<void> RelayState::reserve_blob_space(std::uint64_t bytes, bool take) {
  // A second try follows one expiry pass. With a limit of 1000, 900 used and 200 asked, the first
  // try fails; if expiry frees 300, then 600 plus 200 fits. expire_blobs runs without blob_mutex_,
  // since it takes mutex_ and then blob_mutex_ itself.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard lock(blob_mutex_);
      if (blob_store_bytes_ + bytes <= limits_.max_blob_store_bytes) {
        if (take) blob_store_bytes_ += bytes;
        return {};
      }
    }
    // Full: expired blobs may be waiting for the next sweep.
    if (attempt == 0) expire_blobs();
  }
  return blob_store_full();
}

void RelayState::release_blob_space(std::uint64_t bytes) {
  std::lock_guard lock(blob_mutex_);
  // Clamped so the count cannot wrap below zero.
  blob_store_bytes_ -= std::min(bytes, blob_store_bytes_);
}

// Ends the claim on the id, so a later upload of it may try.
void RelayState::forget_blob_upload(std::string_view blob_id) {
  std::lock_guard lock(blob_mutex_);
  if (auto found = blobs_being_written_.find(blob_id); found != blobs_being_written_.end()) {
    blobs_being_written_.erase(found);
  }
}

// The id is claimed only for the time of the upload. Every refusal after the claim gives it back
// before returning; once a writer exists, the writer gives it back.
Checked<BlobWriter> RelayState::begin_blob(std::string_view blob_id, std::optional<std::uint64_t> announced_size,
                                           std::uint64_t max_size) {
  if (announced_size && *announced_size > max_size) return refuse(413, "body too large");
  // The id is claimed first and checked against the stored blobs after, so
  // two uploads of one id cannot both pass the check.
  {
    std::lock_guard lock(blob_mutex_);
    if (!blobs_being_written_.emplace(blob_id).second) return refuse(409, "blob exists");
  }
  {
    std::lock_guard lock(mutex_);
    auto exists = Statements::exists(sql_->blob_of.bind(blob_id));
    if (!exists || *exists) {
      forget_blob_upload(blob_id);
      return exists ? refuse(409, "blob exists") : storage_failure();
    }
  }
  // Space is taken as bytes arrive, so an upload that announces much and
  // sends little holds little; one that cannot fit even now is told at once.
  if (announced_size && (!reserve_blob_space(*announced_size, false) || !disk_->room_for(*announced_size))) {
    forget_blob_upload(blob_id);
    return blob_store_full();
  }
  std::filesystem::path temporary = blob_path(blob_id);
  temporary += kTemporarySuffix;
  // O_TRUNC empties a temporary file left by an earlier attempt under the same id.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    forget_blob_upload(blob_id);
    return storage_failure();
  }
  // The writer now owns the descriptor, the temporary file and the claim, and its destructor gives
  // them up unless finish succeeds.
  return BlobWriter(*this, std::string(blob_id), std::move(temporary), fd, max_size);
}

// The row records the bytes written and the upload time, which starts the blob's lifetime.
Checked<void> RelayState::commit_blob(BlobWriter& writer) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  if (!transaction.begun() || !sql_->insert_blob.bind(writer.blob_id_, writer.written_, clock_()).run() ||
      !transaction.commit()) {
    return db_.last_failure_was_full() ? blob_store_full() : storage_failure();
  }
  return {};
}

// A blob past its lifetime but not yet swept reads as missing. Uploaded at 1000 with a lifetime of
// 500, it is gone at clock 1500. A missing row or a missing file also answer nothing.
std::optional<BlobReader> RelayState::open_blob(std::string_view blob_id) {
  std::uint64_t size = 0;
  {
    std::lock_guard lock(mutex_);
    auto& query = sql_->blob_of.bind(blob_id);
    if (!query.step()) return std::nullopt;
    size = static_cast<std::uint64_t>(query.integer(0));
    auto uploaded = static_cast<std::uint64_t>(query.integer(1));
    query.finish();
    if (uploaded + limits_.blob_lifetime_ms <= clock_()) return std::nullopt;
  }
  int fd = ::open(blob_path(blob_id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The reader takes the size from the row, not from the file.
  return BlobReader(fd, size);
}

// Expired blobs go at the start (they may have expired while the relay was
// down) and then every sweep interval, whether or not anyone uploads.
void RelayState::sweep_blobs() {
  // An interval of zero becomes 1 ms, so the loop does not spin.
  const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(limits_.blob_sweep_interval_ms, 1));
  // The lock is held only around the wait, so the destructor can set closing_ during a sweep; the
  // predicate catches it before the thread sleeps again.
  std::unique_lock lock(sweeper_mutex_);
  while (!closing_) {
    lock.unlock();
    expire_blobs();
    // Takes back a reserve that fetch_inbox gave up on a full disk.
    disk_->restore_reserve();
    lock.lock();
    sweeper_wake_.wait_for(lock, interval, [this] { return closing_; });
  }
}

void RelayState::expire_blobs() {
  const std::uint64_t now = clock_();
  // Returns early so the cutoff cannot wrap below zero. The cutoff uses the same test as
  // open_blob.
  if (now < limits_.blob_lifetime_ms) return;
  std::vector<std::pair<std::string, std::uint64_t>> expired;
  {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    // Rows go first, in one transaction. Any failure returns before a file is touched or a byte
    // released.
    if (!transaction.begun()) return;
    for (auto& query = sql_->expired_blobs.bind(now - limits_.blob_lifetime_ms); query.step();) {
      expired.emplace_back(query.text(0), static_cast<std::uint64_t>(query.integer(1)));
    }
    if (sql_->expired_blobs.failed()) return;
    for (const auto& [id, size] : expired) {
      if (!sql_->drop_blob.bind(id).run()) return;
    }
    if (!transaction.commit()) return;
  }
  // Readers that opened a file before keep reading it; the space returns
  // once they close it.
  std::uint64_t freed = 0;
  for (const auto& [id, size] : expired) {
    std::error_code ignored;
    std::filesystem::remove(blob_path(id), ignored);
    freed += size;
  }
  release_blob_space(freed);
}

BlobWriter::BlobWriter(RelayState& state, std::string blob_id, std::filesystem::path temporary, int fd,
                       std::uint64_t max_size)
    : state_(&state), blob_id_(std::move(blob_id)), temporary_(std::move(temporary)), fd_(fd), max_size_(max_size) {}

// The source is left with no state, no descriptor and no reservation, so its destructor does
// nothing and only one writer holds the claim.
BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      blob_id_(std::move(other.blob_id_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      max_size_(other.max_size_),
      written_(other.written_),
      reserved_(std::exchange(other.reserved_, 0)) {}

// A writer dropped before finish succeeds throws away its upload.
BlobWriter::~BlobWriter() { abandon(); }

// Removes the temporary file, returns the counted bytes and ends the claim. Clearing state_ makes
// later calls do nothing and makes write and finish refuse.
void BlobWriter::abandon() {
  if (state_ == nullptr) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
  state_->release_blob_space(reserved_);
  state_->forget_blob_upload(blob_id_);
  state_ = nullptr;
}

// max_size is checked before any space is taken. Only the shortfall is reserved: with 4096
// reserved and written and a further 1000 bytes, 1000 more are asked for. Disk room is checked for
// every chunk.
Checked<void> BlobWriter::write(ByteView bytes) {
  if (state_ == nullptr || fd_ < 0) return storage_failure();
  if (written_ + bytes.size() > max_size_) return refuse(413, "body too large");
  if (written_ + bytes.size() > reserved_) {
    std::uint64_t more = written_ + bytes.size() - reserved_;
    if (auto reserved = state_->reserve_blob_space(more, true); !reserved) return reserved;
    reserved_ += more;
  }
  if (!state_->disk_->room_for(bytes.size())) return blob_store_full();
  // ENOSPC and EDQUOT mean a full disk or quota and answer 507; other errors answer 500.
  if (!write_all(fd_, bytes)) return errno == ENOSPC || errno == EDQUOT ? blob_store_full() : storage_failure();
  written_ += bytes.size();
  return {};
}

Checked<void> BlobWriter::finish() {
  if (state_ == nullptr || fd_ < 0) return storage_failure();
  // An empty upload is refused, and the writer stays open for abandon to clean up.
  if (written_ == 0) return refuse(400, "empty blob");
  // fsync before the rename, so the file's contents are durable before its name appears.
  bool synced = ::fsync(fd_) == 0;
  bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!synced || !closed) return errno == ENOSPC || errno == EDQUOT ? blob_store_full() : storage_failure();
  // Never over a file that is there already: that one belongs to someone.
  std::filesystem::path final_path = state_->blob_path(blob_id_);
  // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing a file.
  if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
    return errno == EEXIST ? refuse(409, "blob exists") : storage_failure();
  }
  // Without a durable rename the file is removed. state_ stays set, so the destructor still
  // returns the reservation and the claim.
  if (!sync_folder(state_->blob_dir_)) {
    ::unlink(final_path.c_str());
    return storage_failure();
  }
  // A file without a committed row would be removed by load_blobs anyway; it goes now.
  if (auto committed = state_->commit_blob(*this); !committed) {
    ::unlink(final_path.c_str());
    return committed;
  }
  // Committed: the space stays counted, any over-reservation goes back.
  state_->release_blob_space(reserved_ - written_);
  state_->forget_blob_upload(blob_id_);
  state_ = nullptr;
  return {};
}

// Closing the descriptor lets a blob removed by a sweep give back its disk space.
BlobReader::~BlobReader() {
  if (fd >= 0) ::close(fd);
}

std::size_t BlobReader::read_at(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
  for (;;) {
    // pread does not move a shared file position, so reads at different offsets do not disturb
    // each other. A read error answers 0, the same as end of file, and a short count is possible.
    ssize_t n = ::pread(fd, into, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
}

}  // namespace tessarin::relay

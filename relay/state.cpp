#include "relay/state.h"

#include <stdlib.h>

#include <chrono>
#include <system_error>
#include <utility>

namespace tessarin::relay {
namespace {

constexpr std::string_view kDatabaseFile = "relay.db";
constexpr std::string_view kBlobsFolder = "blobs";
constexpr std::string_view kDiskReserveFile = "disk-reserve";

// Version 1: the first database layout. Version 2 remembers each inbox
// signature's timestamp while it is inside the time window (inbox_stamps)
// instead of asking timestamps to rise, and dates used upload signatures and
// retired one-time pre-keys so that the oldest can go. A folder of a later
// version is refused.
constexpr int kSchemaVersion = 2;

constexpr const char* kUpgradeToVersion2 = R"sql(
CREATE TABLE inbox_stamps(
  account TEXT NOT NULL,
  stamp INTEGER NOT NULL,
  PRIMARY KEY(account, stamp)) WITHOUT ROWID;
ALTER TABLE used_upload_signatures ADD COLUMN used_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE retired_one_time ADD COLUMN retired_ms INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 2;
)sql";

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

// What relays before the database kept in the state folder.
bool holds_old_file_layout(const std::filesystem::path& state_dir) {
  std::error_code error;
  if (std::filesystem::exists(state_dir / "usernames", error) ||
      std::filesystem::exists(state_dir / "accounts", error)) {
    return true;
  }
  if (std::filesystem::exists(state_dir / kDatabaseFile, error)) return false;
  return !std::filesystem::is_empty(state_dir / kBlobsFolder, error) && !error;
}

}  // namespace

WallClock system_wall_clock() {
  return [] {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
}

RelayState::RelayState(Database database, std::filesystem::path blob_dir, bool temporary_blob_dir,
                       StateLimits limits, WallClock clock)
    : limits_(limits),
      clock_(std::move(clock)),
      blob_dir_(std::move(blob_dir)),
      temporary_blob_dir_(temporary_blob_dir),
      database_(std::move(database)) {}

RelayState::~RelayState() {
  // The sweeper of expired blobs ends before the folder goes.
  blobs_.reset();
  if (temporary_blob_dir_) {
    std::error_code ignored;
    std::filesystem::remove_all(blob_dir_, ignored);
  }
}

std::expected<std::unique_ptr<RelayState>, std::string> RelayState::open(
    std::optional<std::filesystem::path> state_dir, StateLimits limits, WallClock clock) {
  std::optional<std::filesystem::path> database_file;
  std::filesystem::path blob_dir;
  bool temporary = false;
  if (state_dir) {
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
  state->disk_ = std::make_unique<DiskSpace>(DiskSpace::free_space_of(state_dir ? *state_dir : state->blob_dir_),
                                             limits.min_free_disk_bytes,
                                             state_dir ? *state_dir / kDiskReserveFile : std::filesystem::path(),
                                             limits.disk_reserve_bytes);
  if (auto opened = state->open_stores(state_dir.has_value()); !opened) return std::unexpected(opened.error());
  return state;
}

// Creates or checks the tables. A database that cannot be read (damaged, or
// not a database) or of another layout version is refused, never rebuilt.
std::expected<void, std::string> RelayState::prepare() {
  Database& db = database_.db;
  auto failed = [&db](const char* what) {
    return std::unexpected(std::string("cannot ") + what + " the relay's database: " + db.last_error());
  };
  Statement version = db.prepare("PRAGMA user_version");
  if (!version.prepared() || !version.bind().step()) return failed("read");
  std::int64_t found = version.integer(0);
  version.finish();
  if (found < 0 || found > kSchemaVersion) {
    return std::unexpected("the relay's database has layout version " + std::to_string(found) +
                           ", this relay reads versions up to " + std::to_string(kSchemaVersion));
  }
  if (found == 0) {
    Transaction transaction(db);
    if (!transaction.begun() || !db.exec(kSchema) || !db.exec(kUpgradeToVersion2) || !transaction.commit()) {
      return failed("create");
    }
  } else if (found == 1) {
    Transaction transaction(db);
    if (!transaction.begun() || !db.exec(kUpgradeToVersion2) || !transaction.commit()) {
      return failed("upgrade");
    }
  }
  return {};
}

// The stores on the prepared database; the blob store then settles its
// folder and starts sweeping.
std::expected<void, std::string> RelayState::open_stores(bool database_on_disk) {
  usernames_ = std::make_unique<UsernameStore>(database_);
  prekeys_ = std::make_unique<PreKeyStore>(database_, limits_, clock_);
  inboxes_ = std::make_unique<InboxStore>(database_, limits_, clock_, *prekeys_, *disk_, database_on_disk);
  blobs_ = std::make_unique<BlobStore>(database_, limits_, clock_, *disk_, blob_dir_);
  if (!usernames_->prepared() || !prekeys_->prepared() || !inboxes_->prepared() || !blobs_->prepared()) {
    return std::unexpected("cannot read the relay's database: " + database_.db.last_error());
  }
  return blobs_->start();
}

}  // namespace tessarin::relay

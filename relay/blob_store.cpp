/*
 * Stores attachment blobs as files named by id in one folder, with their size and upload time as
 * database rows, and keeps a running byte count of stored plus reserved space against the store
 * limit. An upload claims its id in an in-memory set and streams into "<id>.tmp" through a
 * BlobWriter, which reserves space as bytes arrive. On finish the file is synced, renamed without
 * replacing anything, and its folder synced; only then is the row inserted. A writer dropped
 * before that removes its file and gives back its space and its claim, and a sweeper thread
 * started by start() deletes expired rows, then their files.
 */
#include "relay/blob_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "protocol/write_all.h"

namespace tessarin::relay {
namespace {

// Appended to the blob path for the file an upload writes into; at start load_blobs deletes such
// files, since no row is named by them.
constexpr std::string_view kTemporarySuffix = ".tmp";

// The single 507 answer for every way of running out: over the store's byte limit, low disk, or a
// full file system or database.
auto blob_store_full() {
  return refuse(507, "the relay's attachment store is full; older attachments expire after 30 days");
}

// Makes a rename inside the folder survive a crash; false when the folder cannot be opened as a
// directory or cannot be synced.
bool sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

// Every statement is compiled here once; a failed compile is not reported by the constructor, only
// by prepared().
BlobStore::BlobStore(StoreDatabase& database, const StateLimits& limits, const WallClock& clock, DiskSpace& disk,
                     std::filesystem::path blob_dir)
    : database_(database),
      limits_(limits),
      clock_(clock),
      disk_(disk),
      blob_dir_(std::move(blob_dir)),
      blob_of_(database.db.prepare("SELECT size, uploaded_ms FROM blobs WHERE id = ?")),
      insert_blob_(database.db.prepare("INSERT INTO blobs(id, size, uploaded_ms) VALUES(?, ?, ?)")),
      expired_blobs_(database.db.prepare("SELECT id, size FROM blobs WHERE uploaded_ms <= ?")),
      drop_blob_(database.db.prepare("DELETE FROM blobs WHERE id = ?")),
      blob_total_(database.db.prepare("SELECT COALESCE(SUM(size), 0) FROM blobs")),
      all_blobs_(database.db.prepare("SELECT id FROM blobs")) {}

bool BlobStore::prepared() const {
  return blob_of_.prepared() && insert_blob_.prepared() && expired_blobs_.prepared() && drop_blob_.prepared() &&
         blob_total_.prepared() && all_blobs_.prepared();
}

// load_blobs runs before the sweeper thread exists, so it sets the byte count without blob_mutex_,
// and a failure leaves no thread running.
std::expected<void, std::string> BlobStore::start() {
  if (auto loaded = load_blobs(); !loaded) return loaded;
  sweeper_ = std::thread([this] { sweep_blobs(); });
  return {};
}

// Only a started store has a thread to stop. closing_ is set under sweeper_mutex_ so the sweeper's
// wait predicate cannot miss it, and the join waits out an expire_blobs already running.
BlobStore::~BlobStore() {
  if (sweeper_.joinable()) {
    {
      std::lock_guard lock(sweeper_mutex_);
      closing_ = true;
    }
    sweeper_wake_.notify_all();
    sweeper_.join();
  }
}

// Settles uploads a crash cut short: temporary files go, and a blob file
// whose row never committed goes too (its uploader got no answer).
std::expected<void, std::string> BlobStore::load_blobs() {
  std::set<std::string, std::less<>> known;
  for (auto& all = all_blobs_.bind(); all.step();) known.insert(all.text(0));
  if (all_blobs_.failed()) return std::unexpected("cannot read the relay's database: " + database_.db.last_error());
  std::error_code error;
  // Any file whose name is not a blob id in the database, every ".tmp" file included, is deleted;
  // a failed delete is ignored and that file stays.
  for (const auto& entry : std::filesystem::directory_iterator(blob_dir_, error)) {
    std::string name = entry.path().filename().string();
    if (!known.contains(name)) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
  if (error) return std::unexpected("cannot list " + blob_dir_.string() + ": " + error.message());
  auto& total = blob_total_.bind();
  if (!total.step()) return std::unexpected("cannot read the relay's database: " + database_.db.last_error());
  // The sum of the committed sizes; uploads started later add their reservations on top of it.
  blob_store_bytes_ = static_cast<std::uint64_t>(total.integer(0));
  total.finish();
  return {};
}

std::filesystem::path BlobStore::blob_path(std::string_view blob_id) const {
  return blob_dir_ / std::string(blob_id);
}

// `take`: count the bytes as used; otherwise only tell whether they fit now.
Checked<void> BlobStore::reserve_blob_space(std::uint64_t bytes, bool take) {
  // At most two tries, with expire_blobs run between them outside blob_mutex_, since it takes that
  // lock itself. E.g. limit 100, 90 counted, 20 asked: refused; if a 30-byte blob has expired the
  // count drops to 60 and the second try passes.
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

void BlobStore::release_blob_space(std::uint64_t bytes) {
  std::lock_guard lock(blob_mutex_);
  // Clamped so that releasing more than is counted leaves zero instead of wrapping around.
  blob_store_bytes_ -= std::min(bytes, blob_store_bytes_);
}

// Frees the claim on an id so a later upload of it can try again; an id not claimed is ignored.
void BlobStore::forget_blob_upload(std::string_view blob_id) {
  std::lock_guard lock(blob_mutex_);
  if (auto found = blobs_being_written_.find(blob_id); found != blobs_being_written_.end()) {
    blobs_being_written_.erase(found);
  }
}

Checked<BlobWriter> BlobStore::begin_blob(std::string_view blob_id, std::optional<std::uint64_t> announced_size,
                                           std::uint64_t max_size) {
  // Refused before the id is claimed, so there is nothing to give back.
  if (announced_size && *announced_size > max_size) return refuse(413, "body too large");
  // The id is claimed first and checked against the stored blobs after, so
  // two uploads of one id cannot both pass the check.
  {
    std::lock_guard lock(blob_mutex_);
    if (!blobs_being_written_.emplace(blob_id).second) return refuse(409, "blob exists");
  }
  {
    std::lock_guard lock(database_.mutex);
    // Empty on a database error, true when a row has this id; in both cases the claim is given up.
    auto exists = row_exists(blob_of_.bind(blob_id));
    if (!exists || *exists) {
      forget_blob_upload(blob_id);
      return exists ? refuse(409, "blob exists") : storage_failure();
    }
  }
  // Space is taken as bytes arrive, so an upload that announces much and
  // sends little holds little; one that cannot fit even now is told at once.
  if (announced_size && (!reserve_blob_space(*announced_size, false) || !disk_.room_for(*announced_size))) {
    // The check above reserved nothing (take is false), so only the claim has to be given back.
    forget_blob_upload(blob_id);
    return blob_store_full();
  }
  std::filesystem::path temporary = blob_path(blob_id);
  temporary += kTemporarySuffix;
  // O_TRUNC: a temporary file of this id left by an earlier upload is overwritten; the claim keeps
  // two live uploads off one file.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    forget_blob_upload(blob_id);
    return storage_failure();
  }
  // The writer now owns the descriptor, the temporary file and the claim; unless finish()
  // succeeds, its destructor gives all three back.
  return BlobWriter(*this, std::string(blob_id), std::move(temporary), fd, max_size);
}

// Runs with the file already in place, so the committed row, holding the bytes written and the
// clock's time, is what makes the blob visible to open_blob. A full database answers 507.
Checked<void> BlobStore::commit_blob(BlobWriter& writer) {
  std::lock_guard lock(database_.mutex);
  Transaction transaction(database_.db);
  if (!transaction.begun() || !insert_blob_.bind(writer.blob_id_, writer.written_, clock_()).run() ||
      !transaction.commit()) {
    return database_.db.last_failure_was_full() ? blob_store_full() : storage_failure();
  }
  return {};
}

// The reader's size comes from the row, not from the file. An unknown id and a failed lookup both
// give nothing.
std::optional<BlobReader> BlobStore::open_blob(std::string_view blob_id) {
  std::uint64_t size = 0;
  {
    std::lock_guard lock(database_.mutex);
    auto& query = blob_of_.bind(blob_id);
    if (!query.step()) return std::nullopt;
    size = static_cast<std::uint64_t>(query.integer(0));
    auto uploaded = static_cast<std::uint64_t>(query.integer(1));
    query.finish();
    // Hidden from readers as soon as its lifetime is over, even before the sweeper deletes it:
    // uploaded at 1000 with lifetime 500, it is refused from 1500 on, when expired_blobs_ would
    // also select it.
    if (uploaded + limits_.blob_lifetime_ms <= clock_()) return std::nullopt;
  }
  int fd = ::open(blob_path(blob_id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return BlobReader(fd, size);
}

// Expired blobs go at the start (they may have expired while the relay was
// down) and then every sweep interval, whether or not anyone uploads.
void BlobStore::sweep_blobs() {
  // A zero interval is raised to one millisecond.
  const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(limits_.blob_sweep_interval_ms, 1));
  std::unique_lock lock(sweeper_mutex_);
  while (!closing_) {
    // Unlocked while expiring, so the destructor can set closing_ and notify meanwhile; the wait
    // predicate then sees it and the loop ends.
    lock.unlock();
    expire_blobs();
    disk_.restore_reserve();
    lock.lock();
    sweeper_wake_.wait_for(lock, interval, [this] { return closing_; });
  }
}

void BlobStore::expire_blobs() {
  const std::uint64_t now = clock_();
  // Until one lifetime has passed on the clock nothing can have expired, and the subtraction below
  // would wrap.
  if (now < limits_.blob_lifetime_ms) return;
  std::vector<std::pair<std::string, std::uint64_t>> expired;
  {
    std::lock_guard lock(database_.mutex);
    // Rows are read and deleted in one transaction; any failure returns before the commit and
    // before any file is removed or any space released.
    Transaction transaction(database_.db);
    if (!transaction.begun()) return;
    for (auto& query = expired_blobs_.bind(now - limits_.blob_lifetime_ms); query.step();) {
      expired.emplace_back(query.text(0), static_cast<std::uint64_t>(query.integer(1)));
    }
    if (expired_blobs_.failed()) return;
    for (const auto& [id, size] : expired) {
      if (!drop_blob_.bind(id).run()) return;
    }
    if (!transaction.commit()) return;
  }
  // Readers that opened a file before keep reading it; the space returns
  // once they close it.
  std::uint64_t freed = 0;
  // Files go only after the rows are committed, so no row is left naming a missing file.
  for (const auto& [id, size] : expired) {
    std::error_code ignored;
    std::filesystem::remove(blob_path(id), ignored);
    freed += size;
  }
  release_blob_space(freed);
}

BlobWriter::BlobWriter(BlobStore& store, std::string blob_id, std::filesystem::path temporary, int fd,
                       std::uint64_t max_size)
    : store_(&store), blob_id_(std::move(blob_id)), temporary_(std::move(temporary)), fd_(fd), max_size_(max_size) {}

// The moved-from writer gets a null store, fd -1 and no reservation, so its destructor does
// nothing.
BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      blob_id_(std::move(other.blob_id_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      max_size_(other.max_size_),
      written_(other.written_),
      reserved_(std::exchange(other.reserved_, 0)) {}

BlobWriter::~BlobWriter() { abandon(); }

// A null store_ marks a writer already finished or abandoned, so this runs once: close, remove the
// temporary file, return the reserved space, free the claim.
void BlobWriter::abandon() {
  if (store_ == nullptr) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
  store_->release_blob_space(reserved_);
  store_->forget_blob_upload(blob_id_);
  store_ = nullptr;
}

Checked<void> BlobWriter::write(ByteView bytes) {
  if (store_ == nullptr || fd_ < 0) return storage_failure();
  if (written_ + bytes.size() > max_size_) return refuse(413, "body too large");
  // Space is reserved only for what goes past the reservation so far: 10 reserved and written, 5
  // more arrive, so 15 > 10 and 5 more are taken.
  if (written_ + bytes.size() > reserved_) {
    std::uint64_t more = written_ + bytes.size() - reserved_;
    if (auto reserved = store_->reserve_blob_space(more, true); !reserved) return reserved;
    reserved_ += more;
  }
  // Free disk is checked for each chunk, apart from the store's own limit.
  if (!store_->disk_.room_for(bytes.size())) return blob_store_full();
  // A failed write keeps its reservation; abandon returns it.
  if (!write_all(fd_, bytes)) return errno == ENOSPC || errno == EDQUOT ? blob_store_full() : storage_failure();
  written_ += bytes.size();
  return {};
}

Checked<void> BlobWriter::finish() {
  if (store_ == nullptr || fd_ < 0) return storage_failure();
  // Refused before any sync or rename; the writer stays live and its destructor cleans up.
  if (written_ == 0) return refuse(400, "empty blob");
  // Both calls run even after a failed fsync, so the descriptor is closed either way; fd_ is set
  // to -1 so abandon does not close it again.
  bool synced = ::fsync(fd_) == 0;
  bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!synced || !closed) return errno == ENOSPC || errno == EDQUOT ? blob_store_full() : storage_failure();
  // Never over a file that is there already: that one belongs to someone.
  std::filesystem::path final_path = store_->blob_path(blob_id_);
  if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
    // The temporary file is still there, and abandon removes it.
    return errno == EEXIST ? refuse(409, "blob exists") : storage_failure();
  }
  // The rename has to be durable before the row commits; otherwise a crash could leave a row
  // naming no file.
  if (!sync_folder(store_->blob_dir_)) {
    ::unlink(final_path.c_str());
    return storage_failure();
  }
  if (auto committed = store_->commit_blob(*this); !committed) {
    ::unlink(final_path.c_str());
    return committed;
  }
  // Committed: the space stays counted, any over-reservation goes back.
  store_->release_blob_space(reserved_ - written_);
  store_->forget_blob_upload(blob_id_);
  // A null store makes the destructor leave the committed file and its counted space alone.
  store_ = nullptr;
  return {};
}

BlobReader::~BlobReader() {
  if (fd >= 0) ::close(fd);
}

// Retries only when interrupted; any other error reads as 0 bytes, the same as the end of the
// file.
std::size_t BlobReader::read_at(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
  for (;;) {
    ssize_t n = ::pread(fd, into, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
}

}  // namespace tessarin::relay

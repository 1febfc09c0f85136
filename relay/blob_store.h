// Attachment blobs: files (blobs/<blob id> in the state folder, a private
// temporary folder without one) with their size and upload time in the
// database (table blobs). They are streamed in and out, never held in memory
// whole, and a large blob is not copied through the database's log.
//
// Blobs are written once and never replaced; they expire blob_lifetime_ms
// after upload, and a thread of the store's own deletes them every
// blob_sweep_interval_ms (and at once when an upload finds the store full),
// so their space is reused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "protocol/bytes.h"
#include "relay/disk_space.h"
#include "relay/store.h"

namespace tessarin::relay {

class BlobStore;

// An upload in progress: bytes go to a temporary file and the blob exists
// only once finish() has committed it. Dropping the writer abandons it.
class BlobWriter {
 public:
  BlobWriter(BlobWriter&& other) noexcept;
  BlobWriter& operator=(BlobWriter&&) = delete;
  BlobWriter(const BlobWriter&) = delete;
  ~BlobWriter();

  // 413 past the blob size limit, 507 when the store is full.
  Checked<void> write(ByteView bytes);
  Checked<void> finish();

 private:
  friend class BlobStore;
  BlobWriter(BlobStore& store, std::string blob_id, std::filesystem::path temporary, int fd,
             std::uint64_t max_size);
  void abandon();

  BlobStore* store_;
  std::string blob_id_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::uint64_t max_size_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t reserved_ = 0;  // store space counted for this upload so far
};

// A stored blob opened for reading; the file stays readable while it is open
// even if the blob expires meanwhile.
struct BlobReader {
  int fd = -1;
  std::uint64_t size = 0;
  BlobReader(int fd, std::uint64_t size) : fd(fd), size(size) {}
  BlobReader(BlobReader&& other) noexcept : fd(std::exchange(other.fd, -1)), size(other.size) {}
  BlobReader(const BlobReader&) = delete;
  ~BlobReader();
  // Up to `size` bytes from `offset`; empty at the end or on an error.
  std::size_t read_at(std::uint64_t offset, std::uint8_t* into, std::size_t size) const;
};

class BlobStore {
 public:
  // Blob files go in `blob_dir`, which exists. False from prepared() when a
  // statement did not compile.
  BlobStore(StoreDatabase& database, const StateLimits& limits, const WallClock& clock, DiskSpace& disk,
            std::filesystem::path blob_dir);
  bool prepared() const;
  // Settles what a crash left in the folder, counts the stored bytes and
  // starts the sweeper of expired blobs.
  std::expected<void, std::string> start();
  ~BlobStore();

  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // `announced_size` (when the request has a length) is checked against the
  // store up front.
  Checked<BlobWriter> begin_blob(std::string_view blob_id, std::optional<std::uint64_t> announced_size,
                                 std::uint64_t max_size);
  std::optional<BlobReader> open_blob(std::string_view blob_id);
  // Deletes the blobs older than their lifetime.
  void expire_blobs();

 private:
  friend class BlobWriter;

  std::expected<void, std::string> load_blobs();
  void sweep_blobs();
  std::filesystem::path blob_path(std::string_view blob_id) const;

  // Called by BlobWriter.
  Checked<void> reserve_blob_space(std::uint64_t bytes, bool take);
  void release_blob_space(std::uint64_t bytes);
  Checked<void> commit_blob(BlobWriter& writer);
  void forget_blob_upload(std::string_view blob_id);

  StoreDatabase& database_;
  const StateLimits& limits_;
  const WallClock& clock_;
  DiskSpace& disk_;
  const std::filesystem::path blob_dir_;
  Statement blob_of_, insert_blob_, expired_blobs_, drop_blob_, blob_total_, all_blobs_;

  std::mutex blob_mutex_;
  std::uint64_t blob_store_bytes_ = 0;  // stored plus reserved by uploads
  std::set<std::string, std::less<>> blobs_being_written_;

  // The sweeper of expired blobs, woken early only to end.
  std::mutex sweeper_mutex_;
  std::condition_variable sweeper_wake_;
  bool closing_ = false;
  std::thread sweeper_;
};

}  // namespace tessarin::relay

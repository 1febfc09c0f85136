// What the relay keeps, in one SQLite database (relay.db in the state
// folder, in memory without one) and a folder of blob files: the owner of
// the database, its layout and the four stores on it (usernames, pre-keys,
// inboxes, blobs; relay/*_store.h). Every change is one transaction and an
// answer never reports a change before it is committed. Every operation is
// safe to call from several threads at once.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "relay/blob_store.h"
#include "relay/disk_space.h"
#include "relay/inbox_store.h"
#include "relay/prekey_store.h"
#include "relay/store.h"
#include "relay/username_store.h"

namespace tessarin::relay {

class RelayState {
 public:
  // A state folder holding the file layout of earlier relays (a "usernames"
  // file, "accounts" folder or blobs without relay.db) is refused as a whole.
  static std::expected<std::unique_ptr<RelayState>, std::string> open(
      std::optional<std::filesystem::path> state_dir, StateLimits limits, WallClock clock = system_wall_clock());
  ~RelayState();

  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  UsernameStore& usernames() { return *usernames_; }
  PreKeyStore& prekeys() { return *prekeys_; }
  InboxStore& inboxes() { return *inboxes_; }
  BlobStore& blobs() { return *blobs_; }

 private:
  RelayState(Database database, std::filesystem::path blob_dir, bool temporary_blob_dir, StateLimits limits,
             WallClock clock);
  std::expected<void, std::string> prepare();
  std::expected<void, std::string> open_stores(bool database_on_disk);

  const StateLimits limits_;
  const WallClock clock_;
  const std::filesystem::path blob_dir_;
  const bool temporary_blob_dir_;

  StoreDatabase database_;
  std::unique_ptr<DiskSpace> disk_;  // the disk of the state folder, or of the blobs without one
  std::unique_ptr<UsernameStore> usernames_;
  std::unique_ptr<PreKeyStore> prekeys_;
  std::unique_ptr<InboxStore> inboxes_;
  std::unique_ptr<BlobStore> blobs_;
};

}  // namespace tessarin::relay

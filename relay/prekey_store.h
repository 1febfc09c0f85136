// Published pre-keys: each account's base bundle and its one-time pre-keys
// (tables bundles, one_time), with the signed uploads already taken and the
// one-time pre-keys already handed out (used_upload_signatures,
// retired_one_time).
//
// A base bundle that differs from the one held means the account was built
// anew, so the one-time pre-keys of its old store are dropped. Each signed
// upload is taken once: its signature (signatures have one byte form) is
// remembered, and a repeat is refused (409), so a captured upload cannot roll
// a bundle back. One-time pre-keys that were handed out or dropped never come
// back (409).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"
#include "relay/store.h"

namespace tessarin::relay {

struct PreKeyAnswer {
  Bytes bundle;
  Bytes one_time;  // one OneTimePreKeyEntry, or empty when none is left
};

class PreKeyStore {
 public:
  // False from prepared() when a statement did not compile.
  PreKeyStore(StoreDatabase& database, const StateLimits& limits, const WallClock& clock);
  bool prepared() const;

  Checked<void> put_base_bundle(std::string_view account_id, const Bytes& bundle, ByteView signature);
  Checked<void> add_one_time_keys(std::string_view account_id, const std::vector<OneTimeEntry>& entries,
                                  ByteView signature);
  // The bundle and the oldest one-time pre-key, which is never handed out
  // again; on a full disk the bundle alone, so that nothing is written.
  Checked<PreKeyAnswer> take_prekeys(std::string_view account_id);

  // Whether the account has published a bundle; none on an error. For other
  // stores, inside their transaction: the caller holds the database's lock.
  std::optional<bool> has_bundle(std::string_view account_id);

 private:
  bool signature_used(std::string_view account_id, ByteView signature);
  bool remember_signature(std::string_view account_id, ByteView signature);

  StoreDatabase& database_;
  const StateLimits& limits_;
  const WallClock& clock_;
  Statement bundle_of_, has_bundle_, put_bundle_;
  Statement retire_all_one_time_, drop_all_one_time_, signature_used_, remember_signature_,
      forget_old_signatures_, forget_old_retired_, entry_retired_;
  Statement drop_one_time_id_, insert_one_time_, trim_one_time_, oldest_one_time_, drop_one_time_position_,
      retire_entry_;
};

}  // namespace tessarin::relay

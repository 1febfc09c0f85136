// The inbox journal: what an inbox fetch opened, kept in the data folder until
// the page confirms that it has filed it, together with the relay's sequence
// number up to which the queue has been opened and recorded here. The relay
// deletes queued items only once a fetch acknowledges them, and the client
// acknowledges only what this file holds on disk, so a crash at any moment
// loses no message: what was opened comes from here, the rest from the relay.
//
// The journal is written before the vault: until the vault holds the
// sessions that opening advanced, the journal also keeps the sealed items
// themselves ("unsettled"). A start that finds them opens them once more
// against the vault's sessions, so that the vault never keeps the keys of
// messages already read; against a vault that was saved in time they fail as
// duplicates and change nothing.
//
// File "identity.key.inbox-<account id>" beside the vault, mode 0600, replaced
// whole (signal::write_file_atomically). A frame list:
//   "tessarin inbox journal v3", relay URL, acknowledged (8 bytes big-endian),
//   next event number (8 bytes big-endian), the digests of the latest refused
//   items (32 bytes each, oldest first), the unsettled sealed items (a frame
//   list), then one item per entry, itself a frame list: number (8 bytes
//   big-endian), sender id, key changed (1 byte), opened plaintext (still
//   padded), and for a message that did not open a fifth item, the refusal
//   (1 byte, Refusal) with an empty plaintext.
// A "v2" file is the same without the unsettled items, a "v1" file also
// without the digests.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"
#include "signal/account.h"

namespace tessarin::client {

using signal::Refusal;

struct JournalEntry {
  std::uint64_t number = 0;  // the event's number, shown to the page as "seq"
  std::string sender;
  bool key_changed = false;
  Bytes plaintext;
  Refusal refusal = Refusal::None;

  bool operator==(const JournalEntry&) const = default;
};

// Identifies one queued item by its bytes (SHA-256 of them).
using ItemDigest = std::array<std::uint8_t, 32>;
ItemDigest item_digest(ByteView item);

// How many refused items the journal recognises when they come again. An item
// refused by the session was never opened, so the session cannot tell a copy
// of it from a new message; without this a relay replaying one item would
// raise a notice per copy. A copy older than this many refusals raises one
// more notice, nothing worse.
inline constexpr std::size_t kRememberedRefusals = 256;

// The highest number a caller may confirm: the largest integer the page's
// numbers hold exactly. Nothing else sets the next number, and at a million
// events a second numbering from here would take half a million years to
// reach 2^64 - 1, so numbers never wrap.
inline constexpr std::uint64_t kMaxFiledNumber = (std::uint64_t{1} << 53) - 1;

struct InboxJournal {
  std::string server;              // the relay that `acknowledged` counts on
  std::uint64_t acknowledged = 0;  // highest relay sequence number opened and recorded
  std::uint64_t next_number = 1;   // the number the next entry gets; never reused
  std::vector<ItemDigest> refused_items;  // oldest first, at most kRememberedRefusals
  std::vector<Bytes> unsettled;           // sealed items opened since the vault was last saved, in order
  std::vector<JournalEntry> entries;

  bool operator==(const InboxJournal&) const = default;

  // The acknowledged number to send to `relay`: another relay numbers its
  // queue on its own, so it starts at 0.
  std::uint64_t acknowledged_on(std::string_view relay) const { return relay == server ? acknowledged : 0; }
  // Appends an entry under the next number.
  void add(std::string sender, bool key_changed, Bytes plaintext);
  // Appends an entry for the message `item` of `sender` that did not open,
  // unless the same item was refused before; answers whether it appended.
  bool add_refusal(std::string sender, Refusal refusal, const ItemDigest& item);
  // Drops the entries numbered up to `filed`; numbering continues above it,
  // so that a page that has filed more than this file remembers (the file was
  // lost, say) never takes a new event for one it has seen. A `filed` above
  // kMaxFiledNumber changes nothing and answers false.
  [[nodiscard]] bool confirm(std::uint64_t filed);
};

std::filesystem::path inbox_journal_path(const std::filesystem::path& identity, std::string_view account_id);

Bytes encode_journal(const InboxJournal& journal);
std::optional<InboxJournal> decode_journal(ByteView bytes);

// A missing file is an empty journal; one that cannot be read or decoded is
// an error text (it is never replaced then: it may hold messages). Reading
// first removes the temporaries that writes cut short left beside the file:
// they hold opened messages.
std::expected<InboxJournal, std::string> read_journal(const std::filesystem::path& path);
std::expected<void, std::string> write_journal(const std::filesystem::path& path, const InboxJournal& journal);

}  // namespace tessarin::client

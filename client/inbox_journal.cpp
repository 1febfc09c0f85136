/*
 * Stores the inbox journal as nested frame lists and reads it back, writing only the v3 layout but
 * accepting v1, v2 and v3 files. InboxJournal's methods keep the invariants decoding checks: entry
 * numbers come from next_number, rise strictly, and stay below it, and at most kRememberedRefusals
 * refused digests are kept. read_journal and write_journal move the encoded bytes to and from one
 * file next to the identity file.
 */
#include "client/inbox_journal.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "signal/vault.h"
#include "wire/frames.h"

namespace tessarin::client {
namespace {

// Only kMagic is written; the two older tags are accepted only by decode_journal, which reads
// fewer header items for them.
constexpr std::string_view kMagic = "tessarin inbox journal v3";
constexpr std::string_view kMagicWithoutUnsettled = "tessarin inbox journal v2";
constexpr std::string_view kMagicWithoutDigests = "tessarin inbox journal v1";
constexpr std::string_view kFileInfix = ".inbox-";

// Big-endian, most significant byte first: 258 encodes as 00 00 00 00 00 00 01 02.
Bytes u64_bytes(std::uint64_t value) {
  Bytes out(8);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return out;
}

// Anything but exactly 8 bytes is rejected, so a truncated or padded number never decodes.
std::optional<std::uint64_t> read_u64(ByteView bytes) {
  if (bytes.size() != 8) return std::nullopt;
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string bytes_text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Plain concatenation with no count: the length alone tells how many 32-byte digests there are.
Bytes digests_bytes(const std::vector<ItemDigest>& digests) {
  Bytes out;
  out.reserve(digests.size() * sizeof(ItemDigest));
  for (const ItemDigest& digest : digests) out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

std::optional<std::vector<ItemDigest>> read_digests(ByteView bytes) {
  // Rejects a length that is not a multiple of 32 or holds more than kRememberedRefusals digests:
  // 64 bytes give 2 digests, 8224 bytes (257) give none.
  if (bytes.size() % sizeof(ItemDigest) != 0 || bytes.size() / sizeof(ItemDigest) > kRememberedRefusals) {
    return std::nullopt;
  }
  std::vector<ItemDigest> digests(bytes.size() / sizeof(ItemDigest));
  for (std::size_t i = 0; i < digests.size(); ++i) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i * sizeof(ItemDigest)), sizeof(ItemDigest),
                digests[i].begin());
  }
  return digests;
}

// Only the two real refusal values pass; a byte equal to Refusal::None or an unknown value is
// rejected, so a stored refusal is never None.
std::optional<Refusal> read_refusal(ByteView bytes) {
  if (bytes.size() != 1) return std::nullopt;
  if (bytes[0] == static_cast<std::uint8_t>(Refusal::OldSession)) return Refusal::OldSession;
  if (bytes[0] == static_cast<std::uint8_t>(Refusal::Refused)) return Refusal::Refused;
  return std::nullopt;
}

std::optional<JournalEntry> decode_entry(ByteView item) {
  auto fields = wire::split_frames(item);
  // An entry has 4 fields, or 5 for a refusal, and its key-changed field is one byte that is 0 or
  // 1.
  if (!fields || fields->size() < 4 || fields->size() > 5 || (*fields)[2].size() != 1 || (*fields)[2][0] > 1) {
    return std::nullopt;
  }
  auto number = read_u64((*fields)[0]);
  if (!number) return std::nullopt;
  JournalEntry entry{*number, bytes_text((*fields)[1]), (*fields)[2][0] == 1, std::move((*fields)[3]), Refusal::None};
  if (fields->size() == 5) {
    auto refusal = read_refusal((*fields)[4]);
    // A refusal entry must carry an empty plaintext, as add_refusal writes it.
    if (!refusal || !entry.plaintext.empty()) return std::nullopt;
    entry.refusal = *refusal;
  }
  return entry;
}

}  // namespace

void InboxJournal::add(std::string sender, bool key_changed, Bytes plaintext) {
  // The entry takes next_number and the counter then moves up, so numbers are never handed out
  // twice.
  entries.push_back(JournalEntry{next_number++, std::move(sender), key_changed, std::move(plaintext), Refusal::None});
}

ItemDigest item_digest(ByteView item) {
  ItemDigest digest{};
  // The digest covers the whole sealed item, so byte-identical copies share one digest.
  crypto_hash_sha256(digest.data(), item.data(), item.size());
  return digest;
}

bool InboxJournal::add_refusal(std::string sender, Refusal refusal, const ItemDigest& item) {
  // A repeated item appends nothing and uses up no number.
  if (std::ranges::find(refused_items, item) != refused_items.end()) return false;
  // Dropping the oldest before the push keeps the list at kRememberedRefusals at most.
  if (refused_items.size() == kRememberedRefusals) refused_items.erase(refused_items.begin());
  refused_items.push_back(item);
  entries.push_back(JournalEntry{next_number++, std::move(sender), false, {}, refusal});
  return true;
}

bool InboxJournal::confirm(std::uint64_t filed) {
  // Checked before anything changes, so a rejected value leaves entries and numbering untouched.
  if (filed > kMaxFiledNumber) return false;
  std::erase_if(entries, [filed](const JournalEntry& entry) { return entry.number <= filed; });
  // Numbering only ever moves up: with next_number 5 and filed 9 it becomes 10; a filed of 3
  // leaves it at 5.
  if (filed >= next_number) next_number = filed + 1;
  return true;
}

std::filesystem::path inbox_journal_path(const std::filesystem::path& identity, std::string_view account_id) {
  auto path = identity;
  // Appended to the file name itself: "identity.key" becomes "identity.key.inbox-" followed by the
  // account id.
  path += std::string(kFileInfix) + std::string(account_id);
  return path;
}

Bytes encode_journal(const InboxJournal& journal) {
  std::vector<Bytes> items{text_bytes(kMagic), text_bytes(journal.server), u64_bytes(journal.acknowledged),
                           u64_bytes(journal.next_number), digests_bytes(journal.refused_items),
                           wire::join_frames(journal.unsettled)};
  for (const JournalEntry& entry : journal.entries) {
    std::vector<Bytes> fields{u64_bytes(entry.number), text_bytes(entry.sender),
                              Bytes{static_cast<std::uint8_t>(entry.key_changed)}, entry.plaintext};
    // The fifth field is written only for refusals, which is why decode_entry accepts 4 or 5
    // fields.
    if (entry.refusal != Refusal::None) fields.push_back(Bytes{static_cast<std::uint8_t>(entry.refusal)});
    items.push_back(wire::join_frames(fields));
  }
  return wire::join_frames(items);
}

std::optional<InboxJournal> decode_journal(ByteView bytes) {
  auto items = wire::split_frames(bytes);
  // Every version has at least magic, relay URL, acknowledged and next number.
  if (!items || items->size() < 4) return std::nullopt;
  const std::string magic = bytes_text((*items)[0]);
  if (magic != kMagic && magic != kMagicWithoutUnsettled && magic != kMagicWithoutDigests) return std::nullopt;
  auto acknowledged = read_u64((*items)[2]);
  auto next_number = read_u64((*items)[3]);
  // A next number of 0 is rejected because numbering starts at 1 and every entry must lie below
  // it.
  if (!acknowledged || !next_number || *next_number == 0) return std::nullopt;
  InboxJournal journal{bytes_text((*items)[1]), *acknowledged, *next_number, {}, {}, {}};
  std::size_t first_entry = 4;
  // v2 and v3 carry the digests as item 4; v3 adds the unsettled items as item 5, and the entries
  // follow.
  if (magic != kMagicWithoutDigests) {
    if (items->size() < 5) return std::nullopt;
    auto digests = read_digests((*items)[4]);
    if (!digests) return std::nullopt;
    journal.refused_items = std::move(*digests);
    first_entry = 5;
  }
  if (magic == kMagic) {
    if (items->size() < 6) return std::nullopt;
    auto unsettled = wire::split_frames((*items)[5]);
    if (!unsettled) return std::nullopt;
    journal.unsettled = std::move(*unsettled);
    first_entry = 6;
  }
  for (std::size_t i = first_entry; i < items->size(); ++i) {
    auto entry = decode_entry((*items)[i]);
    // Numbers rise through the file and stay below the next one.
    const std::uint64_t floor = journal.entries.empty() ? 0 : journal.entries.back().number;
    // The first entry must be at least 1 and each later one above its predecessor: with next
    // number 4, entries 1 and 3 pass, but 3 then 3 fails the whole file.
    if (!entry || entry->number <= floor || entry->number >= journal.next_number) return std::nullopt;
    journal.entries.push_back(std::move(*entry));
  }
  return journal;
}

std::expected<InboxJournal, std::string> read_journal(const std::filesystem::path& path) {
  // Runs even when the journal file itself is missing.
  signal::remove_stale_temporaries(path);
  std::error_code error;
  // A failed existence check is an error, not a missing file, so an unreadable journal is never
  // taken as empty and overwritten.
  if (!std::filesystem::exists(path, error)) {
    if (error) return std::unexpected("cannot read " + path.string() + ": " + error.message());
    return InboxJournal{};
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
  Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Only bad() counts as failure here; the eof and fail bits set by reading to the end are
  // expected.
  if (file.bad()) return std::unexpected("cannot read " + path.string());
  auto journal = decode_journal(bytes);
  if (!journal) return std::unexpected("the inbox journal " + path.string() + " is damaged");
  return std::move(*journal);
}

std::expected<void, std::string> write_journal(const std::filesystem::path& path, const InboxJournal& journal) {
  return signal::write_file_atomically(path, encode_journal(journal));
}

}  // namespace tessarin::client

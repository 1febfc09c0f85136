// What the inbox fetch hands to the poll: one event per opened message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/envelopes.h"
#include "client/inbox_journal.h"
#include "protocol/bytes.h"

namespace tessarin::client {

struct InboxEvent {
  std::string from;      // sender account id, from the sender certificate
  std::string username;  // claimed username; for "disappearing" the seconds
  std::string text;
  std::vector<AttachmentDescriptor> attachments;
  // "message", "friend_request", "friend_accept", "disappearing", or "unopened":
  // a message from this proven sender that did not open.
  std::string kind;
  // Only for "unopened": "old_session" when the sender still runs a version
  // from before the post-quantum ratchet, else "refused".
  std::string reason;
  bool verified = true;
  bool key_changed = false;
  // Descriptors of this message that could not be read and were dropped.
  std::size_t malformed_attachments = 0;
  // Its number in the inbox journal: rises with every event of the account and
  // is never reused, so the page recognises one it has filed already.
  std::uint64_t number = 0;

  bool operator==(const InboxEvent&) const = default;
};

// The event for one opened, still padded plaintext; none when it does not
// unpad or is neither a message nor a known control message.
std::optional<InboxEvent> read_inbox_item(std::string_view sender, ByteView padded, bool key_changed);
// The event of a journal entry: read_inbox_item, or "unopened" for a refusal.
std::optional<InboxEvent> journal_event(const JournalEntry& entry);

}  // namespace tessarin::client

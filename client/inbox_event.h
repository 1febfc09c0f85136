// What the inbox fetch hands to the poll: one typed event per journal entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "client/envelopes.h"
#include "client/inbox_journal.h"
#include "protocol/bytes.h"

namespace tessarin::client {

// The kinds of event, in the order of InboxEvent::Payload's alternatives.
enum class InboxEventKind : std::uint8_t {
  Message,        // a text, with or without attachments
  FriendRequest,  // the sender asks to be a friend
  FriendAccept,   // the sender accepted our request
  Disappearing,   // the sender set the conversation's disappearing timer
  Unopened,       // a message from this proven sender that did not open
};

struct FriendRequest {
  std::string username;  // claimed by the sender
  bool operator==(const FriendRequest&) const = default;
};
struct FriendAccept {
  std::string username;  // claimed by the sender
  bool operator==(const FriendAccept&) const = default;
};
struct TimerChange {
  // The timer's seconds in decimal, as the sender wrote them: the page reads
  // the leading integer and shows the rest to nobody.
  std::string seconds;
  bool operator==(const TimerChange&) const = default;
};
struct Unopened {
  Refusal reason = Refusal::Refused;  // never Refusal::None
  bool operator==(const Unopened&) const = default;
};

struct InboxEvent {
  using Payload = std::variant<ReceivedMessage, FriendRequest, FriendAccept, TimerChange, Unopened>;

  std::string from;  // sender account id, from the sender certificate
  bool verified = true;
  bool key_changed = false;
  // Its number in the inbox journal: rises with every event of the account and
  // is never reused, so the page recognises one it has filed already.
  std::uint64_t number = 0;
  Payload payload;

  InboxEventKind kind() const { return static_cast<InboxEventKind>(payload.index()); }
  bool operator==(const InboxEvent&) const = default;
};
static_assert(std::variant_size_v<InboxEvent::Payload> == static_cast<std::size_t>(InboxEventKind::Unopened) + 1);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(InboxEventKind::Unopened),
                                                        InboxEvent::Payload>,
                             Unopened>);

// The event for one opened, still padded plaintext; none when it does not
// unpad or is neither a message nor a known control message.
std::optional<InboxEvent> read_inbox_item(std::string_view sender, ByteView padded, bool key_changed);
// The event of a journal entry: read_inbox_item, or Unopened for a refusal.
std::optional<InboxEvent> journal_event(const JournalEntry& entry);

}  // namespace tessarin::client

// Inbox events from the plaintexts and refusals the journal holds.
#include "client/inbox_event.h"

#include <utility>

namespace tessarin::client {
namespace {

// Anything that is neither a friend request nor a friend accept is taken as a timer change, its
// payload kept as the seconds text.
InboxEvent::Payload control_payload(ReceivedControl control) {
  if (control.kind == kControlFriendRequest) return FriendRequest{std::move(control.payload)};
  if (control.kind == kControlFriendAccept) return FriendAccept{std::move(control.payload)};
  return TimerChange{std::move(control.payload)};
}

}  // namespace

std::optional<InboxEvent> read_inbox_item(std::string_view sender, ByteView padded, bool key_changed) {
  // The padded plaintext is unpadded first; a failure there or in read_content yields no event at
  // all.
  auto content = unpad_plaintext(padded);
  if (!content) {
    return std::nullopt;
  }
  auto received = read_content(*content);
  if (!received) {
    return std::nullopt;
  }
  InboxEvent event;
  event.from = std::string(sender);
  // Always true on this path.
  event.verified = true;
  event.key_changed = key_changed;
  // A control becomes one of the three control payloads; any other content must be a
  // ReceivedMessage.
  if (auto* control = std::get_if<ReceivedControl>(&*received)) {
    event.payload = control_payload(std::move(*control));
  } else {
    event.payload = std::move(std::get<ReceivedMessage>(*received));
  }
  return event;
}

std::optional<InboxEvent> journal_event(const JournalEntry& entry) {
  std::optional<InboxEvent> event;
  if (entry.refusal == Refusal::None) {
    event = read_inbox_item(entry.sender, entry.plaintext, entry.key_changed);
  } else {
    event.emplace();
    event->from = entry.sender;
    event->payload = Unopened{entry.refusal};
  }
  // Set after either branch, so refusals and opened items both carry their journal number; an item
  // that did not read stays without an event.
  if (event) event->number = entry.number;
  return event;
}

}  // namespace tessarin::client

// The inbox fetch: one signed request for the whole queue, each item opened
// on its own, one save at the end.
#include "client/inbox.h"

#include <cstdio>

#include "client/relay_client.h"
#include "client/text.h"
#include "client/transport.h"
#include "signal/frames.h"
#include "signal/labels.h"

namespace tessarin::client {
namespace {

std::string event_kind(std::string_view control_kind) {
  if (control_kind == kControlFriendRequest) {
    return "friend_request";
  }
  if (control_kind == kControlFriendAccept) {
    return "friend_accept";
  }
  return "disappearing";
}

// The signed header that proves the fetch comes from the queue's owner.
std::pair<std::string, std::string> inbox_auth_header(const signal::Account& account) {
  const std::uint64_t now = signal::now_millis();
  const Bytes signature = account.sign(signal::inbox_fetch_signing_input(account.account_id(), now));
  return {std::string(signal::labels::kInboxAuthHeader),
          inbox_auth_value(hex_lower(account.identity_key()), now, hex_lower(signature))};
}

}  // namespace

std::optional<InboxEvent> read_inbox_item(std::string_view sender, ByteView padded, bool key_changed) {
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
  event.verified = true;
  event.key_changed = key_changed;
  if (auto* control = std::get_if<ReceivedControl>(&*received)) {
    event.kind = event_kind(control->kind);
    event.username = std::move(control->payload);
  } else {
    auto& message = std::get<ReceivedMessage>(*received);
    event.kind = "message";
    event.username = std::move(message.username);
    event.text = std::move(message.text);
    event.attachments = std::move(message.attachments);
    event.malformed_attachments = message.malformed_attachments;
  }
  return event;
}

std::string inbox_auth_value(std::string_view identity_key_hex, std::uint64_t timestamp_ms,
                             std::string_view signature_hex) {
  std::string value(identity_key_hex);
  value += '.';
  value += std::to_string(timestamp_ms);
  value += '.';
  value += signature_hex;
  return value;
}

// The longest inbox answer: the relay queues at most 1000 messages or 64 MiB
// for an account, and frames each message with a 4-byte length.
constexpr std::size_t kMaxInboxAnswerSize = (std::size_t{64} << 20) + 1000 * 4;

RelayResult<std::vector<InboxEvent>> RelayClient::fetch_inbox(std::string_view server) {
  GetOptions options;
  options.headers.push_back(inbox_auth_header(account));
  options.body_limit = kMaxInboxAnswerSize;
  auto body = http_get_bytes(std::string(server) + "/messages/" + account_id(), options);
  if (!body) {
    return std::unexpected(std::move(body.error()));
  }
  auto items = signal::split_frames(*body);
  if (!items) {
    return relay_fail(RelayError::Kind::Protocol, "bad batch");
  }

  // Events a failed save held back come first, in the order they arrived.
  std::vector<InboxEvent> events = std::move(unsaved_events);
  unsaved_events.clear();
  for (const Bytes& item : *items) {
    // An item that does not open or parse costs only itself.
    auto opened = account.unseal(item);
    if (!opened) {
      // Not shown anywhere else: the reason (a forged item, or a sender
      // still on a session of an earlier version) goes to the log.
      std::fprintf(stderr, "inbox: a message could not be opened: %s\n", opened.error().c_str());
      continue;
    }
    if (auto event = read_inbox_item(opened->sender, opened->plaintext, opened->key_changed)) {
      events.push_back(std::move(*event));
    }
  }

  if (auto saved = save_account(); !saved) {
    // The relay has handed these out for good: keep them for the next poll.
    unsaved_events = std::move(events);
    return std::unexpected(std::move(saved.error()));
  }
  return events;
}

}  // namespace tessarin::client

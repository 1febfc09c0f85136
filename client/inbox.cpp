// The inbox fetch: one signed request for the whole queue, each item opened
// on its own, one save at the end.
#include "client/inbox.h"

#include <algorithm>
#include <cstdint>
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

std::string header_value(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

// The relay drops what we acknowledged and numbers the rest upwards from
// `first`. Any other first number would have us take new items for ones we
// hold, or number items past 2^64 - 1 back from 0: either way items would be
// skipped unopened.
bool plausible_first(std::uint64_t first, std::uint64_t acknowledged, std::size_t items) {
  if (first <= acknowledged) return false;
  return items == 0 || items - 1 <= UINT64_MAX - first;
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

std::optional<InboxEvent> journal_event(const JournalEntry& entry) {
  std::optional<InboxEvent> event;
  if (entry.refusal == Refusal::None) {
    event = read_inbox_item(entry.sender, entry.plaintext, entry.key_changed);
  } else {
    event.emplace();
    event->from = entry.sender;
    event->kind = "unopened";
    event->reason = entry.refusal == Refusal::OldSession ? "old_session" : "refused";
  }
  if (event) event->number = entry.number;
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

std::string inbox_auth_value(std::string_view identity_key_hex, std::uint64_t timestamp_ms,
                             std::uint64_t acknowledged, std::string_view signature_hex) {
  std::string value(identity_key_hex);
  value += '.';
  value += std::to_string(timestamp_ms);
  value += '.';
  value += std::to_string(acknowledged);
  value += '.';
  value += signature_hex;
  return value;
}

std::optional<std::uint64_t> parse_inbox_first(std::string_view value) {
  if (value.empty() || value.size() > 20) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

std::filesystem::path RelayClient::inbox_journal_file() const {
  return inbox_journal_path(identity_path, account_id());
}

RelayResult<void> RelayClient::load_journal() {
  if (journal) return {};
  auto read = read_journal(inbox_journal_file());
  if (!read) return relay_fail(RelayError::Kind::Storage, read.error());
  journal_on_disk = *read;
  journal = std::move(*read);
  return {};
}

RelayResult<void> RelayClient::store_journal() {
  if (*journal == journal_on_disk) return {};
  if (auto written = write_journal(inbox_journal_file(), *journal); !written) {
    return relay_fail(RelayError::Kind::Storage, written.error());
  }
  journal_on_disk = *journal;
  return {};
}

// One signed inbox request. The acknowledged form tells the relay which items
// the journal on disk holds; a relay that has never answered it with a first
// number may predate it, and gets the old form after a refusal.
RelayResult<Bytes> RelayClient::fetch_inbox_items(std::string_view server) {
  const bool known_acknowledging = journal->server == server;
  const std::uint64_t acknowledged = journal_on_disk.acknowledged_on(server);
  for (bool acknowledging : {true, false}) {
    last_fetch_ms = std::max(signal::now_millis(), last_fetch_ms + 1);
    const std::string key_hex = hex_lower(account.identity_key());
    HttpRequest request;
    request.url = std::string(server) + "/messages/" + account_id();
    request.answer_headers.emplace_back(signal::labels::kInboxFirstHeader);
    request.body_limit = kMaxInboxAnswerSize;
    if (acknowledging) {
      const Bytes signature =
          account.sign(signal::inbox_fetch_signing_input(account_id(), last_fetch_ms, acknowledged));
      request.headers.emplace_back(signal::labels::kInboxAuthHeader,
                                   inbox_auth_value(key_hex, last_fetch_ms, acknowledged, hex_lower(signature)));
    } else {
      const Bytes signature = account.sign(signal::inbox_fetch_signing_input(account_id(), last_fetch_ms));
      request.headers.emplace_back(signal::labels::kInboxAuthHeader,
                                   inbox_auth_value(key_hex, last_fetch_ms, hex_lower(signature)));
    }
    auto response = relay_agent().send(request);
    if (!response) return std::unexpected(std::move(response.error()));
    const bool refused = response->status == 400 || response->status == 401 || response->status == 403;
    if (acknowledging && refused && !known_acknowledging) continue;
    if (auto status = check_status(*response); !status) return std::unexpected(std::move(status.error()));
    const std::string first_text = header_value(response->headers, signal::labels::kInboxFirstHeader);
    auto body = read_response_body(std::move(*response));
    if (!body) return body;
    auto items = signal::split_frames(*body);
    if (!items) return relay_fail(RelayError::Kind::Protocol, "bad batch");

    std::optional<std::uint64_t> first;
    if (acknowledging && !first_text.empty()) {
      first = parse_inbox_first(first_text);
      if (!first || !plausible_first(*first, acknowledged, items->size())) {
        return relay_fail(RelayError::Kind::Protocol, "bad inbox first number");
      }
    }
    if (first && !known_acknowledging) {
      // Another relay's numbers mean nothing here.
      journal->server = std::string(server);
      journal->acknowledged = 0;
    }
    std::uint64_t sequence = first.value_or(0);
    for (const Bytes& item : *items) {
      // An item the journal holds already (a fetch whose acknowledgement never
      // arrived) is not opened twice.
      const bool seen = first && sequence <= journal->acknowledged;
      if (!seen) {
        // An item that does not open or parse costs only itself.
        if (auto opened = account.open_sealed(item)) {
          if (read_inbox_item(opened->sender, opened->plaintext, opened->key_changed)) {
            journal->add(std::move(opened->sender), opened->key_changed, std::move(opened->plaintext));
          }
        } else {
          // The reason goes to the log only. When the sender is proven, the
          // page is told once that a message from them did not open; a
          // forged item has nobody to tell about.
          std::fprintf(stderr, "inbox: a message could not be opened: %s\n", opened.error().text.c_str());
          if (auto& sender = opened.error().refused_sender) {
            journal->add_refusal(std::move(*sender),
                                 opened.error().without_pq_ratchet ? Refusal::OldSession : Refusal::Refused,
                                 item_digest(item));
          }
        }
      }
      if (first) {
        journal->acknowledged = std::max(journal->acknowledged, sequence);
        ++sequence;
      }
    }
    return std::move(*body);
  }
  return relay_fail(RelayError::Kind::Protocol, "unreachable");
}

RelayResult<std::vector<InboxEvent>> RelayClient::fetch_inbox(std::string_view server,
                                                              std::optional<std::uint64_t> filed) {
  if (auto loaded = load_journal(); !loaded) return std::unexpected(std::move(loaded.error()));
  if (filed && !journal->confirm(*filed)) {
    return relay_fail(RelayError::Kind::Other,
                      "filed number " + std::to_string(*filed) + " is above " + std::to_string(kMaxFiledNumber));
  }

  auto fetched = fetch_inbox_items(server);
  // Recorded before the vault is saved: once the vault holds the advanced
  // sessions, the journal is the only copy of what they opened.
  auto recorded = store_journal();
  if (fetched && recorded) {
    // A failed save is reported; the journal keeps the events for the next poll.
    if (auto saved = save_account(); !saved) return std::unexpected(std::move(saved.error()));
  }

  std::vector<InboxEvent> events;
  for (const JournalEntry& entry : journal->entries) {
    if (auto event = journal_event(entry)) events.push_back(std::move(*event));
  }
  if (events.empty() && !fetched) return std::unexpected(std::move(fetched.error()));
  if (events.empty() && !recorded) return std::unexpected(std::move(recorded.error()));
  if (!filed && !events.empty()) {
    // A caller that does not confirm has the events once this answer is built.
    (void)journal->confirm(events.back().number);  // a number the journal gave out
    (void)store_journal();
  }
  return events;
}

}  // namespace tessarin::client

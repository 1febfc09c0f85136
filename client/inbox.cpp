// The inbox fetch: one signed request for the whole queue, each item opened
// on its own, one save at the end.
#include "client/inbox.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "client/relay_client.h"
#include "client/text.h"
#include "client/transport.h"
#include "wire/frames.h"
#include "wire/inbox_auth.h"
#include "wire/signing.h"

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

// The longest inbox answer: the relay queues at most 1000 messages or 64 MiB
// for an account, and frames each message with a 4-byte length.
constexpr std::size_t kMaxInboxAnswerSize = (std::size_t{64} << 20) + 1000 * 4;

std::filesystem::path RelayClient::inbox_journal_file() const {
  return inbox_journal_path(identity_path, account_id());
}

RelayResult<void> RelayClient::load_journal() {
  if (journal) return {};
  auto read = read_journal(inbox_journal_file());
  if (!read) return relay_fail(RelayError::Kind::Storage, read.error());
  journal_on_disk = *read;
  journal = std::move(*read);
  // A process that ended between the journal write and the vault save left
  // sessions in the vault from before those items: opening them again takes
  // their keys out. Where the vault was saved in time they open as
  // duplicates and change nothing. What they say is in the journal already.
  for (const Bytes& item : journal->unsettled) (void)account.open_sealed(item);
  return {};
}

RelayResult<void> RelayClient::store_journal() {
  if (*journal == journal_on_disk) return {};
  if (auto written = write_journal(inbox_journal_file(), *journal); !written) {
    return relay_fail(RelayError::Kind::Storage, "cannot write the inbox journal: " + written.error());
  }
  journal_on_disk = *journal;
  return {};
}

RelayResult<void> RelayClient::save_and_settle() {
  if (auto saved = save_account(); !saved) return saved;
  // The vault now holds every session the journal's sealed items advanced.
  if (journal && !journal->unsettled.empty()) {
    journal->unsettled.clear();
    (void)store_journal();  // kept items only cost a harmless second opening at the next start
  }
  return {};
}

// One signed inbox request. The acknowledged form tells the relay which items
// the journal on disk holds; a relay that has never answered it with a first
// number may predate it, and gets the old form after a refusal.
RelayResult<RelayClient::InboxBatch> RelayClient::fetch_inbox_items(std::string_view server) {
  const bool known_acknowledging = journal->server == server;
  const std::uint64_t acknowledged = journal_on_disk.acknowledged_on(server);
  for (bool acknowledging : {true, false}) {
    last_fetch_ms = std::max(signal::now_millis(), last_fetch_ms + 1);
    const Bytes identity_key = account.identity_key();
    HttpRequest request;
    request.url = std::string(server) + "/messages/" + account_id();
    request.answer_headers.emplace_back(wire::kInboxFirstHeader);
    request.body_limit = kMaxInboxAnswerSize;
    if (acknowledging) {
      const Bytes signature =
          account.sign(wire::inbox_fetch_signing_input(account_id(), last_fetch_ms, acknowledged));
      request.headers.emplace_back(wire::kInboxAuthHeader,
                                   wire::inbox_auth_value(identity_key, last_fetch_ms, acknowledged, signature));
    } else {
      const Bytes signature = account.sign(wire::inbox_fetch_signing_input(account_id(), last_fetch_ms));
      request.headers.emplace_back(wire::kInboxAuthHeader,
                                   wire::inbox_auth_value(identity_key, last_fetch_ms, std::nullopt, signature));
    }
    auto response = relay_agent().send(request);
    if (!response) return std::unexpected(std::move(response.error()));
    const bool refused = response->status == 400 || response->status == 401 || response->status == 403;
    if (acknowledging && refused && !known_acknowledging) continue;
    if (auto status = check_status(*response); !status) return std::unexpected(std::move(status.error()));
    const std::string first_text = header_value(response->headers, wire::kInboxFirstHeader);
    auto body = read_response_body(std::move(*response));
    if (!body) return std::unexpected(std::move(body.error()));
    auto items = wire::split_frames(*body);
    if (!items) return relay_fail(RelayError::Kind::Protocol, "bad batch");

    InboxBatch batch{std::move(*items), std::nullopt};
    if (acknowledging && !first_text.empty()) {
      batch.first = wire::parse_inbox_first(first_text);
      if (!batch.first || !plausible_first(*batch.first, acknowledged, batch.items.size())) {
        return relay_fail(RelayError::Kind::Protocol, "bad inbox first number");
      }
    }
    if (batch.first && !known_acknowledging) {
      // Another relay's numbers mean nothing here.
      journal->server = std::string(server);
      journal->acknowledged = 0;
    }
    return batch;
  }
  return relay_fail(RelayError::Kind::Protocol, "unreachable");
}

std::optional<RelayError> RelayClient::open_batch(const InboxBatch& batch) {
  std::uint64_t sequence = batch.first.value_or(0);
  const auto started = inbox_clock();
  bool opened_one = false;
  for (const Bytes& item : batch.items) {
    // An item the journal holds already (a fetch whose acknowledgement never
    // arrived) is not opened twice.
    const bool seen = batch.first && sequence <= journal->acknowledged;
    if (!seen) {
      // Only a relay that takes acknowledgements keeps what is left.
      if (batch.first && opened_one && inbox_clock() - started >= kInboxWorkBudget) return std::nullopt;
      opened_one = true;
      auto opened = account.open_sealed(item);
      if (!opened && opened.error().local) {
        // Nothing is wrong with the item: it and every later one stay on the
        // relay, unacknowledged, and the poll says why.
        RelayError held{RelayError::Kind::Crypto, "a message could not be opened yet: " + opened.error().text};
        if (batch.first) return held;
        std::fprintf(stderr, "inbox: %s\n", held.display().c_str());
      } else if (opened) {
        journal->unsettled.push_back(item);
        // An item that does not parse costs only itself.
        if (read_inbox_item(opened->sender, opened->plaintext, opened->key_changed)) {
          journal->add(std::move(opened->sender), opened->key_changed, std::move(opened->plaintext));
        }
      } else {
        // Proven bad: forged, not for us, a duplicate, or refused by the
        // session. The reason goes to the log only. When the sender is
        // proven, the page is told once that a message from them did not
        // open; a forged item has nobody to tell about.
        std::fprintf(stderr, "inbox: a message could not be opened: %s\n", opened.error().text.c_str());
        if (auto& sender = opened.error().refused_sender) {
          journal->unsettled.push_back(item);
          journal->add_refusal(std::move(*sender),
                               opened.error().without_pq_ratchet ? Refusal::OldSession : Refusal::Refused,
                               item_digest(item));
        }
      }
    }
    if (batch.first) {
      journal->acknowledged = std::max(journal->acknowledged, sequence);
      ++sequence;
    }
  }
  return std::nullopt;
}

RelayResult<std::vector<InboxEvent>> RelayClient::fetch_inbox(std::string_view server,
                                                              std::optional<std::uint64_t> filed) {
  if (auto loaded = load_journal(); !loaded) return std::unexpected(std::move(loaded.error()));
  if (filed && !journal->confirm(*filed)) {
    return relay_fail(RelayError::Kind::Other,
                      "filed number " + std::to_string(*filed) + " is above " + std::to_string(kMaxFiledNumber));
  }

  auto batch = fetch_inbox_items(server);
  std::optional<RelayError> held_back;
  std::optional<signal::Account> before_batch;
  if (batch) {
    reached(Step::ReceiveAcknowledged);
    // Opening advances sessions that only the journal can account for.
    if (!batch->items.empty()) before_batch.emplace(account);
    held_back = open_batch(*batch);
  }
  // Recorded before the vault is saved: once the vault holds the advanced
  // sessions, the journal is the only copy of what they opened.
  if (auto recorded = store_journal(); !recorded) {
    // Nothing unrecorded is handed out: the items stay on the relay, and the
    // sessions go back to where they were so that they open once space returns.
    *journal = journal_on_disk;
    if (before_batch) account = std::move(*before_batch);
    return std::unexpected(std::move(recorded.error()));
  }
  before_batch.reset();
  if (batch) {
    reached(Step::ReceiveJournaled);
    // A failed save is reported; the journal keeps the events for the next poll.
    if (auto saved = save_and_settle(); !saved) return std::unexpected(std::move(saved.error()));
    reached(Step::ReceiveSaved);
  }

  std::vector<InboxEvent> events;
  for (const JournalEntry& entry : journal->entries) {
    if (auto event = journal_event(entry)) events.push_back(std::move(*event));
  }
  if (events.empty() && !batch) return std::unexpected(std::move(batch.error()));
  if (events.empty() && held_back) return std::unexpected(std::move(*held_back));
  if (!filed && !events.empty()) {
    // A caller that does not confirm has the events once this answer is built.
    (void)journal->confirm(events.back().number);  // a number the journal gave out
    (void)store_journal();
  }
  return events;
}

}  // namespace tessarin::client

// The inbox fetch: one signed request for the whole queue, each item opened
// on its own, the journal written, then one save at the end.
#include "client/inbox.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "client/text.h"
#include "client/transport.h"
#include "wire/frames.h"
#include "wire/inbox_auth.h"
#include "wire/signing.h"

namespace tessarin::client {
namespace {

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

// The longest inbox answer: the relay queues at most 1000 messages or 64 MiB
// for an account, and frames each message with a 4-byte length.
constexpr std::size_t kMaxInboxAnswerSize = (std::size_t{64} << 20) + 1000 * 4;

RelayResult<void> Inbox::load(signal::Account& account) {
  if (journal_) return {};
  auto read = read_journal(journal_path_);
  if (!read) return relay_fail(RelayError::Kind::Storage, read.error());
  journal_on_disk_ = *read;
  journal_ = std::move(*read);
  // A process that ended between the journal write and the vault save left
  // sessions in the vault from before those items: opening them again takes
  // their keys out. Where the vault was saved in time they open as
  // duplicates and change nothing. What they say is in the journal already.
  for (const Bytes& item : journal_->unsettled) (void)account.open_sealed(item);
  return {};
}

RelayResult<void> Inbox::store_journal() {
  if (*journal_ == journal_on_disk_) return {};
  if (auto written = write_journal(journal_path_, *journal_); !written) {
    return relay_fail(RelayError::Kind::Storage, "cannot write the inbox journal: " + written.error());
  }
  journal_on_disk_ = *journal_;
  return {};
}

RelayResult<void> Inbox::save_and_settle(const signal::Account& account, VaultFile& vault) {
  if (auto saved = vault.save(account); !saved) return saved;
  // The vault now holds every session the journal's sealed items advanced.
  if (journal_ && !journal_->unsettled.empty()) {
    journal_->unsettled.clear();
    (void)store_journal();  // kept items only cost a harmless second opening at the next start
  }
  return {};
}

// One signed inbox request. The acknowledged form tells the relay which items
// the journal on disk holds; a relay that has never answered it with a first
// number may predate it, and gets the old form after a refusal.
RelayResult<Inbox::Batch> Inbox::fetch_items(const Relay& relay, const signal::Account& account) {
  const std::string& server = relay.base_url();
  const std::string account_id = account.account_id();
  const bool known_acknowledging = journal_->server == server;
  const std::uint64_t acknowledged = journal_on_disk_.acknowledged_on(server);
  for (bool acknowledging : {true, false}) {
    last_fetch_ms_ = std::max(signal::now_millis(), last_fetch_ms_ + 1);
    const Bytes identity_key = account.identity_key();
    HttpRequest request;
    request.url = relay.url("/messages/" + account_id);
    request.answer_headers.emplace_back(wire::kInboxFirstHeader);
    request.body_limit = kMaxInboxAnswerSize;
    if (acknowledging) {
      const Bytes signature =
          account.sign(wire::inbox_fetch_signing_input(account_id, last_fetch_ms_, acknowledged));
      request.headers.emplace_back(wire::kInboxAuthHeader,
                                   wire::inbox_auth_value(identity_key, last_fetch_ms_, acknowledged, signature));
    } else {
      const Bytes signature = account.sign(wire::inbox_fetch_signing_input(account_id, last_fetch_ms_));
      request.headers.emplace_back(wire::kInboxAuthHeader,
                                   wire::inbox_auth_value(identity_key, last_fetch_ms_, std::nullopt, signature));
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

    Batch batch{std::move(*items), std::nullopt};
    if (acknowledging && !first_text.empty()) {
      batch.first = wire::parse_inbox_first(first_text);
      if (!batch.first || !plausible_first(*batch.first, acknowledged, batch.items.size())) {
        return relay_fail(RelayError::Kind::Protocol, "bad inbox first number");
      }
    }
    if (batch.first && !known_acknowledging) {
      // Another relay's numbers mean nothing here.
      journal_->server = std::string(server);
      journal_->acknowledged = 0;
    }
    return batch;
  }
  return relay_fail(RelayError::Kind::Protocol, "unreachable");
}

std::optional<RelayError> Inbox::open_batch(const Batch& batch, signal::Account& account) {
  std::uint64_t sequence = batch.first.value_or(0);
  const auto started = clock_();
  bool opened_one = false;
  for (const Bytes& item : batch.items) {
    // An item the journal holds already (a fetch whose acknowledgement never
    // arrived) is not opened twice.
    const bool seen = batch.first && sequence <= journal_->acknowledged;
    if (!seen) {
      // Only a relay that takes acknowledgements keeps what is left.
      if (batch.first && opened_one && clock_() - started >= kWorkBudget) return std::nullopt;
      opened_one = true;
      auto opened = account.open_sealed(item);
      if (!opened && opened.error().local) {
        // Nothing is wrong with the item: it and every later one stay on the
        // relay, unacknowledged, and the poll says why.
        RelayError held{RelayError::Kind::Crypto, "a message could not be opened yet: " + opened.error().text};
        if (batch.first) return held;
        std::fprintf(stderr, "inbox: %s\n", held.display().c_str());
      } else if (opened) {
        journal_->unsettled.push_back(item);
        // An item that does not parse costs only itself.
        if (read_inbox_item(opened->sender, opened->plaintext, opened->key_changed)) {
          journal_->add(std::move(opened->sender), opened->key_changed, std::move(opened->plaintext));
        }
      } else {
        // Proven bad: forged, not for us, a duplicate, or refused by the
        // session. The reason goes to the log only. When the sender is
        // proven, the page is told once that a message from them did not
        // open; a forged item has nobody to tell about.
        std::fprintf(stderr, "inbox: a message could not be opened: %s\n", opened.error().text.c_str());
        if (auto& sender = opened.error().refused_sender) {
          journal_->unsettled.push_back(item);
          journal_->add_refusal(std::move(*sender),
                               opened.error().refusal,
                               item_digest(item));
        }
      }
    }
    if (batch.first) {
      journal_->acknowledged = std::max(journal_->acknowledged, sequence);
      ++sequence;
    }
  }
  return std::nullopt;
}

RelayResult<std::vector<InboxEvent>> Inbox::fetch(const Relay& relay, signal::Account& account, VaultFile& vault,
                                                  const StepHook& step_hook, std::optional<std::uint64_t> filed) {
  if (auto loaded = load(account); !loaded) return std::unexpected(std::move(loaded.error()));
  if (filed && !journal_->confirm(*filed)) {
    return relay_fail(RelayError::Kind::Other,
                      "filed number " + std::to_string(*filed) + " is above " + std::to_string(kMaxFiledNumber));
  }

  auto batch = fetch_items(relay, account);
  std::optional<RelayError> held_back;
  std::optional<signal::Account> before_batch;
  if (batch) {
    reach(step_hook, Step::ReceiveAcknowledged);
    // Opening advances sessions that only the journal can account for.
    if (!batch->items.empty()) before_batch.emplace(account);
    held_back = open_batch(*batch, account);
  }
  // Recorded before the vault is saved: once the vault holds the advanced
  // sessions, the journal is the only copy of what they opened.
  if (auto recorded = store_journal(); !recorded) {
    // Nothing unrecorded is handed out: the items stay on the relay, and the
    // sessions go back to where they were so that they open once space returns.
    *journal_ = journal_on_disk_;
    if (before_batch) account = std::move(*before_batch);
    return std::unexpected(std::move(recorded.error()));
  }
  before_batch.reset();
  if (batch) {
    reach(step_hook, Step::ReceiveJournaled);
    // A failed save is reported; the journal keeps the events for the next poll.
    if (auto saved = save_and_settle(account, vault); !saved) return std::unexpected(std::move(saved.error()));
    reach(step_hook, Step::ReceiveSaved);
  }

  std::vector<InboxEvent> events;
  for (const JournalEntry& entry : journal_->entries) {
    if (auto event = journal_event(entry)) events.push_back(std::move(*event));
  }
  if (events.empty() && !batch) return std::unexpected(std::move(batch.error()));
  if (events.empty() && held_back) return std::unexpected(std::move(*held_back));
  if (!filed && !events.empty()) {
    // A caller that does not confirm has the events once this answer is built.
    (void)journal_->confirm(events.back().number);  // a number the journal gave out
    (void)store_journal();
  }
  return events;
}

}  // namespace tessarin::client

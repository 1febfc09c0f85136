// A send or a receive stopped between two of its steps, as a kill would stop
// it, then the account opened again from its files: the conversation that
// follows loses nothing, shows nothing twice, and no message key is used for
// two messages.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "accounts.h"
#include "client/transport.h"
#include "protocol/session_state.h"
#include "signal/vault.h"

namespace tessarin::client {
namespace {

using testing::message_of;
using testing::new_account;
using testing::text_of;
using testing::RelayProcess;
using testing::TestAccount;
using Step = RelayClient::Step;

// Thrown from the step hook: everything after the step is skipped, and what
// the files hold is what a kill there would leave.
struct Stopped {};

// Messages each way after the restart, posted in rounds so that the ratchet
// turns (and the post-quantum ratchet completes epochs) many times.
constexpr int kFurtherMessages = 200;
constexpr int kRound = 20;

// The sending chain position a sealed message used: its ratchet key and index.
using ChainPosition = std::pair<Bytes, std::uint32_t>;

ChainPosition last_sealed_position(const RelayClient& client, const std::string& peer) {
  auto record =
      client.account.key_store().sessions().load_session(signal::ProtocolAddress{peer, 1}).value_or(std::nullopt);
  if (!record || !record->current_state() || !record->current_state()->sender_chain) return {};
  const auto& chain = *record->current_state()->sender_chain;
  return {chain.ratchet_key.serialize(), chain.chain_key.index - 1};
}

class CrashPointTest : public ::testing::TestWithParam<Step> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(claim_username(*alice_, "alice"));
    ASSERT_TRUE(claim_username(*bob_, "bob"));
    // Sessions both ways, with the ratchet turned once.
    send_logged(alice_, bob_, "hello bob");
    receive_all(bob_);
    send_logged(bob_, alice_, "hello alice");
    receive_all(alice_);
  }
  const std::string& server() const { return relay_.base_url(); }

  // Sends through the real path, noting the chain position of what was posted.
  void send_logged(TestAccount& from, TestAccount& to, const std::string& text) {
    sent_[from->account_id()].push_back(text);
    from->step_hook = [&, peer = to->account_id()](Step step) {
      if (step == Step::SendPosted) note_position(from, peer);
    };
    auto sent = send_message(*from, to->account_id(), text, {});
    from->step_hook = nullptr;
    ASSERT_TRUE(sent) << sent.error().display();
  }

  // Seals and posts without the vault save of a send, for the bulk after the
  // restart; the receiving side's fetches still save.
  void post_quickly(TestAccount& from, TestAccount& to, const std::string& text) {
    sent_[from->account_id()].push_back(text);
    auto sealed = from->account.seal(to->account_id(), pad_plaintext(build_message_envelope("x", text, {})));
    ASSERT_TRUE(sealed) << sealed.error();
    note_position(from, to->account_id());
    ASSERT_TRUE(http_post_bytes(server() + "/messages/" + to->account_id(), *sealed));
  }

  void note_position(TestAccount& from, const std::string& peer) {
    const auto position = last_sealed_position(*from, peer);
    EXPECT_TRUE(positions_[from->account_id()].insert(position).second)
        << "a chain index used twice: " << position.second;
  }

  // Fetches and files everything waiting, confirming as the page does.
  void receive_all(TestAccount& account) {
    auto& filed = filed_[account->account_id()];
    auto events = account->fetch_inbox(last_filed_[account->account_id()]);
    ASSERT_TRUE(events) << events.error().display();
    for (const auto& event : *events) {
      if (event.number <= last_filed_[account->account_id()]) continue;
      last_filed_[account->account_id()] = event.number;
      EXPECT_EQ(event.kind(), InboxEventKind::Message);
      ++filed[text_of(event)];
    }
  }

  // The account as a new process opens it: vault and journal from disk.
  void restart(TestAccount& account) {
    const RelayClient& old = *account;
    auto blob = signal::open_vault(to_bytes(old.vault.passphrase()), testing::read_file(old.vault.path()));
    ASSERT_TRUE(blob);
    auto opened = signal::Account::from_blob(*blob);
    ASSERT_TRUE(opened);
    account.client = std::make_unique<RelayClient>(old.relay, std::move(*opened),
                                                   VaultFile(old.vault.path(), old.vault.passphrase()),
                                                   old.username);
  }

  // Every text sent to `account` was filed exactly once, and nothing else.
  void expect_each_once(const TestAccount& account, const TestAccount& sender) {
    const auto& filed = filed_[account.client->account_id()];
    std::size_t missing = 0, twice = 0;
    for (const auto& text : sent_[sender.client->account_id()]) {
      const auto found = filed.find(text);
      if (found == filed.end()) ++missing;
      else if (found->second > 1) ++twice;
    }
    EXPECT_EQ(missing, 0u) << "of " << sent_[sender.client->account_id()].size();
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(filed.size(), sent_[sender.client->account_id()].size());
  }

  // Every message Alice was sent so far has arrived, so her sessions keep
  // no key of a skipped one: in particular none of a message already read.
  void expect_no_key_of_read_messages() {
    for (const auto& [address, record] : alice_->account.key_store().sessions().records()) {
      ASSERT_TRUE(record.current_state());
      for (const auto& chain : record.current_state()->receiver_chains) {
        EXPECT_TRUE(chain.skipped_keys.empty()) << chain.skipped_keys.size() << " keys kept for " << address.name;
      }
    }
  }

  void go_on_and_check();

  RelayProcess relay_{4};
  TestAccount alice_ = new_account("alice", server());
  TestAccount bob_ = new_account("bob", server());
  std::map<std::string, std::vector<std::string>> sent_;
  std::map<std::string, std::map<std::string, int>> filed_;
  std::map<std::string, std::uint64_t> last_filed_;
  std::map<std::string, std::set<ChainPosition>> positions_;
};

bool is_send_step(Step step) { return step == Step::SendSealed || step == Step::SendSaved || step == Step::SendPosted; }

TEST_P(CrashPointTest, RestartLosesNothingShowsNothingTwiceAndReusesNoKey) {
  const Step stop_at = GetParam();
  if (is_send_step(stop_at)) {
    alice_->step_hook = [&](Step step) {
      if (step == Step::SendPosted) note_position(alice_, bob_->account_id());
      if (step == Step::SendPosted) sent_[alice_->account_id()].push_back("stopped");
      if (step == stop_at) throw Stopped{};
    };
    EXPECT_THROW((void)send_message(*alice_, "bob", "stopped", {}), Stopped);
  } else {
    send_logged(bob_, alice_, "waiting 1");
    send_logged(bob_, alice_, "waiting 2");
    alice_->step_hook = [&](Step step) {
      if (step == stop_at) throw Stopped{};
    };
    EXPECT_THROW((void)alice_->fetch_inbox(last_filed_[alice_->account_id()]), Stopped);
  }
  restart(alice_);
  go_on_and_check();
}

// A burst of sends shares one save, stopped before it, between it and the
// posts, or between two posts: what was posted arrives once and no chain
// position of it is used again.
class QueuedSendCrashTest : public CrashPointTest {};

TEST_P(QueuedSendCrashTest, RestartLosesNothingShowsNothingTwiceAndReusesNoKey) {
  const Step stop_at = GetParam();
  const std::vector<OutgoingMessage> burst = {
      {bob_->account_id(), "burst 1", {}}, {bob_->account_id(), "burst 2", {}}, {bob_->account_id(), "burst 3", {}}};
  // All three are sealed on one chain, one index after another.
  ChainPosition last_sealed;
  std::size_t posted = 0;
  alice_->step_hook = [&](Step step) {
    if (step == Step::SendSealed) last_sealed = last_sealed_position(*alice_, bob_->account_id());
    if (step == Step::SendPosted) {
      const auto index = last_sealed.second - static_cast<std::uint32_t>(burst.size() - 1 - posted);
      EXPECT_TRUE(positions_[alice_->account_id()].insert({last_sealed.first, index}).second)
          << "a chain index used twice: " << index;
      sent_[alice_->account_id()].push_back(burst[posted].text);
      ++posted;
    }
    if (step == stop_at) throw Stopped{};
  };
  EXPECT_THROW((void)send_messages(*alice_, burst), Stopped);
  restart(alice_);
  go_on_and_check();
}

// The conversation after a restart goes on: a save-backed send first, then
// the bulk; every message arrives once and Alice keeps no key of one read.
void CrashPointTest::go_on_and_check() {
  send_logged(alice_, bob_, "after the restart");
  for (int round = 0; round < kFurtherMessages / kRound; ++round) {
    for (int i = 0; i < kRound; ++i) {
      const std::string n = std::to_string(round * kRound + i);
      post_quickly(alice_, bob_, "a" + n);
      post_quickly(bob_, alice_, "b" + n);
    }
    receive_all(bob_);
    receive_all(alice_);
    if (round == 0) expect_no_key_of_read_messages();
  }
  receive_all(bob_);
  receive_all(alice_);
  expect_each_once(bob_, alice_);
  expect_each_once(alice_, bob_);
}

std::string step_name(const ::testing::TestParamInfo<Step>& info) {
  switch (info.param) {
    case Step::SendSealed: return "SendSealed";
    case Step::SendSaved: return "SendSaved";
    case Step::SendPosted: return "SendPosted";
    case Step::ReceiveJournaled: return "ReceiveJournaled";
    case Step::ReceiveSaved: return "ReceiveSaved";
    case Step::ReceiveAcknowledged: return "ReceiveAcknowledged";
  }
  return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashPointTest,
                         ::testing::Values(Step::SendSealed, Step::SendSaved, Step::SendPosted,
                                           Step::ReceiveAcknowledged, Step::ReceiveJournaled, Step::ReceiveSaved),
                         step_name);
INSTANTIATE_TEST_SUITE_P(Steps, QueuedSendCrashTest,
                         ::testing::Values(Step::SendSealed, Step::SendSaved, Step::SendPosted), step_name);

}  // namespace
}  // namespace tessarin::client

// The inbox journal: its file, and the fetch that keeps every opened message
// until the caller confirms it, across a restart and an answer cut short.
#include "client/inbox_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>

#include "accounts.h"
#include "client/relay_client.h"
#include "client/transport.h"
#include "local_server.h"
#include "signal/vault.h"
#include "tests/support/pre_pq_message.h"
#include "wire/frames.h"

namespace tessarin::client {
namespace {

using testing::message_of;
using testing::new_account;
using testing::text_of;
using testing::RelayProcess;
using testing::TestAccount;

InboxJournal sample_journal() {
  InboxJournal journal{"http://127.0.0.1:1", 7, 4, {}, {}, {}};
  journal.entries.push_back({2, std::string(32, 'b'), false, Bytes{1, 2, 3}});
  journal.entries.push_back({3, std::string(32, 'c'), true, Bytes{}});
  return journal;
}

TEST(InboxJournalFile, RoundTripsAndRefusesDamage) {
  const InboxJournal journal = sample_journal();
  const Bytes encoded = encode_journal(journal);
  EXPECT_EQ(decode_journal(encoded), journal);
  InboxJournal with_refusals = journal;
  with_refusals.add_refusal(std::string(32, 'd'), Refusal::OldSession, item_digest(to_bytes("item 1")));
  with_refusals.add_refusal(std::string(32, 'e'), Refusal::Refused, item_digest(to_bytes("item 2")));
  EXPECT_EQ(decode_journal(encode_journal(with_refusals)), with_refusals);
  InboxJournal unsettled = with_refusals;
  unsettled.unsettled = {to_bytes("sealed item"), Bytes{}, Bytes(300, 7)};
  EXPECT_EQ(decode_journal(encode_journal(unsettled)), unsettled);

  auto with_items = [](std::vector<Bytes> items) { return wire::join_frames(items); };
  auto u64 = [](std::uint64_t v) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return out;
  };
  auto entry = [&](std::uint64_t number, std::uint8_t flag) {
    return wire::join_frames(std::vector<Bytes>{u64(number), to_bytes("b"), Bytes{flag}, Bytes{9}});
  };
  auto refusal = [&](Bytes plaintext, Bytes why) {
    return wire::join_frames(std::vector<Bytes>{u64(3), to_bytes("b"), Bytes{0}, std::move(plaintext), std::move(why)});
  };
  const Bytes magic = to_bytes("tessarin inbox journal v2");
  const Bytes no_digests;
  // A file written before refused items were remembered has no digests.
  const Bytes older = with_items({to_bytes("tessarin inbox journal v1"), to_bytes("s"), u64(5), u64(9), entry(3, 1)});
  const InboxJournal read_older{"s", 5, 9, {}, {}, {JournalEntry{3, "b", true, Bytes{9}}}};
  EXPECT_EQ(decode_journal(older), read_older);
  // Nor one written before sealed items were kept until the vault is saved.
  EXPECT_EQ(decode_journal(with_items({magic, to_bytes("s"), u64(5), u64(9), no_digests, entry(3, 1)})), read_older);
  const Bytes current = to_bytes("tessarin inbox journal v3");

  const std::vector<std::pair<const char*, Bytes>> damaged = {
      {"cut short", Bytes(encoded.begin(), encoded.end() - 1)},
      {"other magic", with_items({to_bytes("tessarin inbox journal v4"), to_bytes("s"), u64(0), u64(1), no_digests})},
      {"no unsettled items", with_items({current, to_bytes("s"), u64(0), u64(1), no_digests})},
      {"unsettled items cut short", with_items({current, to_bytes("s"), u64(0), u64(1), no_digests, Bytes{0, 0, 0, 5}})},
      {"no next number", with_items({magic, to_bytes("s"), u64(0)})},
      {"no digests", with_items({magic, to_bytes("s"), u64(0), u64(1)})},
      {"digest cut short", with_items({magic, to_bytes("s"), u64(0), u64(1), Bytes(33)})},
      {"too many digests", with_items({magic, to_bytes("s"), u64(0), u64(1), Bytes(32 * (kRememberedRefusals + 1))})},
      {"next number 0", with_items({magic, to_bytes("s"), u64(0), u64(0), no_digests})},
      {"short acknowledged", with_items({magic, to_bytes("s"), Bytes(7), u64(1), no_digests})},
      {"entry at the next number", with_items({magic, to_bytes("s"), u64(0), u64(2), no_digests, entry(2, 0)})},
      {"entries out of order",
       with_items({magic, to_bytes("s"), u64(0), u64(9), no_digests, entry(3, 0), entry(2, 0)})},
      {"flag not 0 or 1", with_items({magic, to_bytes("s"), u64(0), u64(9), no_digests, entry(3, 2)})},
      {"unknown refusal", with_items({magic, to_bytes("s"), u64(0), u64(9), no_digests, refusal({}, Bytes{3})})},
      {"refusal of no kind", with_items({magic, to_bytes("s"), u64(0), u64(9), no_digests, refusal({}, Bytes{0})})},
      {"refusal with a plaintext",
       with_items({magic, to_bytes("s"), u64(0), u64(9), no_digests, refusal({9}, Bytes{1})})},
  };
  for (const auto& [what, bytes] : damaged) EXPECT_FALSE(decode_journal(bytes)) << what;
}

// A refused item that comes again is recognised by its bytes, among the latest
// kRememberedRefusals refusals; older ones are forgotten first.
TEST(InboxJournalFile, RefusedItemIsAnnouncedOnceWhileRemembered) {
  InboxJournal journal;
  const auto item = [](std::size_t i) { return item_digest(to_bytes("item " + std::to_string(i))); };
  EXPECT_TRUE(journal.add_refusal("b", Refusal::OldSession, item(0)));
  EXPECT_FALSE(journal.add_refusal("b", Refusal::OldSession, item(0)));
  EXPECT_FALSE(journal.add_refusal("c", Refusal::Refused, item(0)));
  ASSERT_EQ(journal.entries.size(), 1u);

  for (std::size_t i = 1; i <= kRememberedRefusals; ++i) EXPECT_TRUE(journal.add_refusal("b", Refusal::Refused, item(i)));
  EXPECT_EQ(journal.refused_items.size(), kRememberedRefusals);
  EXPECT_FALSE(journal.add_refusal("b", Refusal::Refused, item(kRememberedRefusals)));
  EXPECT_TRUE(journal.add_refusal("b", Refusal::Refused, item(0)));  // the oldest was let go
  EXPECT_EQ(decode_journal(encode_journal(journal)), journal);
}

TEST(InboxJournalFile, ConfirmingDropsFiledEntriesAndNumbersAboveThem) {
  InboxJournal journal = sample_journal();
  ASSERT_TRUE(journal.confirm(2));
  ASSERT_EQ(journal.entries.size(), 1u);
  EXPECT_EQ(journal.entries[0].number, 3u);
  EXPECT_EQ(journal.next_number, 4u);
  // A page that has filed more than the journal ever numbered (the file was
  // lost) must never get a new event under a number it has seen.
  ASSERT_TRUE(journal.confirm(10));
  EXPECT_TRUE(journal.entries.empty());
  journal.add("b", false, {});
  EXPECT_EQ(journal.entries.back().number, 11u);
  EXPECT_EQ(journal.acknowledged_on("http://127.0.0.1:1"), 7u);
  EXPECT_EQ(journal.acknowledged_on("http://127.0.0.1:2"), 0u);
}

// Confirming sets the next number above the confirmed one; a number that
// leaves no room above it is refused and changes nothing, and whatever is
// confirmed, the journal numbers its next entry and still reads back.
TEST(InboxJournalFile, ConfirmingANumberWithoutRoomAboveItIsRefused) {
  struct Case {
    std::uint64_t filed;
    bool taken;
  };
  const Case cases[] = {
      {kMaxFiledNumber, true},
      {kMaxFiledNumber + 1, false},
      {UINT64_MAX - 1, false},
      {UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    InboxJournal journal = sample_journal();
    EXPECT_EQ(journal.confirm(c.filed), c.taken) << c.filed;
    if (!c.taken) {
      EXPECT_EQ(journal, sample_journal()) << c.filed;
    }
    journal.add("b", false, {});
    EXPECT_GT(journal.entries.back().number, c.taken ? c.filed : 3u) << c.filed;
    EXPECT_EQ(decode_journal(encode_journal(journal)), journal) << c.filed;
  }
}

class InboxJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(claim_username(*alice_, "alice"));
    ASSERT_TRUE(claim_username(*bob_, "bob"));
  }
  const std::string& server() const { return relay_.base_url(); }

  void send_texts(int from, int to) {
    for (int i = from; i <= to; ++i) {
      std::string text = "m";
      text += std::to_string(i);
      ASSERT_TRUE(send_message(*bob_, alice_->account_id(), text, {}));
    }
  }

  // Alice as a new process would open her: the vault and journal from disk.
  RelayClient restarted_alice() {
    auto blob = signal::open_vault(to_bytes(alice_->vault.passphrase()), testing::read_file(alice_.vault()));
    EXPECT_TRUE(blob);
    auto account = signal::Account::from_blob(*blob);
    EXPECT_TRUE(account);
    return RelayClient(alice_->relay, std::move(*account), VaultFile(alice_->vault.path(), alice_->vault.passphrase()),
                       std::nullopt);
  }

  static std::vector<std::string> texts(const RelayResult<std::vector<InboxEvent>>& events) {
    std::vector<std::string> out;
    if (!events) return {events.error().display()};
    for (const auto& event : *events) {
      std::string line = std::to_string(event.number);
      line += ':';
      line += text_of(event);
      out.push_back(std::move(line));
    }
    return out;
  }

  RelayProcess relay_{4};
  TestAccount alice_ = new_account("alice", server());
  TestAccount bob_ = new_account("bob", server());
};

TEST_F(InboxJournalTest, EventsComeAgainUntilConfirmedAcrossARestart) {
  send_texts(1, 3);
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts(alice_->fetch_inbox(0)), (Texts{"1:m1", "2:m2", "3:m3"}));
  // Not confirmed: they come again, and the journal on disk holds them.
  EXPECT_EQ(texts(alice_->fetch_inbox(0)), (Texts{"1:m1", "2:m2", "3:m3"}));
  struct stat info{};
  ASSERT_EQ(::stat(alice_->inbox.journal_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  RelayClient again = restarted_alice();
  send_texts(4, 4);
  EXPECT_EQ(texts(again.fetch_inbox(2)), (Texts{"3:m3", "4:m4"}));
  EXPECT_EQ(texts(again.fetch_inbox(4)), Texts{});
  // Without a confirmation argument each event comes once.
  send_texts(5, 5);
  EXPECT_EQ(texts(again.fetch_inbox()), Texts{"5:m5"});
  EXPECT_EQ(texts(again.fetch_inbox()), Texts{});
}

TEST_F(InboxJournalTest, JournaledEventsComeWhileTheRelayIsUnreachable) {
  send_texts(1, 2);
  ASSERT_EQ(texts(alice_->fetch_inbox(0)), (std::vector<std::string>{"1:m1", "2:m2"}));
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  alice_->relay = Relay(nowhere);
  EXPECT_EQ(texts(alice_->fetch_inbox(1)), std::vector<std::string>{"2:m2"});
  auto none = alice_->fetch_inbox(2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, RelayError::Kind::Network);
}

// A message whose sender's certificate checked out but whose session message
// was refused is journaled like an opened one: once, numbered, until the
// caller confirms it, across a restart. A duplicate, a copy of the refused
// item (a relay replaying it, now or later) and an item that opens for nobody
// leave nothing.
TEST_F(InboxJournalTest, RefusedMessageOfAProvenSenderComesOnceLikeAnyOther) {
  send_texts(1, 1);
  ASSERT_EQ(texts(alice_->fetch_inbox()), std::vector<std::string>{"1:m1"});

  const auto seal_from_bob = [&](std::string_view text) {
    auto sealed = bob_->account.seal(alice_->account_id(), pad_plaintext(build_message_envelope("bob", text, {})));
    EXPECT_TRUE(sealed) << sealed.error();
    return sealed.value_or(Bytes{});
  };
  const Bytes before_pq = tessarin::testing::as_sent_before_pq_ratchet(bob_->account, alice_->account, seal_from_bob("lost"));
  const Bytes current = seal_from_bob("m2");
  const auto post = [&](const Bytes& item) {
    ASSERT_TRUE(http_post_bytes(server() + "/messages/" + alice_->account_id(), item));
  };
  for (const Bytes& item : {before_pq, current, current, before_pq, to_bytes("not a sealed message")}) post(item);

  const auto described = [&](const RelayResult<std::vector<InboxEvent>>& events) {
    std::vector<std::string> out;
    if (!events) return std::vector<std::string>{events.error().display()};
    for (const auto& event : *events) {
      EXPECT_EQ(event.from, bob_->account_id());
      const auto* unopened = std::get_if<Unopened>(&event.payload);
      const std::string reason = !unopened                                ? ""
                                 : unopened->reason == Refusal::OldSession ? "old_session"
                                                                           : "refused";
      out.push_back(std::to_string(event.number) + ':' + (unopened ? "unopened" : "message") + ':' + reason + ':' +
                    text_of(event));
    }
    return out;
  };
  const std::vector<std::string> want{"2:unopened:old_session:", "3:message::m2"};
  EXPECT_EQ(described(alice_->fetch_inbox(1)), want);
  EXPECT_EQ(described(restarted_alice().fetch_inbox(1)), want);
  EXPECT_EQ(described(restarted_alice().fetch_inbox(3)), std::vector<std::string>{});
  post(before_pq);
  EXPECT_EQ(described(restarted_alice().fetch_inbox(3)), std::vector<std::string>{});
}

// A page that sends a filed number with no room above it gets an error; the
// journal on disk stays readable and later fetches deliver everything.
TEST_F(InboxJournalTest, FiledNumberWithoutRoomAboveItFailsThePollAndLosesNothing) {
  send_texts(1, 1);
  auto refused = alice_->fetch_inbox(UINT64_MAX);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RelayError::Kind::Other);
  send_texts(2, 2);
  EXPECT_EQ(texts(restarted_alice().fetch_inbox(0)), (std::vector<std::string>{"1:m1", "2:m2"}));
}

// A relay whose first number would have items taken for ones the journal
// holds (at or below what was acknowledged), or numbered past 2^64 - 1 back
// from 0, fails the fetch and has nothing acknowledged: the items come with
// the next honest answer.
TEST_F(InboxJournalTest, ImplausibleFirstNumberFailsTheFetchAndAcknowledgesNothing) {
  std::mutex mutex;
  std::optional<std::string> forged_first;
  testing::LocalServer proxy;
  proxy.routes().Get(R"(/messages/.*)", [&](const httplib::Request& request, httplib::Response& response) {
    httplib::Client relay(server());
    const std::string auth = request.get_header_value("X-Tessarin-Inbox-Auth");
    auto answer = relay.Get(request.path, {{"X-Tessarin-Inbox-Auth", auth}});
    if (!answer) {
      response.status = 502;
      return;
    }
    response.status = answer->status;
    std::lock_guard lock(mutex);
    response.set_header("X-Tessarin-Inbox-First",
                        forged_first.value_or(answer->get_header_value("X-Tessarin-Inbox-First")));
    response.set_content(answer->body, "application/octet-stream");
  });
  proxy.start();
  alice_->relay = Relay(proxy.base_url());
  const auto forge = [&](std::optional<std::string> first) {
    std::lock_guard lock(mutex);
    forged_first = std::move(first);
  };

  using Texts = std::vector<std::string>;
  send_texts(1, 2);
  ASSERT_EQ(texts(alice_->fetch_inbox(0)), (Texts{"1:m1", "2:m2"}));
  send_texts(3, 4);  // relay numbers 3 and 4, with 1 and 2 acknowledged
  const char* const forged[] = {"0", "1", "2", "18446744073709551615"};
  for (const char* first : forged) {
    forge(first);
    auto fetched = alice_->fetch_inbox(2);
    EXPECT_FALSE(fetched) << first << " gave " << ::testing::PrintToString(texts(fetched));
    if (fetched) continue;
    EXPECT_EQ(fetched.error().kind, RelayError::Kind::Protocol) << first;
    EXPECT_EQ(fetched.error().text, "bad inbox first number") << first;
  }
  forge(std::nullopt);
  EXPECT_EQ(texts(restarted_alice().fetch_inbox(2)), (Texts{"3:m3", "4:m4"}));
}

// A proxy in front of the relay that cuts the next inbox answers in half.
TEST_F(InboxJournalTest, AnswerCutMidTransferThenANormalFetchDeliversEverythingOnce) {
  send_texts(1, 30);
  std::atomic<int> cuts{2};
  testing::LocalServer proxy;
  proxy.routes().Get(R"(/messages/.*)", [&](const httplib::Request& request, httplib::Response& response) {
    httplib::Client relay(server());
    httplib::Headers headers;
    for (const auto& [name, value] : request.headers) {
      if (name == "X-Tessarin-Inbox-Auth") headers.emplace(name, value);
    }
    auto answer = relay.Get(request.path, headers);
    if (!answer) {
      response.status = 502;
      return;
    }
    response.status = answer->status;
    for (const auto& [name, value] : answer->headers) {
      if (name == "X-Tessarin-Inbox-First") response.set_header(name, value);
    }
    auto body = std::make_shared<std::string>(answer->body);
    if (answer->status == 200 && body->size() > 1 && cuts.fetch_sub(1) > 0) {
      response.set_content_provider(body->size(), "application/octet-stream",
                                    [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      sink.write(body->data(), body->size() / 2);
                                      return false;  // the connection drops mid-answer
                                    });
    } else {
      response.set_content(*body, "application/octet-stream");
    }
  });
  proxy.start();
  alice_->relay = Relay(proxy.base_url());

  for (int i = 0; i < 2; ++i) {
    auto cut = alice_->fetch_inbox(0);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, RelayError::Kind::Network);
  }
  std::vector<std::string> want;
  for (int i = 1; i <= 30; ++i) {
    std::string line = std::to_string(i);
    line += ":m";
    line += std::to_string(i);
    want.push_back(std::move(line));
  }
  EXPECT_EQ(texts(alice_->fetch_inbox(0)), want);
  EXPECT_EQ(texts(alice_->fetch_inbox(30)), std::vector<std::string>{});
}

// A journal that cannot be written (a full disk, here a folder in its place)
// hands out nothing: the poll fails with the reason, the messages stay on the
// relay, and once the file can be written they come once each, numbered as if
// nothing had happened.
TEST_F(InboxJournalTest, UnwritableJournalHandsOutNothingAndLosesNothing) {
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts(alice_->fetch_inbox(0)), Texts{});
  const auto journal_file = alice_->inbox.journal_path();
  std::filesystem::remove(journal_file);
  std::filesystem::create_directory(journal_file);
  send_texts(1, 2);
  for (int i = 0; i < 2; ++i) {
    auto refused = alice_->fetch_inbox(0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, RelayError::Kind::Storage);
    EXPECT_TRUE(refused.error().text.starts_with("cannot write the inbox journal")) << refused.error().text;
  }
  send_texts(3, 3);
  std::filesystem::remove(journal_file);
  EXPECT_EQ(texts(alice_->fetch_inbox(0)), (Texts{"1:m1", "2:m2", "3:m3"}));
  EXPECT_EQ(texts(alice_->fetch_inbox(3)), Texts{});
  RelayClient again = restarted_alice();
  EXPECT_EQ(texts(again.fetch_inbox(3)), Texts{});
}

// Temporaries of the journal hold opened messages: reading the journal
// removes them, and only them.
TEST_F(InboxJournalTest, StaleJournalTemporariesAreRemovedAtOpen) {
  const std::string journal = alice_->inbox.journal_path().string();
  const std::vector<std::string> stale = {journal + ".tmp-a1B2c3", journal + ".tmp-XXXXXX"};
  const std::vector<std::string> kept = {journal + ".tmp-a1B2c", journal + ".tmp-a1B2c3.keep",
                                         alice_.vault().string() + ".inbox.tmp-a1B2c3"};
  for (const auto& name : stale) std::ofstream(name) << "opened plaintext";
  for (const auto& name : kept) std::ofstream(name) << "not ours";
  send_texts(1, 1);
  EXPECT_EQ(texts(alice_->fetch_inbox()), std::vector<std::string>{"1:m1"});
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(name)) << name;
}

// A message that cannot be opened for a reason of this machine (here: no
// trust root pinned yet) is no forgery: it stays on the relay with those
// after it, the poll says why, and it opens once the reason is gone.
TEST_F(InboxJournalTest, MessageHeldBackForALocalReasonStaysOnTheRelay) {
  TestAccount carol = new_account("carol", server());
  ASSERT_TRUE(publish_prekeys(*carol));
  ASSERT_FALSE(carol->account.trust_root());
  for (const char* text : {"c1", "c2"}) ASSERT_TRUE(send_message(*bob_, carol->account_id(), text, {}));

  for (int i = 0; i < 2; ++i) {
    auto held = carol->fetch_inbox(0);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().display(), "crypto error: a message could not be opened yet: no trust root");
  }
  ASSERT_TRUE(refresh_certificate(*carol));
  EXPECT_EQ(texts(carol->fetch_inbox(0)), (std::vector<std::string>{"1:c1", "2:c2"}));
}

// A fetch spends a bounded time opening items (here a clock that moves one
// second per reading, against a two-second budget); the rest stays on the
// relay and comes with the next fetches, each message once.
TEST_F(InboxJournalTest, OpeningStopsAtTheBudgetAndTheRestComesNextTime) {
  send_texts(1, 5);
  auto now = std::chrono::steady_clock::time_point{};
  const Inbox::Clock clock = [&now] { return now += std::chrono::seconds(1); };
  alice_->inbox.set_clock(clock);
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts(alice_->fetch_inbox()), (Texts{"1:m1", "2:m2"}));
  EXPECT_EQ(texts(alice_->fetch_inbox()), (Texts{"3:m3", "4:m4"}));
  RelayClient again = restarted_alice();
  again.inbox.set_clock(clock);
  EXPECT_EQ(texts(again.fetch_inbox()), (Texts{"5:m5"}));
  EXPECT_EQ(texts(again.fetch_inbox()), Texts{});
}

}  // namespace
}  // namespace tessarin::client

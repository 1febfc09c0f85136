// The signed inbox fetch over HTTP: the take form that empties the queue and
// the acknowledged form that drops only what the client has acknowledged.
#include <gtest/gtest.h>

#include <optional>

#include "relay/database.h"
#include "relay/server.h"
#include "relay_fixture.h"
#include "wire/inbox_auth.h"

namespace tessarin::relay {
namespace {

using namespace testing;

constexpr const char* kBytes = "application/octet-stream";
const std::string kFirstHeader(wire::kInboxFirstHeader);

struct Fetched {
  int status = -1;
  std::optional<std::uint64_t> first;  // the answer's first-sequence header
  std::vector<Bytes> items;
};

class AcknowledgedInbox : public ::testing::Test {
 protected:
  explicit AcknowledgedInbox(RelayConfig config = config_with(0)) : relay_(std::move(config)), alice_(new_account()) {
    auto http = relay_.client();
    publish(http, alice_, 1);
  }

  std::string path() const { return "/messages/" + alice_.account_id(); }

  void post(const Bytes& sealed) {
    auto http = relay_.client();
    ASSERT_EQ(status_of(http.Post(path().c_str(), as_string(sealed), kBytes)), 200);
  }

  Fetched fetch(const httplib::Headers& headers) {
    auto http = relay_.client();
    auto answer = http.Get(path().c_str(), headers);
    Fetched fetched;
    fetched.status = status_of(answer);
    if (fetched.status != 200) return fetched;
    if (answer->has_header(kFirstHeader)) fetched.first = std::stoull(answer->get_header_value(kFirstHeader));
    auto items = wire::split_frames(body_of(answer));
    EXPECT_TRUE(items.has_value());
    fetched.items = items.value_or(std::vector<Bytes>{});
    return fetched;
  }
  Fetched fetch_acknowledging(std::uint64_t acknowledged) { return fetch(inbox_auth(alice_, acknowledged)); }

  static Bytes message(std::uint8_t n) { return Bytes(16, n); }
  static std::vector<Bytes> messages(std::uint8_t from, std::uint8_t through) {
    std::vector<Bytes> out;
    for (int n = from; n <= through; ++n) out.push_back(message(static_cast<std::uint8_t>(n)));
    return out;
  }

  RunningRelay relay_;
  Account alice_;
};

TEST_F(AcknowledgedInbox, DropsOnlyWhatIsAcknowledgedAndNumbersTheRest) {
  Fetched empty = fetch_acknowledging(0);
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.first, 1u) << "an empty answer names the number the next message gets";
  EXPECT_TRUE(empty.items.empty());

  for (std::uint8_t n = 1; n <= 3; ++n) post(message(n));
  Fetched all = fetch_acknowledging(0);
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.first, 1u);
  EXPECT_EQ(all.items, messages(1, 3));
  // Nothing acknowledged yet: the same items again.
  EXPECT_EQ(fetch_acknowledging(0).items, messages(1, 3));

  Fetched rest = fetch_acknowledging(2);
  EXPECT_EQ(rest.first, 3u);
  EXPECT_EQ(rest.items, messages(3, 3));

  post(message(4));
  post(message(5));
  // An acknowledgement older than an earlier one drops nothing more.
  Fetched stale = fetch_acknowledging(1);
  EXPECT_EQ(stale.first, 3u);
  EXPECT_EQ(stale.items, messages(3, 5));

  Fetched later = fetch_acknowledging(4);
  EXPECT_EQ(later.first, 5u);
  EXPECT_EQ(later.items, messages(5, 5));

  Fetched drained = fetch_acknowledging(5);
  EXPECT_EQ(drained.first, 6u);
  EXPECT_TRUE(drained.items.empty());

  // Sequence numbers go on from there, never reused.
  post(message(6));
  Fetched next = fetch_acknowledging(5);
  EXPECT_EQ(next.first, 6u);
  EXPECT_EQ(next.items, messages(6, 6));
}

TEST_F(AcknowledgedInbox, RefusedFetchesDropNothing) {
  for (std::uint8_t n = 1; n <= 3; ++n) post(message(n));

  // Nothing answered yet, so nothing can be acknowledged.
  EXPECT_EQ(fetch_acknowledging(1).status, 400);
  ASSERT_EQ(fetch_acknowledging(0).items, messages(1, 3));
  // Beyond the highest number answered: refused, even with more queued since.
  post(message(4));
  EXPECT_EQ(fetch_acknowledging(4).status, 400);
  EXPECT_EQ(fetch_acknowledging(UINT64_MAX).status, 400);

  // A replayed header is refused, whichever form.
  httplib::Headers header = inbox_auth(alice_, 0);
  ASSERT_EQ(fetch(header).status, 200);
  EXPECT_EQ(fetch(header).status, 403);

  // Once the acknowledged form is in use the take form cannot empty the queue.
  auto http = relay_.client();
  auto take = http.Get(path().c_str(), inbox_auth(alice_));
  EXPECT_EQ(status_of(take), 409);
  EXPECT_EQ(take->body, "inbox needs an acknowledged fetch");

  Fetched everything = fetch_acknowledging(0);
  EXPECT_EQ(everything.first, 1u);
  EXPECT_EQ(everything.items, messages(1, 4));
}

TEST_F(AcknowledgedInbox, TakeFormStillEmptiesTheQueueAndCountsAsAnswered) {
  for (std::uint8_t n = 1; n <= 2; ++n) post(message(n));
  auto http = relay_.client();
  auto take = http.Get(path().c_str(), inbox_auth(alice_));
  ASSERT_EQ(status_of(take), 200);
  EXPECT_FALSE(take->has_header(kFirstHeader));
  EXPECT_EQ(wire::split_frames(body_of(take)), messages(1, 2));

  // A client that switches to the acknowledged form may acknowledge what the
  // take form handed out; numbering goes on after it.
  post(message(3));
  Fetched after = fetch_acknowledging(2);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.first, 3u);
  EXPECT_EQ(after.items, messages(3, 3));
}

// The client reads a little of a large answer and hangs up: the relay's write
// fails halfway, and the next fetch still delivers every message, once.
TEST_F(AcknowledgedInbox, AnswerCutMidTransferLosesNothing) {
  constexpr std::size_t kCount = 8;
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < kCount; ++i) {
    Bytes sealed(kMaxSealedMessageSize - 100, static_cast<std::uint8_t>(i + 1));
    post(sealed);
    sent.push_back(std::move(sealed));
  }

  int fd = connect_to_relay(relay_.port);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string request = "GET " + path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        std::string(wire::kInboxAuthHeader) + ": " +
                        inbox_auth_value(alice_, rising_millis(), {}, 0) + "\r\n\r\n";
  ASSERT_TRUE(send_all(fd, request));
  std::string received;
  char buffer[4096];
  while (received.size() < 64 * 1024) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  ASSERT_TRUE(received.starts_with("HTTP/1.1 200")) << received.substr(0, 80);
  ASSERT_NE(received.find(kFirstHeader + ": 1\r\n"), std::string::npos);
  ASSERT_LT(received.size(), kCount * (kMaxSealedMessageSize - 100)) << "the answer was not cut";

  // Answers come a few megabytes at a time; acknowledging each brings the next.
  std::vector<Bytes> delivered;
  for (std::size_t fetches = 0; delivered.size() < kCount && fetches < kCount; ++fetches) {
    Fetched page = fetch_acknowledging(delivered.size());
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.first, delivered.size() + 1);
    ASSERT_FALSE(page.items.empty());
    delivered.insert(delivered.end(), page.items.begin(), page.items.end());
  }
  EXPECT_EQ(delivered, sent);
  Fetched done = fetch_acknowledging(kCount);
  EXPECT_EQ(done.first, kCount + 1);
  EXPECT_TRUE(done.items.empty());
}

RelayConfig config_with_answer_bytes(std::size_t bytes) {
  RelayConfig config = config_with(0);
  config.limits.max_inbox_answer_bytes = bytes;
  return config;
}

// An inbox answer of 40 bytes holds two 16-byte messages.
class PagedInbox : public AcknowledgedInbox {
 protected:
  PagedInbox() : AcknowledgedInbox(config_with_answer_bytes(40)) {}
};

// The take form hands out the oldest messages that fit and keeps the rest,
// each message once and in order.
TEST_F(PagedInbox, TakeFormHandsOutTheRestLater) {
  for (std::uint8_t n = 1; n <= 5; ++n) post(message(n));
  const std::vector<std::vector<Bytes>> pages = {messages(1, 2), messages(3, 4), messages(5, 5), {}};
  for (const auto& expected : pages) {
    Fetched page = fetch(inbox_auth(alice_));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.items, expected);
  }
}

// The acknowledged form pages too, and only what was answered may be
// acknowledged; a message larger than the answer's size still goes out, alone.
TEST_F(PagedInbox, AcknowledgedFormPagesAndAcknowledgesOnlyWhatWasAnswered) {
  for (std::uint8_t n = 1; n <= 3; ++n) post(message(n));
  const Bytes large(100, 9);
  post(large);
  post(message(5));

  Fetched first = fetch_acknowledging(0);
  EXPECT_EQ(first.first, 1u);
  EXPECT_EQ(first.items, messages(1, 2));
  EXPECT_EQ(fetch_acknowledging(3).status, 400) << "message 3 was never answered";
  Fetched second = fetch_acknowledging(2);
  EXPECT_EQ(second.first, 3u);
  EXPECT_EQ(second.items, messages(3, 3));
  Fetched third = fetch_acknowledging(3);
  EXPECT_EQ(third.first, 4u);
  EXPECT_EQ(third.items, std::vector<Bytes>{large});
  Fetched fourth = fetch_acknowledging(4);
  EXPECT_EQ(fourth.first, 5u);
  EXPECT_EQ(fourth.items, messages(5, 5));
}

// Timestamps are each used once but need not rise: a clock that ran ahead
// and was set back locks nobody out, a replay is refused for as long as the
// window would take its timestamp, and the relay forgets timestamps that
// have left the window.
TEST(InboxStamps, AClockSetBackStillFetchesAndReplaysStayRefused) {
  ManualClock clock;
  TemporaryFolder folder;
  RelayConfig config = config_with(0, folder.path);
  config.clock = clock.reader();
  RunningRelay relay(std::move(config));
  auto http = relay.client();
  Account alice = new_account();
  publish(http, alice, 1);
  const std::string path = "/messages/" + alice.account_id();
  auto fetch_at = [&](std::uint64_t stamp) {
    return status_of(http.Get(path.c_str(), {{std::string(wire::kInboxAuthHeader),
                                              inbox_auth_value(alice, stamp, {}, 0)}}));
  };
  const std::uint64_t now = clock.now->load();
  const std::uint64_t minute = 60'000;

  EXPECT_EQ(fetch_at(now + 4 * minute), 200) << "a clock four minutes ahead";
  EXPECT_EQ(fetch_at(now), 200) << "the same clock set right";
  EXPECT_EQ(fetch_at(now - 1), 200);
  EXPECT_EQ(fetch_at(now), 403) << "a replay";
  EXPECT_EQ(fetch_at(now + 4 * minute), 403) << "a replay";

  // Stamps that have left the window are forgotten, and refused by the window.
  clock.advance(10 * minute);
  EXPECT_EQ(fetch_at(now), 403);
  EXPECT_EQ(fetch_at(clock.now->load()), 200);
  Database database = *Database::open(folder.path / "relay.db");
  Statement count = database.prepare("SELECT COUNT(*) FROM inbox_stamps");
  ASSERT_TRUE(count.bind().step());
  EXPECT_EQ(count.integer(0), 1);
}

}  // namespace
}  // namespace tessarin::relay

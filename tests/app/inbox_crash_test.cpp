// The receiving path killed at random moments: a poller process (the real
// poll_messages over the real relay, filing like the page) is killed with
// SIGKILL again and again while messages wait; in the end every message is
// filed exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "client/envelopes.h"
#include "client/relay_client.h"
#include "client/transport.h"
#include "tests/client/accounts.h"

extern char** environ;

namespace tessarin::app {
namespace {

using namespace std::chrono_literals;
using tessarin::testing::RelayProcess;
using tessarin::testing::TempFolder;
using Clock = std::chrono::steady_clock;

constexpr int kTrials = 60;
constexpr int kMessagesPerTrial = 5;

std::string poller_binary() { return (tessarin::testing::relay_binary().parent_path() / "app_inbox_poller").string(); }

using Account = client::testing::TestAccount;
using client::testing::new_account;

// Texts of the page file, with how often each was filed.
std::map<std::string, int> filed_texts(const std::filesystem::path& page) {
  std::map<std::string, int> counts;
  std::ifstream in(page);
  std::uint64_t seq = 0;
  std::string text;
  while (in >> seq >> text) ++counts[text];
  return counts;
}

class Poller {
 public:
  Poller(const Account& alice, const std::string& server, const std::filesystem::path& page) {
    std::vector<std::string> args{poller_binary(), alice.folder->path().string(), server,
                                  alice.client->vault.passphrase(), page.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Poller() { kill(); }
  bool started() const { return pid_ > 0; }
  // Ends it with SIGKILL and waits for the end; answers whether it was still running.
  bool kill() {
    if (pid_ <= 0) return false;
    int status = 0;
    const bool running = ::waitpid(pid_, &status, WNOHANG) == 0;
    if (running) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return running;
  }

 private:
  pid_t pid_ = -1;
};

class InboxCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(claim_username(*alice_.client, "alice"));
    ASSERT_TRUE(claim_username(*bob_.client, "bob"));
    ASSERT_TRUE(alice_.client->save_account());
    // The first message sets up the session; the rest are sealed and posted
    // directly, without the vault save each send would add.
    send_text("first");
  }
  const std::string& server() const { return relay_.base_url(); }

  void send_text(const std::string& text) {
    expected_.push_back(text);
    if (expected_.size() == 1) {
      ASSERT_TRUE(send_message(*bob_.client, alice_.client->account_id(), text, {}));
      return;
    }
    auto sealed = bob_.client->account.seal(alice_.client->account_id(),
                                           client::pad_plaintext(client::build_message_envelope("bob", text, {})));
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(client::http_post_bytes(server() + "/messages/" + alice_.client->account_id(), *sealed));
  }

  bool all_filed(const std::filesystem::path& page) const {
    const auto counts = filed_texts(page);
    for (const auto& text : expected_) {
      if (!counts.contains(text)) return false;
    }
    return true;
  }

  RelayProcess relay_{4};
  Account alice_ = new_account("alice", server());
  Account bob_ = new_account("bob", server());
  std::vector<std::string> expected_;
};

TEST_F(InboxCrashTest, KilledAtRandomMomentsDuringPollsLosesNothingAndFilesNothingTwice) {
  TempFolder pages("pages");
  const auto page = pages.path() / "page";

  // One undisturbed start up to the first filed message sets the time scale.
  Clock::time_point began = Clock::now();
  {
    Poller poller(alice_, server(), page);
    ASSERT_TRUE(poller.started());
    const auto hang_guard = began + 5min;
    while (!all_filed(page) && Clock::now() < hang_guard) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(all_filed(page));
  }
  const auto cycle = Clock::now() - began;

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long long> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(cycle).count() * 3 / 2);
  int killed_running = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    for (int i = 0; i < kMessagesPerTrial; ++i) {
      std::string text = "t";
      text += std::to_string(trial);
      text += '-';
      text += std::to_string(i);
      send_text(text);
    }
    Poller poller(alice_, server(), page);
    ASSERT_TRUE(poller.started());
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    killed_running += poller.kill() ? 1 : 0;
  }
  EXPECT_GT(killed_running, kTrials / 2) << "the kills should land while the poller runs";

  Poller last(alice_, server(), page);
  // Waits for the filing, however slow the machine; the guard only ends a hang.
  const auto hang_guard = Clock::now() + 10min;
  while (!all_filed(page) && Clock::now() < hang_guard) std::this_thread::sleep_for(10ms);
  last.kill();

  const auto counts = filed_texts(page);
  int lost = 0;
  int twice = 0;
  for (const auto& text : expected_) {
    const int n = counts.contains(text) ? counts.at(text) : 0;
    lost += n == 0 ? 1 : 0;
    twice += n > 1 ? 1 : 0;
  }
  EXPECT_EQ(lost, 0) << "of " << expected_.size();
  EXPECT_EQ(twice, 0) << "of " << expected_.size();
  EXPECT_EQ(counts.size(), expected_.size());
}

}  // namespace
}  // namespace tessarin::app

// What a text's send costs as its sender sees it, through a local relay: from
// the press (the call that sends it, which the app's backend makes for the
// page) to the message being on the relay, and to the call's answer, which
// the app hands back to the page. A second thread watches the recipient's
// inbox on the relay the whole time, reading without taking anything, and
// notes when each message arrives there; each poll costs well under a
// millisecond against the hundreds a save of the vault takes.
//
// BM_SendOne times one send at a time (counters in milliseconds, averaged
// over the iterations); BM_SendBurstOf5 five sends made one after another as
// fast as the caller can, each with a save of its own, with when each reached
// the relay and when the last call answered, counted from the first press.
// BM_SendBurstOf5Queued presses the same five the way the app's back end
// serves them: the first is taken alone, and the four pressed while it is in
// hand wait in the queue and go out together with one save
// (`client::send_messages`).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/inbox.h"
#include "client/relay_client.h"
#include "client/text.h"
#include "client/transport.h"
#include "tests/client/accounts.h"
#include "wire/frames.h"
#include "wire/inbox_auth.h"
#include "wire/labels.h"
#include "wire/signing.h"

namespace tessarin::client {
namespace {

using Clock = std::chrono::steady_clock;
using testing::new_account;
using testing::RelayProcess;
using testing::TestAccount;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Polls the account's inbox on the relay in the acknowledged form with
// nothing acknowledged, which answers every waiting item and drops none, and
// records when the count of items first reached each value.
class InboxWatch {
 public:
  InboxWatch(RelayClient& account, std::string server) : account_(account), server_(std::move(server)) {
    thread_ = std::thread([this] { run(); });
  }
  ~InboxWatch() {
    stop_ = true;
    thread_.join();
  }

  // The items waiting now, as of a poll that started after this call.
  std::size_t count_now() {
    std::unique_lock lock(mutex_);
    const std::uint64_t after = polls_ + 1;
    changed_.wait(lock, [&] { return polls_ > after || failed_; });
    return failed_ ? 0 : arrivals_.size();
  }

  // When the count first reached `count`; nothing if it has not within 30 s
  // or the watch failed.
  std::optional<Clock::time_point> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    const bool reached = changed_.wait_for(lock, std::chrono::seconds(30),
                                           [&] { return arrivals_.size() >= count || failed_; });
    if (!reached || failed_) return std::nullopt;
    return arrivals_[count - 1];
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  std::optional<std::size_t> poll() {
    // The relay takes each signature once: its timestamp must rise.
    last_ms_ = std::max(signal::now_millis(), last_ms_ + 1);
    const Bytes signature = account_.account.sign(wire::inbox_fetch_signing_input(account_.account_id(), last_ms_, 0));
    GetOptions options;
    options.headers.emplace_back(wire::kInboxAuthHeader,
                                 wire::inbox_auth_value(account_.account.identity_key(), last_ms_, 0, signature));
    options.body_limit = std::size_t{64} << 20;
    auto body = http_get_bytes(server_ + "/messages/" + account_.account_id(), options);
    if (!body) return std::nullopt;
    auto items = wire::split_frames(*body);
    if (!items) return std::nullopt;
    return items->size();
  }

  void run() {
    while (!stop_) {
      const auto count = poll();
      const auto seen = Clock::now();
      {
        std::lock_guard lock(mutex_);
        if (!count) failed_ = true;
        while (count && arrivals_.size() < *count) arrivals_.push_back(seen);
        ++polls_;
      }
      changed_.notify_all();
      if (!count) return;
      // A short pause keeps the watch from taking a core from the sender.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  RelayClient& account_;
  const std::string server_;
  std::uint64_t last_ms_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> arrivals_;  // guarded by mutex_, as are the two below
  std::uint64_t polls_ = 0;
  bool failed_ = false;
  std::thread thread_;
};

// Counts the vault saves of Alice's sends while it lives.
class SaveCount {
 public:
  explicit SaveCount(RelayClient& client) : client_(client) {
    client_.step_hook = [this](RelayClient::Step step) {
      if (step == RelayClient::Step::SendSaved) ++saves_;
    };
  }
  ~SaveCount() { client_.step_hook = nullptr; }
  int saves() const { return saves_; }

 private:
  RelayClient& client_;
  std::atomic<int> saves_{0};
};

// One relay, Alice and Bob with a session between them (one text sent ahead),
// and a watch on Bob's inbox.
struct World {
  World() {
    if (std::getenv("TESSARIN_BIN_DIR") == nullptr) {
      ::setenv("TESSARIN_BIN_DIR", TESSARIN_DEFAULT_BIN_DIR, 0);
    }
    relay = std::make_unique<RelayProcess>(4);
    alice = new_account("bench-send-alice", server());
    bob = new_account("bench-send-bob", server());
    if (!claim_username(*alice, "alice") || !claim_username(*bob, "bob") ||
        !send_message(*alice, bob->account_id(), "first", {})) {
      std::abort();
    }
    watch = std::make_unique<InboxWatch>(*bob, server());
  }
  const std::string& server() const { return relay->base_url(); }

  std::unique_ptr<RelayProcess> relay;
  TestAccount alice;
  TestAccount bob;
  std::unique_ptr<InboxWatch> watch;
};

World& world() {
  static World instance;
  return instance;
}

void BM_SendOne(benchmark::State& state) {
  World& w = world();
  double on_relay = 0, answer = 0;
  for (auto _ : state) {
    const std::size_t before = w.watch->count_now();
    const auto press = Clock::now();
    const bool sent = send_message(*w.alice, w.bob->account_id(), "one text", {}).has_value();
    const auto answered = Clock::now();
    const auto arrived = sent ? w.watch->wait_for(before + 1) : std::nullopt;
    if (!arrived) {
      state.SkipWithError(sent ? "the message did not reach the relay" : "send failed");
      return;
    }
    on_relay += ms_between(press, *arrived);
    answer += ms_between(press, answered);
    state.SetIterationTime(ms_between(press, answered) / 1000);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["press_to_relay_ms"] = on_relay / n;
  state.counters["press_to_answer_ms"] = answer / n;
}
BENCHMARK(BM_SendOne)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

constexpr int kBurst = 5;

// Times bursts of kBurst texts to Bob: `send` presses them and answers when
// the last call answered, or nothing when a send failed.
template <typename Send>
void time_burst(benchmark::State& state, Send send) {
  World& w = world();
  std::vector<double> on_relay(kBurst, 0.0);
  double answer = 0;
  SaveCount saves(*w.alice);
  for (auto _ : state) {
    const std::size_t before = w.watch->count_now();
    const auto press = Clock::now();
    const std::optional<Clock::time_point> answered = send(w);
    if (!answered) {
      state.SkipWithError("send failed");
      return;
    }
    for (int i = 0; i < kBurst; ++i) {
      const auto arrived = w.watch->wait_for(before + i + 1);
      if (!arrived) {
        state.SkipWithError("a message did not reach the relay");
        return;
      }
      on_relay[i] += ms_between(press, *arrived);
    }
    answer += ms_between(press, *answered);
    state.SetIterationTime(ms_between(press, *answered) / 1000);
  }
  const auto n = static_cast<double>(state.iterations());
  for (int i = 0; i < kBurst; ++i) state.counters["on_relay_" + std::to_string(i + 1) + "_ms"] = on_relay[i] / n;
  state.counters["last_answer_ms"] = answer / n;
  state.counters["saves"] = saves.saves() / n;
}

void BM_SendBurstOf5(benchmark::State& state) {
  time_burst(state, [](World& w) -> std::optional<Clock::time_point> {
    for (int i = 0; i < kBurst; ++i) {
      if (!send_message(*w.alice, w.bob->account_id(), "text " + std::to_string(i), {})) {
        return std::nullopt;
      }
    }
    return Clock::now();
  });
}
BENCHMARK(BM_SendBurstOf5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The back end's side of a burst: takes the first text waiting and every one
// queued behind it, and sends them together.
class SendQueue {
 public:
  SendQueue(World& world, std::size_t expected) : world_(world), expected_(expected) {
    thread_ = std::thread([this] { serve(); });
  }
  ~SendQueue() {
    if (thread_.joinable()) thread_.join();
  }

  void press(std::string text) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(text));
    }
    changed_.notify_all();
  }
  // Waits until nothing is waiting: the back end has taken every text.
  void wait_taken() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.empty(); });
  }
  // Joins the back end; false when a send failed.
  bool finish(Clock::time_point& last_answer) {
    thread_.join();
    last_answer = last_answer_;
    return !failed_;
  }

 private:
  void serve() {
    for (std::size_t done = 0; done < expected_;) {
      std::vector<OutgoingMessage> taken;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !waiting_.empty(); });
        for (auto& text : waiting_) taken.push_back({world_.bob->account_id(), std::move(text), {}});
        waiting_.clear();
      }
      changed_.notify_all();
      for (const auto& outcome : send_messages(*world_.alice, taken)) failed_ = failed_ || !outcome;
      done += taken.size();
    }
    last_answer_ = Clock::now();
  }

  World& world_;
  const std::size_t expected_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;
  bool failed_ = false;
  Clock::time_point last_answer_;
  std::thread thread_;
};

void BM_SendBurstOf5Queued(benchmark::State& state) {
  time_burst(state, [](World& w) -> std::optional<Clock::time_point> {
    SendQueue queue(w, kBurst);
    queue.press("text 0");
    queue.wait_taken();  // the first goes alone: the others are pressed while it is in hand
    for (int i = 1; i < kBurst; ++i) queue.press("text " + std::to_string(i));
    Clock::time_point answered;
    if (!queue.finish(answered)) return std::nullopt;
    return answered;
  });
}
BENCHMARK(BM_SendBurstOf5Queued)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tessarin::client

BENCHMARK_MAIN();

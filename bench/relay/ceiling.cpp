// What SQLite alone allows the relay: the relay's own state (its schema, its
// statements, its group commit, WAL with synchronous=FULL) on a fresh folder,
// driven by threads that call it directly, with no HTTP in between. The same
// work as bench_relay_load: senders post sealed-size messages to the accounts
// round robin while one fetcher empties every inbox at a fixed interval.
//
//   bench_relay_ceiling [--accounts 50] [--messages 20000] [--senders 64]
//                       [--size 1024] [--fetch-every-ms 3000]
//
// The folder is made under $TMPDIR (else /tmp), where bench/relay/run-load
// keeps its relay's, and removed at the end.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/figures.h"
#include "relay/state.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::Bytes;
using tessarin::bench::percentile;
using tessarin::relay::InboxAuth;
using tessarin::relay::RelayState;

struct Options {
  int accounts = 50;
  int messages = 20000;
  int senders = 64;
  int size = 1024;
  int fetch_every_ms = 3000;
};

std::uint64_t wall_millis() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::filesystem::path fresh_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/relay-ceiling-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  tessarin::bench::read_flags(argc, argv,
                              {{"--accounts", &options.accounts},
                               {"--messages", &options.messages},
                               {"--senders", &options.senders},
                               {"--size", &options.size},
                               {"--fetch-every-ms", &options.fetch_every_ms}},
                              "bench_relay_ceiling [--accounts N] [--messages N] [--senders N] [--size BYTES] "
                              "[--fetch-every-ms MS]");
  if (options.accounts <= 0 || options.senders <= 0 || options.messages <= 0 || options.size <= 0) return 2;

  const std::filesystem::path folder = fresh_folder();
  int status = 0;
  {
    auto opened = RelayState::open(folder, tessarin::relay::StateLimits{});
    if (!opened) {
      std::fprintf(stderr, "cannot open the state: %s\n", opened.error().c_str());
      std::filesystem::remove_all(folder);
      return 1;
    }
    RelayState& state = **opened;

    // Accounts with a bundle each, as the relay needs before it queues for them.
    std::vector<std::string> accounts;
    for (int i = 0; i < options.accounts; ++i) {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", i + 1);
      accounts.emplace_back(id);
      Bytes signature(64, static_cast<std::uint8_t>(i));
      if (!state.prekeys().put_base_bundle(id, Bytes(1800, 0x42), signature)) {
        std::fprintf(stderr, "cannot store a bundle\n");
        return 1;
      }
    }

    std::mutex samples_mutex;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(options.messages));
    std::atomic<int> refused{0};
    std::uint64_t timestamp = wall_millis();
    const double seconds = tessarin::bench::drive_posting_load(
        options.senders, options.messages, options.fetch_every_ms,
        [&] {
          return [&, body = Bytes(static_cast<std::size_t>(options.size), 'x')](int index) mutable {
            std::snprintf(reinterpret_cast<char*>(body.data()), body.size(), "%d", index);
            const auto sent = Clock::now();
            if (!state.inboxes().queue_message(accounts[static_cast<std::size_t>(index) % accounts.size()], body)) {
              ++refused;
              return;
            }
            const double latency = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            std::lock_guard lock(samples_mutex);
            samples.push_back(latency);
          };
        },
        [&] {
          timestamp = std::max(timestamp + 1, wall_millis());
          for (const std::string& account : accounts) (void)state.inboxes().fetch_inbox(account, InboxAuth{timestamp, {}});
        });

    std::printf("SQLite alone: accounts %d, messages %d of %d bytes, senders %d, inboxes fetched every %d ms\n",
                options.accounts, options.messages, options.size, options.senders, options.fetch_every_ms);
    std::printf("posted %zu (refused or failed %d) in %.2f s: %.0f msg/s\n", samples.size(), refused.load(), seconds,
                static_cast<double>(samples.size()) / seconds);
    std::printf("post latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(samples, 0.50),
                percentile(samples, 0.99), percentile(samples, 1.0));
    if (refused > 0) status = 1;
  }
  std::filesystem::remove_all(folder);
  return status;
}

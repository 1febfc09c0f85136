// Shared by the relay benches: "--flag N" options and latency percentiles.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tessarin::bench {

// Reads "--flag N" pairs into the integers `flags` names; exits with `usage`
// on an unknown flag.
inline void read_flags(int argc, char** argv, const std::map<std::string, int*>& flags, const char* usage) {
  for (int i = 1; i < argc; i += 2) {
    auto flag = flags.find(argv[i]);
    if (flag == flags.end() || i + 1 >= argc) {
      std::fprintf(stderr, "unknown flag %s\nusage: %s\n", argv[i], usage);
      std::exit(2);
    }
    *flag->second = std::atoi(argv[i + 1]);
  }
}

// The value below which a share `p` of `values` lies; reorders them.
inline double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

// The posting load both relay benches make: `senders` threads share the
// message indexes 0 to messages - 1, each calling its own poster (made by
// make_poster() on its thread) with every index it takes, while one more
// thread calls fetch_round() every `fetch_every_ms` until they are done.
// Answers the seconds the senders took.
template <typename MakePoster, typename FetchRound>
double drive_posting_load(int senders, int messages, int fetch_every_ms, MakePoster make_poster,
                          FetchRound fetch_round) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int> next{0};
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::thread fetcher([&] {
    while (!done) {
      const auto round = Clock::now();
      fetch_round();
      while (!done && Clock::now() - round < std::chrono::milliseconds(fetch_every_ms)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      auto post = make_poster();
      for (int index = next++; index < messages; index = next++) post(index);
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  fetcher.join();
  return seconds;
}

}  // namespace tessarin::bench

// Load on a running relay: accounts publish their bundles, then senders post
// sealed-size messages to them while one fetcher empties every inbox at a
// fixed interval. Prints throughput and post latency, overall and by the
// recipient's queue length at the time of the post.
//
//   bench_relay_load --port N [--accounts 50] [--messages 20000] [--senders 64]
//                    [--size 1024] [--fetch-every-ms 3000]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/figures.h"
#include "bench/relay/relay_requests.h"
#include "client/inbox.h"
#include "client/text.h"
#include "signal/account.h"
#include "wire/frames.h"
#include "wire/labels.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::bench::fetch_inbox;
using tessarin::bench::percentile;
using tessarin::bench::publish;
using tessarin::Bytes;
using tessarin::signal::Account;

struct Options {
  int port = 0;
  int accounts = 50;
  int messages = 20000;
  int senders = 64;
  int size = 1024;
  int fetch_every_ms = 3000;
};

httplib::Client client_for(int port) {
  httplib::Client http("127.0.0.1", port);
  http.set_keep_alive(true);
  http.set_tcp_nodelay(true);  // as the messenger's HTTP client does
  http.set_read_timeout(60, 0);
  http.set_write_timeout(60, 0);
  return http;
}

Options parse(int argc, char** argv) {
  Options options;
  const char* usage = "bench_relay_load --port N [--accounts N] [--messages N] [--senders N] "
                      "[--size BYTES] [--fetch-every-ms MS]";
  tessarin::bench::read_flags(argc, argv,
                              {{"--port", &options.port},
                               {"--accounts", &options.accounts},
                               {"--messages", &options.messages},
                               {"--senders", &options.senders},
                               {"--size", &options.size},
                               {"--fetch-every-ms", &options.fetch_every_ms}},
                              usage);
  if (options.port <= 0 || options.accounts <= 0 || options.senders <= 0 || options.messages <= 0) {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(2);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);

  std::vector<Account> accounts;
  {
    auto http = client_for(options.port);
    for (int i = 0; i < options.accounts; ++i) {
      auto created = Account::create();
      if (!created || !publish(http, created->account)) {
        std::fprintf(stderr, "cannot publish account %d\n", i);
        return 1;
      }
      accounts.push_back(std::move(created->account));
    }
  }

  // Messages posted and not yet fetched, per account.
  std::vector<std::atomic<long>> queued(accounts.size());
  struct Sample {
    double latency_ms;
    long queue_length;
  };
  std::mutex samples_mutex;
  std::vector<Sample> samples;
  samples.reserve(static_cast<std::size_t>(options.messages));
  std::atomic<int> refused{0};
  auto fetching = client_for(options.port);
  std::uint64_t timestamp = tessarin::signal::now_millis();
  const double seconds = tessarin::bench::drive_posting_load(
      options.senders, options.messages, options.fetch_every_ms,
      [&] {
        return [&, http = client_for(options.port),
                body = std::string(static_cast<std::size_t>(options.size), 'x')](int index) mutable {
          std::size_t to = static_cast<std::size_t>(index) % accounts.size();
          std::snprintf(body.data(), body.size(), "%d", index);
          long length = queued[to].load();
          const auto sent = Clock::now();
          auto answer =
              http.Post(("/messages/" + accounts[to].account_id()).c_str(), body, "application/octet-stream");
          const double latency = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
          if (!answer || answer->status != 200) {
            ++refused;
            return;
          }
          ++queued[to];
          std::lock_guard lock(samples_mutex);
          samples.push_back({latency, length});
        };
      },
      [&] {
        timestamp = std::max(timestamp + 1, tessarin::signal::now_millis());
        for (std::size_t a = 0; a < accounts.size(); ++a) {
          queued[a] -= static_cast<long>(fetch_inbox(fetching, accounts[a], timestamp));
        }
      });

  std::vector<double> all;
  for (const Sample& sample : samples) all.push_back(sample.latency_ms);
  std::printf("accounts %d, messages %d of %d bytes, senders %d, inboxes fetched every %d ms\n", options.accounts,
              options.messages, options.size, options.senders, options.fetch_every_ms);
  std::printf("posted %zu (refused or failed %d) in %.2f s: %.0f msg/s\n", samples.size(), refused.load(), seconds,
              static_cast<double>(samples.size()) / seconds);
  std::printf("post latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(all, 0.50), percentile(all, 0.99),
              percentile(all, 1.0));
  std::printf("by queue length at post:\n");
  const long bounds[] = {0, 50, 100, 200, 400, 800, 1L << 30};
  for (std::size_t b = 0; b + 1 < std::size(bounds); ++b) {
    std::vector<double> bucket;
    for (const Sample& sample : samples) {
      if (sample.queue_length >= bounds[b] && sample.queue_length < bounds[b + 1]) bucket.push_back(sample.latency_ms);
    }
    if (bucket.empty()) continue;
    std::printf("  %4ld..%-4ld %6zu posts  p50 %7.2f ms  p99 %7.2f ms\n", bounds[b],
                bounds[b + 1] == (1L << 30) ? 9999 : bounds[b + 1] - 1, bucket.size(), percentile(bucket, 0.50),
                percentile(bucket, 0.99));
  }
  return refused.load() == 0 ? 0 : 1;
}

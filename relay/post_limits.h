// How fast messages may be posted. The relay does not know who sends a
// sealed message, so a source is the address a post comes from: each
// address has a budget per inbox, and each inbox a budget over all
// addresses together. Both are token buckets: a burst that a person typing
// or pasting never exceeds (a friend may send 500 messages within a minute),
// refilled at a steady rate, so that a flood of forged messages reaches an
// inbox only slowly and its owner's client can keep up.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/store.h"

namespace tessarin::relay {

struct PostLimits {
  // One address to one inbox.
  std::uint32_t source_burst = 600;
  std::uint32_t source_per_minute = 600;
  // All addresses together to one inbox.
  std::uint32_t inbox_burst = 2400;
  std::uint32_t inbox_per_minute = 2400;
};

// `rate` a minute (and as a burst) from one address to one inbox, four
// times that from all addresses together.
PostLimits posts_per_minute(std::uint32_t rate);

class PostLimiter {
 public:
  PostLimiter(PostLimits limits, WallClock clock);

  // Takes one post from `source` to `inbox`. None when both budgets allow
  // it; otherwise nothing is taken and the answer is the number of seconds
  // after which the post would be allowed.
  std::optional<std::uint64_t> take(std::string_view source, std::string_view inbox);

 private:
  struct Bucket {
    double tokens = 0;
    std::uint64_t updated_ms = 0;
  };
  struct Rate {
    double burst;
    double per_ms;
  };
  static double refilled(const Bucket& bucket, const Rate& rate, std::uint64_t now);
  // Buckets that have filled up again are the same as no bucket: dropped,
  // so memory follows the senders of the last minutes only.
  void drop_full_buckets(std::uint64_t now);

  const Rate source_rate_;
  const Rate inbox_rate_;
  const WallClock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> sources_;  // "address inbox"
  std::unordered_map<std::string, Bucket> inboxes_;
  std::uint64_t next_sweep_ms_ = 0;
};

}  // namespace tessarin::relay

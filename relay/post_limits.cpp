#include "relay/post_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace tessarin::relay {
namespace {

constexpr std::uint64_t kSweepIntervalMs = 60'000;

}  // namespace

PostLimits posts_per_minute(std::uint32_t rate) {
  const std::uint32_t all = rate > UINT32_MAX / 4 ? UINT32_MAX : rate * 4;
  return PostLimits{rate, rate, all, all};
}

PostLimiter::PostLimiter(PostLimits limits, WallClock clock)
    : source_rate_{static_cast<double>(limits.source_burst), limits.source_per_minute / 60'000.0},
      inbox_rate_{static_cast<double>(limits.inbox_burst), limits.inbox_per_minute / 60'000.0},
      clock_(std::move(clock)) {}

double PostLimiter::refilled(const Bucket& bucket, const Rate& rate, std::uint64_t now) {
  // A clock set back refills nothing.
  const double elapsed = now > bucket.updated_ms ? static_cast<double>(now - bucket.updated_ms) : 0.0;
  return std::min(rate.burst, bucket.tokens + elapsed * rate.per_ms);
}

std::optional<std::uint64_t> PostLimiter::take(std::string_view source, std::string_view inbox) {
  const std::uint64_t now = clock_();
  std::lock_guard lock(mutex_);
  if (now >= next_sweep_ms_) {
    drop_full_buckets(now);
    next_sweep_ms_ = now + kSweepIntervalMs;
  }
  std::string pair_key;
  pair_key.reserve(source.size() + 1 + inbox.size());
  pair_key.append(source).append(" ").append(inbox);

  auto current = [now](auto& buckets, const std::string& key, const Rate& rate) {
    auto [found, added] = buckets.try_emplace(key, Bucket{rate.burst, now});
    return refilled(found->second, rate, now);
  };
  const double pair_tokens = current(sources_, pair_key, source_rate_);
  const std::string inbox_key(inbox);
  const double inbox_tokens = current(inboxes_, inbox_key, inbox_rate_);

  if (pair_tokens < 1.0 || inbox_tokens < 1.0) {
    auto wait_ms = [](double tokens, const Rate& rate) {
      return tokens >= 1.0 || rate.per_ms <= 0 ? 0.0 : (1.0 - tokens) / rate.per_ms;
    };
    const double wait = std::max(wait_ms(pair_tokens, source_rate_), wait_ms(inbox_tokens, inbox_rate_));
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(wait / 1000.0)));
  }
  sources_[pair_key] = Bucket{pair_tokens - 1.0, now};
  inboxes_[inbox_key] = Bucket{inbox_tokens - 1.0, now};
  return std::nullopt;
}

void PostLimiter::drop_full_buckets(std::uint64_t now) {
  std::erase_if(sources_, [&](const auto& entry) { return refilled(entry.second, source_rate_, now) >= source_rate_.burst; });
  std::erase_if(inboxes_, [&](const auto& entry) { return refilled(entry.second, inbox_rate_, now) >= inbox_rate_.burst; });
}

}  // namespace tessarin::relay

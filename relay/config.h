// The relay's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "relay/post_limits.h"
#include "relay/store.h"

namespace tessarin::relay {

constexpr std::string_view kListenHost = "127.0.0.1";
constexpr std::uint32_t kDefaultPowDifficulty = 16;
constexpr std::uint32_t kMaxPowDifficulty = 64;
constexpr std::uint32_t kDefaultCertificateDays = 30;
constexpr std::uint32_t kMaxCertificateDays = 3650;
constexpr std::uint64_t kMaxDiskMebibytes = 1u << 20;
constexpr std::uint64_t kMaxPostsPerMinute = 1'000'000;
constexpr std::string_view kDefaultGifMedia = "https://media.tessarin.test";

// How long a request may take; a connection whose request is past its
// deadline is closed (relay/connections.h).
struct RequestDeadlines {
  std::chrono::milliseconds read{10'000};        // each read of a request
  std::chrono::milliseconds headers{10'000};     // request line and headers, from their first byte
  std::chrono::milliseconds body{20'000};        // a body, from the end of its headers
  std::chrono::milliseconds blob_body{300'000};  // the body of a blob upload
  // The clock the deadlines run on; tests bring one they move themselves.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

struct RelayConfig {
  std::uint16_t port = 0;  // 0: any free port
  std::optional<std::filesystem::path> state_dir;
  std::uint32_t pow_difficulty = kDefaultPowDifficulty;
  std::string gif_media{kDefaultGifMedia};  // without a trailing "/"
  std::uint32_t certificate_days = kDefaultCertificateDays;
  StateLimits limits;
  RequestDeadlines deadlines;
  // Connections one address may hold open; more are closed as they come.
  std::size_t connections_per_address = 2048;
  std::optional<PostLimits> post_limits = PostLimits{};  // none: posts are not limited
  WallClock clock = system_wall_clock();
};

extern const std::string_view kUsage;

// Arguments after the program name; "--flag value" and "--flag=value" both work.
// An error names the offending argument.
std::expected<RelayConfig, std::string> parse_arguments(std::span<const std::string_view> arguments);

}  // namespace tessarin::relay

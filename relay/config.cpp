/*
 * Turns the relay's command-line flags into a RelayConfig: it starts from the defaults and
 * overrides one field for each recognized flag. The first flag that is unknown, has no value or
 * has a bad value ends parsing with a message.
 */
#include "relay/config.h"

#include <charconv>

namespace tessarin::relay {
namespace {

// The whole text must be decimal digits: empty text, a sign, trailing characters, overflow or a
// value above max give nothing, so "080" reads 80 while "8a", "+1" and "-1" fail.
std::optional<std::uint64_t> read_number(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

const std::string_view kUsage =
    "usage: tessarin-relay [--port N] [--state DIR] [--pow-difficulty N] [--gif-media URL] "
    "[--cert-days N] [--min-free-disk-mb N] [--disk-reserve-mb N] [--posts-per-minute N]\n";

std::expected<RelayConfig, std::string> parse_arguments(std::span<const std::string_view> arguments) {
  RelayConfig config;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view flag = arguments[i];
    std::optional<std::string_view> value;
    // With "=", the value is whatever follows the first "=" and may be empty.
    if (auto equals = flag.find('='); equals != std::string_view::npos) {
      value = flag.substr(equals + 1);
      flag = flag.substr(0, equals);
    } else if (i + 1 < arguments.size()) {
      // The next argument is taken whatever it looks like, so in "--port --state" the port's value
      // is "--state".
      value = arguments[++i];
    }
    if (!value) return std::unexpected("missing value for " + std::string(flag));
    auto bad_value = [&] {
      return std::unexpected("bad value for " + std::string(flag) + ": " + std::string(*value));
    };

    if (flag == "--port") {
      auto port = read_number(*value, 65535);
      if (!port) return bad_value();
      config.port = static_cast<std::uint16_t>(*port);
    } else if (flag == "--state") {
      if (value->empty()) return bad_value();
      config.state_dir = std::filesystem::path(*value);
    } else if (flag == "--pow-difficulty") {
      auto difficulty = read_number(*value, kMaxPowDifficulty);
      if (!difficulty) return bad_value();
      config.pow_difficulty = static_cast<std::uint32_t>(*difficulty);
    } else if (flag == "--gif-media") {
      std::string_view base = *value;
      while (!base.empty() && base.back() == '/') base.remove_suffix(1);
      if (!base.starts_with("http://") && !base.starts_with("https://")) return bad_value();
      config.gif_media = std::string(base);
    } else if (flag == "--cert-days") {
      auto days = read_number(*value, kMaxCertificateDays);
      // Zero days is refused.
      if (!days || *days == 0) return bad_value();
      config.certificate_days = static_cast<std::uint32_t>(*days);
    } else if (flag == "--min-free-disk-mb" || flag == "--disk-reserve-mb") {
      // Given in mebibytes and shifted into bytes: 512 becomes 536870912; the cap of 2^20 keeps
      // the result at or below 2^40.
      auto mebibytes = read_number(*value, kMaxDiskMebibytes);
      if (!mebibytes) return bad_value();
      (flag == "--min-free-disk-mb" ? config.limits.min_free_disk_bytes : config.limits.disk_reserve_bytes) =
          *mebibytes << 20;
    } else if (flag == "--posts-per-minute") {
      auto rate = read_number(*value, kMaxPostsPerMinute);
      if (!rate) return bad_value();
      // Zero turns the post limit off entirely rather than allowing zero posts.
      if (*rate == 0) {
        config.post_limits.reset();
      } else {
        config.post_limits = posts_per_minute(static_cast<std::uint32_t>(*rate));
      }
    } else {
      return std::unexpected("unknown argument " + std::string(flag));
    }
  }
  return config;
}

}  // namespace tessarin::relay

/*
 * Builds and reads the inbox-fetch header value and the first-item number. inbox_auth_value joins
 * the hex key, decimal timestamp, optional decimal acknowledgement and hex signature with dots.
 * parse_inbox_auth splits on every dot and takes the first part as the key and the last as the
 * signature in both forms. It accepts only three or four parts whose hex and numbers all decode.
 * Both header numbers and parse_inbox_first share read_decimal_u64.
 */
#include "wire/inbox_auth.h"

#include <sodium.h>

#include <charconv>
#include <vector>

namespace tessarin::wire {
namespace {

std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

std::optional<Bytes> decode_hex(std::string_view text) {
  // Odd length is refused up front, which also keeps text[i + 1] in range.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto high = hex_value(text[i]);
    auto low = hex_value(text[i + 1]);
    if (!high || !low) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
  }
  return out;
}

std::string encode_hex(ByteView bytes) {
  // sodium_bin2hex writes lower-case hex plus a terminating NUL, so the buffer holds one extra
  // byte that pop_back removes.
  std::string out(2 * bytes.size() + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

// A decimal u64 of 1 to 20 digits and nothing else.
std::optional<std::uint64_t> read_decimal_u64(std::string_view text) {
  std::uint64_t value = 0;
  // The length limit is checked before parsing, so a 21-digit value is refused even when it fits,
  // such as twenty zeros before a 5.
  if (text.empty() || text.size() > 20) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or space and reports values above 2^64 - 1 as out of range; the end
  // check refuses any trailing text.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    // Every dot ends a part, so "a..b" gives an empty middle part and a trailing dot gives an
    // empty last part; the empty text gives one empty part.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

std::string inbox_auth_value(ByteView identity_key, std::uint64_t timestamp_ms,
                             std::optional<std::uint64_t> acknowledged, ByteView signature) {
  std::string value = encode_hex(identity_key);
  value += '.';
  value += std::to_string(timestamp_ms);
  value += '.';
  if (acknowledged) {
    // std::to_string writes 0 as "0", so a zero acknowledgement still gets its own part.
    value += std::to_string(*acknowledged);
    value += '.';
  }
  value += encode_hex(signature);
  return value;
}

std::optional<InboxAuthHeader> parse_inbox_auth(std::string_view value) {
  std::vector<std::string_view> parts = split_on_dots(value);
  // Three parts is the take form; four is the acknowledged form.
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  auto key_bytes = decode_hex(parts.front());
  auto timestamp = read_decimal_u64(parts[1]);
  auto signature = decode_hex(parts.back());
  std::optional<std::uint64_t> acknowledged;
  if (parts.size() == 4) {
    acknowledged = read_decimal_u64(parts[2]);
    if (!acknowledged) return std::nullopt;
  }
  // Only the signature's decoded size is checked here; the key bytes are returned as sent.
  if (!key_bytes || !signature || !timestamp || signature->size() != kInboxAuthSignatureSize) {
    return std::nullopt;
  }
  return InboxAuthHeader{std::move(*key_bytes), *timestamp, acknowledged, std::move(*signature)};
}

std::optional<std::uint64_t> parse_inbox_first(std::string_view value) { return read_decimal_u64(value); }

}  // namespace tessarin::wire

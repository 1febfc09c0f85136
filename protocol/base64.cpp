#include "protocol/base64.h"

#include <sodium.h>

namespace tessarin::protocol {
namespace {

bool is_base64_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

auto invalid_at(std::size_t offset) {
  return fail(ErrorKind::InvalidArgument, "invalid base64 at offset " + std::to_string(offset));
}

}  // namespace

std::string encode_base64(ByteView bytes) {
  if (bytes.empty()) return {};
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

Result<Bytes> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail(ErrorKind::InvalidArgument, "invalid base64: length is not a multiple of 4");
  if (text.empty()) return Bytes{};
  // libsodium's decoder reads bytes from 0x80 up as digits, so the alphabet
  // is checked here: digits, then at most two "=".
  const std::size_t digits = text.find_last_not_of('=') + 1;  // 0 when all are "="
  if (text.size() - digits > 2) return invalid_at(digits);
  for (std::size_t i = 0; i < digits; ++i) {
    if (!is_base64_digit(text[i])) return invalid_at(i);
  }
  // The original variant requires the padding and zero leftover bits.
  Bytes out(text.size() / 4 * 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return invalid_at(end != nullptr ? static_cast<std::size_t>(end - text.data()) : 0);
  }
  out.resize(length);
  return out;
}

}  // namespace tessarin::protocol

/*
 * Builds each signing input by joining a fixed label's bytes with the request's fields in a set
 * order, with numbers written as 8-byte big-endian values.
 */
#include "wire/signing.h"

#include <initializer_list>

#include "wire/labels.h"

namespace tessarin::wire {
namespace {

// Reinterprets the text's characters as bytes without copying, so the view is valid only while the
// text lives.
ByteView view(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// Sums the part sizes first so the output is allocated once; the parts appear in list order.
Bytes concat(std::initializer_list<ByteView> parts) {
  std::size_t total = 0;
  for (const auto part : parts) total += part.size();
  Bytes out;
  out.reserve(total);
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

void append_u64_be(Bytes& out, std::uint64_t value) {
  // Shifting from 56 down to 0 emits the most significant byte first, so 0x0102 becomes six zero
  // bytes, then 01, then 02.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

Bytes certificate_signing_input(ByteView data) { return concat({view(labels::kCertificate), data}); }

Bytes prekey_signing_input(std::string_view kind, ByteView data) {
  // The zero byte marks where the variable-length kind ends and the upload begins.
  static constexpr std::uint8_t kSeparator[] = {0x00};
  return concat({view(labels::kPreKey), view(kind), kSeparator, data});
}

Bytes username_signing_input(ByteView data) { return concat({view(labels::kUsername), data}); }

Bytes inbox_fetch_signing_input(std::string_view account_id, std::uint64_t timestamp_ms) {
  Bytes input = concat({view(labels::kInboxFetch), view(account_id)});
  input.reserve(input.size() + 8);
  append_u64_be(input, timestamp_ms);
  return input;
}

Bytes inbox_fetch_signing_input(std::string_view account_id, std::uint64_t timestamp_ms,
                                std::uint64_t acknowledged) {
  Bytes input = concat({view(labels::kInboxFetchAcknowledged), view(account_id)});
  // Room for two 8-byte numbers: the timestamp, then the acknowledged sequence number.
  input.reserve(input.size() + 16);
  append_u64_be(input, timestamp_ms);
  append_u64_be(input, acknowledged);
  return input;
}

}  // namespace tessarin::wire

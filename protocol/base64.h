// Standard Base64 (RFC 4648: the alphabet A-Z a-z 0-9 + /, "=" padding), the
// one codec for every layer that carries bytes as text.
#pragma once

#include <string>
#include <string_view>

#include "protocol/bytes.h"
#include "protocol/error.h"

namespace tessarin::protocol {

std::string encode_base64(ByteView bytes);

// Only the canonical form decodes: a length that is a multiple of 4, the
// alphabet alone, "=" only as the padding of the last group, and zero
// leftover bits; no white space anywhere. Fails with InvalidArgument, its
// detail "invalid base64 ..." naming the first offset that is wrong.
Result<Bytes> decode_base64(std::string_view text);

}  // namespace tessarin::protocol

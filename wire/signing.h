// The signing inputs of the signed relay requests: what the account signs
// with its identity key (XEdDSA) and what the relay verifies, each a label of
// wire/labels.h followed by the request's data.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/bytes.h"

namespace tessarin::wire {

// The certificate request: label, the account id's 32 characters.
Bytes certificate_signing_input(ByteView data);
// A pre-key upload: label, the kind ("base" or "onetime"), 0x00, the upload.
Bytes prekey_signing_input(std::string_view kind, ByteView data);
// A username claim: label, the name.
Bytes username_signing_input(ByteView data);
// The signed inbox fetch: label, the account id's 32 characters, the timestamp
// in milliseconds as 8 bytes big-endian.
Bytes inbox_fetch_signing_input(std::string_view account_id, std::uint64_t timestamp_ms);
// The acknowledged inbox fetch: its own label, the account id, the timestamp
// and the acknowledged sequence number, each number 8 bytes big-endian.
Bytes inbox_fetch_signing_input(std::string_view account_id, std::uint64_t timestamp_ms,
                                std::uint64_t acknowledged);

}  // namespace tessarin::wire

// The two Signal Protocol operations behind Account::seal and Account::unseal,
// each run over the account's store in one step.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/bytes.h"
#include "protocol/certificates.h"
#include "protocol/error.h"
#include "protocol/keys.h"
#include "protocol/sealed_sender.h"
#include "signal/account.h"
#include "signal/store.h"

namespace tessarin::signal::sealed {

// Encrypts `plaintext` for `remote` over the stored session and wraps it in a
// version 1 sealed-sender envelope that carries `certificate`.
protocol::Result<Bytes> seal_message(KeyStore& store, const protocol::ProtocolAddress& remote,
                                     const protocol::SenderCertificate& certificate, ByteView plaintext);

// Refusal of a message whose sender certificate names an id that its identity
// key does not derive to, or a device other than 1.
constexpr std::string_view kSenderKeyMismatch = "sender certificate key mismatch";

// Refusal of a pre-key message whose identity key is not the key of the
// sender certificate that carries it.
constexpr std::string_view kPreKeyIdentityMismatch = "pre-key message identity key mismatch";

// Opens an envelope addressed to (local_id, 1), validating the sender
// certificate against `trust_root` at the current time. A failure carries its
// display text, and the sender when only the session message was refused
// (UnsealFailure); a message refused with kSenderKeyMismatch or
// kPreKeyIdentityMismatch leaves the store untouched.
std::expected<protocol::SealedSenderResult, UnsealFailure> open_message(KeyStore& store, ByteView sealed,
                                                                        const protocol::PublicKey& trust_root,
                                                                        const std::string& local_id);

}  // namespace tessarin::signal::sealed

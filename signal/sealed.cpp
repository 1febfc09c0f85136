#include "signal/sealed.h"

#include "protocol/message_formats.h"
#include "protocol/ratchet.h"
#include "signal/account.h"
#include "wire/identifiers.h"

namespace tessarin::signal::sealed {
namespace {

// Whether a session message was sent without the post-quantum ratchet's part,
// as versions from before it sent every message. One that does not parse
// says nothing either way.
bool sent_without_pq_ratchet(const protocol::UnidentifiedSenderMessageContent& content) {
  if (content.message_type == protocol::CiphertextType::Whisper) {
    auto message = protocol::SignalMessage::parse(content.contents);
    return message && message->pq_ratchet.empty();
  }
  if (content.message_type == protocol::CiphertextType::PreKey) {
    auto message = protocol::PreKeySignalMessage::parse(content.contents);
    return message && message->message.pq_ratchet.empty();
  }
  return false;
}

// The failure of a message whose envelope opened. Its sender is named only
// when the certificate vouches for it and the session refused the message
// inside; a duplicate has been seen already and is no news.
UnsealFailure refusal(const protocol::UnidentifiedSenderMessageContent& content, const protocol::Error& error,
                      const protocol::PublicKey& trust_root, std::uint64_t now_ms) {
  UnsealFailure failure{error.display()};
  failure.error = error.kind;
  if (error.kind == protocol::ErrorKind::DuplicateMessage || error.kind == protocol::ErrorKind::SelfSend) {
    return failure;
  }
  if (!content.sender.validate(trust_root, now_ms)) return failure;
  failure.refused_sender = content.sender.sender_uuid;
  failure.refusal = sent_without_pq_ratchet(content) ? Refusal::OldSession : Refusal::Refused;
  return failure;
}

}  // namespace

protocol::Result<Bytes> seal_message(KeyStore& store, const protocol::ProtocolAddress& remote,
                                     const protocol::SenderCertificate& certificate, ByteView plaintext) {
  const auto now = clock_millis();
  if (!now) return protocol::fail(protocol::ErrorKind::InvalidArgument, std::string(kClockBefore1970));
  auto encrypted = protocol::message_encrypt(plaintext, remote, store.sessions(), store.identity(), *now);
  if (!encrypted) return std::unexpected(encrypted.error());

  protocol::UnidentifiedSenderMessageContent content;
  content.message_type = encrypted->type;
  content.sender = certificate;
  content.contents = std::move(encrypted->serialized);
  content.content_hint = protocol::ContentHint::Default;
  return protocol::sealed_sender_encrypt(remote, content, store.identity());
}

std::expected<protocol::SealedSenderResult, UnsealFailure> open_message(KeyStore& store, ByteView sealed,
                                                                        const protocol::PublicKey& trust_root,
                                                                        const std::string& local_id) {
  // Certificates are checked against the clock: one that cannot be read
  // refuses every message rather than taking every certificate as current.
  const auto now = clock_millis();
  if (!now) {
    UnsealFailure failure{std::string(kClockBefore1970)};
    failure.local = true;
    return std::unexpected(std::move(failure));
  }

  // A certificate ties an id to a key only as far as the relay's signing key
  // is trusted, while the id itself is derived from the key. Check that
  // binding before the message can reach the store: otherwise whoever holds
  // the signing key could certify a foreign key under a friend's id and have
  // it pinned on first use. Honest certificates always pass; the protocol
  // layer validates the certificate against the trust root afterwards.
  auto content = protocol::sealed_sender_decrypt_to_usmc(sealed, store.identity());
  if (!content) {
    UnsealFailure failure{content.error().display()};
    failure.error = content.error().kind;
    return std::unexpected(std::move(failure));
  }
  const protocol::SenderCertificate& certificate = content->sender;
  if (certificate.device_id != 1 || wire::account_id_of(certificate.key.raw()) != certificate.sender_uuid) {
    return std::unexpected(UnsealFailure{std::string(kSenderKeyMismatch)});
  }
  // A session set up from a pre-key message authenticates the key the message
  // names; it must be the certified one, or a sender could pin any key (our
  // own included) under its id.
  if (content->message_type == protocol::CiphertextType::PreKey) {
    auto prekey = protocol::PreKeySignalMessage::parse(content->contents);
    if (prekey && !(prekey->identity_key == certificate.key)) {
      return std::unexpected(UnsealFailure{std::string(kPreKeyIdentityMismatch)});
    }
  }

  auto opened = protocol::sealed_sender_decrypt(sealed, trust_root, *now, std::nullopt, local_id, 1, store.identity(),
                                                store.sessions(), store.pre_keys(), store.signed_pre_keys(),
                                                store.kyber_pre_keys());
  if (!opened) return std::unexpected(refusal(*content, opened.error(), trust_root, *now));
  return std::move(*opened);
}

}  // namespace tessarin::signal::sealed

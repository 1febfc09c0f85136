// Recipients, sessions, sending and the safety number.
#include <algorithm>
#include <optional>

#include "client/relay_client.h"
#include "client/transport.h"
#include "signal/frames.h"

namespace tessarin::client {
namespace {

bool is_account_id_text(std::string_view text) {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::unexpected<RelayError> crypto_failure(std::string text) {
  return relay_fail(RelayError::Kind::Crypto, std::move(text));
}

}  // namespace

RelayResult<FetchedBundle> fetch_prekey_bundle(std::string_view server, std::string_view account_id) {
  auto body = http_get_bytes(std::string(server) + "/prekey/" + std::string(account_id));
  if (!body) {
    return relay_fail(RelayError::Kind::Other, "fetching bundle (have they published?): " + body.error().display());
  }
  auto items = signal::split_frames(*body);
  if (!items || items->size() != 2) {
    return relay_fail(RelayError::Kind::Protocol, "bad prekey response");
  }
  return FetchedBundle{std::move((*items)[0]), std::move((*items)[1])};
}

RelayResult<std::string> RelayClient::resolve_recipient(std::string_view server, std::string_view peer) const {
  if (is_account_id_text(peer)) {
    return std::string(peer);
  }
  return lookup_username(server, peer);
}

RelayResult<void> RelayClient::ensure_session(std::string_view server, std::string_view peer_id) {
  if (account.has_session(peer_id)) {
    return {};
  }
  auto bundle = fetch_prekey_bundle(server, peer_id);
  if (!bundle) {
    return std::unexpected(std::move(bundle.error()));
  }
  auto derived = signal::bundle_account_id(bundle->base);
  if (!derived) {
    return crypto_failure(derived.error());
  }
  if (*derived != peer_id) {
    return relay_fail(RelayError::Kind::Other, "peer bundle identity mismatch");
  }
  if (auto started = account.start_session(peer_id, bundle->base, bundle->one_time); !started) {
    return crypto_failure(started.error());
  }
  return {};
}

// The vault must hold the session as sealing left it before the message
// leaves: a process that ends after the post but before the save would seal
// the next message under the same chain index, that is the same message key,
// and the peer would drop it as a duplicate. A post that fails after the save
// costs the peer one skipped key, like any message lost on the way; the next
// send seals anew.
RelayResult<void> RelayClient::save_then_post(std::string_view peer_id, std::string_view server, ByteView sealed) {
  reached(Step::SendSealed);
  if (auto saved = save_and_settle(); !saved) return saved;
  reached(Step::SendSaved);
  return post_sealed(peer_id, server, sealed);
}

RelayResult<void> RelayClient::post_sealed(std::string_view peer_id, std::string_view server, ByteView sealed) {
  auto posted = http_post_bytes(std::string(server) + "/messages/" + std::string(peer_id), sealed);
  if (posted) reached(Step::SendPosted);
  return posted;
}

RelayResult<void> RelayClient::send_message(std::string_view server, std::string_view peer, std::string_view text,
                                            const std::vector<OutgoingAttachment>& attachments) {
  auto sealed = seal_message(server, peer, text, attachments);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return save_then_post(sealed->peer_id, server, sealed->sealed);
}

// Each Argon2id save costs hundreds of milliseconds: messages queued behind
// one another share it, and still none is posted before the vault holds
// the state its sealing left.
std::vector<RelayResult<void>> RelayClient::send_messages(std::string_view server,
                                                          std::span<const OutgoingMessage> messages) {
  std::vector<RelayResult<void>> outcomes;
  std::vector<std::optional<SealedMessage>> sealed;
  outcomes.reserve(messages.size());
  sealed.reserve(messages.size());
  for (const auto& message : messages) {
    auto one = seal_message(server, message.peer, message.text, message.attachments);
    outcomes.push_back(one ? RelayResult<void>{} : RelayResult<void>(std::unexpected(std::move(one.error()))));
    sealed.push_back(one ? std::optional(std::move(*one)) : std::nullopt);
  }
  if (std::ranges::none_of(sealed, [](const auto& one) { return one.has_value(); })) return outcomes;

  reached(Step::SendSealed);
  if (auto saved = save_and_settle(); !saved) {
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      if (sealed[i]) outcomes[i] = std::unexpected(saved.error());
    }
    return outcomes;
  }
  reached(Step::SendSaved);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    if (sealed[i]) outcomes[i] = post_sealed(sealed[i]->peer_id, server, sealed[i]->sealed);
  }
  return outcomes;
}

RelayResult<RelayClient::SealedMessage> RelayClient::seal_message(std::string_view server, std::string_view peer,
                                                                  std::string_view text,
                                                                  const std::vector<OutgoingAttachment>& attachments) {
  auto peer_id = resolve_recipient(server, peer);
  if (!peer_id) {
    return std::unexpected(std::move(peer_id.error()));
  }
  // Sessions left behind by a receive cut short are brought up to date first.
  (void)load_journal();  // an unreadable journal is the poll's to report
  // A peer without a bundle fails here, before any blob is uploaded.
  if (auto session = ensure_session(server, *peer_id); !session) {
    return std::unexpected(std::move(session.error()));
  }

  std::vector<AttachmentDescriptor> descriptors;
  descriptors.reserve(attachments.size());
  for (const auto& attachment : attachments) {
    SealedBlob blob = seal_blob(attachment.data);
    if (auto uploaded = http_put_bytes(std::string(server) + "/blob/" + blob.id, blob.body); !uploaded) {
      return std::unexpected(std::move(uploaded.error()));
    }
    descriptors.push_back(AttachmentDescriptor{attachment.filename, attachment.mime, blob.id,
                                               static_cast<std::uint64_t>(attachment.data.size()), blob.key});
  }

  const Bytes padded = pad_plaintext(build_message_envelope(username.value_or(""), text, descriptors));
  auto sealed = account.seal(*peer_id, padded);
  if (!sealed) {
    return crypto_failure(sealed.error());
  }
  return SealedMessage{std::move(*peer_id), std::move(*sealed)};
}

RelayResult<void> RelayClient::send_control(std::string_view server, std::string_view peer_id,
                                            std::string_view kind, ByteView payload) {
  (void)load_journal();  // as in send_message
  if (auto session = ensure_session(server, peer_id); !session) {
    return session;
  }
  auto sealed = account.seal(peer_id, pad_plaintext(build_control_message(kind, payload)));
  if (!sealed) {
    return crypto_failure(sealed.error());
  }
  return save_then_post(peer_id, server, *sealed);
}

RelayResult<std::string> RelayClient::announce(std::string_view server, std::string_view peer, std::string_view kind,
                                               Bytes payload) {
  auto peer_id = resolve_recipient(server, peer);
  if (!peer_id) {
    return peer_id;
  }
  if (auto sent = send_control(server, *peer_id, kind, payload); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return peer_id;
}

RelayResult<std::string> RelayClient::request_friend(std::string_view server, std::string_view peer) {
  return announce(server, peer, kControlFriendRequest, to_bytes(username.value_or("")));
}

RelayResult<std::string> RelayClient::accept_friend(std::string_view server, std::string_view peer) {
  return announce(server, peer, kControlFriendAccept, to_bytes(username.value_or("")));
}

RelayResult<std::string> RelayClient::announce_disappearing_timer(std::string_view server, std::string_view peer,
                                                                  std::uint32_t seconds) {
  return announce(server, peer, kControlDisappearing, to_bytes(std::to_string(seconds)));
}

RelayResult<std::string> RelayClient::compute_safety_number(std::string_view server, std::string_view peer) const {
  auto peer_id = resolve_recipient(server, peer);
  if (!peer_id) {
    return peer_id;
  }
  // The key our session runs on is the one we remember; the relay's current
  // bundle counts only for a peer we have never talked to, and only when its
  // key really is that peer's.
  Bytes peer_key;
  if (auto remembered = account.key_store().identity().fetch_peer_identity(signal::ProtocolAddress{*peer_id, 1})) {
    peer_key = remembered->serialize();
  } else {
    auto bundle = fetch_prekey_bundle(server, *peer_id);
    if (!bundle) {
      return std::unexpected(std::move(bundle.error()));
    }
    auto derived = signal::bundle_account_id(bundle->base);
    if (!derived) {
      return crypto_failure(derived.error());
    }
    if (*derived != *peer_id) {
      return relay_fail(RelayError::Kind::Other, "peer bundle identity mismatch");
    }
    auto key = signal::bundle_identity_key(bundle->base);
    if (!key) {
      return crypto_failure(key.error());
    }
    peer_key = std::move(*key);
  }
  auto number = account.safety_number(*peer_id, peer_key);
  if (!number) {
    return crypto_failure(number.error());
  }
  return *number;
}

}  // namespace tessarin::client

// Recipients, sessions, sending and the safety number.
#include "client/sending.h"

#include <algorithm>
#include <optional>

#include "client/transport.h"
#include "client/usernames.h"
#include "wire/frames.h"
#include "wire/identifiers.h"

namespace tessarin::client {
namespace {

std::unexpected<RelayError> crypto_failure(std::string text) {
  return relay_fail(RelayError::Kind::Crypto, std::move(text));
}

}  // namespace

RelayResult<FetchedBundle> fetch_prekey_bundle(const Relay& relay, std::string_view account_id) {
  auto body = http_get_bytes(relay.url("/prekey/" + std::string(account_id)));
  if (!body) {
    return relay_fail(RelayError::Kind::Other, "fetching bundle (have they published?): " + body.error().display());
  }
  auto items = wire::split_frames(*body);
  if (!items || items->size() != 2) {
    return relay_fail(RelayError::Kind::Protocol, "bad prekey response");
  }
  return FetchedBundle{std::move((*items)[0]), std::move((*items)[1])};
}

RelayResult<std::string> resolve_recipient(const RelayClient& client, std::string_view peer) {
  if (wire::reads_as_account_id(peer)) {
    return std::string(peer);
  }
  return lookup_username(client.relay, peer);
}

RelayResult<void> ensure_session(RelayClient& client, std::string_view peer_id) {
  if (client.account.has_session(peer_id)) {
    return {};
  }
  auto bundle = fetch_prekey_bundle(client.relay, peer_id);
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
  if (auto started = client.account.start_session(peer_id, bundle->base, bundle->one_time); !started) {
    return crypto_failure(started.error());
  }
  return {};
}

namespace {

// A message sealed for its peer, not yet saved or posted.
struct SealedMessage {
  std::string peer_id;
  Bytes sealed;
};

RelayResult<void> post_sealed(RelayClient& client, std::string_view peer_id, ByteView sealed) {
  auto posted = http_post_bytes(client.relay.url("/messages/" + std::string(peer_id)), sealed);
  if (posted) client.reached(Step::SendPosted);
  return posted;
}

// The vault must hold the session as sealing left it before the message
// leaves: a process that ends after the post but before the save would seal
// the next message under the same chain index, that is the same message key,
// and the peer would drop it as a duplicate. A post that fails after the save
// costs the peer one skipped key, like any message lost on the way; the next
// send seals anew.
RelayResult<void> save_then_post(RelayClient& client, std::string_view peer_id, ByteView sealed) {
  client.reached(Step::SendSealed);
  if (auto saved = client.save_account(); !saved) return saved;
  client.reached(Step::SendSaved);
  return post_sealed(client, peer_id, sealed);
}

// Every step of send_message before the save.
RelayResult<SealedMessage> seal_message(RelayClient& client, std::string_view peer, std::string_view text,
                                        const std::vector<OutgoingAttachment>& attachments) {
  auto peer_id = resolve_recipient(client, peer);
  if (!peer_id) {
    return std::unexpected(std::move(peer_id.error()));
  }
  // Sessions left behind by a receive cut short are brought up to date first.
  (void)client.inbox.load(client.account);  // an unreadable journal is the poll's to report
  // A peer without a bundle fails here, before any blob is uploaded.
  if (auto session = ensure_session(client, *peer_id); !session) {
    return std::unexpected(std::move(session.error()));
  }

  std::vector<AttachmentDescriptor> descriptors;
  descriptors.reserve(attachments.size());
  for (const auto& attachment : attachments) {
    SealedBlob blob = seal_blob(attachment.data);
    if (auto uploaded = http_put_bytes(client.relay.url("/blob/" + blob.id), blob.body); !uploaded) {
      return std::unexpected(std::move(uploaded.error()));
    }
    descriptors.push_back(AttachmentDescriptor{attachment.filename, attachment.mime, blob.id,
                                               static_cast<std::uint64_t>(attachment.data.size()), blob.key});
  }

  const Bytes padded = pad_plaintext(build_message_envelope(client.username.value_or(""), text, descriptors));
  auto sealed = client.account.seal(*peer_id, padded);
  if (!sealed) {
    return crypto_failure(sealed.error());
  }
  return SealedMessage{std::move(*peer_id), std::move(*sealed)};
}

}  // namespace

RelayResult<void> send_message(RelayClient& client, std::string_view peer, std::string_view text,
                               const std::vector<OutgoingAttachment>& attachments) {
  auto sealed = seal_message(client, peer, text, attachments);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return save_then_post(client, sealed->peer_id, sealed->sealed);
}

// Each Argon2id save costs hundreds of milliseconds: messages queued behind
// one another share it, and still none is posted before the vault holds
// the state its sealing left.
std::vector<RelayResult<void>> send_messages(RelayClient& client, std::span<const OutgoingMessage> messages) {
  std::vector<RelayResult<void>> outcomes;
  std::vector<std::optional<SealedMessage>> sealed;
  outcomes.reserve(messages.size());
  sealed.reserve(messages.size());
  for (const auto& message : messages) {
    auto one = seal_message(client, message.peer, message.text, message.attachments);
    outcomes.push_back(one ? RelayResult<void>{} : RelayResult<void>(std::unexpected(std::move(one.error()))));
    sealed.push_back(one ? std::optional(std::move(*one)) : std::nullopt);
  }
  if (std::ranges::none_of(sealed, [](const auto& one) { return one.has_value(); })) return outcomes;

  client.reached(Step::SendSealed);
  if (auto saved = client.save_account(); !saved) {
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      if (sealed[i]) outcomes[i] = std::unexpected(saved.error());
    }
    return outcomes;
  }
  client.reached(Step::SendSaved);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    if (sealed[i]) outcomes[i] = post_sealed(client, sealed[i]->peer_id, sealed[i]->sealed);
  }
  return outcomes;
}

RelayResult<void> send_control(RelayClient& client, std::string_view peer_id, std::string_view kind,
                               ByteView payload) {
  (void)client.inbox.load(client.account);  // as in send_message
  if (auto session = ensure_session(client, peer_id); !session) {
    return session;
  }
  auto sealed = client.account.seal(peer_id, pad_plaintext(build_control_message(kind, payload)));
  if (!sealed) {
    return crypto_failure(sealed.error());
  }
  return save_then_post(client, peer_id, *sealed);
}

namespace {

RelayResult<std::string> announce(RelayClient& client, std::string_view peer, std::string_view kind, Bytes payload) {
  auto peer_id = resolve_recipient(client, peer);
  if (!peer_id) {
    return peer_id;
  }
  if (auto sent = send_control(client, *peer_id, kind, payload); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return peer_id;
}

}  // namespace

RelayResult<std::string> request_friend(RelayClient& client, std::string_view peer) {
  return announce(client, peer, kControlFriendRequest, to_bytes(client.username.value_or("")));
}

RelayResult<std::string> accept_friend(RelayClient& client, std::string_view peer) {
  return announce(client, peer, kControlFriendAccept, to_bytes(client.username.value_or("")));
}

RelayResult<std::string> announce_disappearing_timer(RelayClient& client, std::string_view peer,
                                                     std::uint32_t seconds) {
  return announce(client, peer, kControlDisappearing, to_bytes(std::to_string(seconds)));
}

RelayResult<std::string> compute_safety_number(const RelayClient& client, std::string_view peer) {
  auto peer_id = resolve_recipient(client, peer);
  if (!peer_id) {
    return peer_id;
  }
  // The key our session runs on is the one we remember; the relay's current
  // bundle counts only for a peer we have never talked to, and only when its
  // key really is that peer's.
  Bytes peer_key;
  auto remembered = client.account.key_store().identity().get_identity(signal::ProtocolAddress{*peer_id, 1});
  if (remembered && *remembered) {
    peer_key = (*remembered)->serialize();
  } else {
    auto bundle = fetch_prekey_bundle(client.relay, *peer_id);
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
  auto number = client.account.safety_number(*peer_id, peer_key);
  if (!number) {
    return crypto_failure(number.error());
  }
  return *number;
}

}  // namespace tessarin::client

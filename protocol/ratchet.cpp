#include "protocol/ratchet.h"

#include <string>

#include "protocol/message_formats.h"
#include "protocol/pq/ratchet.h"
#include "protocol/pqxdh.h"
#include "protocol/primitives.h"
#include "protocol/ratchet_internal.h"
#include "protocol/session_state.h"

namespace tessarin::protocol {

namespace {

Result<void> check_trusted(IdentityKeyStore& identities, const ProtocolAddress& remote,
                           const PublicKey& key, Direction direction) {
  auto trusted = identities.is_trusted_identity(remote, key, direction);
  if (!trusted) return std::unexpected(trusted.error());
  if (!*trusted) return fail(ErrorKind::UntrustedIdentity, remote.name);
  return {};
}

// The last step of every encryption and decryption: the identity the session
// authenticated must still be trusted; it is then remembered and the advanced
// session stored. A refusal leaves both stores as they were.
Result<void> commit_session(const ProtocolAddress& remote, const SessionRecord& record, Direction direction,
                            SessionStore& sessions, IdentityKeyStore& identities) {
  const PublicKey their_identity = *record.current_state()->remote_identity;
  if (auto ok = check_trusted(identities, remote, their_identity, direction); !ok) return ok;
  if (auto saved = identities.save_identity(remote, their_identity); !saved) return std::unexpected(saved.error());
  return sessions.store_session(remote, record);
}

// The receiving chain for the sender's ratchet key; a key not seen before
// runs a DH ratchet step that also starts a new sending chain.
Result<ChainKey> receiving_chain_key(SessionState& state, const PublicKey& their_ratchet_key) {
  if (ChainState* chain = state.receiver_chain(their_ratchet_key)) return chain->chain_key;

  auto receiving = state.root_key.create_chain(their_ratchet_key, *state.sender_chain->ratchet_private_key);
  if (!receiving) return std::unexpected(receiving.error());
  KeyPair next_ratchet = KeyPair::generate();
  auto sending = receiving->first.create_chain(their_ratchet_key, next_ratchet.private_key);
  if (!sending) return std::unexpected(sending.error());

  state.root_key = sending->first;
  state.add_receiver_chain(their_ratchet_key, receiving->second);
  const std::uint32_t sent = state.sender_chain->chain_key.index;
  state.previous_counter = sent > 0 ? sent - 1 : 0;
  state.sender_chain = ChainState{next_ratchet.public_key, next_ratchet.private_key, sending->second, {}};
  return receiving->second;
}

// The keys of message `counter`: skipped keys kept earlier, or the chain
// stepped forward, keeping the keys of the messages it passes.
Result<MessageKeySource> message_keys_for(SessionState& state, const PublicKey& their_ratchet_key,
                                          const ChainKey& chain_key, std::uint32_t counter) {
  ChainState* chain = state.receiver_chain(their_ratchet_key);
  if (chain_key.index > counter) {
    if (auto kept = SessionState::take_skipped_keys(*chain, counter)) return *kept;
    return fail(ErrorKind::DuplicateMessage,
                "message " + std::to_string(counter) + " of a chain already at " + std::to_string(chain_key.index));
  }
  // No exemption: whatever the peer's identity, a counter this far ahead costs
  // chain steps before the MAC can be checked.
  if (counter - chain_key.index > kMaxForwardJump)
    return fail(ErrorKind::InvalidMessage, "message from too far into the future");

  ChainKey step = chain_key;
  while (step.index < counter) {
    SessionState::keep_skipped_keys(*chain, step.key_source());
    step = step.next();
  }
  chain->chain_key = step.next();
  return step.key_source();
}

// Sessions set up before every session ran the post-quantum ratchet carry no
// state for it; they are neither continued nor answered.
constexpr const char* kSessionWithoutPqRatchet =
    "session set up by an earlier version without the post-quantum ratchet";

Result<Bytes> decrypt_with_state(SessionState& state, const SignalMessage& message, const PqStep& pq) {
  if (!state.sender_chain || !state.sender_chain->ratchet_private_key)
    return fail(ErrorKind::NoSession, "session has no sending chain");
  if (message.version != state.session_version)
    return fail(ErrorKind::InvalidMessage, "message version " + std::to_string(message.version) +
                                               " does not match session version " +
                                               std::to_string(state.session_version));
  if (!state.remote_identity) return fail(ErrorKind::InvalidMessage, "session without the peer's identity");
  if (state.pq_ratchet_state.empty()) return fail(ErrorKind::InvalidMessage, kSessionWithoutPqRatchet);

  auto chain_key = receiving_chain_key(state, message.ratchet_key);
  if (!chain_key) return std::unexpected(chain_key.error());
  auto source = message_keys_for(state, message.ratchet_key, *chain_key, message.counter);
  if (!source) return std::unexpected(source.error());
  // The post-quantum ratchet's work is bounded by its message's size; its new
  // state is kept only with the rest of this attempt, once the MAC verified.
  auto pq_key = pq.receive(state, message.pq_ratchet);
  if (!pq_key) return std::unexpected(pq_key.error());
  auto keys = source->keys(*pq_key ? ByteView(**pq_key) : ByteView{});
  if (!keys) return std::unexpected(keys.error());
  if (!message.verify_mac(*state.remote_identity, state.local_identity, keys->mac_key))
    return fail(ErrorKind::BadMac, "message authentication failed");
  auto plaintext = primitives::aes256_cbc_decrypt(keys->cipher_key, keys->iv, message.ciphertext);
  if (!plaintext) return plaintext;

  // A message from the peer answers the opening pre-key message.
  state.pending_pre_key.reset();
  state.pending_kyber_pre_key.reset();
  return plaintext;
}

// Tries the current state, then the archived ones; a state that decrypts is
// kept (an archived one becomes current). Each try works on a copy so that a
// failed one changes nothing.
Result<Bytes> decrypt_with_record(SessionRecord& record, const SignalMessage& message, bool from_prekey,
                                  const PqStep& pq) {
  std::optional<Error> first_error;
  if (const SessionState* current = record.current_state()) {
    SessionState attempt = *current;
    auto plaintext = decrypt_with_state(attempt, message, pq);
    if (plaintext) {
      record.set_current_state(std::move(attempt));
      return plaintext;
    }
    // A pre-key message names its state exactly; older ones need not be tried.
    if (plaintext.error().kind == ErrorKind::DuplicateMessage || from_prekey) return plaintext;
    first_error = plaintext.error();
  }
  auto& previous = record.previous_states();
  for (std::size_t i = 0; i < previous.size(); ++i) {
    SessionState attempt = previous[i];
    auto plaintext = decrypt_with_state(attempt, message, pq);
    if (plaintext) {
      record.promote_previous_state(i, std::move(attempt));
      return plaintext;
    }
    if (plaintext.error().kind == ErrorKind::DuplicateMessage) return plaintext;
    if (!first_error) first_error = plaintext.error();
  }
  if (first_error) return std::unexpected(*first_error);
  return fail(ErrorKind::NoSession, "no session state to decrypt with");
}

struct UsedPreKeys {
  std::optional<std::uint32_t> pre_key_id;
  std::optional<std::uint32_t> kyber_pre_key_id;
};

// Installs the session a pre-key message sets up, unless the record already
// has it (a later message of the same set-up, or a replay).
Result<UsedPreKeys> set_up_from_prekey_message(const PreKeySignalMessage& message, const ProtocolAddress& remote,
                                               SessionRecord& record, IdentityKeyStore& identities,
                                               PreKeyStore& pre_keys, SignedPreKeyStore& signed_pre_keys,
                                               KyberPreKeyStore& kyber_pre_keys) {
  const Bytes base_key = message.base_key.serialize();
  const auto names_message = [&](const SessionState& state) {
    return state.session_version == message.version && state.alice_base_key == base_key;
  };
  if (record.current_state() && names_message(*record.current_state())) return UsedPreKeys{};
  auto& previous = record.previous_states();
  for (std::size_t i = 0; i < previous.size(); ++i) {
    if (names_message(previous[i])) {
      SessionState state = previous[i];
      record.promote_previous_state(i, std::move(state));
      return UsedPreKeys{};
    }
  }

  if (auto ok = check_trusted(identities, remote, message.identity_key, Direction::Receiving); !ok)
    return std::unexpected(ok.error());
  auto signed_pre_key = signed_pre_keys.get_signed_pre_key(message.signed_pre_key_id);
  if (!signed_pre_key) return std::unexpected(signed_pre_key.error());
  auto kyber_pre_key = kyber_pre_keys.get_kyber_pre_key(message.kyber_pre_key_id);
  if (!kyber_pre_key) return std::unexpected(kyber_pre_key.error());
  std::optional<KeyPair> one_time;
  if (message.pre_key_id) {
    auto pre_key = pre_keys.get_pre_key(*message.pre_key_id);
    if (!pre_key) return std::unexpected(pre_key.error());
    one_time = pre_key->key_pair;
  }
  auto our_identity = identities.get_identity_key_pair();
  if (!our_identity) return std::unexpected(our_identity.error());
  auto local_registration_id = identities.get_local_registration_id();
  if (!local_registration_id) return std::unexpected(local_registration_id.error());

  BobParameters params{*our_identity,           signed_pre_key->key_pair, one_time,
                       kyber_pre_key->key_pair.secret_key, message.identity_key, message.base_key,
                       message.kyber_ciphertext};
  auto state = initialize_bob_session(params);
  if (!state) return std::unexpected(state.error());
  state->local_registration_id = *local_registration_id;
  state->remote_registration_id = message.registration_id;
  record.promote_state(std::move(*state));
  return UsedPreKeys{message.pre_key_id, message.kyber_pre_key_id};
}

Result<pq::Ratchet::Step> pq_ratchet_send(SessionState& state) {
  auto ratchet = state.pq_ratchet_state.ratchet();
  if (!ratchet) return std::unexpected(ratchet.error().to_error());
  auto step = (*ratchet)->send();
  if (!step) return std::unexpected(step.error().to_error());
  return std::move(*step);
}

Result<std::optional<pq::MessageKey>> pq_ratchet_receive(SessionState& state, ByteView message) {
  auto ratchet = state.pq_ratchet_state.ratchet();
  auto key = ratchet ? (*ratchet)->receive(message) : std::unexpected(ratchet.error());
  // Whatever the post-quantum ratchet refuses, the message is invalid for this
  // state only: a replay or forgery it detects must not stop an older state
  // from being tried (the Double Ratchet has already refused true duplicates).
  if (!key) return fail(ErrorKind::InvalidMessage, key.error().to_error().detail);
  return std::move(*key);
}

}  // namespace

const PqStep kPqRatchetStep{pq_ratchet_send, pq_ratchet_receive};

Result<CiphertextMessage> message_encrypt(ByteView plaintext, const ProtocolAddress& remote, SessionStore& sessions,
                                          IdentityKeyStore& identities, std::uint64_t now_ms) {
  return message_encrypt(plaintext, remote, sessions, identities, now_ms, kPqRatchetStep);
}

Result<CiphertextMessage> message_encrypt(ByteView plaintext, const ProtocolAddress& remote, SessionStore& sessions,
                                          IdentityKeyStore& identities, std::uint64_t now_ms, const PqStep& pq) {
  auto loaded = sessions.load_session(remote);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || !(*loaded)->has_current_state()) return fail(ErrorKind::NoSession, remote.name);
  SessionRecord record = std::move(**loaded);
  SessionState& state = *record.current_state();
  if (state.unanswered_too_long(now_ms))
    return fail(ErrorKind::NoSession, remote.name + " (opening message unanswered for 30 days)");
  if (!state.sender_chain || !state.remote_identity)
    return fail(ErrorKind::NoSession, remote.name + " (incomplete session)");
  if (state.pq_ratchet_state.empty()) return fail(ErrorKind::NoSession, remote.name + " (" + kSessionWithoutPqRatchet + ")");

  auto pq_sent = pq.send(state);
  if (!pq_sent) return std::unexpected(pq_sent.error());
  const ChainKey chain_key = state.sender_chain->chain_key;
  const MessageKeys keys = chain_key.message_keys(pq_sent->key ? ByteView(*pq_sent->key) : ByteView{});
  auto body = primitives::aes256_cbc_encrypt(keys.cipher_key, keys.iv, plaintext);
  if (!body) return std::unexpected(body.error());
  SignalMessage message = SignalMessage::create(keys.mac_key, state.sender_chain->ratchet_key, chain_key.index,
                                                state.previous_counter, std::move(*body), state.local_identity,
                                                *state.remote_identity, std::move(pq_sent->message));

  CiphertextMessage out;
  if (state.pending_pre_key) {
    const PendingPreKey& pending = *state.pending_pre_key;
    if (!state.pending_kyber_pre_key)
      return fail(ErrorKind::InvalidMessage, "unanswered session without its Kyber pre-key");
    PreKeySignalMessage prekey = PreKeySignalMessage::create(
        state.local_registration_id, pending.pre_key_id, pending.signed_pre_key_id, state.pending_kyber_pre_key->id,
        state.pending_kyber_pre_key->ciphertext, pending.base_key, state.local_identity, std::move(message));
    out = CiphertextMessage{CiphertextType::PreKey, std::move(prekey.serialized)};
  } else {
    out = CiphertextMessage{CiphertextType::Whisper, std::move(message.serialized)};
  }
  state.sender_chain->chain_key = chain_key.next();

  if (auto committed = commit_session(remote, record, Direction::Sending, sessions, identities); !committed)
    return std::unexpected(committed.error());
  return out;
}

Result<Bytes> message_decrypt_signal(ByteView serialized, const ProtocolAddress& remote, SessionStore& sessions,
                                     IdentityKeyStore& identities) {
  return message_decrypt_signal(serialized, remote, sessions, identities, kPqRatchetStep);
}

Result<Bytes> message_decrypt_signal(ByteView serialized, const ProtocolAddress& remote, SessionStore& sessions,
                                     IdentityKeyStore& identities, const PqStep& pq) {
  auto message = SignalMessage::parse(serialized);
  if (!message) return std::unexpected(message.error());
  auto loaded = sessions.load_session(remote);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return fail(ErrorKind::NoSession, remote.name);
  SessionRecord record = std::move(**loaded);

  auto plaintext = decrypt_with_record(record, *message, false, pq);
  if (!plaintext) return plaintext;

  if (auto committed = commit_session(remote, record, Direction::Receiving, sessions, identities); !committed)
    return std::unexpected(committed.error());
  return plaintext;
}

Result<Bytes> message_decrypt_prekey(ByteView serialized, const ProtocolAddress& remote, SessionStore& sessions,
                                     IdentityKeyStore& identities, PreKeyStore& pre_keys,
                                     SignedPreKeyStore& signed_pre_keys, KyberPreKeyStore& kyber_pre_keys) {
  auto message = PreKeySignalMessage::parse(serialized);
  if (!message) return std::unexpected(message.error());
  auto loaded = sessions.load_session(remote);
  if (!loaded) return std::unexpected(loaded.error());
  SessionRecord record = loaded->value_or(SessionRecord{});

  auto used = set_up_from_prekey_message(*message, remote, record, identities, pre_keys, signed_pre_keys,
                                         kyber_pre_keys);
  if (!used) return std::unexpected(used.error());
  auto plaintext = decrypt_with_record(record, message->message, true, kPqRatchetStep);
  if (!plaintext) return plaintext;

  // The identity to check and remember is the one the session authenticated:
  // the message's own identity field is outside the MAC, and for a session
  // set up earlier it was not what the keys were agreed with.
  if (auto committed = commit_session(remote, record, Direction::Receiving, sessions, identities); !committed)
    return std::unexpected(committed.error());
  if (used->pre_key_id) {
    if (auto removed = pre_keys.remove_pre_key(*used->pre_key_id); !removed) return std::unexpected(removed.error());
  }
  if (used->kyber_pre_key_id) {
    if (auto marked = kyber_pre_keys.mark_kyber_pre_key_used(*used->kyber_pre_key_id, message->signed_pre_key_id,
                                                             message->base_key);
        !marked)
      return std::unexpected(marked.error());
  }
  return plaintext;
}

}  // namespace tessarin::protocol

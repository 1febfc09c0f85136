#include "protocol/session.h"

#include "protocol/pqxdh.h"
#include "protocol/session_state.h"
#include "protocol/xeddsa.h"

namespace tessarin::protocol {

namespace {

Result<void> verify_bundle(const PreKeyBundle& bundle) {
  if (bundle.pre_key_id.has_value() != bundle.pre_key.has_value())
    return fail(ErrorKind::InvalidArgument, "bundle has a one-time pre-key id without its key, or the reverse");
  if (!xeddsa::verify(bundle.identity_key, bundle.signed_pre_key.serialize(), bundle.signed_pre_key_signature))
    return fail(ErrorKind::InvalidSignature, "signed pre-key signature does not verify");
  if (!xeddsa::verify(bundle.identity_key, bundle.kyber_pre_key.serialize(), bundle.kyber_pre_key_signature))
    return fail(ErrorKind::InvalidSignature, "Kyber pre-key signature does not verify");
  return {};
}

}  // namespace

Result<void> process_prekey_bundle(const PreKeyBundle& bundle, const ProtocolAddress& remote, SessionStore& sessions,
                                   IdentityKeyStore& identities, std::uint64_t now_ms) {
  auto trusted = identities.is_trusted_identity(remote, bundle.identity_key, Direction::Sending);
  if (!trusted) return std::unexpected(trusted.error());
  if (!*trusted) return fail(ErrorKind::UntrustedIdentity, remote.name);
  if (auto ok = verify_bundle(bundle); !ok) return ok;

  auto our_identity = identities.get_identity_key_pair();
  if (!our_identity) return std::unexpected(our_identity.error());
  auto local_registration_id = identities.get_local_registration_id();
  if (!local_registration_id) return std::unexpected(local_registration_id.error());

  AliceParameters params{*our_identity,          KeyPair::generate(),      bundle.identity_key,
                         bundle.signed_pre_key,  bundle.pre_key,           bundle.kyber_pre_key_id,
                         bundle.kyber_pre_key};
  auto state = initialize_alice_session(params);
  if (!state) return std::unexpected(state.error());
  // Every message repeats the set-up data until the peer answers.
  state->pending_pre_key = PendingPreKey{bundle.pre_key_id, bundle.signed_pre_key_id,
                                         params.our_base_key.public_key, now_ms / 1000};
  state->local_registration_id = *local_registration_id;
  state->remote_registration_id = bundle.registration_id;

  auto existing = sessions.load_session(remote);
  if (!existing) return std::unexpected(existing.error());
  SessionRecord record = existing->value_or(SessionRecord{});
  record.promote_state(std::move(*state));

  if (auto saved = identities.save_identity(remote, bundle.identity_key); !saved)
    return std::unexpected(saved.error());
  return sessions.store_session(remote, record);
}

}  // namespace tessarin::protocol

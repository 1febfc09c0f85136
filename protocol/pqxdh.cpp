/*
 * Runs PQXDH on the initiator's side and on the responder's side, producing the first SessionState
 * of each. Each side feeds its three or four X25519 agreements and the Kyber shared secret, in
 * matching order, into a SecretInput. HKDF turns that input into a DerivedKeys holding the root
 * key, the first chain key and the post-quantum ratchet's authentication key, and the
 * authentication key starts the post-quantum ratchet state. The initiator then runs a DH ratchet
 * step with a fresh key pair and records the Kyber ciphertext as a pending pre-key. The responder
 * uses the derived root directly and sends on its signed pre-key.
 */
#include "protocol/pqxdh.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "protocol/pq/ratchet.h"
#include "protocol/primitives.h"

namespace tessarin::protocol {

namespace {

// Passed to HKDF as its info input, so both sides must use exactly these bytes.
constexpr std::string_view kPqxdhLabel = "WhisperText_X25519_SHA-256_CRYSTALS-KYBER-1024";
// The root key, the first chain key and the post-quantum ratchet's authentication key.
constexpr std::size_t kDerivedSize = 3 * kRatchetKeySize;

// Copies are deleted so the authentication key exists in one array, which the destructor wipes.
struct DerivedKeys {
  RootKey root;
  ChainKey chain;
  RatchetKeyBytes pq_authentication_key{};

  DerivedKeys() = default;
  DerivedKeys(const DerivedKeys&) = delete;
  DerivedKeys& operator=(const DerivedKeys&) = delete;
  ~DerivedKeys() { sodium_memzero(pq_authentication_key.data(), pq_authentication_key.size()); }
};

// The post-quantum ratchet's first state: version 1 required of the peer; the
// initiator's side sends the first key. Its chain jumps no further than the
// Double Ratchet's, in every session: the limit bounds the work a received
// message can cause before its MAC is checked.
Result<PqRatchetState> initial_pq_state(const RatchetKeyBytes& authentication_key, pq::Direction direction) {
  pq::Params params;
  params.direction = direction;
  params.version = pq::Version::V1;
  params.min_version = pq::Version::V1;
  params.authentication_key.assign(authentication_key.begin(), authentication_key.end());
  params.chain_params.max_jump = kMaxForwardJump;
  params.chain_params.max_ooo_keys = static_cast<std::uint32_t>(kMaxSkippedMessageKeys);
  auto ratchet = pq::Ratchet::start(params);
  // The copy held in params is wiped before the result is checked, so it is wiped on failure too.
  sodium_memzero(params.authentication_key.data(), params.authentication_key.size());
  // Converts the post-quantum ratchet's error into the session code's error type.
  if (!ratchet) return std::unexpected(ratchet.error().to_error());
  return PqRatchetState(std::move(*ratchet));
}

// The secret input, wiped when it goes out of scope.
class SecretInput {
 public:
  // Room for everything at once: growing would leave copies in freed memory.
  SecretInput() {
    // Reserving the full size first means later inserts never reallocate and leave secret bytes
    // behind in freed memory.
    bytes_.reserve(kMaxSize);
    bytes_.assign(kRatchetKeySize, 0xFF);
  }
  ~SecretInput() { sodium_memzero(bytes_.data(), bytes_.size()); }
  SecretInput(const SecretInput&) = delete;
  SecretInput& operator=(const SecretInput&) = delete;

  // The shared secret is wiped once it has been appended, and on failure nothing is added.
  Result<void> add_agreement(const PrivateKey& ours, const PublicKey& theirs) {
    auto shared = ours.agree(theirs);
    if (!shared) return std::unexpected(shared.error());
    add(*shared);
    sodium_memzero(shared->data(), shared->size());
    return {};
  }
  void add(ByteView secret) {
    if (bytes_.size() + secret.size() > kMaxSize) std::abort();  // only a programming error gets here
    bytes_.insert(bytes_.end(), secret.begin(), secret.end());
  }

  void derive(DerivedKeys& keys) const {
    const std::string_view label = kPqxdhLabel;
    // The empty salt is HKDF's all-zero salt. The output is three keys long: the first two split
    // into root and chain, and the third becomes the post-quantum authentication key.
    Bytes okm = primitives::hkdf_sha256(
        bytes_, {}, ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()),
        kDerivedSize);
    std::tie(keys.root, keys.chain) = split_root_and_chain(okm);
    std::copy_n(okm.begin() + 2 * kRatchetKeySize, kRatchetKeySize, keys.pq_authentication_key.begin());
    sodium_memzero(okm.data(), okm.size());
  }

 private:
  // The 0xFF prefix, up to four agreements and the Kyber shared secret.
  static constexpr std::size_t kMaxSize = 6 * kRatchetKeySize;
  Bytes bytes_;
};

}  // namespace

Result<SessionState> initialize_alice_session(const AliceParameters& p) {
  SecretInput secret;
  // The order fixes the secret input. Bob's pairs at the same positions compute the same
  // agreements from the other side, which is what makes both derivations equal.
  for (auto [ours, theirs] : {std::pair{&p.our_identity.private_key, &p.their_signed_pre_key},
                              std::pair{&p.our_base_key.private_key, &p.their_identity},
                              std::pair{&p.our_base_key.private_key, &p.their_signed_pre_key}}) {
    if (auto ok = secret.add_agreement(*ours, *theirs); !ok) return std::unexpected(ok.error());
  }
  // Both sides must agree on whether a one-time pre-key was used, or their inputs differ in length
  // and every derived key mismatches.
  if (p.their_one_time_pre_key) {
    if (auto ok = secret.add_agreement(p.our_base_key.private_key, *p.their_one_time_pre_key); !ok)
      return std::unexpected(ok.error());
  }
  // The shared secret goes into the input and is wiped. The ciphertext is kept for the pending
  // pre-key that Bob decapsulates.
  kyber1024::Encapsulation kem = kyber1024::encapsulate(p.their_kyber_pre_key);
  secret.add(kem.shared_secret);
  sodium_memzero(kem.shared_secret.data(), kem.shared_secret.size());

  DerivedKeys derived;
  secret.derive(derived);
  // Alice's post-quantum state is AToB and Bob's is BToA, so the two braids start on opposite
  // sides of the exchange.
  auto pq_state = initial_pq_state(derived.pq_authentication_key, pq::Direction::AToB);
  if (!pq_state) return std::unexpected(pq_state.error());

  // The first DH ratchet step: the peer's signed pre-key is its ratchet key.
  KeyPair sending_ratchet = KeyPair::generate();
  // The step replaces the derived root with a new root key and yields Alice's first sending chain
  // key.
  auto sending = derived.root.create_chain(p.their_signed_pre_key, sending_ratchet.private_key);
  if (!sending) return std::unexpected(sending.error());

  SessionState state;
  state.local_identity = p.our_identity.public_key;
  state.remote_identity = p.their_identity;
  state.root_key = sending->first;
  state.sender_chain = ChainState{sending_ratchet.public_key, sending_ratchet.private_key, sending->second, {}};
  // This receiver chain matches Bob's first sending chain, which uses the same derived chain key
  // under his signed pre-key.
  state.add_receiver_chain(p.their_signed_pre_key, derived.chain);
  state.alice_base_key = p.our_base_key.public_key.serialize();
  state.pq_ratchet_state = std::move(*pq_state);

  // The key type byte goes first, which is the form that initialize_bob_session checks for.
  Bytes ciphertext{kyber1024::kKeyType};
  ciphertext.insert(ciphertext.end(), kem.ciphertext.begin(), kem.ciphertext.end());
  state.pending_kyber_pre_key = PendingKyberPreKey{p.their_kyber_pre_key_id, std::move(ciphertext)};
  return state;
}

Result<SessionState> initialize_bob_session(const BobParameters& p) {
  // Exactly one type byte plus a ciphertext of the expected size is accepted. subspan(1) below
  // then strips the type byte.
  if (p.kyber_ciphertext.size() != 1 + kyber1024::kCiphertextSize ||
      p.kyber_ciphertext[0] != kyber1024::kKeyType)
    return fail(ErrorKind::InvalidMessage, "Kyber ciphertext of the wrong form");

  SecretInput secret;
  for (auto [ours, theirs] : {std::pair{&p.our_signed_pre_key.private_key, &p.their_identity},
                              std::pair{&p.our_identity.private_key, &p.their_base_key},
                              std::pair{&p.our_signed_pre_key.private_key, &p.their_base_key}}) {
    if (auto ok = secret.add_agreement(*ours, *theirs); !ok) return std::unexpected(ok.error());
  }
  if (p.our_one_time_pre_key) {
    if (auto ok = secret.add_agreement(p.our_one_time_pre_key->private_key, p.their_base_key); !ok)
      return std::unexpected(ok.error());
  }
  auto kyber_secret = kyber1024::decapsulate(p.our_kyber_secret, p.kyber_ciphertext.subspan(1));
  if (!kyber_secret) return std::unexpected(kyber_secret.error());
  secret.add(*kyber_secret);
  sodium_memzero(kyber_secret->data(), kyber_secret->size());

  DerivedKeys derived;
  secret.derive(derived);
  auto pq_state = initial_pq_state(derived.pq_authentication_key, pq::Direction::BToA);
  if (!pq_state) return std::unexpected(pq_state.error());

  SessionState state;
  state.local_identity = p.our_identity.public_key;
  state.remote_identity = p.their_identity;
  // Bob takes no DH step: he keeps the derived root and sends on derived.chain with his signed
  // pre-key as the ratchet key.
  state.root_key = derived.root;
  state.sender_chain = ChainState{p.our_signed_pre_key.public_key, p.our_signed_pre_key.private_key,
                                  derived.chain, {}};
  // Both sides store Alice's base key here, so both name the session the same way.
  state.alice_base_key = p.their_base_key.serialize();
  state.pq_ratchet_state = std::move(*pq_state);
  return state;
}

}  // namespace tessarin::protocol

/*
 * Runs one side of the per-epoch ML-KEM exchange as a state machine over Phase. send builds the
 * next outgoing message and, in the phases that produce a value, samples keys or ciphertexts.
 * receive feeds incoming chunks into the current decoder and moves the phase along. Every move
 * goes through enter, which uses BraidLayout to drop the keys, encoder and decoder that the new
 * phase does not hold. The same layout drives serialize and parse, so a phase's stored material
 * and its wire fields always agree.
 */
#include "protocol/pq/braid.h"

#include <sodium.h>

#include <array>
#include <vector>

#include "protocol/kem/mlkem768.h"
#include "protocol/protobuf.h"

namespace tessarin::protocol::pq {

// Which of the braid's byte strings each phase holds, in the order of its
// serialized fields (3, 4, 5), and where its encoder and decoder go.
struct BraidLayout {
  // Points at one SharedBytes member of Braid and gives the exact byte size that parse requires
  // for it.
  struct Material {
    SharedBytes Braid::*member;
    std::size_t size;
  };
  // Listed in the order of their serialized field numbers, starting at 3, inside the unchunked
  // message. enter also uses this list to decide which members survive a phase change.
  std::vector<Material> material;
  // Numbers the encoder and decoder within the enclosing message, not within the unchunked one.
  // That is why, for example, HeaderSent can give field 3 to both its key material and its
  // decoder.
  std::uint32_t encoder_field;  // 0: none
  std::uint32_t decoder_field;  // 0: none
  // The message size that parse expects from the restored decoder; it is only checked when
  // decoder_field is nonzero.
  std::size_t decoder_size;

  static BraidLayout of(Phase phase);
};

namespace {

using namespace mlkem768;

// A header followed by its MAC: the unit that the receiving side decodes before it checks the
// header.
constexpr std::size_t kHeaderAndMacSize = kHeaderSize + kMacSize;
constexpr std::size_t kCiphertext2AndMacSize = kCiphertext2Size + kMacSize;

// Fields of the unchunked part of every phase.
constexpr std::uint32_t kEpochField = 1;
constexpr std::uint32_t kAuthenticatorField = 2;
constexpr std::uint32_t kUnchunkedField = 1;

Failure from_error(FailureKind kind, const Error& error) { return {kind, error.detail}; }

auto bad_state(const std::string& what) { return refuse(FailureKind::StateDecode, "braid: " + what); }

}  // namespace

// Example: HeaderSent holds only the decapsulation key as field 3. Its encoder, still sending the
// key vector, goes in field 2. Its decoder, collecting the first ciphertext, goes in field 3 with
// a size of kCiphertext1Size.
BraidLayout BraidLayout::of(Phase phase) {
  const Material kEk{&Braid::key_vector_, kKeyVectorSize};
  const Material kDk{&Braid::decapsulation_key_, kDecapsulationKeySize};
  const Material kHdr{&Braid::header_, kHeaderSize};
  const Material kEs{&Braid::encapsulation_state_, kEncapsulationStateSize};
  const Material kCt1{&Braid::ciphertext1_, kCiphertext1Size};
  switch (phase) {
    case Phase::KeysUnsampled:
      return {{}, 0, 0, 0};
    case Phase::KeysSampled:
      return {{kEk, kDk}, 2, 0, 0};
    case Phase::HeaderSent:
      return {{kDk}, 2, 3, kCiphertext1Size};
    case Phase::Ct1Received:
      return {{kDk, kCt1}, 2, 0, 0};
    case Phase::EkSentCt1Received:
      return {{kDk, kCt1}, 0, 3, kCiphertext2AndMacSize};
    case Phase::NoHeaderReceived:
      return {{}, 0, 2, kHeaderAndMacSize};
    case Phase::HeaderReceived:
      return {{kHdr}, 0, 2, kKeyVectorSize};
    case Phase::Ct1Sampled:
      return {{kHdr, kEs, kCt1}, 2, 3, kKeyVectorSize};
    case Phase::EkReceivedCt1Sampled:
      return {{kEs, kEk, kCt1}, 2, 0, 0};
    case Phase::Ct1Acknowledged:
      return {{kHdr, kEs, kCt1}, 0, 2, kKeyVectorSize};
    case Phase::Ct2Sampled:
      return {{}, 2, 0, 0};
  }
  // Reached only for a value outside the enumerators, and gives an empty layout.
  return {};
}

void system_random(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }

Braid Braid::start_sending_key(ByteView authentication_key) {
  // No keys exist yet; the first send samples them.
  return Braid(Phase::KeysUnsampled, 1, Authenticator::start(authentication_key, 1));
}

Braid Braid::start_receiving_key(ByteView authentication_key) {
  Braid braid(Phase::NoHeaderReceived, 1, Authenticator::start(authentication_key, 1));
  // Matches the NoHeaderReceived layout, whose decoder expects a header plus its MAC.
  braid.receiving_ = *chunk_code::Decoder::for_size(kHeaderAndMacSize);
  return braid;
}

// Replaces only this holder's block. Other braid copies keep the old block, which is wiped when
// its last holder lets go.
SharedBytes& SharedBytes::operator=(Bytes bytes) {
  held_ = std::make_shared<const Wiped>(std::move(bytes));
  return *this;
}

SharedBytes::Wiped::~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }

// Moves to `phase`, dropping whatever the new phase does not hold.
void Braid::enter(Phase phase) {
  // Callers set a new phase's material before calling enter. enter only resets members that are
  // missing from the new layout, so anything stored but left out of that layout would be lost
  // here.
  const BraidLayout layout = BraidLayout::of(phase);
  for (const auto& material : BraidLayout::of(phase_).material) {
    bool kept = false;
    for (const auto& next : layout.material) kept |= next.member == material.member;
    if (kept) continue;
    (this->*material.member).reset();
  }
  // A phase with no encoder field stops sending. For example, entering Ct1Acknowledged drops the
  // first-ciphertext encoder.
  if (!layout.encoder_field) sending_.reset();
  if (!layout.decoder_field) receiving_.reset();
  phase_ = phase;
}

// Phases that create something (KeysUnsampled, HeaderReceived) do it once and then change phase.
// Every other phase only names the message kind and sends the next chunk from the encoder it
// already has.
Outcome<Braid::Sent> Braid::send(const RandomSource& random) {
  Sent sent;
  sent.message.epoch = epoch_;
  switch (phase_) {
    case Phase::KeysUnsampled: {
      std::array<std::uint8_t, kKeyGenSeedSize> seed;
      random(seed);
      KeyPair keys = generate(seed);
      // The seed fully determines the key pair, so it is wiped as soon as the keys exist.
      sodium_memzero(seed.data(), seed.size());
      Bytes header_and_mac = header_of(keys.encapsulation_key);
      // The MAC covers the header alone under the current authenticator; the peer checks it in
      // NoHeaderReceived before storing the header.
      const Mac mac = authenticator_.mac_header(epoch_, header_and_mac);
      header_and_mac.insert(header_and_mac.end(), mac.begin(), mac.end());
      key_vector_ = key_vector_of(keys.encapsulation_key);
      decapsulation_key_ = keys.decapsulation_key;
      sending_ = *chunk_code::Encoder::encode(header_and_mac);
      enter(Phase::KeysSampled);
      sent.message.kind = MessageKind::Hdr;
      break;
    }
    case Phase::KeysSampled:
      sent.message.kind = MessageKind::Hdr;
      break;
    case Phase::HeaderSent:
      sent.message.kind = MessageKind::Ek;
      break;
    case Phase::Ct1Received:
      sent.message.kind = MessageKind::EkCt1Ack;
      break;
    case Phase::EkSentCt1Received:
      sent.message.kind = MessageKind::Ct1Ack;
      break;
    case Phase::NoHeaderReceived:
    case Phase::Ct1Acknowledged:
      sent.message.kind = MessageKind::None;
      break;
    case Phase::HeaderReceived: {
      std::array<std::uint8_t, kEncapsSeedSize> seed;
      random(seed);
      auto first = encapsulate1(header_, seed);
      sodium_memzero(seed.data(), seed.size());
      if (!first) return std::unexpected(from_error(FailureKind::StateDecode, first.error()));
      // The encapsulating side already has the shared secret after the first step. It finishes the
      // epoch here, so the MAC on the second ciphertext is made under the updated authenticator.
      // finish_receiving_ciphertext checks it the same way.
      EpochSecret secret{epoch_, derive_epoch_secret(first->shared_secret, epoch_)};
      authenticator_.update(epoch_, secret.secret);
      ciphertext1_ = first->ciphertext1;
      encapsulation_state_ = first->state;
      sending_ = *chunk_code::Encoder::encode(ciphertext1_);
      enter(Phase::Ct1Sampled);
      sent.message.kind = MessageKind::Ct1;
      sent.secret = std::move(secret);
      break;
    }
    case Phase::Ct1Sampled:
    case Phase::EkReceivedCt1Sampled:
      sent.message.kind = MessageKind::Ct1;
      break;
    case Phase::Ct2Sampled:
      sent.message.kind = MessageKind::Ct2;
      break;
  }
  // None and Ct1Ack carry no chunk. Every phase that sends any other kind has an encoder field in
  // its layout, so sending_ is set when it is dereferenced here.
  if (sent.message.kind != MessageKind::None && sent.message.kind != MessageKind::Ct1Ack) {
    sent.message.chunk = sending_->next_chunk();
  }
  return sent;
}

Outcome<std::optional<EpochSecret>> Braid::receive(const Message& message) {
  // Returns no secret and changes nothing, so repeated or delayed messages do no harm.
  if (message.epoch < epoch_) return std::nullopt;  // late, from an epoch already done
  if (message.epoch == epoch_) return receive_in_epoch(message);
  // Only the peer's first message of the next epoch may run ahead of us: it
  // tells the encapsulating side that its second ciphertext part arrived.
  if (phase_ == Phase::Ct2Sampled && message.epoch == epoch_ + 1) {
    // This side encapsulated last epoch, so it now becomes the key sender, starting from fresh
    // keys.
    enter(Phase::KeysUnsampled);
    ++epoch_;
    return std::nullopt;
  }
  return refuse(FailureKind::EpochOutOfRange, "message of epoch " + std::to_string(message.epoch) +
                                                  " while in epoch " + std::to_string(epoch_));
}

// A message whose kind the current phase does not expect is ignored, and nothing is returned.
Outcome<std::optional<EpochSecret>> Braid::receive_in_epoch(const Message& message) {
  const MessageKind kind = message.kind;
  switch (phase_) {
    case Phase::KeysSampled:
      // The first ciphertext chunk shows the header arrived: send the key vector.
      if (kind == MessageKind::Ct1) {
        // The encoder switches from the header to the key vector. The first ciphertext chunk
        // starts a new decoder.
        sending_ = *chunk_code::Encoder::encode(key_vector_);
        receiving_ = *chunk_code::Decoder::for_size(kCiphertext1Size);
        receiving_->add_chunk(*message.chunk);
        enter(Phase::HeaderSent);
      }
      break;
    case Phase::HeaderSent:
      if (kind == MessageKind::Ct1) {
        receiving_->add_chunk(*message.chunk);
        if (auto ct1 = receiving_->message()) {
          ciphertext1_ = std::move(*ct1);
          enter(Phase::Ct1Received);
        }
      }
      break;
    case Phase::Ct1Received:
      // The first chunk of the second part replaces the decoder for the first part. Entering
      // EkSentCt1Received drops the encoder, so the key vector is no longer sent.
      if (kind == MessageKind::Ct2) {
        receiving_ = *chunk_code::Decoder::for_size(kCiphertext2AndMacSize);
        receiving_->add_chunk(*message.chunk);
        enter(Phase::EkSentCt1Received);
      }
      break;
    case Phase::EkSentCt1Received:
      if (kind == MessageKind::Ct2) {
        receiving_->add_chunk(*message.chunk);
        if (auto ct2_and_mac = receiving_->message()) {
          auto secret = finish_receiving_ciphertext(*ct2_and_mac);
          if (!secret) return std::unexpected(secret.error());
          return std::optional<EpochSecret>(std::move(*secret));
        }
      }
      break;
    case Phase::NoHeaderReceived:
      if (kind == MessageKind::Hdr) {
        receiving_->add_chunk(*message.chunk);
        if (auto header_and_mac = receiving_->message()) {
          const ByteView all(*header_and_mac);
          // The decoded bytes are kHeaderSize header bytes followed by kMacSize MAC bytes. The
          // header is kept only if the MAC verifies.
          if (!authenticator_.verify_header(epoch_, all.first(kHeaderSize), all.subspan(kHeaderSize))) {
            return refuse(FailureKind::MacVerifyFailed, "key header MAC of epoch " + std::to_string(epoch_));
          }
          header_ = Bytes(all.begin(), all.begin() + kHeaderSize);
          // Replaced before enter, because HeaderReceived's layout expects a decoder the size of
          // the key vector.
          receiving_ = *chunk_code::Decoder::for_size(kKeyVectorSize);
          enter(Phase::HeaderReceived);
        }
      }
      break;
    case Phase::Ct1Sampled:
      // EkCt1Ack also tells this side that the peer has the whole first ciphertext.
      if (kind == MessageKind::Ek || kind == MessageKind::EkCt1Ack) {
        auto taken = take_key_vector_chunk(*message.chunk, kind == MessageKind::EkCt1Ack);
        if (!taken) return std::unexpected(taken.error());
      }
      break;
    case Phase::EkReceivedCt1Sampled:
      if (kind == MessageKind::Ct1Ack || kind == MessageKind::EkCt1Ack) {
        // The key vector is already complete here, so an acknowledgement is all that is needed to
        // send the second part.
        auto ct2 = send_second_ciphertext();
        if (!ct2) return std::unexpected(ct2.error());
      }
      break;
    case Phase::Ct1Acknowledged:
      // Key vector chunks may still arrive out of order after the acknowledgement.
      if (kind == MessageKind::Ek || kind == MessageKind::EkCt1Ack) {
        auto taken = take_key_vector_chunk(*message.chunk, true);
        if (!taken) return std::unexpected(taken.error());
      }
      break;
    // These phases move forward only through send or through a message of the next epoch.
    case Phase::KeysUnsampled:
    case Phase::HeaderReceived:
    case Phase::Ct2Sampled:
      break;
  }
  return std::nullopt;
}

// In Ct1Sampled or Ct1Acknowledged: one more chunk of the peer's key vector.
Outcome<void> Braid::take_key_vector_chunk(const chunk_code::Chunk& chunk, bool acknowledged) {
  receiving_->add_chunk(chunk);
  auto key_vector = receiving_->message();
  if (!key_vector) {
    if (acknowledged && phase_ == Phase::Ct1Sampled) enter(Phase::Ct1Acknowledged);
    return {};
  }
  if (!key_vector_matches_header(header_, *key_vector)) {
    return refuse(FailureKind::ErroneousDataReceived, "key vector does not match its header");
  }
  key_vector_ = std::move(*key_vector);
  if (acknowledged || phase_ == Phase::Ct1Acknowledged) return send_second_ciphertext();
  enter(Phase::EkReceivedCt1Sampled);
  return {};
}

Outcome<void> Braid::send_second_ciphertext() {
  // The MAC covers the first and second ciphertext parts together, under the authenticator that
  // send already updated for this epoch.
  auto ct2 = encapsulate2(encapsulation_state_, key_vector_);
  if (!ct2) return std::unexpected(from_error(FailureKind::ErroneousDataReceived, ct2.error()));
  Bytes ciphertext(ciphertext1_.view().begin(), ciphertext1_.view().end());
  ciphertext.insert(ciphertext.end(), ct2->begin(), ct2->end());
  const Mac mac = authenticator_.mac_ciphertext(epoch_, ciphertext);
  Bytes ct2_and_mac = std::move(*ct2);
  ct2_and_mac.insert(ct2_and_mac.end(), mac.begin(), mac.end());
  sending_ = *chunk_code::Encoder::encode(ct2_and_mac);
  // Ct2Sampled holds no material, so this drops the header, the encapsulation state, the first
  // ciphertext and the key vector.
  enter(Phase::Ct2Sampled);
  return {};
}

// In EkSentCt1Received with the whole second ciphertext part: the epoch's
// secret, once the ciphertext's MAC under the updated authenticator holds.
Outcome<EpochSecret> Braid::finish_receiving_ciphertext(const Bytes& ct2_and_mac) {
  const ByteView all(ct2_and_mac);
  const ByteView ct2 = all.first(kCiphertext2Size);
  // The secret is derived and the shared secret wiped before the MAC is checked, because the MAC
  // key itself depends on the secret.
  auto shared = decapsulate(decapsulation_key_, ciphertext1_, ct2);
  if (!shared) return std::unexpected(from_error(FailureKind::StateDecode, shared.error()));
  EpochSecret secret{epoch_, derive_epoch_secret(*shared, epoch_)};
  sodium_memzero(shared->data(), shared->size());
  // Updates a copy, so a failed check leaves authenticator_ as it was.
  Authenticator updated = authenticator_;
  updated.update(epoch_, secret.secret);
  Bytes ciphertext(ciphertext1_.view().begin(), ciphertext1_.view().end());
  ciphertext.insert(ciphertext.end(), ct2.begin(), ct2.end());
  if (!updated.verify_ciphertext(epoch_, ciphertext, all.subspan(kCiphertext2Size))) {
    return refuse(FailureKind::MacVerifyFailed, "ciphertext MAC of epoch " + std::to_string(epoch_));
  }
  authenticator_ = updated;
  // NoHeaderReceived keeps a decoder field, so receiving_ survives enter and is then replaced with
  // a fresh decoder for the next epoch's header.
  enter(Phase::NoHeaderReceived);
  ++epoch_;
  receiving_ = *chunk_code::Decoder::for_size(kHeaderAndMacSize);
  return secret;
}

// Nests three messages. The outer one has a single field numbered by the phase. Inside it, field 1
// holds the epoch, the authenticator and the material, and the layout's fields hold the encoder
// and decoder. For HeaderSent this gives 3{1{1: epoch, 2: authenticator, 3: dk}, 2: encoder, 3:
// decoder}.
Bytes Braid::serialize() const {
  const BraidLayout layout = BraidLayout::of(phase_);
  pb::Writer unchunked;
  unchunked.varint(kEpochField, epoch_);
  unchunked.bytes_then_wipe(kAuthenticatorField, authenticator_.serialize());
  std::uint32_t number = 3;
  for (const auto& material : layout.material) unchunked.bytes(number++, (this->*material.member).view());

  pb::Writer chunked;
  chunked.bytes_then_wipe(kUnchunkedField, unchunked.take());
  if (layout.encoder_field) chunked.bytes(layout.encoder_field, sending_->serialize());
  if (layout.decoder_field) chunked.bytes(layout.decoder_field, receiving_->serialize());

  pb::Writer state;
  state.bytes_then_wipe(static_cast<std::uint32_t>(phase_), chunked.take());
  return state.take();
}

Outcome<Braid> Braid::parse(ByteView serialized) {
  std::optional<pb::Field> inner;
  pb::Reader in(serialized);
  while (auto field = in.next()) {
    // Fields outside the phase numbers are skipped. A second phase field, or one that is not a
    // byte string, is refused.
    if (field->number < 1 || field->number > 11) continue;
    if (inner || field->type != pb::WireType::Bytes) return bad_state("needs exactly one phase");
    inner = field;
  }
  if (in.failed() || !inner) return bad_state("no phase");
  const Phase phase = static_cast<Phase>(inner->number);
  const BraidLayout layout = BraidLayout::of(phase);

  ByteView unchunked, encoder, decoder;
  pb::Reader parts(inner->bytes);
  while (auto field = parts.next()) {
    // For a repeated field, the last one wins. The field number 0 that means "none" in a layout is
    // never matched by a real part.
    if (field->type != pb::WireType::Bytes) continue;
    if (field->number == kUnchunkedField) unchunked = field->bytes;
    if (field->number == layout.encoder_field) encoder = field->bytes;
    if (field->number == layout.decoder_field) decoder = field->bytes;
  }
  // An unset view has no data pointer, which marks the unchunked part as absent.
  if (parts.failed() || unchunked.data() == nullptr) return bad_state("phase lacks its keys");

  std::uint64_t epoch = 0;
  std::optional<Authenticator> authenticator;
  std::vector<ByteView> material(layout.material.size());
  pb::Reader fields(unchunked);
  while (auto field = fields.next()) {
    if (field->number == kEpochField) {
      if (field->type != pb::WireType::Varint) return bad_state("bad epoch");
      epoch = field->value;
    } else if (field->number == kAuthenticatorField) {
      if (field->type != pb::WireType::Bytes) return bad_state("bad authenticator");
      auto parsed = Authenticator::parse(field->bytes);
      if (!parsed) return std::unexpected(parsed.error());
      authenticator = std::move(*parsed);
    } else if (field->number >= 3 && field->number < 3 + material.size()) {
      if (field->type != pb::WireType::Bytes) return bad_state("bad key material");
      material[field->number - 3] = field->bytes;
    }
  }
  // Braids start at epoch 1. Refusing UINT64_MAX keeps the epoch increments in receive and
  // finish_receiving_ciphertext from wrapping.
  if (fields.failed() || !authenticator || epoch == 0 || epoch == UINT64_MAX) return bad_state("bad epoch or authenticator");

  Braid braid(phase, epoch, std::move(*authenticator));
  for (std::size_t i = 0; i < material.size(); ++i) {
    // A missing material field leaves an empty view, so it fails this size check too.
    if (material[i].size() != layout.material[i].size) return bad_state("key material of the wrong size");
    braid.*layout.material[i].member = Bytes(material[i].begin(), material[i].end());
  }
  if (layout.encoder_field) {
    if (encoder.data() == nullptr) return bad_state("phase lacks its encoder");
    auto parsed = chunk_code::Encoder::parse(encoder);
    if (!parsed) return bad_state(parsed.error().detail);
    braid.sending_ = std::move(*parsed);
  }
  if (layout.decoder_field) {
    if (decoder.data() == nullptr) return bad_state("phase lacks its decoder");
    auto parsed = chunk_code::Decoder::parse(decoder);
    if (!parsed) return bad_state(parsed.error().detail);
    // Ties the restored decoder to the one the phase expects, for example kCiphertext1Size in
    // HeaderSent.
    if (parsed->message_size() != layout.decoder_size) return bad_state("decoder of the wrong size");
    braid.receiving_ = std::move(*parsed);
  }
  return braid;
}

}  // namespace tessarin::protocol::pq

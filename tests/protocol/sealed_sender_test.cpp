/*
 * Tests the sealed-sender layer. A content record holds a ratchet message type, a sender
 * certificate, inner bytes and an optional hint and group. The tests serialize and parse it, seal
 * it to a recipient with the sender's identity store, and open it with the recipient's. The
 * Parties fixture builds three accounts whose sender certificates chain to one trust root through
 * one server certificate. SetUp makes every account remember the others' identity keys, which
 * sealing needs. The tests climb from the plain content format through sealing, tampering,
 * certificate and self-send checks, to real ratchet messages carried in sealed envelopes both
 * ways.
 */
#include "protocol/sealed_sender.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/protobuf.h"
#include "memory_stores.h"
#include "protocol/session.h"

namespace tessarin::protocol {
namespace {


// kExpiry is written into every sender certificate and kNow lies before it. The opening tests set
// the clock to exactly kExpiry, which still passes, and to kExpiry + 1, which fails, so the
// boundary is inclusive.
constexpr std::uint64_t kExpiry = 1'800'000'000'000;
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Three parties under one relay trust root; each has its own stores and a
// sender certificate for device 1.
struct Parties : ::testing::Test {
  // The trust root signs the server certificate with key id 1, and the server key signs each
  // sender certificate. Full opening checks that chain against trust_root.public_key.
  KeyPair trust_root = KeyPair::generate();
  KeyPair server = KeyPair::generate();
  ServerCertificate signer =
      ServerCertificate::create(1, server.public_key, trust_root.private_key).value();

  // An account with its stores and a sender certificate for device 1.
  struct Party : testing::Party {
    // The certificate binds address.name, the optional phone number and the identity public key to
    // device 1 until kExpiry. The base class is constructed before this member, so address and
    // identity_key can already be read here.
    Party(std::string id, const Parties& relay, std::optional<std::string> e164)
        : testing::Party(std::move(id)),
          certificate(SenderCertificate::create(address.name, std::move(e164),
                                                identity_key.public_key, 1, kExpiry, relay.signer,
                                                relay.server.private_key)
                          .value()) {}
    SenderCertificate certificate;
  };

  // make passes the fixture itself, so each certificate is signed by this fixture's server key.
  // Only Bob is given a phone number, which the self-send cases rely on.
  Party make(std::string id, std::optional<std::string> e164 = std::nullopt) {
    return Party(std::move(id), *this, std::move(e164));
  }

  // Members are initialised in declaration order, so these accounts are made only after
  // trust_root, server and signer, which make reads.
  Party alice = make("a11ce000000000000000000000000000");
  Party bob = make("b0b00000000000000000000000000000", "+15550002");
  Party carol = make("ca201000000000000000000000000000");

  // Sealing looks up the recipient's identity key in the sender's store; without these saves it
  // fails with NoSession, as the unknown-address test shows. Pairs of an account with itself are
  // skipped, and the self-send case saves that key itself.
  void SetUp() override {
    // Everyone remembers everyone else's identity key, as after a session set-up.
    for (Party* from : {&alice, &bob, &carol})
      for (const Party* to : {&alice, &bob, &carol})
        if (from != to) {
          ASSERT_TRUE(from->identities.save_identity(to->address, to->identity_key.public_key));
        }
  }

  // Builds content with no hint and no group, and with fixed inner bytes that are no real ratchet
  // message. Full decryption of such content therefore always fails later, in the ratchet.
  UnidentifiedSenderMessageContent content_from(const Party& sender,
                                                CiphertextType type = CiphertextType::Whisper) {
    UnidentifiedSenderMessageContent content;
    content.message_type = type;
    content.sender = sender.certificate;
    content.contents = to_bytes("inner message bytes");
    return content;
  }

  // Seals default Whisper content and takes the result's value directly, so it is only used for
  // pairs whose identity the sender remembers.
  Bytes seal(Party& from, const Party& to) {
    return sealed_sender_encrypt(to.address, content_from(from), from.identities).value();
  }
};

// The certificate is compared by its serialized bytes, and all five content fields must match.
void expect_same_content(const UnidentifiedSenderMessageContent& a,
                         const UnidentifiedSenderMessageContent& b) {
  EXPECT_EQ(a.message_type, b.message_type);
  EXPECT_EQ(a.sender.serialized, b.sender.serialized);
  EXPECT_EQ(a.contents, b.contents);
  EXPECT_EQ(a.content_hint, b.content_hint);
  EXPECT_EQ(a.group_id, b.group_id);
}

// Each case is serialized, parsed and serialized again; the parsed content must match and
// reproduce the same bytes. The cases cover both message types, three named hints plus the unnamed
// value 9, which must survive unchanged, and a group that is absent, empty or 32 bytes long.
TEST_F(Parties, ContentRoundTripsEveryTypeHintAndGroup) {
  struct Case {
    CiphertextType type;
    ContentHint hint;
    std::optional<Bytes> group;
  };
  const std::vector<Case> cases = {
      {CiphertextType::Whisper, ContentHint::Default, std::nullopt},
      {CiphertextType::PreKey, ContentHint::Default, std::nullopt},
      {CiphertextType::Whisper, ContentHint::Resendable, Bytes{}},
      {CiphertextType::PreKey, ContentHint::Implicit, Bytes(32, 0xab)},
      {CiphertextType::Whisper, static_cast<ContentHint>(9), std::nullopt},
  };
  for (const auto& c : cases) {
    UnidentifiedSenderMessageContent content = content_from(alice, c.type);
    content.content_hint = c.hint;
    content.group_id = c.group;
    const Bytes serialized = content.serialize();
    const auto parsed = UnidentifiedSenderMessageContent::parse(serialized);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().detail;
    if (c.group && c.group->empty()) content.group_id.reset();  // written as no group at all
    expect_same_content(*parsed, content);
    EXPECT_EQ(parsed->serialize(), serialized);
  }
}

// pb::Reader walks the raw fields in order. Exactly fields 1, 2 and 3 must appear, and field 1's
// value must equal the type's wire number.
TEST_F(Parties, ContentTypesTravelAsTheirWireNumbers) {
  // The wire numbers are 1 for a pre-key message and 2 for a normal one; a
  // default hint is left out.
  for (auto [type, wire] : {std::pair{CiphertextType::PreKey, 1}, std::pair{CiphertextType::Whisper, 2}}) {
    const Bytes serialized = content_from(alice, type).serialize();
    pb::Reader in(serialized);
    std::vector<std::uint32_t> numbers;
    while (auto field = in.next()) {
      numbers.push_back(field->number);
      if (field->number == 1) {
        EXPECT_EQ(field->value, static_cast<std::uint64_t>(wire));
      }
    }
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 3}));
  }
}

// Hand-built messages show what parse demands: type, certificate and contents are all required.
// Type 2 and the sender-key type 7 parse, while 0 and 3 do not. A certificate that fails to parse
// fails the whole content. A type or hint written as bytes instead of a varint is refused.
TEST_F(Parties, MalformedContentIsRefused) {
  const Bytes cert = alice.certificate.serialized;
  using Build = std::function<void(pb::Writer&)>;
  struct Case {
    const char* name;
    Build build;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"complete", [&](pb::Writer& w) { w.varint(1, 2); w.bytes(2, cert); w.bytes(3, Bytes{1}); }, true},
      {"sender-key type", [&](pb::Writer& w) { w.varint(1, 7); w.bytes(2, cert); w.bytes(3, Bytes{1}); }, true},
      {"no type", [&](pb::Writer& w) { w.bytes(2, cert); w.bytes(3, Bytes{1}); }, false},
      {"type 0", [&](pb::Writer& w) { w.varint(1, 0); w.bytes(2, cert); w.bytes(3, Bytes{1}); }, false},
      {"type 3", [&](pb::Writer& w) { w.varint(1, 3); w.bytes(2, cert); w.bytes(3, Bytes{1}); }, false},
      {"no certificate", [&](pb::Writer& w) { w.varint(1, 2); w.bytes(3, Bytes{1}); }, false},
      {"bad certificate", [&](pb::Writer& w) { w.varint(1, 2); w.bytes(2, Bytes{1, 2}); w.bytes(3, Bytes{1}); }, false},
      {"no contents", [&](pb::Writer& w) { w.varint(1, 2); w.bytes(2, cert); }, false},
      {"type as bytes", [&](pb::Writer& w) { w.text(1, "2"); w.bytes(2, cert); w.bytes(3, Bytes{1}); }, false},
      {"hint as bytes", [&](pb::Writer& w) { w.varint(1, 2); w.bytes(2, cert); w.bytes(3, Bytes{1}); w.text(4, "1"); }, false},
  };
  for (const auto& c : cases) {
    pb::Writer out;
    c.build(out);
    EXPECT_EQ(UnidentifiedSenderMessageContent::parse(out.data()).has_value(), c.parses) << c.name;
  }
  // Every strict prefix of a valid serialization must fail, from the empty input (n = 0) up to one
  // byte short; the full length is never tried here.
  const Bytes whole = content_from(alice).serialize();
  for (std::size_t n = 0; n < whole.size(); ++n)
    EXPECT_FALSE(UnidentifiedSenderMessageContent::parse(ByteView(whole).first(n)).has_value()) << n;
}

// A pre-key type, a non-default hint and a three-byte group make this round trip cover every
// optional field. The first sealed byte is 0x11, the byte the version test varies.
TEST_F(Parties, RecipientOpensTheOuterLayer) {
  UnidentifiedSenderMessageContent content = content_from(alice, CiphertextType::PreKey);
  content.content_hint = ContentHint::Resendable;
  content.group_id = Bytes{9, 9, 9};
  const auto sealed = sealed_sender_encrypt(bob.address, content, alice.identities);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().detail;
  EXPECT_EQ(sealed->front(), 0x11);

  // This call takes no trust root, clock or session stores, only the recipient's identity store.
  // The placeholder inner bytes therefore come back exactly as they went in.
  const auto opened = sealed_sender_decrypt_to_usmc(*sealed, bob.identities);
  ASSERT_TRUE(opened.has_value()) << opened.error().detail;
  expect_same_content(*opened, content);
}

// Two sealings of the same content to the same recipient differ, yet both open. The output
// therefore varies per call rather than depending only on keys and content.
TEST_F(Parties, EachSealingUsesAFreshEphemeralKey) {
  const Bytes first = seal(alice, bob);
  const Bytes second = seal(alice, bob);
  EXPECT_NE(first, second);
  EXPECT_TRUE(sealed_sender_decrypt_to_usmc(first, bob.identities).has_value());
  EXPECT_TRUE(sealed_sender_decrypt_to_usmc(second, bob.identities).has_value());
}

// Carol's identity store cannot open what was sealed to Bob. The failure is reported as BadMac,
// not as a parse error.
TEST_F(Parties, OnlyTheRecipientCanOpen) {
  const Bytes sealed = seal(alice, bob);
  const auto opened = sealed_sender_decrypt_to_usmc(sealed, carol.identities);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ErrorKind::BadMac);
}

// Byte 0 is left to the version test, where a change to its low nibble still opens. Every later
// byte has its lowest and highest bit flipped in turn, and every strict prefix is tried, so each
// must be refused.
TEST_F(Parties, EverySingleBitChangeIsRefused) {
  const Bytes sealed = seal(alice, bob);
  for (std::size_t i = 1; i < sealed.size(); ++i) {
    for (std::uint8_t bit : {0x01, 0x80}) {
      Bytes changed = sealed;
      changed[i] ^= bit;
      EXPECT_FALSE(sealed_sender_decrypt_to_usmc(changed, bob.identities).has_value())
          << "byte " << i << " bit " << int(bit);
    }
  }
  for (std::size_t n = 0; n < sealed.size(); ++n)
    EXPECT_FALSE(sealed_sender_decrypt_to_usmc(ByteView(sealed).first(n), bob.identities)
                     .has_value())
        << n;
}

// By these cases, a first byte whose high nibble is 0 or 1 opens whatever its low nibble, and a
// high nibble of 2 or f is refused.
TEST_F(Parties, VersionIsTheHighNibbleOfTheFirstByte) {
  const Bytes sealed = seal(alice, bob);
  struct Case {
    std::uint8_t first;
    bool opens;
  };
  for (const auto& c : std::vector<Case>{{0x11, true}, {0x10, true}, {0x01, true}, {0x21, false},
                                         {0x22, false}, {0xf1, false}}) {
    Bytes changed = sealed;
    changed[0] = c.first;
    EXPECT_EQ(sealed_sender_decrypt_to_usmc(changed, bob.identities).has_value(), c.opens)
        << int(c.first);
  }
}

// When the sender's store holds no identity for the recipient address, sealing fails and reports
// NoSession.
TEST_F(Parties, SealingNeedsTheRecipientsRememberedIdentity) {
  const auto sealed = sealed_sender_encrypt(ProtocolAddress{"unknown", 1}, content_from(alice),
                                            alice.identities);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().kind, ErrorKind::NoSession);
}

// Sealing does not compare the certificate with the sealing identity, so it succeeds. Opening
// finds that the certificate names Carol's key while Alice's sealed, and refuses with
// InvalidMessage.
TEST_F(Parties, CertificateMustNameTheKeyThatSealed) {
  // Alice seals content that carries Carol's certificate.
  const auto sealed = sealed_sender_encrypt(bob.address, content_from(carol),
                                            alice.identities);
  ASSERT_TRUE(sealed.has_value());
  const auto opened = sealed_sender_decrypt_to_usmc(*sealed, bob.identities);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ErrorKind::InvalidMessage);
}

// Each case seals placeholder content and runs the full sealed_sender_decrypt with a chosen trust
// root, clock, local phone number, local id and device. Certificate failures and self-sends must
// fail with their own error kind. Every other case must fail with some other kind, which shows
// those checks passed and the inner message failed.
TEST_F(Parties, OpeningChecksCertificateAndSelfSendBeforeTheInnerMessage) {
  const KeyPair other_root = KeyPair::generate();
  struct Case {
    const char* name;
    Party* from;
    Party* to;
    PublicKey root;
    std::uint64_t now;
    std::string local_id;  // empty: the recipient's own id
    std::uint32_t local_device;
    std::optional<std::string> local_e164;
    std::optional<ErrorKind> refused_with;  // nullopt: passes on to the inner message
  };
  const PublicKey root = trust_root.public_key;
  // Alice sealing to herself is SelfSend on device 1 but passes on device 2, so both id and device
  // must match. Bob sealing to Alice is SelfSend when the local phone number equals the one in his
  // certificate, even though the ids differ.
  const std::vector<Case> cases = {
      {"valid certificate", &alice, &bob, root, kNow, "", 1, std::nullopt, std::nullopt},
      {"valid up to the expiry", &alice, &bob, root, kExpiry, "", 1, std::nullopt, std::nullopt},
      {"expired", &alice, &bob, root, kExpiry + 1, "", 1, std::nullopt, ErrorKind::InvalidCertificate},
      {"another trust root", &alice, &bob, other_root.public_key, kNow, "", 1, std::nullopt,
       ErrorKind::InvalidCertificate},
      {"sealed to oneself", &alice, &alice, root, kNow, "", 1, std::nullopt, ErrorKind::SelfSend},
      {"own id on another device", &alice, &alice, root, kNow, "", 2, std::nullopt, std::nullopt},
      {"own phone number", &bob, &alice, root, kNow, "", 1, "+15550002", ErrorKind::SelfSend},
      {"another phone number", &bob, &alice, root, kNow, "", 1, "+15550003", std::nullopt},
  };
  for (const auto& c : cases) {
    // Sealing to oneself needs one's own key in one's own store, which SetUp leaves out.
    if (c.from == c.to) {
      ASSERT_TRUE(c.from->identities.save_identity(c.from->address, c.from->identity_key.public_key));
    }
    const Bytes sealed = seal(*c.from, *c.to);
    // s is the recipient: its stores do the opening, and its name is the local id whenever the
    // case gives none.
    Party& s = *c.to;
    const auto opened = sealed_sender_decrypt(sealed, c.root, c.now, c.local_e164,
                                              c.local_id.empty() ? s.address.name : c.local_id,
                                              c.local_device, s.identities, s.sessions, s.pre_keys,
                                              s.signed_pre_keys, s.kyber_pre_keys);
    // The inner bytes are no real message and there is no session, so even a
    // message that passes every check fails, later, in the ratchet.
    ASSERT_FALSE(opened.has_value()) << c.name;
    if (c.refused_with) {
      EXPECT_EQ(opened.error().kind, *c.refused_with) << c.name << ": " << opened.error().detail;
    } else {
      EXPECT_NE(opened.error().kind, ErrorKind::InvalidCertificate) << c.name;
      EXPECT_NE(opened.error().kind, ErrorKind::SelfSend) << c.name;
    }
  }
}

// A real session rides inside sealed envelopes. Each message is first ratchet-encrypted, its type
// and bytes are placed in the content, and it is then sealed. The recipient's full
// sealed_sender_decrypt must return the sender's name, device 1 and the plaintext.
TEST_F(Parties, SealedMessagesCarryASessionBothWays) {
  const PublicKey root = trust_root.public_key;
  ASSERT_TRUE(process_prekey_bundle(bob.publish_bundle(true), bob.address,
                                    alice.sessions, alice.identities, kNow));

  // Alice's opening message is a pre-key message; Bob's answer a normal one.
  auto send = [&](Party& from, Party& to, std::string_view text, CiphertextType expected) {
    const auto inner = message_encrypt(to_bytes(text), to.address, from.sessions,
                                       from.identities, kNow);
    ASSERT_TRUE(inner.has_value()) << inner.error().detail;
    ASSERT_EQ(inner->type, expected);
    UnidentifiedSenderMessageContent content = content_from(from, inner->type);
    content.contents = inner->serialized;
    const auto sealed = sealed_sender_encrypt(to.address, content, from.identities);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().detail;
    const auto opened =
        sealed_sender_decrypt(*sealed, root, kNow, std::nullopt, to.address.name, 1, to.identities,
                              to.sessions, to.pre_keys, to.signed_pre_keys, to.kyber_pre_keys);
    ASSERT_TRUE(opened.has_value()) << text << ": " << opened.error().detail;
    EXPECT_EQ(opened->sender_uuid, from.address.name);
    EXPECT_EQ(opened->device_id, 1u);
    EXPECT_EQ(opened->message, to_bytes(text));
  };
  send(alice, bob, "hello bob", CiphertextType::PreKey);
  EXPECT_FALSE(bob.pre_keys.contains(7));  // the one-time pre-key is gone
  // The opening pre-key message marks Kyber pre-key 1 as used in Bob's store.
  EXPECT_TRUE(bob.kyber_pre_keys.used().contains(1));
  // Once Bob has answered, Alice's next message is a normal one, so the pre-key stage ends with
  // the first reply.
  send(bob, alice, "hello alice", CiphertextType::Whisper);
  send(alice, bob, "answered now", CiphertextType::Whisper);
}

}  // namespace
}  // namespace tessarin::protocol

// The relay's checks of signed bodies, proofs of work and the inbox-fetch
// header, fed with what a real account signs.
#include "relay/requests.h"

#include <gtest/gtest.h>

#include "relay_fixture.h"
#include "wire/inbox_auth.h"
#include "wire/signing.h"

namespace tessarin::relay {
namespace {

// The same signature with q, the group order, added to its s half: a second
// byte form of it that only a malleable verifier accepts.
Bytes plus_group_order(Bytes signature) {
  // Stored least significant byte first, as the addition loop below reads it from index 0 upward.
  static constexpr std::uint8_t kQ[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Bit 7 of the last byte is set aside before the addition and put back after it, so the sum runs
  // only over the remaining bits of the s half.
  const std::uint8_t sign_bit = signature[63] & 0x80;
  signature[63] &= 0x7f;
  unsigned carry = 0;
  // Byte-wise addition with carry from signature[32] upward. Each sum is at most 255 + 255 + 1 =
  // 511; its low byte is stored and sum >> 8 (0 or 1) carries on. For example, 0xf0 + 0x20 = 0x110
  // stores 0x10 and carries 1. A carry out of the last byte is dropped.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + kQ[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  signature[63] |= sign_bit;
  return signature;
}

using namespace testing;

TEST(ProofOfWork, ChallengeHasTheSharedLayout) {
  std::string id(32, 'a');
  Bytes challenge = wire::build_pow_challenge("user", id, bytes_of("bob"));
  // The relay's builder and the fixture's challenge_bytes must agree byte for byte, or every nonce
  // the fixture finds would fail on the relay.
  EXPECT_EQ(challenge, challenge_bytes("user", id, "bob"));
  // A fixed 55-byte part plus the extra bytes: "bob" adds 3, giving 58, and an empty extra leaves
  // exactly 55.
  EXPECT_EQ(challenge.size(), 55u + 3u);
  EXPECT_EQ(wire::build_pow_challenge("cert", id, {}).size(), 55u);
}

TEST(ProofOfWork, NoncePassesExactlyUpToItsZeroBits) {
  Bytes challenge = challenge_bytes("cert", std::string(32, 'b'), "");
  for (unsigned difficulty : {1u, 5u, 9u}) {
    // exact=true asks for a nonce with exactly `difficulty` leading zero bits, which is why
    // difficulty + 1 must fail. With difficulty 1, the difficulty - 1 check runs at 0.
    std::uint64_t nonce = find_nonce(challenge, difficulty, /*exact=*/true);
    EXPECT_TRUE(wire::pow_nonce_passes(challenge, nonce_bytes(nonce), difficulty));
    EXPECT_TRUE(wire::pow_nonce_passes(challenge, nonce_bytes(nonce), difficulty - 1));
    EXPECT_FALSE(wire::pow_nonce_passes(challenge, nonce_bytes(nonce), difficulty + 1));
  }
  // The nonce is read as 8 bytes and nothing else.
  Bytes seven(7, 0);
  // Refused even at difficulty 0, so the 8-byte length is checked before any bit count.
  EXPECT_FALSE(wire::pow_nonce_passes(challenge, seven, 0));
}

TEST(ProofOfWork, ChallengeBindsPurposeAccountAndExtra) {
  std::string id(32, 'c');
  // Each line below changes one input of the challenge while keeping this 10-bit nonce.
  Bytes nonce = proof_of_work("user", id, "alice", 10);
  EXPECT_TRUE(check_proof_of_work("user", id, bytes_of("alice"), nonce, 10).has_value());
  // The same nonce for another name, purpose or account almost surely fails
  // 10 bits (chance 1 in 1024 each).
  EXPECT_FALSE(check_proof_of_work("user", id, bytes_of("alicf"), nonce, 10).has_value());
  EXPECT_FALSE(check_proof_of_work("cert", id, bytes_of("alice"), nonce, 10).has_value());
  EXPECT_FALSE(check_proof_of_work("user", std::string(32, 'd'), bytes_of("alice"), nonce, 10).has_value());
}

TEST(ProofOfWork, DifficultyZeroNeedsNoNonce) {
  // At difficulty 0 an absent nonce is accepted. Once any bits are required, its absence is a 403,
  // not a shape error.
  EXPECT_TRUE(check_proof_of_work("cert", std::string(32, 'e'), {}, std::nullopt, 0).has_value());
  auto missing = check_proof_of_work("cert", std::string(32, 'e'), {}, std::nullopt, 4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 403);
}

class SignedRequests : public ::testing::Test {
 protected:
  // Both accounts are created once and shared by every SignedRequests test, then freed in
  // TearDownTestSuite. State they carry, such as alice's next one-time id, carries over between
  // tests, so checks must be relative to it.
  static void SetUpTestSuite() {
    alice_ = new Account(new_account());
    mallory_ = new Account(new_account());
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete mallory_;
  }
  static Account* alice_;
  static Account* mallory_;
};
Account* SignedRequests::alice_ = nullptr;
Account* SignedRequests::mallory_ = nullptr;

TEST_F(SignedRequests, CertificateRequestChecks) {
  const Account& alice = *alice_;
  const std::string& id = alice.account_id();
  Bytes good_nonce = proof_of_work("cert", id, "", 6);
  Bytes key = alice.identity_key();
  Bytes signature = alice.sign(wire::certificate_signing_input(bytes_of(id)));
  // A nonce that meets 12 bits for Mallory's challenge but not for Alice's.
  Bytes mallory_challenge = challenge_bytes("cert", mallory_->account_id(), "");
  // The third argument false asks for at least 12 zero bits rather than exactly 12. The fourth
  // gives the nonce to start searching from.
  std::uint64_t other_nonce = find_nonce(mallory_challenge, 12);
  // Skips the rare nonce (about 1 in 4096) that also meets 12 bits for alice's own challenge,
  // restarting the search one past it. Without this, the "proof of another account" case could
  // pass.
  while (zero_bits_of_hash(challenge_bytes("cert", id, ""), other_nonce) >= 12) {
    other_nonce = find_nonce(mallory_challenge, 12, false, other_nonce + 1);
  }
  Bytes proof_for_other_account = nonce_bytes(other_nonce);
  struct Case {
    const char* name;
    Bytes body;
    std::string path_id;
    std::uint32_t difficulty;
    int status;  // 0: accepted
  };
  // 400 marks a body of the wrong shape: not 2 or 3 frames, a 7-byte nonce, a 63-byte signature, a
  // key without its type byte, or bytes split_frames cannot read. 403 marks a well-formed body
  // whose proof, path id, signed id or signing key is wrong. At difficulty 0, even an arbitrary
  // 8-byte nonce is ignored.
  const std::vector<Case> cases = {
      {"no proof needed", certificate_body(alice, std::nullopt), id, 0, 0},
      {"proof given", certificate_body(alice, good_nonce), id, 6, 0},
      {"proof ignored at difficulty 0", certificate_body(alice, Bytes(8, 0xff)), id, 0, 0},
      {"proof missing", certificate_body(alice, std::nullopt), id, 6, 403},
      {"proof too weak", certificate_body(alice, weak_proof_of_work("cert", id, "", 6)), id, 6, 403},
      {"proof of another account", certificate_body(alice, proof_for_other_account), id, 12, 403},
      {"nonce of 7 bytes", certificate_body(alice, Bytes(7, 0)), id, 6, 400},
      {"key of another account in path", certificate_body(alice, std::nullopt), mallory_->account_id(), 0, 403},
      {"signature over another id", certificate_body(alice, std::nullopt, mallory_->account_id()), id, 0, 403},
      {"signature by another key", wire::join_frames(std::vector<Bytes>{key, mallory_->sign(wire::certificate_signing_input(bytes_of(id)))}), id, 0, 403},
      {"signature of 63 bytes", wire::join_frames(std::vector<Bytes>{key, Bytes(signature.begin(), signature.end() - 1)}), id, 0, 400},
      {"key without type byte", wire::join_frames(std::vector<Bytes>{Bytes(key.begin() + 1, key.end()), signature}), id, 0, 400},
      {"one item", wire::join_frames(std::vector<Bytes>{key}), id, 0, 400},
      {"four items", wire::join_frames(std::vector<Bytes>{key, signature, good_nonce, good_nonce}), id, 0, 400},
      {"not a frame list", Bytes{0, 0, 0, 9, 1}, id, 0, 400},
      {"empty body", Bytes{}, id, 0, 400},
  };
  // ASSERT stops at the first wrong case, and the case name in the message says which one.
  for (const Case& c : cases) {
    auto checked = check_certificate_request(c.body, c.path_id, c.difficulty);
    if (c.status == 0) {
      ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error().reason;
      // On success, the identity key parsed from the body serializes back to the bytes sent.
      EXPECT_EQ(checked->identity.serialize(), key) << c.name;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().status, c.status) << c.name << ": " << checked.error().reason;
    }
  }
}

TEST_F(SignedRequests, UsernameClaimNamesTheSigner) {
  // No difficulty is passed, so this check only carries the nonce through. Whether one is required
  // is decided later, as the server tests show when the holder re-asserts a name without one.
  auto claim = check_username_claim(username_body(*alice_, "alice", std::nullopt), "alice");
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->account_id, alice_->account_id());
  EXPECT_FALSE(claim->nonce.has_value());

  auto with_nonce = check_username_claim(username_body(*alice_, "alice", nonce_bytes(7)), "alice");
  ASSERT_TRUE(with_nonce.has_value());
  EXPECT_EQ(with_nonce->nonce, nonce_bytes(7));

  // Signed for "alice" but claimed under "alicf": the signed name must equal the path's name.
  auto other_name = check_username_claim(username_body(*alice_, "alice", std::nullopt), "alicf");
  ASSERT_FALSE(other_name.has_value());
  EXPECT_EQ(other_name.error().status, 403);
}

TEST_F(SignedRequests, BaseBundleUploadChecks) {
  Account& alice = *alice_;
  auto prekeys = alice.generate_prekeys(0);
  ASSERT_TRUE(prekeys.has_value());
  const Bytes& bundle = prekeys->base_bundle;
  auto mallory_prekeys = mallory_->generate_prekeys(0);
  ASSERT_TRUE(mallory_prekeys.has_value());

  // Flips the lowest bit of one byte in one frame of the bundle. The outer upload signature is
  // then made over the tampered bytes, so a 403 for these cases can only come from checks inside
  // the bundle.
  auto tampered = [&](std::size_t item, std::size_t byte) {
    auto items = *wire::split_frames(bundle);
    items[item][byte] ^= 0x01;
    return wire::join_frames(items);
  };
  auto items = *wire::split_frames(bundle);
  // The bundle has eight frames, so dropping the last leaves seven, which is a shape error (400)
  // rather than a signature failure.
  std::vector<Bytes> seven(items.begin(), items.end() - 1);

  struct Case {
    const char* name;
    Bytes body;
    std::string path_id;
    int status;
  };
  // "signed as onetime" shows the label in the signing input matters: a valid signature by the
  // right key under the other label is refused. "bundle of another identity" shows the bundle must
  // belong to the account that signs it.
  const std::vector<Case> cases = {
      {"own bundle", prekey_body(alice, "base", bundle), alice.account_id(), 0},
      {"signed as onetime", wire::join_frames(std::vector<Bytes>{alice.identity_key(), alice.sign(wire::prekey_signing_input("onetime", bundle)), bundle}), alice.account_id(), 403},
      {"another account's path", prekey_body(alice, "base", bundle), mallory_->account_id(), 403},
      {"bundle of another identity", prekey_body(alice, "base", mallory_prekeys->base_bundle), alice.account_id(), 403},
      {"signed pre-key changed", prekey_body(alice, "base", tampered(3, 5)), alice.account_id(), 403},
      {"kyber pre-key changed", prekey_body(alice, "base", tampered(6, 100)), alice.account_id(), 403},
      {"seven items", prekey_body(alice, "base", wire::join_frames(seven)), alice.account_id(), 400},
      {"bundle not a frame list", prekey_body(alice, "base", Bytes{1, 2, 3}), alice.account_id(), 400},
  };
  for (const Case& c : cases) {
    auto checked = check_base_bundle_upload(c.body, c.path_id);
    if (c.status == 0) {
      ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error().reason;
      // On success, the bundle bytes come back unchanged.
      EXPECT_EQ(*checked, bundle);
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().status, c.status) << c.name << ": " << checked.error().reason;
    }
  }
}

TEST_F(SignedRequests, OneTimeUploadReadsEveryEntry) {
  Account& alice = *alice_;
  auto prekeys = alice.generate_prekeys(3);
  ASSERT_TRUE(prekeys.has_value());
  Bytes list = wire::join_frames(prekeys->one_time);

  auto entries = check_one_time_upload(prekey_body(alice, "onetime", list), alice.account_id());
  ASSERT_TRUE(entries.has_value()) << entries.error().reason;
  ASSERT_EQ(entries->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*entries)[i].encoded, prekeys->one_time[i]);
    // Ids are consecutive and end just below otp_next(). If otp_next() is 10 after generating
    // three, the ids are 7, 8 and 9. This holds whatever earlier tests generated on the shared
    // account.
    EXPECT_EQ((*entries)[i].id, alice.otp_next() - 3 + i);
  }

  auto signed_as_base = check_one_time_upload(prekey_body(alice, "base", list), alice.account_id());
  ASSERT_FALSE(signed_as_base.has_value());
  EXPECT_EQ(signed_as_base.error().status, 403);

  // A single entry built from an id frame, a 33-byte frame and an empty frame. The outer signature
  // is valid, so the 400 comes from reading the entry itself.
  Bytes three_items = wire::join_frames(std::vector<Bytes>{Bytes{0, 0, 0, 1}, Bytes(33, 5), Bytes{}});
  auto bad_entry = check_one_time_upload(prekey_body(alice, "onetime", wire::join_frames(std::vector<Bytes>{three_items})),
                                         alice.account_id());
  ASSERT_FALSE(bad_entry.has_value());
  EXPECT_EQ(bad_entry.error().status, 400);
}

TEST_F(SignedRequests, InboxAuthHeaderChecks) {
  const Account& alice = *alice_;
  const std::string& id = alice.account_id();
  // A fixed clock value passed straight to check_inbox_auth, so the window cases are exact to the
  // millisecond.
  const std::uint64_t now = 1'800'000'000'000;
  const std::uint64_t window = wire::kInboxAuthWindowMs;
  std::string good = inbox_auth_value(alice, now);
  std::string key_hex = hex_of(alice.identity_key());
  // The signature is the last dot-separated part, whatever number of parts precede it.
  std::string signature_hex = good.substr(good.rfind('.') + 1);
  // Four-part form with acknowledgement 7. Its signature is reused below to show it does not carry
  // over to another acknowledgement or to the three-part form.
  std::string acknowledging_7 = inbox_auth_value(alice, now, {}, 7);
  std::string signature_of_7 = acknowledging_7.substr(acknowledging_7.rfind('.') + 1);

  struct Case {
    const char* name;
    std::optional<std::string> header;
    int status;
  };
  // 401 marks a header that does not parse: wrong part count, a sign, a space or letters in a
  // number, a value above 64 bits, a 21-digit acknowledgement even when its value is 7, odd or
  // non-hex hex, a short signature, or a key with the wrong type byte. 403 marks one that parses
  // but fails the window, the account or the signature. Both window edges are inclusive. Hex is
  // read in either case.
  const std::vector<Case> cases = {
      {"signed now", good, 0},
      {"built by the client",
       wire::inbox_auth_value(alice.identity_key(), now, std::nullopt, alice.sign(wire::inbox_fetch_signing_input(id, now))), 0},
      {"acknowledged, built by the client",
       wire::inbox_auth_value(alice.identity_key(), now, 7, alice.sign(wire::inbox_fetch_signing_input(id, now, 7))), 0},
      {"upper-case hex", [&] { std::string upper = good; for (char& c : upper) c = static_cast<char>(std::toupper(c)); return upper; }(), 0},
      {"at the window's past edge", inbox_auth_value(alice, now - window), 0},
      {"at the window's future edge", inbox_auth_value(alice, now + window), 0},
      {"just before the window", inbox_auth_value(alice, now - window - 1), 403},
      {"just after the window", inbox_auth_value(alice, now + window + 1), 403},
      {"timestamp changed after signing", key_hex + "." + std::to_string(now + 1) + "." + signature_hex, 403},
      {"signed for another account", inbox_auth_value(alice, now, mallory_->account_id()), 403},
      {"another account's key", inbox_auth_value(*mallory_, now), 403},
      {"missing", std::nullopt, 401},
      {"empty", std::string(), 401},
      {"one dot", key_hex + "." + std::to_string(now), 401},
      {"signed timestamp", key_hex + ".+" + std::to_string(now) + "." + signature_hex, 401},
      {"timestamp with letters", key_hex + "." + std::to_string(now) + "x." + signature_hex, 401},
      {"timestamp above 64 bits", key_hex + ".18446744073709551616." + signature_hex, 401},
      {"odd hex", key_hex + "0." + std::to_string(now) + "." + signature_hex, 401},
      {"signature too short", key_hex + "." + std::to_string(now) + "." + signature_hex.substr(2), 401},
      {"not hex", "zz" + key_hex.substr(2) + "." + std::to_string(now) + "." + signature_hex, 401},
      {"key of wrong type", "06" + key_hex.substr(2) + "." + std::to_string(now) + "." + signature_hex, 401},
      {"acknowledged form", inbox_auth_value(alice, now, {}, 7), 0},
      {"acknowledging u64 max", inbox_auth_value(alice, now, {}, UINT64_MAX), 0},
      {"take signature with an acknowledgement added", key_hex + "." + std::to_string(now) + ".0." + signature_hex, 403},
      {"acknowledgement changed after signing", key_hex + "." + std::to_string(now) + ".8." + signature_of_7, 403},
      {"acknowledgement dropped after signing", key_hex + "." + std::to_string(now) + "." + signature_of_7, 403},
      {"acknowledgement signed with the take label",
       key_hex + "." + std::to_string(now) + ".0." + [&] {
         // The take signing input with eight big-endian zero bytes appended is not what an
         // acknowledging header is signed over, so this signature must be refused.
         Bytes input = wire::inbox_fetch_signing_input(id, now);
         append_u64_be(input, 0);
         return hex_of(alice.sign(input));
       }(), 403},
      {"empty acknowledgement", key_hex + "." + std::to_string(now) + ".." + signature_hex, 401},
      {"signed acknowledgement", key_hex + "." + std::to_string(now) + ".+7." + signature_hex, 401},
      {"acknowledgement with a space", key_hex + "." + std::to_string(now) + ". 7." + signature_hex, 401},
      {"acknowledgement of 21 digits", key_hex + "." + std::to_string(now) + ".000000000000000000007." + signature_hex, 401},
      {"acknowledgement above 64 bits", key_hex + "." + std::to_string(now) + ".18446744073709551616." + signature_hex, 401},
      {"signature's s plus the group order", key_hex + "." + std::to_string(now) + "." + hex_of(plus_group_order(alice.sign(wire::inbox_fetch_signing_input(id, now)))), 403},
      {"five parts", key_hex + "." + std::to_string(now) + ".1.2." + signature_hex, 401},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> header;
    // An absent header and an empty one are kept apart here, and both must give 401.
    if (c.header) header = *c.header;
    auto checked = check_inbox_auth(header, id, now);
    if (c.status == 0) {
      ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error().reason;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().status, c.status) << c.name << ": " << checked.error().reason;
    }
  }
  auto accepted = check_inbox_auth(good, id, now);
  ASSERT_TRUE(accepted.has_value());
  // The three-part form reports its timestamp and no acknowledgement; the four-part form reports
  // the number it carried.
  EXPECT_EQ(accepted->timestamp_ms, now);
  EXPECT_FALSE(accepted->acknowledged.has_value());
  auto acknowledging = check_inbox_auth(inbox_auth_value(alice, now, {}, 12345), id, now);
  ASSERT_TRUE(acknowledging.has_value());
  EXPECT_EQ(acknowledging->acknowledged, std::optional<std::uint64_t>(12345));
}

}  // namespace
}  // namespace tessarin::relay

// Kyber-1024 against the official round-3 known-answer file, plus implicit
// rejection and the serialized key forms.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "protocol/kem/kyber1024.h"
#include "tests/protocol/primitives_support.h"

namespace tessarin::protocol::kyber1024 {
namespace {

using test::concat;
using test::flip_bit;
using test::from_hex;
using test::to_hex;

// NIST's AES-256 CTR_DRBG as the known-answer files were generated with it:
// each draw produces whole blocks from an incremented counter, then updates
// key and counter, so two draws of 32 bytes differ from one draw of 64.
class NistDrbg {
 public:
  // The seed is mixed in as the provided data of the first update, while key and counter are still
  // zero. update reads 48 bytes, so the seed must hold at least that many.
  explicit NistDrbg(ByteView seed48) { update(seed48.data()); }

  // Blocks are taken until the size is reached, and the last block is cut to what is still needed.
  // For example, 40 bytes take three blocks, the third giving 8 bytes.
  Bytes draw(std::size_t size) {
    Bytes out;
    while (out.size() < size) {
      const auto block = next_block();
      out.insert(out.end(), block.begin(), block.begin() + std::min<std::size_t>(16, size - out.size()));
    }
    // Key and counter are refreshed after each draw rather than after each block, which is why
    // draw boundaries change the output.
    update(nullptr);
    return out;
  }

 private:
  // The counter is a 128-bit big-endian integer. It is bumped from the last byte, carrying while a
  // byte wraps to zero, so ...00ff becomes ...0100, before the block is encrypted.
  std::array<std::uint8_t, 16> next_block() {
    for (int j = 15; j >= 0; --j) {
      if (++counter_[j] != 0) break;
    }
    std::array<std::uint8_t, 16> block{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    // ECB over one block with padding off is plain AES-256 of the counter, exactly 16 bytes.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key_.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, block.data(), &length, counter_.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    return block;
  }

  // Three fresh blocks give 48 bytes, XORed with provided data when there is any. The first 32
  // bytes become the key and the last 16 the counter.
  void update(const std::uint8_t* provided48) {
    std::array<std::uint8_t, 48> temp{};
    for (int i = 0; i < 3; ++i) {
      const auto block = next_block();
      std::copy(block.begin(), block.end(), temp.begin() + 16 * i);
    }
    if (provided48 != nullptr)
      for (int i = 0; i < 48; ++i) temp[i] ^= provided48[i];
    std::copy(temp.begin(), temp.begin() + 32, key_.begin());
    std::copy(temp.begin() + 32, temp.end(), counter_.begin());
  }

  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 16> counter_{};
};

// count stays -1 until a count line fills it in. The five byte fields hold one vector's decoded
// hex.
struct KnownAnswer {
  int count = -1;
  Bytes seed, pk, sk, ct, ss;
};

// The environment variable overrides the default location under the configured node_modules
// directory.
std::filesystem::path known_answer_path() {
  if (const char* path = std::getenv("TESSARIN_KYBER_KAT")) return path;
  return std::filesystem::path(TESSARIN_NODE_MODULES) / "crystals-kyber/PQCkemKAT_3168.rsp";
}

// A "count = " line opens a new entry, and later "name = value" lines fill that entry. Unknown
// names, and lines before the first count, are ignored. An unreadable file yields an empty list,
// which the test reports as a size mismatch.
std::vector<KnownAnswer> read_known_answers() {
  std::ifstream in(known_answer_path());
  std::vector<KnownAnswer> answers;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const std::string value = line.substr(eq + 3);
    if (name == "count") {
      answers.push_back({});
      answers.back().count = std::stoi(value);
    } else if (!answers.empty()) {
      auto& a = answers.back();
      // Rebuilt on each line so the pointers target the current last entry.
      std::map<std::string, Bytes*> fields{{"seed", &a.seed}, {"pk", &a.pk}, {"sk", &a.sk}, {"ct", &a.ct}, {"ss", &a.ss}};
      if (auto f = fields.find(name); f != fields.end()) *f->second = from_hex(value);
    }
  }
  return answers;
}

// The drawn seed as round-3 key generation takes it: d, then z, two draws
// (sequenced here: the order of evaluating call arguments is unspecified).
Bytes keygen_seed(NistDrbg& drbg) {
  const Bytes d = drbg.draw(32);
  const Bytes z = drbg.draw(32);
  return concat(d, z);
}

// Each vector reseeds the generator, then draws the 64 key-generation bytes and the 32
// encapsulation bytes in that order. Every output must therefore match the file byte for byte.
TEST(Kyber1024, ReproducesEveryOfficialRoundThreeVector) {
  const auto answers = read_known_answers();
  ASSERT_EQ(answers.size(), 100u) << "known-answer file missing or incomplete at " << known_answer_path()
                                  << " (run npm ci in tests/node)";
  for (const auto& kat : answers) {
    SCOPED_TRACE("count = " + std::to_string(kat.count));
    NistDrbg drbg(kat.seed);
    const KeyPair pair = KeyPair::from_seed(keygen_seed(drbg));
    ASSERT_EQ(to_hex(pair.public_key.raw), to_hex(kat.pk));
    ASSERT_EQ(to_hex(pair.secret_key.raw), to_hex(kat.sk));
    // The third draw, after the two for key generation, supplies the encapsulation randomness.
    const Encapsulation sent = encapsulate_with(pair.public_key, drbg.draw(32));
    ASSERT_EQ(to_hex(sent.ciphertext), to_hex(kat.ct));
    ASSERT_EQ(to_hex(sent.shared_secret), to_hex(kat.ss));
    // Decapsulates the file's ciphertext rather than the one just produced, checking the receiver
    // on its own.
    const auto received = decapsulate(pair.secret_key, kat.ct);
    ASSERT_TRUE(received.has_value());
    ASSERT_EQ(to_hex(*received), to_hex(kat.ss));
  }
}

// KDF(z || H(c)): the secret a receiver must derive from a ciphertext that
// does not re-encrypt, computed here independently of the implementation.
Bytes rejection_secret(const SecretKey& key, ByteView ciphertext) {
  // H(c) is SHA3-256 of the whole ciphertext.
  std::array<std::uint8_t, 32> hash{};
  EVP_Digest(ciphertext.data(), ciphertext.size(), hash.data(), nullptr, EVP_sha3_256(), nullptr);
  // z is taken as the last 32 bytes of the secret key.
  const Bytes input = concat(ByteView(key.raw).last(32), hash);
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // SHAKE256 serves as the KDF, squeezed to 32 bytes.
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, input.data(), input.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Kyber1024, TamperedCiphertextGivesImplicitRejectionSecret) {
  const KeyPair pair = KeyPair::generate();
  const Encapsulation sent = encapsulate(pair.public_key);
  ASSERT_EQ(decapsulate(pair.secret_key, sent.ciphertext).value(), sent.shared_secret);

  // First and last byte of the u part, first and last byte of the v part, high bits too.
  const struct {
    std::size_t index;
    int bit;
  } cases[] = {{0, 0}, {700, 7}, {1407, 2}, {1408, 0}, {1500, 4}, {1567, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE("byte " + std::to_string(c.index) + " bit " + std::to_string(c.bit));
    // Each case flips one bit. Decapsulation must still return a value, not an error, but never
    // the sender's secret.
    const Bytes tampered = flip_bit(sent.ciphertext, c.index, c.bit);
    const auto secret = decapsulate(pair.secret_key, tampered);
    ASSERT_TRUE(secret.has_value());
    EXPECT_NE(*secret, sent.shared_secret);
    // Matching the independently computed KDF(z || H(c)) pins down the exact value the rejection
    // path must produce.
    EXPECT_EQ(to_hex(*secret), to_hex(rejection_secret(pair.secret_key, tampered)));
  }
}

TEST(Kyber1024, RandomKeysAgreeAndDiffer) {
  const KeyPair a = KeyPair::generate();
  const KeyPair b = KeyPair::generate();
  EXPECT_NE(a.public_key.raw, b.public_key.raw);
  const Encapsulation one = encapsulate(a.public_key);
  const Encapsulation two = encapsulate(a.public_key);
  // Fresh randomness on each encapsulation makes two ciphertexts to the same key differ, along
  // with their secrets.
  EXPECT_NE(one.ciphertext, two.ciphertext);
  EXPECT_NE(one.shared_secret, two.shared_secret);
  EXPECT_EQ(decapsulate(a.secret_key, one.ciphertext).value(), one.shared_secret);
  EXPECT_EQ(decapsulate(a.secret_key, two.ciphertext).value(), two.shared_secret);
  // The wrong secret key never recovers the sender's secret.
  EXPECT_NE(decapsulate(b.secret_key, one.ciphertext).value(), one.shared_secret);
}

TEST(Kyber1024, CiphertextOfWrongLengthIsAnError) {
  const KeyPair pair = KeyPair::generate();
  const Encapsulation sent = encapsulate(pair.public_key);
  // Zero, one, and one byte short or long must all be refused as InvalidMessage.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kCiphertextSize - 1, kCiphertextSize + 1}) {
    Bytes ciphertext = sent.ciphertext;
    ciphertext.resize(size);
    const auto result = decapsulate(pair.secret_key, ciphertext);
    ASSERT_FALSE(result.has_value()) << size;
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidMessage);
  }
}

TEST(Kyber1024, ForeignKeysWithOutOfRangeCoefficientsStillWork) {
  // Twelve-bit fields can hold 3329..4095; a key from elsewhere may carry
  // them, standing for their value mod q. A key pair rewritten that way
  // (public key, its copy in the secret key and its hash) still agrees.
  const KeyPair pair = KeyPair::generate();
  Bytes unreduced = pair.public_key.raw;
  int rewritten = 0;
  // Each 3-byte group packs two 12-bit coefficients. Only the first, the low byte plus the low
  // nibble of the next byte, is rewritten. The loop covers the 1536 bytes that precede the
  // trailing 32 bytes of the key.
  for (std::size_t at = 0; at + 3 <= 1536; at += 3) {
    const std::uint32_t v = unreduced[at] | ((unreduced[at + 1] & 0x0fu) << 8);
    // Only values below 767 can gain 3329 and still fit in 12 bits. For example, v = 500 becomes
    // 3829, which is equal mod 3329.
    if (v + 3329 >= 4096) continue;
    const std::uint32_t w = v + 3329;
    unreduced[at] = static_cast<std::uint8_t>(w);
    // Keeps the high nibble, which belongs to the second coefficient of the group.
    unreduced[at + 1] = static_cast<std::uint8_t>((unreduced[at + 1] & 0xf0) | (w >> 8));
    ++rewritten;
  }
  ASSERT_GT(rewritten, 0);
  SecretKey secret = pair.secret_key;
  // The secret key stores the public key at offset 1536, so the rewritten bytes replace it there
  // too.
  std::copy(unreduced.begin(), unreduced.end(), secret.raw.begin() + 1536);
  // The stored hash follows the public key copy, at 1536 + 1568, and is recomputed over the
  // rewritten bytes so all three stay consistent.
  EVP_Digest(unreduced.data(), unreduced.size(), secret.raw.data() + 1536 + 1568, nullptr, EVP_sha3_256(), nullptr);

  const Encapsulation sent = encapsulate(PublicKey{unreduced});
  EXPECT_EQ(decapsulate(secret, sent.ciphertext).value(), sent.shared_secret);

  // All-ones keys (every coefficient 4095) are used without complaint.
  const Encapsulation to_ones = encapsulate(PublicKey{Bytes(kPublicKeySize, 0xff)});
  EXPECT_EQ(to_ones.ciphertext.size(), kCiphertextSize);
  SecretKey junk;
  junk.raw.assign(kSecretKeySize, 0xff);
  // With an arbitrary secret key there is no expected value, so only the result's length is
  // checked.
  const auto junk_secret = decapsulate(junk, to_ones.ciphertext);
  ASSERT_TRUE(junk_secret.has_value());
  EXPECT_EQ(junk_secret->size(), kSharedSecretSize);
}

TEST(Kyber1024, SerializedKeysCarryTypeByteAndRoundTrip) {
  const KeyPair pair = KeyPair::generate();
  const Bytes pk = pair.public_key.serialize();
  const Bytes sk = pair.secret_key.serialize();
  // One type byte precedes the 1568-byte public key and the 3168-byte secret key.
  ASSERT_EQ(pk.size(), 1569u);
  ASSERT_EQ(sk.size(), 3169u);
  EXPECT_EQ(pk[0], 0x08);
  EXPECT_EQ(sk[0], 0x08);
  EXPECT_EQ(PublicKey::parse(pk).value().raw, pair.public_key.raw);
  EXPECT_EQ(SecretKey::parse(sk).value().raw, pair.secret_key.raw);
}

TEST(Kyber1024, MalformedSerializedKeysAreRejected) {
  const KeyPair pair = KeyPair::generate();
  const Bytes pk = pair.public_key.serialize();
  const Bytes sk = pair.secret_key.serialize();
  // Takes the bytes by value, so each case alters its own copy and leaves pk and sk intact.
  auto edit = [](Bytes bytes, auto change) {
    change(bytes);
    return bytes;
  };
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"type byte only", {0x08}},
      {"public key one short", edit(pk, [](Bytes& b) { b.pop_back(); })},
      {"public key one long", edit(pk, [](Bytes& b) { b.push_back(0); })},
      {"public key without type", Bytes(pk.begin() + 1, pk.end())},
      {"public key typed 0x05", edit(pk, [](Bytes& b) { b[0] = 0x05; })},
      {"secret key one short", edit(sk, [](Bytes& b) { b.pop_back(); })},
      {"secret key one long", edit(sk, [](Bytes& b) { b.push_back(0); })},
      {"secret key typed 0x07", edit(sk, [](Bytes& b) { b[0] = 0x07; })},
  };
  // Each case is tried as both key kinds, and both parsers must refuse it with InvalidKey.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto as_public = PublicKey::parse(c.bytes);
    const auto as_secret = SecretKey::parse(c.bytes);
    ASSERT_FALSE(as_public.has_value());
    ASSERT_FALSE(as_secret.has_value());
    EXPECT_EQ(as_public.error().kind, ErrorKind::InvalidKey);
    EXPECT_EQ(as_secret.error().kind, ErrorKind::InvalidKey);
  }
  // Each form is refused where the other is expected.
  EXPECT_FALSE(PublicKey::parse(sk).has_value());
  EXPECT_FALSE(SecretKey::parse(pk).has_value());
}

}  // namespace
}  // namespace tessarin::protocol::kyber1024

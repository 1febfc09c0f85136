// The lattice arithmetic at its edges, on every instruction-set build this
// processor runs: the centring that reads stored encapsulation states, both
// KEMs on inputs whose coefficients sit at the extremes of their ranges (where
// a reduction with too little headroom would overflow), and the builds
// against each other on random inputs. The expected bytes were computed with
// the earlier straightforward arithmetic (a reduction after every operation),
// which the known-answer tests vouch for.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol/kem/kyber1024.h"
#include "protocol/kem/lattice.h"
#include "protocol/kem/mlkem768.h"
#include "protocol/kem/simd.h"
#include "tests/protocol/primitives_support.h"

namespace tessarin::protocol::lattice {
namespace {

using test::to_hex;

std::string digest_hex(ByteView bytes) {
  std::uint8_t hash[32];
  sha3_256(hash, bytes);
  return to_hex(ByteView(hash, sizeof hash));
}

// Runs each test on one build, then goes back to the one in use before.
class LatticeOnKernel : public ::testing::TestWithParam<simd::Kernel> {
 protected:
  void SetUp() override {
    if (!simd::supports(GetParam())) GTEST_SKIP() << "this processor lacks the instructions";
    ASSERT_TRUE(simd::use_kernel(GetParam()));
  }
  void TearDown() override { simd::use_kernel(before_); }

 private:
  simd::Kernel before_ = simd::kernel();
};

INSTANTIATE_TEST_SUITE_P(Kernels, LatticeOnKernel,
                         ::testing::Values(simd::Kernel::portable, simd::Kernel::avx2, simd::Kernel::avx512),
                         [](const auto& info) {
                           switch (info.param) {
                             case simd::Kernel::portable:
                               return std::string("portable");
                             case simd::Kernel::avx2:
                               return std::string("avx2");
                             case simd::Kernel::avx512:
                               break;
                           }
                           return std::string("avx512");
                         });

TEST_P(LatticeOnKernel, CentresEverySixteenBitValue) {
  for (std::int32_t first = -32768; first < 32768; first += static_cast<std::int32_t>(kN)) {
    Poly f;
    for (std::size_t i = 0; i < kN; ++i) f[i] = static_cast<std::int16_t>(first + static_cast<std::int32_t>(i));
    centre(f);
    for (std::size_t i = 0; i < kN; ++i) {
      const std::int32_t value = first + static_cast<std::int32_t>(i);
      ASSERT_LE(f[i], 1664) << value;
      ASSERT_GE(f[i], -1664) << value;
      ASSERT_EQ(((value - f[i]) % 3329 + 3329) % 3329, 0) << value;
    }
  }
}

TEST_P(LatticeOnKernel, KemsAtExtremeCoefficientsGiveEstablishedBytes) {
  Bytes seed(64);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  const auto pair = mlkem768::generate(seed);
  // Ciphertexts of all-zero and all-maximum compressed values.
  EXPECT_EQ(to_hex(mlkem768::decapsulate(pair.decapsulation_key, Bytes(1088, 0x00)).value()),
            "c8fbeddafdacef2ffeb8b354ea644f11b5c150f3e2c4a74ce38abba8f854ae16");
  EXPECT_EQ(to_hex(mlkem768::decapsulate(pair.decapsulation_key, Bytes(1088, 0xff)).value()),
            "275f953099437b8a9ccca3766e8a658fc0ec14dca29045b40235d975e3c30df4");

  // A stored state may hold any 16-bit values; with the largest valid key
  // vector (every coefficient q - 1) and m all ones.
  Bytes state(mlkem768::kEncapsulationStateSize, 0xff);
  const std::int16_t extremes[] = {-32768, 32767, 1665, -1665, 3328, -3329, 0, 1664};
  for (std::size_t i = 0; i < 1024; ++i) {
    const auto value = static_cast<std::uint16_t>(extremes[(i * 3 + i / 8) % 8]);
    state[2 * i] = static_cast<std::uint8_t>(value);
    state[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  Bytes largest(mlkem768::kKeyVectorSize);
  for (std::size_t at = 0; at < largest.size(); at += 3) {
    largest[at] = 0x00;
    largest[at + 1] = 0x0d;
    largest[at + 2] = 0xd0;
  }
  EXPECT_EQ(to_hex(mlkem768::encapsulate2(state, largest).value()),
            "243d971487d824278ac06eb98ed594e3087e35adb8587e8254d00c2808d02ddb0f6529d48764baef8b85da0686712c18"
            "082d79d4b3f879705f1174cf08ef7b6809d7bdfa8dad2ee78018023485458d5e0ad9e10db2d41ab15772046f00e5f07c"
            "035cb5608f0d66748940c97a80d5421f07442173b6c3afd75414fd63048bec9a");

  // Encapsulation to that largest key vector with rho and m all ones.
  Bytes largest_key = largest;
  largest_key.insert(largest_key.end(), 32, 0xff);
  const auto sent = mlkem768::encapsulate(largest_key, Bytes(32, 0xff)).value();
  EXPECT_EQ(digest_hex(sent.ciphertext), "0888e1547b65d64cd4ae9ab54e0e36a486bd8308cfc53efd4825ea080a65f697");
  EXPECT_EQ(to_hex(sent.shared_secret), "fd80adb98cb017c95b2989227ad884f5ed8b4623b4f52e1578017a6e0b58861a");

  // Kyber-1024 keys of all ones: every coefficient 4095, unreduced.
  const auto to_ones = kyber1024::encapsulate_with(kyber1024::PublicKey{Bytes(1568, 0xff)}, Bytes(32, 0xff));
  EXPECT_EQ(digest_hex(to_ones.ciphertext), "72833bd2cedbcd5c3631a837cd8681bdbc144799ddfb71351cf07a9da8c0575c");
  EXPECT_EQ(to_hex(to_ones.shared_secret), "b325c59ecc3c24f6cb8bf6864e5a969b2ad9687bf302e877d25fc494cdf06544");
  kyber1024::SecretKey ones;
  ones.raw.assign(kyber1024::kSecretKeySize, 0xff);
  EXPECT_EQ(to_hex(kyber1024::decapsulate(ones, Bytes(1568, 0xff)).value()),
            "86aeb93a643d80edd22b95f37b06cc4f1d2e818864ca97bea3fc77af373d296e");
  EXPECT_EQ(to_hex(kyber1024::decapsulate(ones, Bytes(1568, 0x00)).value()),
            "7a5f25ab3e1bbb2a404b49b041a14379506342a93195d4b16481e9a7ca6edee9");
}

// A key whose last matrix entry, A[2][2], takes 254 values from the usual
// three blocks of its stream and so needs a fourth: that entry is sampled
// alone, and the stream drawn again at a greater length must continue the
// same bytes. The digests are an independent implementation's, from the
// same seed.
TEST_P(LatticeOnKernel, MatrixEntryPastThreeBlocksGivesTheEstablishedKeys) {
  Bytes seed(64, 0);
  seed[0] = 0xdf;
  const auto pair = mlkem768::generate(seed);
  EXPECT_EQ(digest_hex(pair.encapsulation_key), "a702fb79857b047669023949cbafca6bc46dd8811f678665187f551da7a18968");
  EXPECT_EQ(digest_hex(pair.decapsulation_key), "d9a88d580cbd07e0413b9995b2bba345fe8d8cf211c1b578af214f7089085790");
  const auto sent = mlkem768::encapsulate(pair.encapsulation_key, Bytes(32, 0x42)).value();
  EXPECT_EQ(digest_hex(sent.ciphertext), "3b0e87878c9f366fb49a61d29ddd64f11c92a1f849fab96de75f47c4fe1a1048");
  EXPECT_EQ(to_hex(sent.shared_secret), "3e831eb02993728d047cacc24a1e2b1b006ac17b8d56580dca74cb3c1e8c2488");
  EXPECT_EQ(mlkem768::decapsulate(pair.decapsulation_key, sent.ciphertext).value(), sent.shared_secret);
}

// Everything both KEMs output for random keys, seeds, ciphertexts and states,
// under the build in use.
Bytes outputs_for(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  auto draw = [&](std::size_t size) {
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
  };
  Bytes all;
  auto keep = [&](const Bytes& bytes) { all.insert(all.end(), bytes.begin(), bytes.end()); };
  const auto pair = mlkem768::generate(draw(64));
  keep(pair.decapsulation_key);
  const auto sent = mlkem768::encapsulate(pair.encapsulation_key, draw(32)).value();
  keep(sent.ciphertext);
  keep(mlkem768::decapsulate(pair.decapsulation_key, sent.ciphertext).value());
  keep(mlkem768::decapsulate(pair.decapsulation_key, draw(mlkem768::kCiphertextSize)).value());
  const auto first = mlkem768::encapsulate1(mlkem768::header_of(pair.encapsulation_key), draw(32)).value();
  keep(first.state);
  keep(first.ciphertext1);
  keep(mlkem768::encapsulate2(draw(mlkem768::kEncapsulationStateSize), mlkem768::key_vector_of(pair.encapsulation_key))
           .value());
  const auto kyber = kyber1024::KeyPair::from_seed(draw(64));
  keep(kyber.secret_key.raw);
  keep(kyber1024::encapsulate_with(kyber.public_key, draw(32)).ciphertext);
  kyber1024::SecretKey junk;
  junk.raw = draw(kyber1024::kSecretKeySize);
  keep(kyber1024::decapsulate(junk, draw(kyber1024::kCiphertextSize)).value());
  return all;
}

TEST(Lattice, BuildsAgreeOnRandomInputs) {
  struct Restore {
    simd::Kernel kernel;
    ~Restore() { simd::use_kernel(kernel); }
  } restore{simd::kernel()};
  std::vector<Bytes> portable;
  ASSERT_TRUE(simd::use_kernel(simd::Kernel::portable));
  for (std::uint64_t seed = 1; seed <= 40; ++seed) portable.push_back(outputs_for(seed));
  for (const simd::Kernel kernel : {simd::Kernel::avx2, simd::Kernel::avx512}) {
    if (!simd::use_kernel(kernel)) continue;
    for (std::uint64_t seed = 1; seed <= 40; ++seed)
      ASSERT_EQ(digest_hex(outputs_for(seed)), digest_hex(portable[seed - 1]))
          << "kernel " << static_cast<int>(kernel) << ", seed " << seed;
  }
}

}  // namespace
}  // namespace tessarin::protocol::lattice

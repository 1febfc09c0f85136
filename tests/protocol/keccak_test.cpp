// The four-lane Keccak against OpenSSL's SHA-3 functions, on every kernel the
// processor runs: Shake4 with every lane on its own input, at input sizes up
// to one short of the rate, over several blocks squeezed in more than one
// call; digest_side_by_side with lanes of different lengths around the block
// boundaries and both functions mixed.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "protocol/kem/keccak.h"
#include "tests/protocol/primitives_support.h"

namespace tessarin::protocol::keccak {
namespace {

Bytes openssl_digest(const EVP_MD* md, const Bytes& input, std::size_t size) {
  Bytes out(size);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, input.data(), input.size());
  if (md == EVP_sha3_256())
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  else
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes openssl_shake(std::size_t rate, const Bytes& input, std::size_t size) {
  return openssl_digest(rate == kShake128Rate ? EVP_shake128() : EVP_shake256(), input, size);
}

Bytes pattern(std::size_t size, std::size_t salt) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(31 * i + 7 * salt + 1);
  return bytes;
}

TEST(Shake4, MatchesOpenSslOnEveryLaneAndKernel) {
  for (const simd::Kernel kernel : {simd::Kernel::portable, simd::Kernel::avx2, simd::Kernel::avx512}) {
    if (!simd::supports(kernel)) continue;
    for (const std::size_t rate : {kShake128Rate, kShake256Rate}) {
      for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{33}, std::size_t{34}, rate - 1}) {
        SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)) + ", rate " + std::to_string(rate) +
                     ", input " + std::to_string(size));
        Bytes inputs[kLanes];
        for (std::size_t lane = 0; lane < kLanes; ++lane) inputs[lane] = pattern(size, lane);
        const std::uint8_t* const in[kLanes] = {inputs[0].data(), inputs[1].data(), inputs[2].data(), inputs[3].data()};
        Shake4 xof(rate, in, size, kernel);
        // Three blocks, then two more from the same streams.
        Bytes out[kLanes];
        for (auto& o : out) o.assign(5 * rate, 0);
        std::uint8_t* const first[kLanes] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
        std::uint8_t* const rest[kLanes] = {out[0].data() + 3 * rate, out[1].data() + 3 * rate,
                                            out[2].data() + 3 * rate, out[3].data() + 3 * rate};
        xof.squeeze(first, 3);
        xof.squeeze(rest, 2);
        for (std::size_t lane = 0; lane < kLanes; ++lane)
          EXPECT_EQ(test::to_hex(out[lane]), test::to_hex(openssl_shake(rate, inputs[lane], 5 * rate))) << "lane " << lane;
      }
    }
  }
}

// An input of a whole block or more, or a rate that is neither SHAKE's,
// would not fit the one padded block each lane absorbs: refused outright.
TEST(Shake4, RefusesInputsThatDoNotFitOneBlock) {
  const Bytes input(kShake128Rate + 1, 7);
  const std::uint8_t* const in[kLanes] = {input.data(), input.data(), input.data(), input.data()};
  EXPECT_DEATH(Shake4(kShake256Rate, in, kShake256Rate, simd::Kernel::portable), "does not fit");
  EXPECT_DEATH(Shake4(kShake128Rate, in, kShake128Rate + 1, simd::Kernel::portable), "does not fit");
  EXPECT_DEATH(Shake4(100, in, 10, simd::Kernel::portable), "does not fit");
}

TEST(DigestSideBySide, MatchesOpenSslOnEveryLaneAndKernel) {
  // Sizes around one and two blocks of 136, and those of an ML-KEM-768
  // encapsulation key and of z || ciphertext.
  const std::size_t sizes[][kLanes] = {
      {0, 135, 136, 137}, {1184, 1120, 271, 272}, {1184, 0, 0, 0}, {5, 1184, 1, 1120}};
  for (const simd::Kernel kernel : {simd::Kernel::portable, simd::Kernel::avx2, simd::Kernel::avx512}) {
    if (!simd::supports(kernel)) continue;
    for (std::size_t count = 1; count <= kLanes; ++count)
      for (const auto& lanes : sizes) {
        Bytes inputs[kLanes];
        Bytes outputs[kLanes];
        Digest digests[kLanes];
        for (std::size_t lane = 0; lane < count; ++lane) {
          inputs[lane] = pattern(lanes[lane], lane);
          const bool sha3 = (lane + count) % 2 == 0;
          outputs[lane].assign(sha3 ? 32 : 136, 0);
          digests[lane] = {sha3 ? Digest::Function::sha3_256 : Digest::Function::shake256, inputs[lane],
                           outputs[lane].data(), outputs[lane].size()};
        }
        digest_side_by_side(digests, count, kernel);
        for (std::size_t lane = 0; lane < count; ++lane) {
          const EVP_MD* md = digests[lane].function == Digest::Function::sha3_256 ? EVP_sha3_256() : EVP_shake256();
          EXPECT_EQ(test::to_hex(outputs[lane]), test::to_hex(openssl_digest(md, inputs[lane], outputs[lane].size())))
              << "kernel " << static_cast<int>(kernel) << ", " << count << " lanes, lane " << lane << " of "
              << lanes[lane] << " bytes";
        }
      }
  }
}

}  // namespace
}  // namespace tessarin::protocol::keccak

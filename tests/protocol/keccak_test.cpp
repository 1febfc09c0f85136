// The four-lane SHAKE against OpenSSL's SHAKE-128 and SHAKE-256, on both
// kernels: every lane on its own input, at input sizes up to one short of the
// rate, and over several blocks squeezed in more than one call.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "protocol/keccak.h"
#include "tests/protocol/primitives_support.h"

namespace tessarin::protocol::keccak {
namespace {

Bytes openssl_shake(std::size_t rate, const Bytes& input, std::size_t size) {
  Bytes out(size);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, rate == kShake128Rate ? EVP_shake128() : EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, input.data(), input.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Shake4, MatchesOpenSslOnEveryLaneAndKernel) {
  for (const simd::Kernel kernel : {simd::Kernel::portable, simd::Kernel::avx2, simd::Kernel::avx512}) {
    if (!simd::supports(kernel)) continue;
    for (const std::size_t rate : {kShake128Rate, kShake256Rate}) {
      for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{33}, std::size_t{34}, rate - 1}) {
        SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)) + ", rate " + std::to_string(rate) +
                     ", input " + std::to_string(size));
        Bytes inputs[kLanes];
        for (std::size_t lane = 0; lane < kLanes; ++lane)
          for (std::size_t i = 0; i < size; ++i) inputs[lane].push_back(static_cast<std::uint8_t>(31 * i + 7 * lane + 1));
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

}  // namespace
}  // namespace tessarin::protocol::keccak

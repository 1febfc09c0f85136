// Numeric fingerprints: a vector from the reference library, symmetry, and
// the iteration bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "protocol/fingerprint.h"
#include "protocol/protobuf.h"
#include "protocol/kem/simd.h"
#include "tests/protocol/primitives_support.h"

namespace tessarin::protocol {
namespace {

using test::from_hex;
using test::to_hex;

PublicKey key_from_hex(const char* hex) { return PublicKey::parse(from_hex(hex)).value(); }

// Computed by the reference library: version 2, 5200 iterations.
constexpr const char* kLocalId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kLocalKey = "059d1c85afb873c0780b48f507c73c60f177f97a293ff9151b12a693adb756871b";
constexpr const char* kRemoteId = "00112233445566778899aabbccddeeff";
constexpr const char* kRemoteKey = "0542a8a6680cbec7a9f4441e4ab41a59a630ffd5716f80d762b4a3d5055b6c3a3e";
constexpr const char* kDisplay = "988681917888326203053516404588999156040868484290049274300309";
constexpr const char* kScannable =
    "080212220a2028d2016a2bade89a2d185d7eb6cfc4f3d04f93acdc7cbd67a7d2a3e18df539831a220a2075db9bde144f22f8"
    "5fca9eae744586455a78f691747a3d2a1c24ebf1a40ceaee";

Result<Fingerprint> reference_case(std::uint32_t iterations = 5200) {
  return make_fingerprint(2, iterations, to_bytes(kLocalId), key_from_hex(kLocalKey), to_bytes(kRemoteId),
                          key_from_hex(kRemoteKey));
}

// On every instruction-set build the iterated hash has (portable and AVX2).
TEST(Fingerprint, MatchesReferenceLibraryVector) {
  const simd::Kernel before = simd::kernel();
  for (const simd::Kernel kernel : {simd::Kernel::portable, simd::Kernel::avx2}) {
    if (!simd::use_kernel(kernel)) continue;
    const Fingerprint print = reference_case().value();
    EXPECT_EQ(print.display, kDisplay) << static_cast<int>(kernel);
    EXPECT_EQ(to_hex(print.scannable), kScannable) << static_cast<int>(kernel);
  }
  simd::use_kernel(before);
}

TEST(Fingerprint, BothSidesSeeTheSameDigits) {
  const Fingerprint mine = reference_case().value();
  const Fingerprint theirs = make_fingerprint(2, 5200, to_bytes(kRemoteId), key_from_hex(kRemoteKey),
                                              to_bytes(kLocalId), key_from_hex(kLocalKey))
                                 .value();
  EXPECT_EQ(mine.display, theirs.display);
  ASSERT_EQ(mine.display.size(), 60u);
  EXPECT_TRUE(std::all_of(mine.display.begin(), mine.display.end(), [](char c) { return std::isdigit(c); }));
  // The lower-sorting half comes first.
  EXPECT_LE(mine.display.substr(0, 30), mine.display.substr(30));
  // The scannable forms name the same two halves, each side its own first.
  auto halves = [](const Bytes& scannable) {
    std::vector<Bytes> out;
    pb::Reader reader(scannable);
    while (auto field = reader.next())
      if (field->number == 2 || field->number == 3) out.emplace_back(field->bytes.begin(), field->bytes.end());
    return out;
  };
  const auto a = halves(mine.scannable);
  const auto b = halves(theirs.scannable);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[0], b[1]);
  EXPECT_EQ(a[1], b[0]);
}

TEST(Fingerprint, ChangesWithEveryInput) {
  const std::string base = reference_case().value().display;
  const PublicKey other = KeyPair::generate().public_key;
  const struct {
    const char* name;
    Result<Fingerprint> print;
  } cases[] = {
      {"local key", make_fingerprint(2, 5200, to_bytes(kLocalId), other, to_bytes(kRemoteId), key_from_hex(kRemoteKey))},
      {"remote key", make_fingerprint(2, 5200, to_bytes(kLocalId), key_from_hex(kLocalKey), to_bytes(kRemoteId), other)},
      {"local id", make_fingerprint(2, 5200, to_bytes("0f1e2d3c4b5a69788796a5b4c3d2e1f1"), key_from_hex(kLocalKey),
                                    to_bytes(kRemoteId), key_from_hex(kRemoteKey))},
      {"remote id upper-case", make_fingerprint(2, 5200, to_bytes(kLocalId), key_from_hex(kLocalKey),
                                                to_bytes("00112233445566778899AABBCCDDEEFF"), key_from_hex(kRemoteKey))},
      {"iterations", reference_case(5199)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.print.has_value()) << c.name;
    EXPECT_NE(c.print->display, base) << c.name;
  }
}

TEST(Fingerprint, VersionOnlyReachesTheScannableForm) {
  const Fingerprint two = reference_case().value();
  const Fingerprint one = make_fingerprint(1, 5200, to_bytes(kLocalId), key_from_hex(kLocalKey), to_bytes(kRemoteId),
                                           key_from_hex(kRemoteKey))
                              .value();
  EXPECT_EQ(one.display, two.display);
  EXPECT_EQ(one.scannable[1], 1);
  EXPECT_EQ(two.scannable[1], 2);
}

TEST(Fingerprint, IterationCountOutsideTwoToAMillionIsRefused) {
  for (std::uint32_t iterations : {0u, 1u, 1000001u, 0xffffffffu}) {
    const auto print = reference_case(iterations);
    ASSERT_FALSE(print.has_value()) << iterations;
    EXPECT_EQ(print.error().kind, ErrorKind::InvalidArgument);
  }
  EXPECT_TRUE(reference_case(2).has_value());
}

}  // namespace
}  // namespace tessarin::protocol

/*
 * Checks the frame-list format end to end. split_frames accepts exactly the inputs made of whole
 * length-prefixed items, and refuses any input with a short length field or a short item.
 * join_frames writes the prefixes and round-trips through split_frames for both owned and borrowed
 * items. The 4-byte big-endian helpers convert both ways and demand exactly four bytes.
 */
#include "wire/frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessarin::wire {
namespace {

// Each int is narrowed to its low byte, so the tests pass values 0 to 255 and character literals.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An absent expected list means split_frames must refuse the input.
struct SplitCase {
  std::string name;
  Bytes input;
  std::optional<std::vector<Bytes>> expected;
};

TEST(SplitFrames, ReadsWellFormedListsAndRefusesTruncatedOnes) {
  const Bytes one_item = bytes({0, 0, 0, 2, 'h', 'i'});
  // The stray-byte cases leave 1 to 3 bytes after a whole item, fewer than a length field needs.
  // "length one past the end" claims 3 bytes where only 2 follow the prefix.
  const std::vector<SplitCase> cases = {
      {"empty input is the empty list", {}, std::vector<Bytes>{}},
      {"zero length is one empty item", bytes({0, 0, 0, 0}), std::vector<Bytes>{Bytes{}}},
      {"three-byte length", bytes({0, 0, 0}), std::nullopt},
      {"one-byte length", bytes({0}), std::nullopt},
      {"item cut short", bytes({0, 0, 0, 5, 0x41}), std::nullopt},
      {"length one past the end", bytes({0, 0, 0, 3, 'h', 'i'}), std::nullopt},
      {"huge length", bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}), std::nullopt},
      {"two items", append(one_item, bytes({0, 0, 0, 1, 'x'})), std::vector<Bytes>{bytes({'h', 'i'}), bytes({'x'})}},
      {"one stray byte", append(one_item, bytes({0})), std::nullopt},
      {"two stray bytes", append(one_item, bytes({0, 0})), std::nullopt},
      {"three stray bytes", append(one_item, bytes({0, 0, 0})), std::nullopt},
      {"trailing empty item", append(one_item, bytes({0, 0, 0, 0})),
       std::vector<Bytes>{bytes({'h', 'i'}), Bytes{}}},
      {"big-endian length", append(bytes({0, 0, 1, 0}), Bytes(256, 7)), std::vector<Bytes>{Bytes(256, 7)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_frames(c.input), c.expected) << c.name;
  }
}

TEST(JoinFrames, WritesLengthPrefixesAndRoundTrips) {
  EXPECT_EQ(join_frames(std::vector<Bytes>{}), Bytes{});
  EXPECT_EQ(join_frames(std::vector<Bytes>{Bytes{}}), bytes({0, 0, 0, 0}));

  const std::vector<Bytes> items = {bytes({1, 2, 3}), Bytes{}, Bytes(300, 0xAB), bytes({0, 0, 0, 0})};
  const Bytes joined = join_frames(items);
  // Four items each take a 4-byte prefix, plus 3 + 0 + 300 + 4 content bytes: 323 bytes in all.
  EXPECT_EQ(joined.size(), 4 * 4 + 3 + 300 + 4);
  // The first prefix and item fill bytes 0 to 6 and the empty item's prefix fills bytes 7 to 10,
  // so the third item's prefix sits at bytes 11 to 14; 300 is 0x012C.
  EXPECT_EQ(Bytes(joined.begin() + 11, joined.begin() + 15), bytes({0, 0, 1, 0x2C}));  // 300, big-endian
  // The last item's four zero bytes look like a length field but come back as plain content.
  EXPECT_EQ(split_frames(joined), items);

  // The borrowed-view form writes the same bytes.
  std::vector<ByteView> views(items.begin(), items.end());
  EXPECT_EQ(join_frames(views), joined);
}

TEST(U32, IsBigEndianAndNeedsExactlyFourBytes) {
  EXPECT_EQ(u32_be(33), bytes({0, 0, 0, 0x21}));
  EXPECT_EQ(u32_be(0x01020304), bytes({1, 2, 3, 4}));
  // Byte 0 is the most significant, so 0xFF lands in the top eight bits.
  EXPECT_EQ(read_u32_be(bytes({0xFF, 0, 0, 1})), 0xFF000001u);
  EXPECT_EQ(read_u32_be(bytes({0, 0, 1})), std::nullopt);
  EXPECT_EQ(read_u32_be(bytes({0, 0, 0, 1, 0})), std::nullopt);
}

}  // namespace
}  // namespace tessarin::wire

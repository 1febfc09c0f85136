// The chunk code: the field it computes in, any sufficient set of chunks
// rebuilding the message whatever their order and repeats, too few never
// claiming success, and the serialized encoder and decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "protocol/pq/chunk_code.h"
#include "protocol/pq/gf16.h"

namespace tessarin::protocol::chunk_code {
namespace {

// Shift-and-add multiplication, reducing by the field polynomial bit by bit:
// an independent check of the table-driven field.
std::uint16_t slow_multiply(std::uint16_t a, std::uint16_t b) {
  std::uint32_t product = 0;
  for (int bit = 0; bit < 16; ++bit) {
    if (b >> bit & 1) product ^= std::uint32_t{a} << bit;
  }
  for (int bit = 31; bit >= 16; --bit) {
    if (product >> bit & 1) product ^= gf16::kFieldPolynomial << (bit - 16);
  }
  return static_cast<std::uint16_t>(product);
}

TEST(Gf16, MultiplicationMatchesLongMultiplicationAndDivisionUndoesIt) {
  std::mt19937 random(7);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs = {{0, 0}, {0, 9}, {1, 0xffff}, {0x8000, 2},
                                                                {0xffff, 0xffff}, {0x100b, 0x8000}};
  for (int i = 0; i < 2000; ++i) pairs.emplace_back(random(), random());
  for (auto [a, b] : pairs) {
    const std::uint16_t product = gf16::multiply(a, b);
    EXPECT_EQ(product, slow_multiply(a, b)) << a << " * " << b;
    EXPECT_EQ(gf16::Scaler(a)(b), product) << a << " * " << b;
    if (b != 0) {
      EXPECT_EQ(gf16::divide(product, b), a) << a << " * " << b;
    }
  }
}

Bytes sample_message(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes message(size);
  for (auto& byte : message) byte = static_cast<std::uint8_t>(random());
  return message;
}

std::vector<Chunk> chunks_of(const Bytes& message, std::size_t count) {
  auto encoder = Encoder::encode(message);
  EXPECT_TRUE(encoder.has_value());
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < count; ++i) chunks.push_back(encoder->next_chunk());
  return chunks;
}

// Every way of choosing `size` of the indices below `limit`.
void for_each_subset(std::size_t limit, std::size_t size, const std::function<void(const std::vector<std::size_t>&)>& visit) {
  std::vector<bool> chosen(limit, false);
  std::fill(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(size), true);
  do {
    std::vector<std::size_t> subset;
    for (std::size_t i = 0; i < limit; ++i) {
      if (chosen[i]) subset.push_back(i);
    }
    visit(subset);
  } while (std::prev_permutation(chosen.begin(), chosen.end()));
}

// The ratchet's sizes: a key header with its MAC (3 chunks), the second
// ciphertext part with its MAC (5 chunks), and an odd-sized tail (lanes of
// unequal length).
TEST(ChunkCode, EveryMinimalSubsetDecodesInAnyOrderWithRepeats) {
  std::mt19937 random(11);
  for (std::size_t size : {96u, 160u, 70u}) {
    const Bytes message = sample_message(size, static_cast<unsigned>(size));
    const std::size_t needed = (size + kChunkDataSize - 1) / kChunkDataSize;
    const std::vector<Chunk> chunks = chunks_of(message, 2 * needed + 1);
    std::size_t subsets = 0;
    for_each_subset(chunks.size(), needed, [&](const std::vector<std::size_t>& subset) {
      std::vector<Chunk> delivery;
      for (std::size_t i : subset) delivery.push_back(chunks[i]);
      std::shuffle(delivery.begin(), delivery.end(), random);
      // A repeat of an earlier chunk, somewhere before the last new one.
      const auto at = delivery.begin() + 1 + static_cast<std::ptrdiff_t>(random() % (delivery.size() - 1));
      delivery.insert(at, delivery.front());
      auto decoder = Decoder::for_size(size);
      ASSERT_TRUE(decoder.has_value());
      for (std::size_t i = 0; i + 1 < delivery.size(); ++i) {
        decoder->add_chunk(delivery[i]);
        EXPECT_FALSE(decoder->message().has_value()) << "decoded early from " << i + 1 << " chunks";
      }
      decoder->add_chunk(delivery.back());
      auto decoded = decoder->message();
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, message);
      ++subsets;
    });
    EXPECT_GT(subsets, needed) << size;
  }
}

// The key vector (36 chunks): random subsets far past the message itself,
// where every value comes from interpolation, plus the very last indices.
TEST(ChunkCode, LargeMessageDecodesFromRedundantChunksOnly) {
  const Bytes message = sample_message(1152, 3);
  auto encoder = Encoder::encode(message);
  ASSERT_TRUE(encoder.has_value());
  std::mt19937 random(5);
  for (int round = 0; round < 6; ++round) {
    auto decoder = Decoder::for_size(message.size());
    ASSERT_TRUE(decoder.has_value());
    std::vector<std::uint16_t> indices(200);
    std::iota(indices.begin(), indices.end(), static_cast<std::uint16_t>(round == 0 ? 65336 : 36 + round * 50));
    std::shuffle(indices.begin(), indices.end(), random);
    for (std::size_t i = 0; i < 36; ++i) {
      EXPECT_FALSE(decoder->message().has_value());
      decoder->add_chunk(encoder->chunk_at(indices[i]));
    }
    auto decoded = decoder->message();
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, message);
  }
}

TEST(ChunkCode, FirstChunksAreTheMessageItself) {
  const Bytes message = sample_message(96, 1);
  const std::vector<Chunk> chunks = chunks_of(message, 3);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].index, i);
    EXPECT_TRUE(std::equal(chunks[i].data.begin(), chunks[i].data.end(), message.begin() + 32 * i));
  }
}

TEST(ChunkCode, RefusesBadMessageSizes) {
  for (std::size_t size : {0u, 30u, 33u, static_cast<unsigned>(kMaxMessageSize + 2)}) {
    EXPECT_FALSE(Encoder::encode(Bytes(size, 1)).has_value()) << size;
    EXPECT_FALSE(Decoder::for_size(size).has_value()) << size;
  }
}

// A chunk whose data was changed in transit yields a different message, never
// the original: the code has no checksum and the caller's MAC must catch it.
TEST(ChunkCode, CorruptedChunkChangesTheResult) {
  const Bytes message = sample_message(96, 9);
  std::vector<Chunk> chunks = chunks_of(message, 6);
  chunks[4].data[7] ^= 1;
  auto decoder = Decoder::for_size(96);
  for (std::size_t i : {3u, 4u, 5u}) decoder->add_chunk(chunks[i]);
  auto decoded = decoder->message();
  ASSERT_TRUE(decoded.has_value());
  EXPECT_NE(*decoded, message);
}

// Copies of a decoder share its points; each must still see only the chunks
// it was given, whichever copy adds one first and wherever it goes.
TEST(ChunkCode, CopiesOfADecoderKeepTheirOwnChunks) {
  const Bytes message = sample_message(96, 3);  // three chunks' worth
  const std::vector<Chunk> chunks = chunks_of(message, 6);
  Chunk forged = chunks[3];
  forged.data[5] ^= 1;
  std::optional<Decoder> original = *Decoder::for_size(96);
  original->add_chunk(chunks[1]);
  original->add_chunk(chunks[2]);
  const Bytes before = original->serialize();

  Decoder first = *original;   // appends past every copy's end
  first.add_chunk(forged);
  Decoder second = *original;  // goes in front of the shared points
  second.add_chunk(chunks[0]);
  Decoder third = *original;   // appends where `first` already wrote
  third.add_chunk(chunks[4]);

  EXPECT_EQ(original->serialize(), before);
  EXPECT_FALSE(original->message().has_value());
  const auto first_decoded = first.message();
  ASSERT_TRUE(first_decoded.has_value());
  EXPECT_NE(*first_decoded, message);
  EXPECT_EQ(second.message(), message);
  EXPECT_EQ(third.message(), message);
  original.reset();
  EXPECT_EQ(first.message(), first_decoded);
  EXPECT_EQ(third.message(), message);
}

TEST(ChunkCode, EncoderAndDecoderResumeFromTheirSerializedForm) {
  const Bytes message = sample_message(1152, 4);
  auto encoder = Encoder::encode(message);
  auto decoder = Decoder::for_size(message.size());
  for (std::uint16_t i = 2; i < 36; ++i) decoder->add_chunk(encoder->chunk_at(i));
  // The encoder serialized before and after it switched to polynomials.
  for (bool past_message : {false, true}) {
    if (past_message) (void)encoder->chunk_at(40);
    auto encoder2 = Encoder::parse(encoder->serialize());
    auto decoder2 = Decoder::parse(decoder->serialize());
    ASSERT_TRUE(encoder2.has_value());
    ASSERT_TRUE(decoder2.has_value());
    EXPECT_EQ(encoder2->serialize(), encoder->serialize());
    EXPECT_EQ(decoder2->serialize(), decoder->serialize());
    decoder2->add_chunk(encoder2->chunk_at(50));
    EXPECT_FALSE(decoder2->message().has_value());
    decoder2->add_chunk(encoder2->chunk_at(51));
    EXPECT_EQ(decoder2->message(), message);
  }
}

// An encoder computes chunks past the message from the message's values; one
// parsed from its serialized form, from the polynomials' coefficients. Both
// must give the same chunks everywhere, for lanes of equal and of unequal
// lengths, and the message's own chunks must stay the message.
TEST(ChunkCode, ChunksFromValuesMatchChunksFromCoefficients) {
  for (const std::size_t size : {32u, 34u, 96u, 160u, 960u, 1152u, 1154u}) {
    const Bytes message = sample_message(size, 5);
    auto from_values = Encoder::encode(message);
    const auto past_message = static_cast<std::uint16_t>(size / 32 + 1);
    const Chunk first_past = from_values->chunk_at(past_message);
    auto from_coefficients = Encoder::parse(from_values->serialize());
    ASSERT_TRUE(from_coefficients.has_value()) << size;
    EXPECT_EQ(from_coefficients->chunk_at(past_message), first_past) << size;
    for (const std::uint16_t x : {0, 1, 17, 36, 37, 72, 500, 65535}) {
      EXPECT_EQ(from_values->chunk_at(x), from_coefficients->chunk_at(x)) << size << " at " << x;
    }
    EXPECT_EQ(from_values->chunk_at(0), chunks_of(message, 1)[0]) << size;
  }
}

TEST(ChunkCode, NextChunkIndexSurvivesSerialization) {
  auto encoder = Encoder::encode(sample_message(64, 2));
  (void)encoder->next_chunk();
  (void)encoder->next_chunk();
  auto resumed = Encoder::parse(encoder->serialize());
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->next_chunk(), encoder->next_chunk());
}

Bytes field(std::uint8_t tag, const Bytes& payload) {
  Bytes out(2 + payload.size());
  out[0] = tag;
  out[1] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 2);
  return out;
}

Bytes repeated(std::uint8_t tag, const Bytes& payload, std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes one = field(tag, payload);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(ChunkCode, RefusesMalformedSerializedEncoders) {
  const Bytes two_values{0, 1, 0, 2};
  ASSERT_TRUE(Encoder::parse(repeated(0x12, two_values, 16)).has_value());
  ASSERT_TRUE(Encoder::parse(repeated(0x1a, two_values, 16)).has_value());
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"nothing", {}},
      {"15 lanes", repeated(0x12, two_values, 15)},
      {"17 lanes", repeated(0x12, two_values, 17)},
      {"both forms", joined({repeated(0x12, two_values, 16), repeated(0x1a, two_values, 16)})},
      {"odd lane", joined({field(0x12, {0, 1, 2}), repeated(0x12, two_values, 15)})},
      {"empty polynomial", joined({field(0x1a, {}), repeated(0x1a, two_values, 15)})},
      {"empty lane of values", joined({field(0x12, {}), repeated(0x12, two_values, 15)})},
      {"truncated", Bytes{0x12, 0x04, 0x00}},
      {"index as bytes", joined({field(0x0a, {1}), repeated(0x12, two_values, 16)})},
      {"oversized lane", joined({Bytes{0x12, 0x82, 0x02}, Bytes(258, 0), repeated(0x12, two_values, 15)})},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(Encoder::parse(bytes).has_value()) << name;
}

// A stored encoder in value form is written back as polynomials once it has
// made a chunk past its message; whatever lanes it loaded with, that record
// must load again and go on giving the same chunks.
TEST(ChunkCode, StoredEncoderReloadsAfterMakingChunksPastItsMessage) {
  const auto values = [](std::size_t count, std::uint8_t seed) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), {static_cast<std::uint8_t>(seed + i), 0x5a});
    return out;
  };
  const auto lanes_of = [&](const std::function<std::size_t(std::size_t)>& length) {
    Bytes out;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const Bytes lane_values = values(length(lane), static_cast<std::uint8_t>(lane));
      out.push_back(0x12);
      for (std::size_t size = lane_values.size(); ; size >>= 7) {  // the length as a varint
        out.push_back(static_cast<std::uint8_t>((size & 0x7f) | (size > 0x7f ? 0x80 : 0)));
        if (size <= 0x7f) break;
      }
      out.insert(out.end(), lane_values.begin(), lane_values.end());
    }
    return out;
  };
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"one value a lane", lanes_of([](std::size_t) { return 1; })},
      {"lanes of 1 and 5 values", lanes_of([](std::size_t lane) { return lane % 2 == 0 ? 1 : 5; })},
      {"one lane at the longest", lanes_of([](std::size_t lane) { return lane == 3 ? kMaxValuesPerLane : 2; })},
  };
  for (const auto& [name, stored] : cases) {
    auto encoder = Encoder::parse(stored);
    ASSERT_TRUE(encoder.has_value()) << name;
    const Chunk past_message = encoder->chunk_at(200);
    auto reloaded = Encoder::parse(encoder->serialize());
    ASSERT_TRUE(reloaded.has_value()) << name << ": " << reloaded.error().display();
    EXPECT_EQ(reloaded->chunk_at(200), past_message) << name;
    for (const std::uint16_t x : {0, 1, 4, 127, 65535}) EXPECT_EQ(reloaded->chunk_at(x), encoder->chunk_at(x)) << name;
  }
}

TEST(ChunkCode, RefusesMalformedSerializedDecoders) {
  // 96 bytes: 48 values, 3 per lane, so at most 6 points per lane.
  const Bytes needed{0x08, 48};
  const Bytes one_point{0, 5, 1, 1};
  ASSERT_TRUE(Decoder::parse(joined({needed, repeated(0x1a, one_point, 16)})).has_value());
  Bytes seven_points;
  for (std::uint8_t x = 0; x < 7; ++x) seven_points.insert(seven_points.end(), {0, x, 0, 0});
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"no size", repeated(0x1a, one_point, 16)},
      {"zero size", joined({Bytes{0x08, 0}, repeated(0x1a, one_point, 16)})},
      {"below one chunk", joined({Bytes{0x08, 15}, repeated(0x1a, Bytes{}, 16)})},
      {"huge size", joined({Bytes{0x08, 0xff, 0xff, 0x03}, repeated(0x1a, one_point, 16)})},
      {"15 lanes", joined({needed, repeated(0x1a, one_point, 15)})},
      {"partial point", joined({needed, field(0x1a, {0, 1, 2}), repeated(0x1a, one_point, 15)})},
      {"points out of order", joined({needed, field(0x1a, {0, 2, 0, 0, 0, 1, 0, 0}), repeated(0x1a, one_point, 15)})},
      {"repeated x", joined({needed, field(0x1a, {0, 2, 0, 0, 0, 2, 0, 0}), repeated(0x1a, one_point, 15)})},
      {"too many points", joined({needed, field(0x1a, seven_points), repeated(0x1a, one_point, 15)})},
      {"truncated", Bytes{0x08}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(Decoder::parse(bytes).has_value()) << name;
}

// A peer replaying chunks cannot make the decoder grow: past the points a
// lane needs, only the message's own positions are still taken in.
TEST(ChunkCode, DecoderMemoryStaysBounded) {
  auto encoder = Encoder::encode(sample_message(1152, 8));
  auto decoder = Decoder::for_size(1152);
  for (std::uint32_t i = 100; i < 3000; ++i) decoder->add_chunk(encoder->chunk_at(static_cast<std::uint16_t>(i)));
  for (std::uint16_t i = 0; i < 36; ++i) decoder->add_chunk(encoder->chunk_at(i));
  // 16 lanes of at most 72 points of 4 bytes, plus framing.
  EXPECT_LE(decoder->serialize().size(), 16 * (72 * 4 + 3) + 8);
  EXPECT_TRUE(Decoder::parse(decoder->serialize()).has_value());
}

// A stored decoder may hold as many points past the message as a lane has
// room for, which chunks alone never leave behind; more chunks then find the
// lanes full, and the message still comes out right.
TEST(ChunkCode, StoredDecoderWithFullLanesStillDecodes) {
  const Bytes message = sample_message(96, 5);  // 3 values per lane, room for 6 points
  auto encoder = Encoder::encode(message);
  Bytes lanes;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    Bytes points;
    for (std::uint16_t x = 10; x < 16; ++x) {
      const Chunk chunk = encoder->chunk_at(x);
      points.insert(points.end(), {0, static_cast<std::uint8_t>(x), chunk.data[2 * lane], chunk.data[2 * lane + 1]});
    }
    const Bytes one = field(0x1a, points);
    lanes.insert(lanes.end(), one.begin(), one.end());
  }
  auto decoder = Decoder::parse(joined({Bytes{0x08, 48}, lanes}));
  ASSERT_TRUE(decoder.has_value());
  for (std::uint16_t x = 0; x < 20; ++x) decoder->add_chunk(encoder->chunk_at(x));
  EXPECT_EQ(decoder->message(), message);
}

}  // namespace
}  // namespace tessarin::protocol::chunk_code

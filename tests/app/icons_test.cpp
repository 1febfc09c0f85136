// The icon files in icons/, as scripts/render-icons writes them: PNG images of
// the stated sizes, and ICO and ICNS containers whose every entry is a PNG
// image of the size the entry claims.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace {

using Bytes = std::string;

Bytes read_icon(const std::string& name) {
  std::ifstream in(std::filesystem::path(TESSARIN_ICONS_DIR) / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t big_endian(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
  return value;
}

std::uint32_t little_endian(const Bytes& bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
  return value;
}

// Width and height of a PNG image, or nullopt when it is none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const Bytes& png) {
  static const Bytes kSignature = "\x89PNG\r\n\x1a\n";
  if (png.size() < 24 || png.compare(0, 8, kSignature) != 0 || png.compare(12, 4, "IHDR") != 0) return std::nullopt;
  return std::pair{big_endian(png, 16), big_endian(png, 20)};
}

TEST(Icons, PngFilesHaveTheirSizes) {
  const std::map<std::string, std::uint32_t> files = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [name, side] : files) {
    EXPECT_EQ(png_size(read_icon(name)), (std::pair{side, side})) << name;
  }
}

TEST(Icons, IcoHoldsPngImagesOfTheSizesItLists) {
  const Bytes ico = read_icon("icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(little_endian(ico, 0, 2), 0u);
  EXPECT_EQ(little_endian(ico, 2, 2), 1u) << "an icon, not a cursor";
  const std::uint32_t count = little_endian(ico, 4, 2);
  ASSERT_GE(ico.size(), 6 + 16 * count);
  std::set<std::uint32_t> sides;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    const std::uint32_t side = ico.at(entry) == 0 ? 256 : static_cast<std::uint8_t>(ico.at(entry));
    const std::uint32_t length = little_endian(ico, entry + 8, 4);
    const std::uint32_t offset = little_endian(ico, entry + 12, 4);
    ASSERT_LE(std::uint64_t{offset} + length, ico.size()) << "entry " << i;
    EXPECT_EQ(png_size(ico.substr(offset, length)), (std::pair{side, side})) << "entry " << i;
    sides.insert(side);
  }
  for (std::uint32_t side : {16u, 32u, 48u, 256u}) EXPECT_TRUE(sides.contains(side)) << side;
}

TEST(Icons, IcnsHoldsPngImagesOfTheirTypesSizes) {
  const Bytes icns = read_icon("icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(big_endian(icns, 4), icns.size());
  const std::map<std::string, std::uint32_t> sides = {{"icp4", 16}, {"icp5", 32}, {"icp6", 64},
                                                      {"ic07", 128}, {"ic08", 256}, {"ic09", 512}};
  std::set<std::string> types;
  for (std::size_t at = 8; at < icns.size();) {
    ASSERT_LE(at + 8, icns.size());
    const std::string type = icns.substr(at, 4);
    const std::uint32_t length = big_endian(icns, at + 4);
    ASSERT_GE(length, 8u);
    ASSERT_LE(at + length, icns.size()) << type;
    ASSERT_TRUE(sides.contains(type)) << type;
    EXPECT_EQ(png_size(icns.substr(at + 8, length - 8)), (std::pair{sides.at(type), sides.at(type)})) << type;
    types.insert(type);
    at += length;
  }
  EXPECT_EQ(types.size(), sides.size());
}

}  // namespace

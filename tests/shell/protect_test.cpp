/*
 * Checks protect and unprotect, which seal bytes under a key kept in a folder and open them again.
 * The fixture gives each test a fresh temporary root and a keys folder path under it that does not
 * exist yet, so the first protect call has to create both the folder and the key file. The tests
 * cover the round trip, file modes, a fresh nonce per call, telling plain data from sealed data,
 * tampering, a foreign or missing key, a damaged key, and concurrent first use.
 */
#include "shell/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/shell/temp_folder.h"

namespace tessarin::shell {
namespace {

namespace fs = std::filesystem;

class ProtectTest : public testing_support::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // Only the path is set here: protect creates the folder on first use, as the first test
    // checks.
    keys_ = root_ / "config" / "tessarin";
  }
  static Bytes bytes(std::string_view text) { return to_bytes(text); }

  fs::path keys_;
};

TEST_F(ProtectTest, RoundTripsUnderOneKeyCreatedOnFirstUse) {
  ASSERT_FALSE(fs::exists(keys_ / kProtectKeyFile));
  auto sealed = protect(bytes("ABCD-EFGH-JKMN-PQRS-TVWX-YZ01"), keys_);
  ASSERT_TRUE(sealed) << sealed.error();
  auto opened = unprotect(*sealed, keys_);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, bytes("ABCD-EFGH-JKMN-PQRS-TVWX-YZ01"));

  // Empty input still seals to a record that opens back to empty bytes.
  auto empty = protect({}, keys_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(unprotect(*empty, keys_).value(), Bytes{});
}

TEST_F(ProtectTest, KeepsTheKeyReadableByTheUserOnly) {
  ASSERT_TRUE(protect(bytes("x"), keys_));
  // A umask of 022 would give 0644 and 0755, so protect must set these stricter modes itself.
  EXPECT_EQ(mode_of(keys_ / kProtectKeyFile), 0600u);
  EXPECT_EQ(mode_of(keys_), 0700u);
  EXPECT_EQ(fs::file_size(keys_ / kProtectKeyFile), kProtectKeySize);
}

TEST_F(ProtectTest, NeverWritesThePlainTextAndUsesAFreshNonceEachTime) {
  auto a = protect(bytes("SECRETNUMBER"), keys_);
  auto b = protect(bytes("SECRETNUMBER"), keys_);
  ASSERT_TRUE(a && b);
  // The same input sealed twice differs, which a fresh nonce per call produces.
  EXPECT_NE(*a, *b);
  std::string text(a->begin(), a->end());
  EXPECT_EQ(text.find("SECRETNUMBER"), std::string::npos);
  EXPECT_TRUE(is_protected(*a));
}

TEST_F(ProtectTest, TellsPlainDataFromProtectedData) {
  // None of these begins with a complete magic header, so each is NotProtected rather than Failed.
  // The header-only case below shows that a present magic leads to Failed.
  for (std::string plain : {"", "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01\n", "TSPROT", "\xff"}) {
    auto result = unprotect(bytes(plain), keys_);
    ASSERT_FALSE(result) << plain;
    EXPECT_EQ(result.error().kind, UnprotectError::Kind::NotProtected) << plain;
  }
}

TEST_F(ProtectTest, FailsOnAnyChangeToProtectedData) {
  auto sealed = protect(bytes("ABCD-EFGH-JKMN-PQRS-TVWX-YZ01"), keys_);
  ASSERT_TRUE(sealed);
  // Every byte after the magic: nonce, ciphertext and tag.
  for (std::size_t i = kProtectMagic.size(); i < sealed->size(); ++i) {
    Bytes tampered = *sealed;
    tampered[i] ^= 0x01;
    auto result = unprotect(tampered, keys_);
    ASSERT_FALSE(result) << "byte " << i;
    EXPECT_EQ(result.error().kind, UnprotectError::Kind::Failed) << "byte " << i;
  }
  // Dropping the last byte, or leaving only the magic, counts as Failed: once the magic is
  // present, any damage is a failure.
  Bytes truncated(sealed->begin(), sealed->end() - 1);
  EXPECT_EQ(unprotect(truncated, keys_).error().kind, UnprotectError::Kind::Failed);
  Bytes header_only(kProtectMagic.begin(), kProtectMagic.end());
  EXPECT_EQ(unprotect(header_only, keys_).error().kind, UnprotectError::Kind::Failed);
}

TEST_F(ProtectTest, FailsUnderAnotherUsersKeyOrWithoutAKey) {
  auto sealed = protect(bytes("number"), keys_);
  ASSERT_TRUE(sealed);
  auto other_keys = root_ / "other";
  // A real key exists in the other folder, so the failure below comes from a different key, not
  // from a missing one.
  ASSERT_TRUE(protect(bytes("their own"), other_keys));
  auto foreign = unprotect(*sealed, other_keys);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, UnprotectError::Kind::Failed);

  auto keyless = unprotect(*sealed, root_ / "nowhere");
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().kind, UnprotectError::Kind::Failed);
  EXPECT_FALSE(fs::exists(root_ / "nowhere")) << "unprotect must not create a key";
}

TEST_F(ProtectTest, RefusesADamagedKeyFile) {
  auto sealed = protect(bytes("number"), keys_);
  ASSERT_TRUE(sealed);
  // Overwrites the key with five bytes, fewer than kProtectKeySize.
  std::ofstream(keys_ / kProtectKeyFile, std::ios::binary | std::ios::trunc) << "short";
  EXPECT_EQ(unprotect(*sealed, keys_).error().kind, UnprotectError::Kind::Failed);
  // protect refuses too, rather than generating a new key that data sealed under the old one could
  // not be opened with.
  EXPECT_FALSE(protect(bytes("x"), keys_)) << "a damaged key must not be replaced silently";
}

// Eight threads race to create the key. Each result must open under the one key left on disk, so
// no thread may seal under a key that lost the race.
TEST_F(ProtectTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::expected<Bytes, std::string>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { sealed[i] = protect(bytes("same"), keys_); });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(sealed[i]) << sealed[i].error();
    auto opened = unprotect(*sealed[i], keys_);
    ASSERT_TRUE(opened) << "thread " << i << ": " << opened.error().text;
  }
  // Exactly one entry, the key itself, may remain in the folder.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(keys_)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1) << "no temporary key file may be left behind";
}

}  // namespace
}  // namespace tessarin::shell

#include "signal/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessarin::signal {
namespace {

namespace fs = std::filesystem;
using Kind = VaultError::Kind;

const Bytes kPassphrase = to_bytes("7K3M-9QXR-ZT4W-0B2N-H8PC-5DVA");

// One sealed vault shared by the tests below: each Argon2id run costs 64 MiB.
class VaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plaintext_ = new Bytes(to_bytes("account blob bytes"));
    auto sealed = seal_vault(kPassphrase, *plaintext_);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    vault_ = new Bytes(std::move(*sealed));
  }
  static void TearDownTestSuite() {
    delete plaintext_;
    delete vault_;
  }
  static const Bytes& plaintext() { return *plaintext_; }
  static const Bytes& vault() { return *vault_; }

 private:
  static inline Bytes* plaintext_ = nullptr;
  static inline Bytes* vault_ = nullptr;
};

TEST_F(VaultTest, HasTheHeaderAndOpensToThePlaintext) {
  ASSERT_EQ(vault().size(), plaintext().size() + 61);
  EXPECT_EQ(Bytes(vault().begin(), vault().begin() + 5), (Bytes{0x54, 0x52, 0x4E, 0x56, 0x01}));
  auto opened = open_vault(kPassphrase, vault());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(*opened, plaintext());
}

TEST_F(VaultTest, SealingTwiceDrawsNewSaltAndNonce) {
  auto again = seal_vault(kPassphrase, plaintext());
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(Bytes(again->begin() + 5, again->begin() + 21), Bytes(vault().begin() + 5, vault().begin() + 21));
  EXPECT_NE(Bytes(again->begin() + 21, again->begin() + 45), Bytes(vault().begin() + 21, vault().begin() + 45));
  auto opened = open_vault(kPassphrase, *again);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext());
}

TEST_F(VaultTest, EmptyPlaintextSealsTo61Bytes) {
  auto sealed = seal_vault(kPassphrase, Bytes{});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 61u);
  auto opened = open_vault(kPassphrase, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

struct DamageCase {
  std::string name;
  Bytes file;
  Kind kind;
  std::uint8_t version = 0;
};

Bytes flipped(Bytes file, std::size_t at) {
  file.at(at) ^= 0x01;
  return file;
}

TEST_F(VaultTest, RefusesDamagedFilesWithTheRightError) {
  const Bytes& v = vault();
  Bytes version_two = v;
  version_two[4] = 0x02;
  const std::vector<DamageCase> cases = {
      {"empty file", Bytes{}, Kind::BadMagic},
      {"magic only", Bytes(v.begin(), v.begin() + 4), Kind::BadMagic},
      {"44-byte header", Bytes(v.begin(), v.begin() + 44), Kind::BadMagic},
      {"changed magic byte", flipped(v, 2), Kind::BadMagic},
      {"version 2", version_two, Kind::UnsupportedVersion, 2},
      {"version 2 in a short file is still bad magic", Bytes(version_two.begin(), version_two.begin() + 30),
       Kind::BadMagic},
      {"45-byte header without tag", Bytes(v.begin(), v.begin() + 45), Kind::WrongPassphrase},
      {"header and half a tag", Bytes(v.begin(), v.begin() + 53), Kind::WrongPassphrase},
      {"changed salt", flipped(v, 5), Kind::WrongPassphrase},
      {"changed nonce", flipped(v, 30), Kind::WrongPassphrase},
      {"changed ciphertext", flipped(v, 45), Kind::WrongPassphrase},
      {"changed tag", flipped(v, v.size() - 1), Kind::WrongPassphrase},
  };
  for (const auto& c : cases) {
    auto opened = open_vault(kPassphrase, c.file);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().kind, c.kind) << c.name;
    if (c.kind == Kind::UnsupportedVersion) {
      EXPECT_EQ(opened.error().version, c.version) << c.name;
      EXPECT_EQ(opened.error().display(), "unsupported vault version 2") << c.name;
    }
  }
}

TEST_F(VaultTest, AnotherFormOfTheSameNumberIsAnotherPassphrase) {
  auto opened = open_vault(to_bytes("7k3m 9qxr zt4w 0b2n h8pc 5dva"), vault());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, Kind::WrongPassphrase);
}

TEST(VaultError, DisplaysItsFourTexts) {
  EXPECT_EQ((VaultError{Kind::BadMagic}).display(), "not a tessarin vault file (bad magic or truncated)");
  EXPECT_EQ((VaultError{Kind::UnsupportedVersion, 7}).display(), "unsupported vault version 7");
  EXPECT_EQ((VaultError{Kind::WrongPassphrase}).display(), "wrong passphrase or corrupted file");
  EXPECT_EQ((VaultError{Kind::KeyDerivation}).display(), "key derivation failed");
}

// ---------------------------------------------------------------- file writing

class VaultFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("tessarin-vault-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  static Bytes read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
};

TEST_F(VaultFileTest, VaultWrittenToDiskOpensAgain) {
  const fs::path path = folder_ / "identity.key";
  const Bytes blob = to_bytes("blob that must survive a restart");
  auto sealed = seal_vault(kPassphrase, blob);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(write_file_atomically(path, *sealed).has_value());

  auto opened = open_vault(kPassphrase, read(path));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(*opened, blob);
}

TEST_F(VaultFileTest, ReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
  const fs::path path = folder_ / "identity.key";
  ASSERT_TRUE(write_file_atomically(path, Bytes(5000, 'a')).has_value());
  ASSERT_TRUE(write_file_atomically(path, Bytes(10, 'b')).has_value());
  EXPECT_EQ(read(path), Bytes(10, 'b'));
  EXPECT_EQ(entries(), std::vector<std::string>{"identity.key"});

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(VaultFileTest, AFailedReplaceLeavesTheTargetAndNoTemporary) {
  // A directory in the way makes the final rename fail after the data was written.
  const fs::path blocked = folder_ / "identity.key";
  fs::create_directories(blocked / "inside");
  auto written = write_file_atomically(blocked, Bytes(100, 'x'));
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("identity.key"), std::string::npos) << written.error();
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(entries(), std::vector<std::string>{"identity.key"});

  auto missing_folder = write_file_atomically(folder_ / "no such folder" / "identity.key", Bytes(1, 'x'));
  EXPECT_FALSE(missing_folder.has_value());
}

// Temporaries left by a killed write each hold an older vault. Only names of
// exactly our temporary form, for this file, are removed: at open (the sweep
// itself) and after a failed write.
TEST_F(VaultFileTest, StaleTemporariesOfTheFileAreRemovedAndNothingElse) {
  const std::vector<std::string> stale = {"identity.key.tmp-AbC123", "identity.key.tmp-zzzzzz"};
  const std::vector<std::string> kept = {
      "identity.key",           "identity.key.profile",     "identity.key.tmp-AbC12",  "identity.key.tmp-AbC1234",
      "identity.key.tmp-AbC12!", "identity.key.pow-cert.tmp-AbC123", "other.key.tmp-AbC123", "identity.key.previous-1",
  };
  for (const auto& name : stale) std::ofstream(folder_ / name) << "older vault";
  for (const auto& name : kept) std::ofstream(folder_ / name) << "keep";
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());

  remove_stale_temporaries(folder_ / "identity.key");
  EXPECT_EQ(entries(), expected);

  // A failed write sweeps too (here its rename is blocked by a folder).
  const fs::path blocked = folder_ / "blocked";
  fs::create_directories(blocked / "inside");
  for (const auto& name : {"blocked.tmp-Old001", "blocked.tmp-Old002"}) std::ofstream(folder_ / name) << "older";
  ASSERT_FALSE(write_file_atomically(blocked, Bytes(10, 'x')).has_value());
  EXPECT_FALSE(fs::exists(folder_ / "blocked.tmp-Old001"));
  EXPECT_FALSE(fs::exists(folder_ / "blocked.tmp-Old002"));
}

}  // namespace
}  // namespace tessarin::signal

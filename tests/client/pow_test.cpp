// Proof of work: nonce checking and search, the relay's difficulty answer,
// and the certificate nonce cache.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "client/pow.h"
#include "local_server.h"

namespace tessarin::client {
namespace {

const std::string kAccountId = "0123456789abcdef0123456789abcdef";

unsigned digest_zero_bits(ByteView challenge, std::uint64_t nonce) {
  Bytes input(challenge.begin(), challenge.end());
  const Bytes tail = nonce_bytes(nonce);
  input.insert(input.end(), tail.begin(), tail.end());
  std::uint8_t digest[32];
  SHA256(input.data(), input.size(), digest);
  unsigned bits = 0;
  for (std::uint8_t byte : digest) {
    for (int bit = 7; bit >= 0; --bit) {
      if (byte & (1u << bit)) {
        return bits;
      }
      ++bits;
    }
  }
  return bits;
}

TEST(PowNonceTest, CheckAgreesWithLeadingZeroBitsOfTheDigest) {
  const Bytes challenge = build_pow_challenge(kPowPurposeCertificate, kAccountId, {});
  for (std::uint64_t nonce = 0; nonce < 300; ++nonce) {
    const unsigned bits = digest_zero_bits(challenge, nonce);
    for (std::uint32_t difficulty : {0u, 1u, 2u, 8u, 9u}) {
      EXPECT_EQ(check_pow_nonce(challenge, nonce, difficulty), bits >= difficulty) << nonce << " " << difficulty;
    }
  }
}

TEST(PowNonceTest, SolveReturnsTheFirstPassingNonce) {
  const Bytes challenge = build_pow_challenge(kPowPurposeUsername, kAccountId, to_bytes("bob"));
  for (std::uint32_t difficulty : {1u, 8u, 12u}) {
    const auto nonce = solve_pow_nonce(challenge, difficulty);
    ASSERT_TRUE(nonce);
    EXPECT_GE(digest_zero_bits(challenge, *nonce), difficulty);
    for (std::uint64_t earlier = 0; earlier < *nonce; ++earlier) {
      ASSERT_LT(digest_zero_bits(challenge, earlier), difficulty) << earlier;
    }
  }
}

TEST(PowNonceTest, SearchGivesUpAtItsLimit) {
  const Bytes challenge = build_pow_challenge(kPowPurposeCertificate, kAccountId, {});
  EXPECT_FALSE(solve_pow_nonce(challenge, 256, 1000));
}

TEST(PowDifficultyTest, ReadsOnlyUnsignedDecimalNumbers) {
  struct Case {
    std::string answer;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"12", 12},
      {"12\n", 12},
      {"+12", 12},
      {" \t12\r\n", 12},
      {"4294967295", 4294967295u},
      {"0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
      {"++1", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"12\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_pow_difficulty(to_bytes(c.answer)), c.expected) << c.answer;
  }
}

// A "/pow" endpoint whose answer the test sets, counting the requests.
class PowRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Get("/pow", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      std::lock_guard lock(mutex_);
      res.set_content(answer_, "text/plain");
    });
    server_.start();
    folder_ = std::filesystem::temp_directory_path() /
              ("tessarin-pow-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    cache_ = folder_ / "identity.key.pow-cert";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void answer(std::string text) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(text);
  }
  std::optional<Bytes> obtain(const std::optional<std::filesystem::path>& cache) {
    auto obtained = obtain_proof_of_work(kAccountId, server_.base_url(), kPowPurposeCertificate, {}, cache);
    EXPECT_TRUE(obtained.has_value()) << obtained.error().display();
    return obtained.value_or(std::nullopt);
  }
  Bytes cache_bytes() const {
    std::ifstream in(cache_, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void write_cache(const Bytes& bytes) const {
    std::ofstream out(cache_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  testing::LocalServer server_;
  std::mutex mutex_;
  std::string answer_;
  std::atomic<int> requests_ = 0;
  std::filesystem::path folder_;
  std::filesystem::path cache_;
};

TEST_F(PowRelayTest, NoNonceWhenTheRelayAsksForNoneOrAnswersNonsense) {
  for (const char* text : {"0", "", "abc", "-1", "4294967296"}) {
    answer(text);
    EXPECT_FALSE(obtain(cache_)) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(cache_));
  auto unreachable = obtain_proof_of_work(kAccountId, "http://127.0.0.1:" + std::to_string(testing::closed_port()),
                                          kPowPurposeCertificate, {}, cache_);
  ASSERT_TRUE(unreachable.has_value());
  EXPECT_FALSE(*unreachable);
}

// Difficulties that take more than a few seconds are refused up front, with
// a text that names them, instead of holding the backend for minutes.
TEST_F(PowRelayTest, RefusesDifficultiesThatCannotBeMetInAFewSeconds) {
  const std::string first_refused = std::to_string(kPowMaxSolvableDifficulty + 1);
  for (const std::string& text : {std::string("257"), std::string("4294967295"), std::string("64"), first_refused}) {
    answer(text);
    auto obtained = obtain_proof_of_work(kAccountId, server_.base_url(), kPowPurposeCertificate, {}, cache_);
    ASSERT_FALSE(obtained.has_value()) << text;
    EXPECT_EQ(obtained.error().kind, RelayError::Kind::Protocol) << text;
    EXPECT_NE(obtained.error().display().find("difficulty " + text), std::string::npos) << obtained.error().display();
  }
  EXPECT_FALSE(std::filesystem::exists(cache_));
}

TEST_F(PowRelayTest, FoundNonceMeetsTheDifficultyAndIsCached) {
  answer("10\n");
  const auto nonce = obtain(cache_);
  ASSERT_TRUE(nonce);
  ASSERT_EQ(nonce->size(), 8u);
  const Bytes challenge = build_pow_challenge(kPowPurposeCertificate, kAccountId, {});
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | (*nonce)[static_cast<std::size_t>(i)];
  EXPECT_GE(digest_zero_bits(challenge, value), 10u);
  EXPECT_EQ(cache_bytes(), *nonce);
}

TEST_F(PowRelayTest, CacheOfAnotherLengthIsReplaced) {
  answer("8");
  for (std::size_t length : {7u, 9u}) {
    write_cache(Bytes(length, 0xAA));
    const auto nonce = obtain(cache_);
    ASSERT_TRUE(nonce);
    EXPECT_EQ(cache_bytes(), *nonce) << length;
  }
}

TEST_F(PowRelayTest, CachedNonceServesLowerDifficultyAndIsReplacedForHigher) {
  answer("16");
  const auto strong = obtain(cache_);
  ASSERT_TRUE(strong);
  const Bytes challenge = build_pow_challenge(kPowPurposeCertificate, kAccountId, {});

  // A cached nonce that still passes is returned as it is, without a write.
  answer("12");
  const auto before = std::filesystem::last_write_time(cache_);
  std::filesystem::last_write_time(cache_, before - std::chrono::hours(1));
  const auto marked = std::filesystem::last_write_time(cache_);
  EXPECT_EQ(obtain(cache_), strong);
  EXPECT_EQ(std::filesystem::last_write_time(cache_), marked);

  // Find a difficulty the cached nonce misses: a new search replaces the file.
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | (*strong)[static_cast<std::size_t>(i)];
  const unsigned bits = digest_zero_bits(challenge, value);
  answer(std::to_string(bits + 1));
  const auto stronger = obtain(cache_);
  ASSERT_TRUE(stronger);
  EXPECT_NE(*stronger, *strong);
  EXPECT_EQ(cache_bytes(), *stronger);
}

TEST_F(PowRelayTest, WithoutCachePathNothingIsWritten) {
  answer("4");
  EXPECT_TRUE(obtain(std::nullopt));
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

TEST_F(PowRelayTest, UnwritableCacheStillGivesANonce) {
  answer("4");
  std::filesystem::create_directories(cache_);  // a folder where the file should be
  EXPECT_TRUE(obtain(cache_));
}

}  // namespace
}  // namespace tessarin::client

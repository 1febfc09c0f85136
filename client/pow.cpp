#include "client/pow.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <fstream>
#include <memory>

#include "client/text.h"
#include "client/transport.h"
#include "signal/vault.h"
#include "wire/labels.h"

namespace tessarin::client {
namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

const EVP_MD* sha256() {
  // Fetched once: an implicit fetch on every initialisation costs more than the hash.
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Hashes challenge || nonce for many nonces of one challenge: the challenge
// is absorbed once, and each candidate starts from a copy of that state.
class NonceHasher {
 public:
  explicit NonceHasher(ByteView challenge) : base_(EVP_MD_CTX_new()), work_(EVP_MD_CTX_new()) {
    ready_ = base_ && work_ && sha256() != nullptr && EVP_DigestInit_ex2(base_.get(), sha256(), nullptr) == 1 &&
             EVP_DigestUpdate(base_.get(), challenge.data(), challenge.size()) == 1;
  }

  // A hash that cannot be computed counts as no zero bits: it never passes.
  unsigned zero_bits(std::uint64_t nonce) {
    std::array<std::uint8_t, 32> digest{};
    std::array<std::uint8_t, kPowNonceSize> tail{};
    for (std::size_t i = 0; i < kPowNonceSize; ++i) {
      tail[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    }
    unsigned length = 0;
    const bool hashed = ready_ && EVP_MD_CTX_copy_ex(work_.get(), base_.get()) == 1 &&
                        EVP_DigestUpdate(work_.get(), tail.data(), tail.size()) == 1 &&
                        EVP_DigestFinal_ex(work_.get(), digest.data(), &length) == 1 && length == digest.size();
    return hashed ? wire::pow_leading_zero_bits(digest) : 0;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> base_;
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> work_;
  bool ready_ = false;
};

std::optional<std::uint64_t> read_nonce(ByteView bytes) {
  if (bytes.size() != kPowNonceSize) {
    return std::nullopt;
  }
  std::uint64_t nonce = 0;
  for (std::size_t i = 0; i < kPowNonceSize; ++i) {
    nonce |= std::uint64_t{bytes[i]} << (8 * i);
  }
  return nonce;
}

// The cache's bytes, up to one more than a nonce (enough to see a wrong
// length); none when it cannot be read. Reads with istream::read, which
// reports a failure (a folder in its place, say) as a state, never by throwing.
std::optional<Bytes> read_cache_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  Bytes bytes(kPowNonceSize + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) {
    return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

bool check_pow_nonce(ByteView challenge, std::uint64_t nonce, std::uint32_t difficulty) {
  return NonceHasher(challenge).zero_bits(nonce) >= difficulty;
}

std::optional<std::uint64_t> solve_pow_nonce(ByteView challenge, std::uint32_t difficulty, std::uint64_t limit) {
  NonceHasher hasher(challenge);
  for (std::uint64_t nonce = 0; nonce < limit; ++nonce) {
    if (hasher.zero_bits(nonce) >= difficulty) {
      return nonce;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_pow_difficulty(ByteView answer) {
  if (!is_valid_utf8(answer)) {
    return std::nullopt;
  }
  std::string_view text = trim_white_space(as_text(answer));
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

RelayResult<std::optional<Bytes>> obtain_proof_of_work(std::string_view account_id, std::string_view server,
                                                       std::string_view purpose, ByteView extra,
                                                       const std::optional<std::filesystem::path>& cache_path) {
  auto answer = http_get_bytes(std::string(server) + "/pow");
  if (!answer) {
    return std::nullopt;
  }
  const auto difficulty = parse_pow_difficulty(*answer);
  // 0: the relay asks for no proof.
  if (!difficulty || *difficulty == 0) {
    return std::nullopt;
  }
  if (*difficulty > kPowMaxSolvableDifficulty) {
    return relay_fail(RelayError::Kind::Protocol,
                      "the relay asks for a proof of work of difficulty " + std::to_string(*difficulty) +
                          "; at most " + std::to_string(kPowMaxSolvableDifficulty) +
                          " can be met in a few seconds");
  }
  const Bytes challenge = build_pow_challenge(purpose, account_id, extra);

  if (cache_path) {
    if (auto cached = read_cache_file(*cache_path)) {
      if (auto nonce = read_nonce(*cached); nonce && check_pow_nonce(challenge, *nonce, *difficulty)) {
        return *cached;
      }
    }
  }
  const auto nonce = solve_pow_nonce(challenge, *difficulty);
  if (!nonce) {
    return std::nullopt;
  }
  Bytes found = nonce_bytes(*nonce);
  if (cache_path) {
    (void)signal::write_file_atomically(*cache_path, found);  // a cache that cannot be written only costs a search
  }
  return found;
}

}  // namespace tessarin::client

// Obtaining the proof of work (challenge and check in wire/proof_of_work.h):
// asking the relay for its difficulty, searching a nonce, and the cached
// nonce of the certificate request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "client/relay_error.h"
#include "protocol/bytes.h"
#include "wire/proof_of_work.h"

namespace tessarin::client {

using wire::build_pow_challenge;
using wire::kPowNonceSize;
using wire::kPowPurposeCertificate;
using wire::kPowPurposeUsername;
constexpr std::uint32_t kPowMaxDifficulty = 256;
// The highest difficulty met in a few seconds: it needs 2^24 candidates on
// average, about 4 s at the rate bench/client/pow_bench measures. A relay that
// asks for more is refused rather than left to hold the backend for minutes.
constexpr std::uint32_t kPowMaxSolvableDifficulty = 24;
// The search gives up after this many candidates, 16 times the average need
// of the highest difficulty taken (so about one search in 9 million gives
// up); the request then goes out without a nonce.
constexpr std::uint64_t kPowSearchLimit = std::uint64_t{1} << (kPowMaxSolvableDifficulty + 4);

bool check_pow_nonce(ByteView challenge, std::uint64_t nonce, std::uint32_t difficulty);
// The first nonce from 0 upwards that passes, or none within `limit` candidates.
std::optional<std::uint64_t> solve_pow_nonce(ByteView challenge, std::uint32_t difficulty,
                                             std::uint64_t limit = kPowSearchLimit);

// The relay's "/pow" answer: strict UTF-8, trimmed, an optional "+" and
// decimal digits up to 4294967295. None for anything else.
std::optional<std::uint32_t> parse_pow_difficulty(ByteView answer);

inline Bytes nonce_bytes(std::uint64_t nonce) { return wire::pow_nonce_bytes(nonce); }

// Asks the relay for its difficulty and finds a nonce. A difficulty above
// kPowMaxSolvableDifficulty fails with Protocol; every other problem (no
// answer, an unreadable one, difficulty 0, the search limit) gives no nonce.
// With a cache file, a stored nonce that still passes is reused, and a new
// one replaces the file.
RelayResult<std::optional<Bytes>> obtain_proof_of_work(std::string_view account_id, std::string_view server,
                                                       std::string_view purpose, ByteView extra,
                                                       const std::optional<std::filesystem::path>& cache_path);

}  // namespace tessarin::client

// Speed of the protocol primitives: key pairs, XEdDSA, Kyber-1024, ML-KEM-768 (one-step
// and in the two steps of its incremental form, and all that one epoch of the
// post-quantum ratchet runs, on each instruction-set build) and the
// fingerprint at the iteration count the account's safety numbers use.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>

#include "protocol/fingerprint.h"
#include "protocol/keys.h"
#include "protocol/kem/kyber1024.h"
#include "protocol/kem/mlkem768.h"
#include "protocol/kem/simd.h"
#include "protocol/xeddsa.h"

namespace {

using namespace tessarin;
using namespace tessarin::protocol;

// Processor cycles per nanosecond of this thread's processor time, measured
// once on a chain of dependent additions (one cycle each on every x86-64 core
// of the last decade): performance counters are not available in every VM.
double cycles_per_ns() {
  static const double measured = [] {
    auto thread_ns = [] {
      timespec now{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
    };
    constexpr std::uint64_t kRounds = 20'000'000;  // eight additions each
    std::uint64_t x = 0;
    double best = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const double start = thread_ns();
      for (std::uint64_t i = 0; i < kRounds; ++i) {
        asm volatile(
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
            : "+r"(x));
      }
      best = std::max(best, 8.0 * kRounds / (thread_ns() - start));
    }
    benchmark::DoNotOptimize(x);
    return best;
  }();
  return measured;
}

// The benchmark's processor time per call in cycles, as the counter "cycles".
void count_cycles(benchmark::State& state) {
  state.counters["cycles"] =
      benchmark::Counter(1.0 / (cycles_per_ns() * 1e9), benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

const Bytes kMessage = to_bytes("a signed pre-key's serialized public key, 33 bytes");

// A Curve25519 key pair, as each step of the ratchet makes one.
void BM_KeyPairGenerate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(KeyPair::generate());
  count_cycles(state);
}
BENCHMARK(BM_KeyPairGenerate);

// A signature by a key used once: the key's Edwards form is worked out each time.
void BM_XEdDsaSign(benchmark::State& state) {
  const KeyPair pair = KeyPair::generate();
  for (auto _ : state) benchmark::DoNotOptimize(xeddsa::sign(pair.private_key, kMessage));
  count_cycles(state);
}
BENCHMARK(BM_XEdDsaSign);

// A signature by a key prepared once, as the account's identity key signs its requests.
void BM_XEdDsaSignPrepared(benchmark::State& state) {
  const KeyPair pair = KeyPair::generate();
  const auto key = xeddsa::SigningKey::for_pair(pair.private_key, pair.public_key);
  if (!key) {
    state.SkipWithError("key pair refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(key->sign(kMessage));
  count_cycles(state);
}
BENCHMARK(BM_XEdDsaSignPrepared);

void BM_XEdDsaVerify(benchmark::State& state) {
  const KeyPair pair = KeyPair::generate();
  const Bytes signature = xeddsa::sign(pair.private_key, kMessage);
  for (auto _ : state) {
    const bool ok = xeddsa::verify(pair.public_key, kMessage, signature);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  count_cycles(state);
}
BENCHMARK(BM_XEdDsaVerify);

// The floor under BM_XEdDsaVerify: libsodium verifying a plain Ed25519
// signature, which XEdDSA verification runs after turning the Montgomery key
// into its Edwards form. The difference between the two is our own share.
void BM_Ed25519VerifyFloor(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium unavailable");
  unsigned char public_key[crypto_sign_ed25519_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_ed25519_SECRETKEYBYTES];
  unsigned char signature[crypto_sign_ed25519_BYTES];
  crypto_sign_ed25519_keypair(public_key, secret_key);
  crypto_sign_ed25519_detached(signature, nullptr, kMessage.data(), kMessage.size(), secret_key);
  sodium_memzero(secret_key, sizeof secret_key);
  for (auto _ : state) {
    const bool ok =
        crypto_sign_ed25519_verify_detached(signature, kMessage.data(), kMessage.size(), public_key) == 0;
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519VerifyFloor);

void BM_Kyber1024KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kyber1024::KeyPair::generate());
}
BENCHMARK(BM_Kyber1024KeyGen);

void BM_Kyber1024Encapsulate(benchmark::State& state) {
  const auto pair = kyber1024::KeyPair::generate();
  for (auto _ : state) benchmark::DoNotOptimize(kyber1024::encapsulate(pair.public_key));
}
BENCHMARK(BM_Kyber1024Encapsulate);

void BM_Kyber1024Decapsulate(benchmark::State& state) {
  const auto pair = kyber1024::KeyPair::generate();
  const auto sent = kyber1024::encapsulate(pair.public_key);
  for (auto _ : state) {
    auto secret = kyber1024::decapsulate(pair.secret_key, sent.ciphertext);
    if (!secret || *secret != sent.shared_secret) state.SkipWithError("decapsulation disagreed");
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(BM_Kyber1024Decapsulate);

void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768::generate());
  count_cycles(state);
}
BENCHMARK(BM_MlKem768KeyGen);

const Bytes kEncapsSeed(mlkem768::kEncapsSeedSize, 0x42);

void BM_MlKem768Encapsulate(benchmark::State& state) {
  const auto pair = mlkem768::generate();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768::encapsulate(pair.encapsulation_key, kEncapsSeed));
  count_cycles(state);
}
BENCHMARK(BM_MlKem768Encapsulate);

void BM_MlKem768Encapsulate1(benchmark::State& state) {
  const Bytes header = mlkem768::header_of(mlkem768::generate().encapsulation_key);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768::encapsulate1(header, kEncapsSeed));
}
BENCHMARK(BM_MlKem768Encapsulate1);

void BM_MlKem768Encapsulate2(benchmark::State& state) {
  const auto pair = mlkem768::generate();
  const Bytes key_vector = mlkem768::key_vector_of(pair.encapsulation_key);
  const auto first = mlkem768::encapsulate1(mlkem768::header_of(pair.encapsulation_key), kEncapsSeed).value();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768::encapsulate2(first.state, key_vector));
}
BENCHMARK(BM_MlKem768Encapsulate2);

void BM_MlKem768Decapsulate(benchmark::State& state) {
  const auto pair = mlkem768::generate();
  const auto sent = mlkem768::encapsulate(pair.encapsulation_key, kEncapsSeed).value();
  for (auto _ : state) {
    auto secret = mlkem768::decapsulate(pair.decapsulation_key, sent.ciphertext);
    if (!secret || *secret != sent.shared_secret) state.SkipWithError("decapsulation disagreed");
    benchmark::DoNotOptimize(secret);
  }
  count_cycles(state);
}
BENCHMARK(BM_MlKem768Decapsulate);

// One epoch's KEM work in the post-quantum ratchet: a key pair, the two-step
// encapsulation, the decapsulation. The argument picks the build: 0 portable,
// 1 AVX2, 2 AVX-512 (skipped where the processor lacks it).
void BM_MlKem768Epoch(benchmark::State& state) {
  const simd::Kernel before = simd::kernel();
  if (!simd::use_kernel(static_cast<simd::Kernel>(state.range(0)))) {
    state.SkipWithError("this processor lacks the instructions");
    return;
  }
  for (auto _ : state) {
    const auto pair = mlkem768::generate();
    const auto first = mlkem768::encapsulate1(mlkem768::header_of(pair.encapsulation_key), kEncapsSeed).value();
    const Bytes second = mlkem768::encapsulate2(first.state, mlkem768::key_vector_of(pair.encapsulation_key)).value();
    auto secret = mlkem768::decapsulate(pair.decapsulation_key, first.ciphertext1, second);
    if (!secret || *secret != first.shared_secret) state.SkipWithError("decapsulation disagreed");
    benchmark::DoNotOptimize(secret);
  }
  simd::use_kernel(before);
}
BENCHMARK(BM_MlKem768Epoch)->ArgName("kernel")->DenseRange(0, 2);

void BM_Fingerprint5200(benchmark::State& state) {
  const PublicKey local = KeyPair::generate().public_key;
  const PublicKey remote = KeyPair::generate().public_key;
  const Bytes local_id = to_bytes("0123456789abcdef0123456789abcdef");
  const Bytes remote_id = to_bytes("fedcba9876543210fedcba9876543210");
  for (auto _ : state) benchmark::DoNotOptimize(make_fingerprint(2, 5200, local_id, local, remote_id, remote));
}
BENCHMARK(BM_Fingerprint5200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

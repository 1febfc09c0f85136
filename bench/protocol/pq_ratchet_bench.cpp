// Speed of the post-quantum ratchet: the chunk code on the largest message it
// carries (a 1152-byte key vector), and a message's send plus receive as a
// session runs them: on a parsed state, copied once per step (a session
// steps its own copy of what its store keeps).
#include <benchmark/benchmark.h>

#include <random>

#include "protocol/pq/chunk_code.h"
#include "protocol/pq/ratchet.h"

namespace {

using namespace tessarin;
using namespace tessarin::protocol;

Bytes key_vector_sized() {
  std::mt19937 random(1);
  Bytes message(1152);
  for (auto& byte : message) byte = static_cast<std::uint8_t>(random());
  return message;
}

// The message's own 36 chunks, then 36 more that need interpolation.
void BM_ChunkEncode(benchmark::State& state) {
  const Bytes message = key_vector_sized();
  for (auto _ : state) {
    auto encoder = chunk_code::Encoder::encode(message);
    for (int i = 0; i < 72; ++i) benchmark::DoNotOptimize(encoder->next_chunk());
  }
}
BENCHMARK(BM_ChunkEncode)->Unit(benchmark::kMicrosecond);

// Worst case: none of the chunks is part of the message itself.
void BM_ChunkDecode(benchmark::State& state) {
  const Bytes message = key_vector_sized();
  auto encoder = chunk_code::Encoder::encode(message);
  std::vector<chunk_code::Chunk> chunks;
  for (std::uint16_t i = 36; i < 72; ++i) chunks.push_back(encoder->chunk_at(i));
  for (auto _ : state) {
    auto decoder = chunk_code::Decoder::for_size(message.size());
    for (const auto& chunk : chunks) decoder->add_chunk(chunk);
    auto decoded = decoder->message();
    if (!decoded || *decoded != message) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_ChunkDecode)->Unit(benchmark::kMicrosecond);

// One message key: a single HKDF step of the sending chain.
void BM_PqChainKey(benchmark::State& state) {
  pq::Chain chain = pq::Chain::start(Bytes(32, 7), pq::Direction::AToB, {});
  for (auto _ : state) benchmark::DoNotOptimize(chain.send_key(0));
}
BENCHMARK(BM_PqChainKey)->Unit(benchmark::kMicrosecond);

// One message each way per iteration, averaged over whole epochs.
void BM_PqSendReceivePair(benchmark::State& state) {
  auto start = [](pq::Direction direction) {
    return *pq::Ratchet::start({direction, pq::Version::V1, pq::Version::V1, Bytes(32, 7), {}});
  };
  pq::Ratchet a = start(pq::Direction::AToB), b = start(pq::Direction::BToA);
  // One message from `from` to `to`, each stepping a copy of its state.
  auto deliver = [&state](pq::Ratchet& from, pq::Ratchet& to) {
    pq::Ratchet sender = from, receiver = to;
    auto sent = sender.send();
    auto key = sent ? receiver.receive(sent->message) : std::unexpected(sent.error());
    if (!key || *key != sent->key) {
      state.SkipWithError("keys differ");
      return false;
    }
    from = std::move(sender);
    to = std::move(receiver);
    return true;
  };
  for (auto _ : state) {
    if (!deliver(a, b) || !deliver(b, a)) break;
  }
}
BENCHMARK(BM_PqSendReceivePair)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

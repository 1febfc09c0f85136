// Session set-up from a bundle, a 1 KiB message over an established session
// (one way, and a round trip that keeps the post-quantum ratchet's epochs
// turning), and opening the pre-key message that sets a session up on the
// other side. BM_MessageCost times the same conversations with and without
// the post-quantum ratchet's step; BM_PqOneWay and BM_PqSendReceivePair (in
// pq_ratchet_bench) time that step alone, through serialized states.
#include <benchmark/benchmark.h>

#include "protocol/pq/ratchet.h"
#include "protocol/ratchet.h"
#include "protocol/ratchet_internal.h"
#include "protocol/session.h"
#include "tests/protocol/memory_stores.h"

namespace {

using namespace tessarin;
using namespace tessarin::protocol;
using testing::Party;

constexpr std::uint64_t kNow = 1'760'000'000'000ull;

void BM_SessionSetUpFromBundle(benchmark::State& state) {
  Party alice{"alice", 1};
  Party bob{"bob", 2};
  const PreKeyBundle bundle = bob.publish_bundle(true);
  for (auto _ : state) {
    state.PauseTiming();
    alice.sessions = testing::InMemorySessionStore{};
    state.ResumeTiming();
    auto done = process_prekey_bundle(bundle, bob.address, alice.sessions, alice.identities, kNow);
    if (!done) state.SkipWithError(done.error().display().c_str());
  }
}
BENCHMARK(BM_SessionSetUpFromBundle);

// Alice and Bob with a session answered once each way.
void establish(Party& alice, Party& bob) {
  (void)process_prekey_bundle(bob.publish_bundle(true), bob.address, alice.sessions,
                              alice.identities, kNow);
  const auto opening = message_encrypt(to_bytes("hi"), bob.address, alice.sessions,
                                       alice.identities, kNow);
  (void)message_decrypt_prekey(opening->serialized, alice.address, bob.sessions, bob.identities,
                               bob.pre_keys, bob.signed_pre_keys, bob.kyber_pre_keys);
  const auto answer = message_encrypt(to_bytes("hello"), alice.address, bob.sessions,
                                      bob.identities, kNow);
  (void)message_decrypt_signal(answer->serialized, bob.address, alice.sessions, alice.identities);
}

// One 1 KiB message from `from` to `to` over the sessions' own path with the
// given post-quantum step; false (and the benchmark skipped) on failure.
bool deliver(benchmark::State& state, Party& from, Party& to, const Bytes& plaintext,
             const PqStep& pq = kPqRatchetStep) {
  auto sent = message_encrypt(plaintext, to.address, from.sessions, from.identities, kNow, pq);
  if (!sent) {
    state.SkipWithError(sent.error().display().c_str());
    return false;
  }
  auto opened = message_decrypt_signal(sent->serialized, from.address, to.sessions, to.identities, pq);
  if (!opened) {
    state.SkipWithError(opened.error().display().c_str());
    return false;
  }
  benchmark::DoNotOptimize(opened->data());
  return true;
}

void BM_EncryptDecrypt1KiB(benchmark::State& state) {
  Party alice{"alice", 1};
  Party bob{"bob", 2};
  establish(alice, bob);
  const Bytes plaintext(1024, 0x61);
  for (auto _ : state) {
    if (!deliver(state, alice, bob, plaintext)) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_EncryptDecrypt1KiB);

void BM_RoundTrip1KiB(benchmark::State& state) {
  Party alice{"alice", 1};
  Party bob{"bob", 2};
  establish(alice, bob);
  const Bytes plaintext(1024, 0x61);
  for (auto _ : state) {
    if (!deliver(state, alice, bob, plaintext) || !deliver(state, bob, alice, plaintext)) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2048);
}
BENCHMARK(BM_RoundTrip1KiB)->Unit(benchmark::kMicrosecond);

// The Double Ratchet alone: no post-quantum message is sent and no key added.
// For the benchmark below only; sessions always run kPqRatchetStep.
const PqStep kNoPqStep{
    [](SessionState&) -> Result<pq::Ratchet::Step> { return pq::Ratchet::Step{}; },
    [](SessionState&, ByteView) -> Result<std::optional<pq::MessageKey>> { return std::nullopt; },
};

// What the post-quantum ratchet costs per message: the same exchange with
// (pq:1) and without (pq:0) its step, one message per iteration, in runs of
// `run` messages each way: run:1 is a conversation of round trips, run:50 one
// of one-way runs. Both last long enough for many of the ratchet's epochs;
// the counter "epochs" shows how many completed.
void BM_MessageCost(benchmark::State& state) {
  const auto run = static_cast<std::uint64_t>(state.range(0));
  const PqStep& pq = state.range(1) ? kPqRatchetStep : kNoPqStep;
  Party alice{"alice", 1};
  Party bob{"bob", 2};
  establish(alice, bob);
  const Bytes plaintext(1024, 0x61);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const bool from_alice = (sent++ / run) % 2 == 0;
    if (!deliver(state, from_alice ? alice : bob, from_alice ? bob : alice, plaintext, pq)) break;
  }
  auto record = alice.sessions.load_session(bob.address);
  auto summary = (*record)->current_state()->pq_ratchet_state.summary();
  state.counters["epochs"] = summary ? static_cast<double>(summary->epoch) : -1;
}
BENCHMARK(BM_MessageCost)->ArgsProduct({{1, 50}, {0, 1}})->ArgNames({"run", "pq"})->Unit(benchmark::kMicrosecond);

// The post-quantum ratchet alone, one message at a time from A to B, as in
// BM_EncryptDecrypt1KiB: each side steps a copy of its state, as a session does.
void BM_PqOneWay(benchmark::State& state) {
  auto start = [](pq::Direction direction) {
    return *pq::Ratchet::start({direction, pq::Version::V1, pq::Version::V1, Bytes(32, 7), {}});
  };
  pq::Ratchet a = start(pq::Direction::AToB), b = start(pq::Direction::BToA);
  for (auto _ : state) {
    pq::Ratchet sender = a, receiver = b;
    auto sent = sender.send();
    auto key = sent ? receiver.receive(sent->message) : std::unexpected(sent.error());
    if (!key || *key != sent->key) {
      state.SkipWithError("keys differ");
      break;
    }
    a = std::move(sender);
    b = std::move(receiver);
  }
}
BENCHMARK(BM_PqOneWay);

void BM_DecryptPreKeyMessage(benchmark::State& state) {
  Party bob{"bob", 2};
  const PreKeyBundle published = bob.publish_bundle(false);
  std::uint32_t next_one_time = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    // A new initiator each round, with a fresh one-time pre-key of Bob's.
    Party alice{"alice", 1};
    PreKeyBundle bundle = published;
    const PreKeyRecord one_time{next_one_time++, KeyPair::generate()};
    (void)bob.pre_keys.save_pre_key(one_time.id, one_time);
    bundle.pre_key_id = one_time.id;
    bundle.pre_key = one_time.key_pair.public_key;
    bob.sessions = testing::InMemorySessionStore{};
    bob.identities = testing::InMemoryIdentityStore{bob.identity_key, 2};
    (void)process_prekey_bundle(bundle, bob.address, alice.sessions, alice.identities, kNow);
    const auto opening = message_encrypt(Bytes(1024, 0x62), bob.address, alice.sessions,
                                         alice.identities, kNow);
    state.ResumeTiming();
    auto opened = message_decrypt_prekey(opening->serialized, alice.address, bob.sessions,
                                         bob.identities, bob.pre_keys, bob.signed_pre_keys, bob.kyber_pre_keys);
    if (!opened) {
      state.SkipWithError(opened.error().display().c_str());
      break;
    }
  }
}
BENCHMARK(BM_DecryptPreKeyMessage);

}  // namespace

BENCHMARK_MAIN();

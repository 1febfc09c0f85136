// Sending and receiving through a local relay: 100 texts and one 10 MiB
// attachment end to end, then the same work split into its parts: crypto
// (sealing, opening, blob encryption), vault saving and HTTP.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>

#include "client/relay_client.h"
#include "client/transport.h"
#include "tests/client/accounts.h"

namespace tessarin::client {
namespace {

using testing::new_account;
using testing::RelayProcess;
using testing::TestAccount;

constexpr int kTexts = 100;
constexpr std::size_t kAttachmentSize = 10u << 20;

// One relay and two friends for the whole run.
struct World {
  World() {
    if (std::getenv("TESSARIN_BIN_DIR") == nullptr) {
      ::setenv("TESSARIN_BIN_DIR", TESSARIN_DEFAULT_BIN_DIR, 0);
    }
    relay = std::make_unique<RelayProcess>(4);
    alice = new_account("bench-alice", server());
    bob = new_account("bench-bob", server());
    if (!claim_username(*alice, "alice") || !claim_username(*bob, "bob")) {
      std::abort();
    }
    attachment.resize(kAttachmentSize);
    randombytes_buf(attachment.data(), attachment.size());
  }
  const std::string& server() const { return relay->base_url(); }

  std::unique_ptr<RelayProcess> relay;
  TestAccount alice;
  TestAccount bob;
  Bytes attachment;
};

World& world() {
  static World instance;
  return instance;
}

void BM_SendAndReceive100Texts(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    for (int i = 0; i < kTexts; ++i) {
      if (!send_message(*w.alice, w.bob->account_id(), "message number " + std::to_string(i), {})) {
        state.SkipWithError("send failed");
        return;
      }
    }
    auto events = w.bob->fetch_inbox();
    if (!events || events->size() != kTexts) {
      state.SkipWithError("receive failed");
      return;
    }
  }
}
BENCHMARK(BM_SendAndReceive100Texts)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SendAndReceive10MiBAttachment(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    if (!send_message(*w.alice, w.bob->account_id(), "", {{"big.bin", "application/octet-stream",
                                                                      w.attachment}})) {
      state.SkipWithError("send failed");
      return;
    }
    auto events = w.bob->fetch_inbox();
    if (!events || events->size() != 1 ||
        !download_attachment(std::get<ReceivedMessage>(events->front().payload).attachments.at(0), w.server())) {
      state.SkipWithError("receive failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachmentSize));
}
BENCHMARK(BM_SendAndReceive10MiBAttachment)->Unit(benchmark::kMillisecond)->Iterations(3);

// Crypto part of 100 texts: padding, sealing and opening, no relay, no disk.
void BM_Crypto100Texts(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    for (int i = 0; i < kTexts; ++i) {
      const Bytes padded = pad_plaintext(build_message_envelope("alice", "message number " + std::to_string(i), {}));
      auto sealed = w.alice->account.seal(w.bob->account_id(), padded);
      if (!sealed || !w.bob->account.unseal(*sealed)) {
        state.SkipWithError("seal or unseal failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_Crypto100Texts)->Unit(benchmark::kMillisecond);

// Vault part: every send saves once, and so does every fetch that opened
// something. Each save here follows a sealed text, as a send's does, so the
// account has changed and the save seals it anew (Argon2id) and replaces the
// vault file.
void BM_VaultSave(benchmark::State& state) {
  World& w = world();
  if (!ensure_session(*w.alice, w.bob->account_id())) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const bool sealed = w.alice->account.seal(w.bob->account_id(), to_bytes("a change to save")).has_value();
    state.ResumeTiming();
    if (!sealed || !w.alice->save_account()) {
      state.SkipWithError("seal or save failed");
      return;
    }
  }
}
BENCHMARK(BM_VaultSave)->Unit(benchmark::kMillisecond);

// A save of an account unchanged since the last one, which writes nothing:
// what a poll that opened nothing costs in the vault.
void BM_VaultSaveUnchanged(benchmark::State& state) {
  World& w = world();
  if (!w.alice->save_account()) state.SkipWithError("save failed");
  for (auto _ : state) {
    if (!w.alice->save_account()) {
      state.SkipWithError("save failed");
      return;
    }
  }
}
BENCHMARK(BM_VaultSaveUnchanged)->Unit(benchmark::kMillisecond);

// HTTP part of 100 texts: posting 100 message-sized bodies, one inbox fetch.
void BM_Http100Texts(benchmark::State& state) {
  World& w = world();
  const Bytes body(1500, 0x5A);  // about the size of a sealed text
  for (auto _ : state) {
    for (int i = 0; i < kTexts; ++i) {
      if (!http_post_bytes(w.server() + "/messages/" + w.bob->account_id(), body)) {
        state.SkipWithError("post failed");
        return;
      }
    }
    // The fetch opens nothing useful (the bodies are not sealed) and saves once;
    // subtract BM_VaultSave for the HTTP share.
    if (!w.bob->fetch_inbox()) {
      state.SkipWithError("fetch failed");
      return;
    }
  }
}
BENCHMARK(BM_Http100Texts)->Unit(benchmark::kMillisecond)->Iterations(3);

// Crypto part of the attachment: encrypting and decrypting 10 MiB.
void BM_CryptoBlob10MiB(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    SealedBlob blob = seal_blob(w.attachment);
    benchmark::DoNotOptimize(open_blob(blob.body, blob.key));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachmentSize));
}
BENCHMARK(BM_CryptoBlob10MiB)->Unit(benchmark::kMillisecond);

// HTTP part of the attachment: upload and download of a 10 MiB blob.
void BM_HttpBlob10MiB(benchmark::State& state) {
  World& w = world();
  const SealedBlob blob = seal_blob(w.attachment);
  for (auto _ : state) {
    const std::string url = w.server() + "/blob/" + seal_blob({}).id;
    if (!http_put_bytes(url, blob.body) || !http_get_bytes(url)) {
      state.SkipWithError("blob transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachmentSize));
}
BENCHMARK(BM_HttpBlob10MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tessarin::client

BENCHMARK_MAIN();

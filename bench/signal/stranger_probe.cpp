// What certified strangers can make our account blob grow to: each stranger
// sets up a session from our bundle and seals `skipped` + 1 messages of which
// only the last reaches us, so that our session keeps the keys of all the
// others. Prints the blob's size before and after, and the largest session.
//
//   bench_signal_stranger_probe [strangers] [skipped]   (default 41 and 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "signal/account.h"
#include "tests/support/local_trust_root.h"

namespace tessarin::signal {
namespace {

Account fresh_account() {
  auto created = Account::create();
  if (!created) {
    std::fprintf(stderr, "account: %s\n", created.error().c_str());
    std::exit(1);
  }
  return std::move(created->account);
}

int run(int strangers, int skipped) {
  const testing::LocalTrustRoot relay;
  Account ours = fresh_account();
  relay.enroll(ours);
  auto prekeys = ours.generate_prekeys(static_cast<std::uint32_t>(strangers));
  if (!prekeys) return 1;
  const std::size_t before = ours.to_blob()->size();

  const auto began = std::chrono::steady_clock::now();
  const Bytes text = to_bytes("hello from a stranger");
  for (int i = 0; i < strangers; ++i) {
    Account stranger = fresh_account();
    relay.enroll(stranger);
    if (!stranger.start_session(ours.account_id(), prekeys->base_bundle, prekeys->one_time[i])) return 1;
    Bytes last;
    for (int n = 0; n <= skipped; ++n) {
      auto sealed = stranger.seal(ours.account_id(), text);
      if (!sealed) return 1;
      last = std::move(*sealed);
    }
    if (!ours.open_sealed(last)) {
      std::fprintf(stderr, "stranger %d: the last message did not open\n", i);
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  std::size_t largest = 0;
  std::size_t kept = 0;
  for (const auto& [address, record] : ours.key_store().sessions().records()) {
    largest = std::max(largest, record.serialize()->size());
    ++kept;
  }
  std::printf("strangers %d, skipped %d each: blob %zu -> %zu bytes; %zu sessions kept, largest %zu bytes (%.1f s)\n",
              strangers, skipped, before, ours.to_blob()->size(), kept, largest, seconds);
  return 0;
}

}  // namespace
}  // namespace tessarin::signal

int main(int argc, char** argv) {
  const int strangers = argc > 1 ? std::atoi(argv[1]) : 41;
  const int skipped = argc > 2 ? std::atoi(argv[2]) : 2000;
  return tessarin::signal::run(strangers, skipped);
}

// Opens an account's vault file with its account number and prints, one JSON
// line per peer, what the current session's post-quantum ratchet has done:
//
//   vault_sessions <vault file> <account number>
//     -> {"peer":id,"version":V,"negotiating":bool,"epoch":E,"exchange_epoch":X}
//
// For the window tests, which have only the real clients' data folders. A
// session whose ratchet runs version 1 and has stopped negotiating has
// received post-quantum messages from its peer.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <iterator>

#include "protocol/pq/ratchet.h"
#include "protocol/records.h"
#include "protocol/session_state.h"
#include "signal/account.h"
#include "signal/vault.h"

int main(int argc, char** argv) {
  using namespace tessarin;
  if (argc != 3) {
    std::cerr << "usage: vault_sessions <vault file> <account number>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto blob = signal::open_vault(to_bytes(argv[2]), file);
  if (!blob) {
    std::cerr << "vault_sessions: " << blob.error().display() << "\n";
    return 1;
  }
  auto account = signal::Account::from_blob(*blob);
  if (!account) {
    std::cerr << "vault_sessions: " << account.error() << "\n";
    return 1;
  }
  for (const auto& [address, record] : account->key_store().sessions().records()) {
    if (!record.has_current_state()) continue;
    auto summary = record.current_state()->pq_ratchet_state.summary();
    if (!summary) {
      std::cerr << "vault_sessions: " << summary.error().to_error().display() << "\n";
      return 1;
    }
    std::cout << nlohmann::json{{"peer", address.name},
                                {"version", static_cast<int>(summary->version)},
                                {"negotiating", summary->negotiating},
                                {"epoch", summary->epoch},
                                {"exchange_epoch", summary->exchange_epoch}}
                     .dump()
              << "\n";
  }
  return 0;
}

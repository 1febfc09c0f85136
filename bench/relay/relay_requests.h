// Requests of the relay benches as the client makes them: publishing an
// account's bundle and the signed inbox fetch.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "signal/account.h"
#include "wire/frames.h"
#include "wire/inbox_auth.h"
#include "wire/signing.h"

namespace tessarin::bench {

inline bool publish(httplib::Client& http, signal::Account& account) {
  auto prekeys = account.generate_prekeys(0);
  if (!prekeys) return false;
  Bytes body = wire::join_frames(std::vector<Bytes>{
      account.identity_key(), account.sign(wire::prekey_signing_input("base", prekeys->base_bundle)),
      prekeys->base_bundle});
  auto answer = http.Put(("/prekey/" + account.account_id()).c_str(), std::string(body.begin(), body.end()),
                         "application/octet-stream");
  return answer && answer->status == 200;
}

// The take form of the signed inbox fetch, which every relay version
// answers; the number of items taken.
inline std::size_t fetch_inbox(httplib::Client& http, const signal::Account& account, std::uint64_t timestamp_ms) {
  const std::string& id = account.account_id();
  const std::string value = wire::inbox_auth_value(account.identity_key(), timestamp_ms, std::nullopt,
                                                   account.sign(wire::inbox_fetch_signing_input(id, timestamp_ms)));
  auto answer = http.Get(("/messages/" + id).c_str(), {{std::string(wire::kInboxAuthHeader), value}});
  if (!answer || answer->status != 200) return 0;
  auto items = wire::split_frames(ByteView(reinterpret_cast<const std::uint8_t*>(answer->body.data()),
                                             answer->body.size()));
  return items ? items->size() : 0;
}

}  // namespace tessarin::bench

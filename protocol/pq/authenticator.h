// The post-quantum ratchet's authenticator and key derivations. Each epoch's
// key exchange is authenticated: the key header and the ciphertext travel
// with a MAC under a key that every completed epoch updates, starting from
// the session's authentication key.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/bytes.h"
#include "protocol/pq/error.h"

namespace tessarin::protocol::pq {

using Epoch = std::uint64_t;

constexpr std::size_t kMacSize = 32;
constexpr std::size_t kAuthenticatorKeySize = 32;
constexpr std::size_t kEpochSecretSize = 32;
using Mac = std::array<std::uint8_t, kMacSize>;

class Authenticator {
 public:
  // The authenticator of the first epoch, from the session's authentication key.
  static Authenticator start(ByteView authentication_key, Epoch epoch);
  // The serialized Authenticator message; both keys must be 32 bytes.
  static Outcome<Authenticator> parse(ByteView serialized);

  Authenticator(const Authenticator&) = default;
  Authenticator& operator=(const Authenticator&) = default;
  ~Authenticator();

  // Mixes an epoch's shared secret into both keys.
  void update(Epoch epoch, ByteView secret);

  Mac mac_header(Epoch epoch, ByteView header) const;
  Mac mac_ciphertext(Epoch epoch, ByteView ciphertext) const;
  // Constant-time comparisons; a MAC of the wrong length never verifies.
  bool verify_header(Epoch epoch, ByteView header, ByteView mac) const;
  bool verify_ciphertext(Epoch epoch, ByteView ciphertext, ByteView mac) const;

  Bytes serialize() const;

 private:
  Authenticator() = default;
  Mac mac(std::string_view label, Epoch epoch, ByteView data) const;

  std::array<std::uint8_t, kAuthenticatorKeySize> root_key_{};
  std::array<std::uint8_t, kAuthenticatorKeySize> mac_key_{};
};

// An epoch's secret from the ML-KEM shared secret of its key exchange.
Bytes derive_epoch_secret(ByteView shared_secret, Epoch epoch);

}  // namespace tessarin::protocol::pq

// XEdDSA signatures over Montgomery (X25519) keys.
#pragma once

#include <array>

#include "protocol/bytes.h"
#include "protocol/error.h"
#include "protocol/keys.h"

namespace tessarin::protocol::xeddsa {

constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kRandomSize = 64;

// A private key ready to sign many messages. A signature carries the sign
// bit of the key's Edwards form A = aB, which the Montgomery public key does
// not hold; working A out costs as much as the rest of a signature, so a
// SigningKey does it once, when it is made, and each signature then costs one
// base-point multiplication. It holds the secret scalar and wipes it when it
// goes.
class SigningKey {
 public:
  explicit SigningKey(const PrivateKey& key);
  // For a key pair: fails (InvalidKey) unless `public_key` is the public key
  // of `private_key`, so that what it signs verifies under the key published.
  static Result<SigningKey> for_pair(const PrivateKey& private_key, const PublicKey& public_key);
  ~SigningKey();
  SigningKey(const SigningKey& other);
  SigningKey& operator=(const SigningKey& other);

  // Signs with 64 fresh random bytes from the OS generator.
  Bytes sign(ByteView message) const;
  // Deterministic form for tests: `random` must be 64 bytes.
  Bytes sign_with(ByteView message, ByteView random) const;

 private:
  std::array<std::uint8_t, kKeySize> k_{};  // the clamped private key, which the nonce hashes
  std::array<std::uint8_t, kKeySize> a_{};  // k mod q
  std::array<std::uint8_t, kKeySize> public_point_{};  // A = aB, with its sign bit
};

// One signature with a key used once: SigningKey(key).sign(message).
Bytes sign(const PrivateKey& key, ByteView message);
Bytes sign_with(const PrivateKey& key, ByteView message, ByteView random);

bool verify(const PublicKey& key, ByteView message, ByteView signature);

}  // namespace tessarin::protocol::xeddsa

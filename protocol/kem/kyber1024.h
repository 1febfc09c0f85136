// Kyber-1024 KEM in its round-3 (CRYSTALS-Kyber v3) form, not FIPS 203 ML-KEM.
// Raw operations work on unprefixed bytes; the serialized key forms carry the
// type byte 0x08 in front. A raw key or seed of the wrong size handed to
// from_seed or encapsulate_with is a programming error and aborts (parsed keys
// always have the right size).
#pragma once

#include <cstdint>

#include "protocol/bytes.h"
#include "protocol/error.h"

namespace tessarin::protocol::kyber1024 {

constexpr std::uint8_t kKeyType = 0x08;
constexpr std::size_t kPublicKeySize = 1568;
constexpr std::size_t kSecretKeySize = 3168;
constexpr std::size_t kCiphertextSize = 1568;
constexpr std::size_t kSharedSecretSize = 32;
constexpr std::size_t kKeyGenSeedSize = 64;  // d || z as drawn by round-3 keygen
constexpr std::size_t kEncapsSeedSize = 32;  // m as drawn by round-3 encaps

struct PublicKey {
  Bytes raw;  // 1568 bytes
  Bytes serialize() const;                                 // 0x08 + raw
  static Result<PublicKey> parse(ByteView serialized);     // exactly 0x08 + 1568
};

struct SecretKey {
  Bytes raw;  // 3168 bytes, wiped when destroyed
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
  Bytes serialize() const;                                 // 0x08 + raw
  static Result<SecretKey> parse(ByteView serialized);     // exactly 0x08 + 3168
};

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;

  static KeyPair generate();                 // OS generator
  static KeyPair from_seed(ByteView seed64); // deterministic: the 64 bytes keygen draws
};

struct Encapsulation {
  Bytes ciphertext;     // 1568 raw bytes
  Bytes shared_secret;  // 32 bytes
};

Encapsulation encapsulate(const PublicKey& key);
Encapsulation encapsulate_with(const PublicKey& key, ByteView seed32);  // deterministic

// Implicit rejection: a tampered ciphertext gives a pseudo-random secret, not an error.
// Fails only on a ciphertext of the wrong length.
Result<Bytes> decapsulate(const SecretKey& key, ByteView ciphertext);

}  // namespace tessarin::protocol::kyber1024

// ML-KEM-768 as standardised (FIPS 203), and the incremental form in which the
// post-quantum ratchet sends an encapsulation key and a ciphertext in parts.
//
// Keys and ciphertexts are raw bytes, without a type prefix:
//   encapsulation key   t (1152, twelve-bit coefficients) || rho (32)
//   decapsulation key   s (1152) || encapsulation key || H(ek) (32) || z (32)
//   ciphertext          ct1 (960, u at ten bits) || ct2 (128, v at four bits)
// The incremental form splits the encapsulation key into its header
// rho || H(ek) (64) and its key vector t (1152). The first encapsulation step
// needs only the header and gives ct1, the shared secret and a state; the
// second turns the state and the key vector into ct2. The state is
//   r (three polynomials in the transform domain) || e2 || m
// with every coefficient a signed 16-bit little-endian value: r centred in
// -1664..1664, e2 in -2..2, then the 32 bytes of m. It is stored in session
// records that peers on other implementations read, so its form is fixed.
//
// A key generation seed of the wrong size, or an encapsulation key of the
// wrong size handed to header_of or key_vector_of (keys of our own making), is
// a programming error and aborts; every other entry refuses bad input with an
// error.
#pragma once

#include <cstddef>

#include "protocol/bytes.h"
#include "protocol/error.h"

namespace tessarin::protocol::mlkem768 {

constexpr std::size_t kKeyGenSeedSize = 64;  // d || z
constexpr std::size_t kEncapsSeedSize = 32;  // m
constexpr std::size_t kSharedSecretSize = 32;
constexpr std::size_t kEncapsulationKeySize = 1184;
constexpr std::size_t kDecapsulationKeySize = 2400;
constexpr std::size_t kCiphertextSize = 1088;
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kKeyVectorSize = 1152;
constexpr std::size_t kCiphertext1Size = 960;
constexpr std::size_t kCiphertext2Size = 128;
constexpr std::size_t kEncapsulationStateSize = 2080;

struct KeyPair {
  Bytes encapsulation_key;    // 1184 bytes
  Bytes decapsulation_key;    // 2400 bytes, wiped when destroyed

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair(KeyPair&&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  KeyPair& operator=(KeyPair&&) = default;
  ~KeyPair();
};

KeyPair generate();               // from the OS generator
KeyPair generate(ByteView seed64);  // deterministic from d || z

Bytes header_of(ByteView encapsulation_key);      // rho || H(ek), 64 bytes
Bytes key_vector_of(ByteView encapsulation_key);  // t, 1152 bytes

struct Encapsulation {
  Bytes ciphertext;     // 1088 bytes
  Bytes shared_secret;  // 32 bytes, wiped when destroyed

  Encapsulation() = default;
  Encapsulation(const Encapsulation&) = default;
  Encapsulation(Encapsulation&&) = default;
  Encapsulation& operator=(const Encapsulation&) = default;
  Encapsulation& operator=(Encapsulation&&) = default;
  ~Encapsulation();
};

// Refuses a key or seed of the wrong size, and a key whose coefficients are
// not all below q.
Result<Encapsulation> encapsulate(ByteView encapsulation_key, ByteView seed32);

// Implicit rejection: a tampered ciphertext gives a pseudo-random secret, not
// an error. Refuses wrong sizes and a key whose stored H(ek) does not match.
Result<Bytes> decapsulate(ByteView decapsulation_key, ByteView ciphertext);

// True when the key vector has every coefficient below q and, joined with the
// header's rho, hashes to the header's H(ek). False on any size mismatch.
bool key_vector_matches_header(ByteView header, ByteView key_vector);

struct FirstEncapsulation {
  Bytes ciphertext1;    // 960 bytes
  Bytes state;          // 2080 bytes, wiped when destroyed
  Bytes shared_secret;  // 32 bytes, wiped when destroyed

  FirstEncapsulation() = default;
  FirstEncapsulation(const FirstEncapsulation&) = default;
  FirstEncapsulation(FirstEncapsulation&&) = default;
  FirstEncapsulation& operator=(const FirstEncapsulation&) = default;
  FirstEncapsulation& operator=(FirstEncapsulation&&) = default;
  ~FirstEncapsulation();
};

// First step, from the header alone. Refuses a header or seed of the wrong size.
Result<FirstEncapsulation> encapsulate1(ByteView header, ByteView seed32);

// Second step: ct2 from the state and the key vector. The caller checks the key
// vector against the header first (key_vector_matches_header). Refuses wrong
// sizes and a key vector with a coefficient not below q. Also reads a state
// whose 16-bit values were written byte-swapped (a fault of an earlier
// implementation that peers' stored records may still hold).
Result<Bytes> encapsulate2(ByteView state, ByteView key_vector);

// Decapsulation of ct1 || ct2; the same checks and rejection as decapsulate.
Result<Bytes> decapsulate(ByteView decapsulation_key, ByteView ciphertext1, ByteView ciphertext2);

}  // namespace tessarin::protocol::mlkem768

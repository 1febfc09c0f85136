#include "protocol/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>

namespace tessarin::protocol::primitives {

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

Result<Bytes> run_cbc(bool encrypt, ByteView key, ByteView iv, ByteView input) {
  if (key.size() != kAesKeySize || iv.size() != kAesBlockSize)
    return fail(ErrorKind::InvalidArgument, "AES-256-CBC needs a 32-byte key and a 16-byte iv");
  // OpenSSL counts in int; a longer input would be cut short without a word.
  if (input.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - kAesBlockSize)
    return fail(ErrorKind::InvalidArgument, "input too long for AES-256-CBC");
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                encrypt ? 1 : 0) != 1)
    return fail(ErrorKind::InvalidArgument, "AES-256-CBC set-up failed");
  Bytes out(input.size() + kAesBlockSize);
  int written = 0;
  int final_written = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
    // A failed decryption leaves what it had decrypted so far in the buffer.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(ErrorKind::InvalidMessage, "message body does not decrypt");
  }
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

}  // namespace

// HMAC-SHA256 and HKDF on OpenSSL's SHA-256 block function, which uses the
// CPU's SHA extensions where it has them. Each message runs a dozen of these
// on short inputs, where OpenSSL's EVP and HMAC interfaces would spend more
// looking up their algorithms than hashing; its low-level SHA256_* calls are
// deprecated since 3.0 but kept, and their state is a plain struct that a
// keyed HMAC copies instead of hashing its padded key again.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace {

constexpr std::size_t kHmacBlockSize = 64;

// The inner and outer hash states after the padded key's block.
struct KeyedHmac {
  SHA256_CTX inner;
  SHA256_CTX outer;

  explicit KeyedHmac(ByteView key) {
    std::uint8_t block[kHmacBlockSize] = {};
    if (key.size() > kHmacBlockSize) {
      SHA256(key.data(), key.size(), block);
    } else {
      std::copy(key.begin(), key.end(), block);
    }
    for (auto& byte : block) byte ^= 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, block, sizeof block);
    for (auto& byte : block) byte ^= 0x36 ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, block, sizeof block);
    OPENSSL_cleanse(block, sizeof block);
  }
  KeyedHmac(const KeyedHmac&) = default;
  KeyedHmac& operator=(const KeyedHmac&) = delete;
  ~KeyedHmac() { OPENSSL_cleanse(this, sizeof *this); }

  // HMAC of the concatenation of `parts`, hashed in `state`, which the caller
  // wipes when done with all its MACs.
  void mac(std::initializer_list<ByteView> parts, std::uint8_t* out, SHA256_CTX& state) const {
    state = inner;
    for (const ByteView part : parts) SHA256_Update(&state, part.data(), part.size());
    SHA256_Final(out, &state);
    state = outer;
    SHA256_Update(&state, out, kHmacSize);
    SHA256_Final(out, &state);
  }
};

// What a derivation hashes in, wiped once at its end.
struct Scratch {
  SHA256_CTX state;
  std::uint8_t key[kHmacSize];
  std::uint8_t block[kHmacSize];
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { OPENSSL_cleanse(this, sizeof *this); }
};

// HMAC pads its key with zeros to a block, so every all-zero salt up to a
// block long (an absent one included) keys the same state: set up once.
const KeyedHmac& zero_keyed() {
  static const KeyedHmac keyed{ByteView{}};
  return keyed;
}

// The salt may be secret (a root key): every byte is read, whatever it holds.
// (libsodium's sodium_is_zero does the same through a volatile, several
// times slower on the two salts each message derives with.)
bool is_all_zero(ByteView bytes) {
  std::uint8_t any = 0;
  for (const std::uint8_t byte : bytes) any |= byte;
  return any == 0;
}

}  // namespace

void hkdf_sha256(ByteView input_key_material, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  // Callers copy fixed sizes out of the result, so a short one must not reach
  // them; no caller asks for more than the construction can give.
  if (out.size() > 255 * kHmacSize) {
    std::fputs("hkdf_sha256: output longer than 255 hash lengths\n", stderr);
    std::abort();
  }
  Scratch scratch;
  if (salt.size() <= kHmacBlockSize && is_all_zero(salt)) {
    zero_keyed().mac({input_key_material}, scratch.key, scratch.state);
  } else {
    KeyedHmac(salt).mac({input_key_material}, scratch.key, scratch.state);
  }

  // Every output block is keyed by the same pseudorandom key: key it once.
  const KeyedHmac keyed{ByteView(scratch.key)};
  for (std::size_t done = 0, counter = 1; done < out.size(); ++counter) {
    const auto index = static_cast<std::uint8_t>(counter);
    const ByteView previous = done > 0 ? ByteView(scratch.block) : ByteView{};
    keyed.mac({previous, info, ByteView(&index, 1)}, scratch.block, scratch.state);
    const std::size_t take = std::min(kHmacSize, out.size() - done);
    std::copy_n(scratch.block, take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
}

Bytes hkdf_sha256(ByteView input_key_material, ByteView salt, ByteView info, std::size_t length) {
  Bytes out(length);
  hkdf_sha256(input_key_material, salt, info, std::span<std::uint8_t>(out));
  return out;
}

std::array<std::uint8_t, kHmacSize> hmac_sha256(ByteView key, ByteView message) {
  std::array<std::uint8_t, kHmacSize> out{};
  Scratch scratch;
  KeyedHmac(key).mac({message}, out.data(), scratch.state);
  return out;
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  return run_cbc(true, key, iv, plaintext);
}

Result<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % kAesBlockSize != 0)
    return fail(ErrorKind::InvalidMessage, "message body is not whole cipher blocks");
  return run_cbc(false, key, iv, ciphertext);
}

}  // namespace tessarin::protocol::primitives

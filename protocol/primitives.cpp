#include "protocol/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// HKDF (RFC 5869) over libsodium's HMAC-SHA256. Every message runs several
// derivations; OpenSSL's HKDF looks its algorithms up at each call, which
// costs more than the derivation itself.
namespace {

// HMAC pads its key with zeros to a block, so every all-zero salt up to a
// block long (an absent one included) keys the same state: set up once.
const crypto_auth_hmacsha256_state& zero_keyed_state() {
  static const crypto_auth_hmacsha256_state state = [] {
    const std::uint8_t zeros[kHmacSize] = {};
    crypto_auth_hmacsha256_state keyed;
    crypto_auth_hmacsha256_init(&keyed, zeros, sizeof zeros);
    return keyed;
  }();
  return state;
}

constexpr std::size_t kHmacBlockSize = 64;

}  // namespace

Bytes hkdf_sha256(ByteView input_key_material, ByteView salt, ByteView info, std::size_t length) {
  // Callers copy fixed sizes out of the result, so a short one must not reach
  // them; no caller asks for more than the construction can give.
  if (length > 255 * kHmacSize) {
    std::fputs("hkdf_sha256: output longer than 255 hash lengths\n", stderr);
    std::abort();
  }
  crypto_auth_hmacsha256_state state;
  std::uint8_t key[kHmacSize];
  // The salt may be secret (a root key): tested for zero in constant time.
  if (salt.size() <= kHmacBlockSize && (salt.empty() || sodium_is_zero(salt.data(), salt.size()))) {
    state = zero_keyed_state();
  } else {
    crypto_auth_hmacsha256_init(&state, salt.data(), salt.size());
  }
  crypto_auth_hmacsha256_update(&state, input_key_material.data(), input_key_material.size());
  crypto_auth_hmacsha256_final(&state, key);

  // Every output block is keyed by the same pseudorandom key: key it once.
  crypto_auth_hmacsha256_state keyed;
  crypto_auth_hmacsha256_init(&keyed, key, sizeof key);
  Bytes out(length);
  std::uint8_t block[kHmacSize];
  for (std::size_t done = 0, counter = 1; done < length; ++counter) {
    const auto index = static_cast<std::uint8_t>(counter);
    state = keyed;
    if (done > 0) crypto_auth_hmacsha256_update(&state, block, sizeof block);
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &index, 1);
    crypto_auth_hmacsha256_final(&state, block);
    const std::size_t take = std::min(kHmacSize, length - done);
    std::copy_n(block, take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  sodium_memzero(key, sizeof key);
  sodium_memzero(block, sizeof block);
  sodium_memzero(&state, sizeof state);
  sodium_memzero(&keyed, sizeof keyed);
  return out;
}

std::array<std::uint8_t, kHmacSize> hmac_sha256(ByteView key, ByteView message) {
  std::array<std::uint8_t, kHmacSize> out{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  return run_cbc(true, key, iv, plaintext);
}

Result<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % kAesBlockSize != 0)
    return fail(ErrorKind::InvalidMessage, "message body is not whole cipher blocks");
  return run_cbc(false, key, iv, ciphertext);
}

}  // namespace tessarin::protocol::primitives

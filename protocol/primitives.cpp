#include "protocol/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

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

struct KdfContextFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using KdfContext = std::unique_ptr<EVP_PKEY_CTX, KdfContextFree>;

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

Bytes hkdf_sha256(ByteView input_key_material, ByteView salt, ByteView info, std::size_t length) {
  static const std::uint8_t zero_salt[32] = {};
  if (salt.empty()) salt = ByteView(zero_salt, sizeof zero_salt);
  Bytes out(length);
  KdfContext ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // These calls fail only on allocation failure or an output over 255 hash
  // lengths, which no caller asks for. Callers copy fixed sizes out of the
  // result, so a short one must not reach them: stop as bad_alloc would.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), input_key_material.data(),
                                 static_cast<int>(input_key_material.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) <= 0 || length != out.size()) {
    std::fputs("hkdf_sha256: OpenSSL HKDF failed\n", stderr);
    std::abort();
  }
  return out;
}

std::array<std::uint8_t, kHmacSize> hmac_sha256(ByteView key, ByteView message) {
  std::array<std::uint8_t, kHmacSize> out{};
  unsigned int length = 0;
  // As with HKDF: a failure here (allocation, or a key longer than OpenSSL's
  // int) would otherwise hand out a MAC of zeros that callers compare against.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(),
           &length) == nullptr ||
      length != out.size()) {
    std::fputs("hmac_sha256: OpenSSL HMAC failed\n", stderr);
    std::abort();
  }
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

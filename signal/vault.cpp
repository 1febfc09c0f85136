#include "signal/vault.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/write_all.h"

namespace tessarin::signal {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'R', 'N', 'V'};
constexpr std::uint8_t kVersion = 0x01;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;     // 32
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
constexpr std::size_t kSaltOffset = kMagic.size() + 1;                            // 5
constexpr std::size_t kNonceOffset = kSaltOffset + kSaltSize;                     // 21
constexpr std::size_t kHeaderSize = kNonceOffset + kNonceSize;                    // 45

// Argon2id, version 0x13, 64 MiB, 3 passes; libsodium always runs one lane.
constexpr unsigned long long kArgonPasses = 3;
constexpr std::size_t kArgonMemory = 64 * 1024 * 1024;

static_assert(kSaltSize == crypto_pwhash_SALTBYTES);
static_assert(kHeaderSize == 45);

std::unexpected<VaultError> error(VaultError::Kind kind, std::uint8_t version = 0) {
  return std::unexpected(VaultError{kind, version});
}

// The derived key; zeroed when it goes out of scope, on every path.
class VaultKey {
 public:
  VaultKey() = default;
  VaultKey(const VaultKey&) = delete;
  VaultKey& operator=(const VaultKey&) = delete;
  ~VaultKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

  bool derive(ByteView passphrase, const std::uint8_t* salt) {
    if (sodium_init() < 0) return false;
    return crypto_pwhash(bytes_.data(), bytes_.size(), reinterpret_cast<const char*>(passphrase.data()),
                         passphrase.size(), salt, kArgonPasses, kArgonMemory, crypto_pwhash_ALG_ARGON2ID13) == 0;
  }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

}  // namespace

std::string VaultError::display() const {
  switch (kind) {
    case Kind::BadMagic:
      return "not a tessarin vault file (bad magic or truncated)";
    case Kind::UnsupportedVersion:
      return "unsupported vault version " + std::to_string(version);
    case Kind::WrongPassphrase:
      return "wrong passphrase or corrupted file";
    case Kind::KeyDerivation:
      return "key derivation failed";
  }
  return "key derivation failed";
}

std::expected<Bytes, VaultError> seal_vault(ByteView passphrase, ByteView plaintext) {
  if (sodium_init() < 0) return error(VaultError::Kind::KeyDerivation);
  Bytes file(kHeaderSize + plaintext.size() + kTagSize);
  std::copy(kMagic.begin(), kMagic.end(), file.begin());
  file[kMagic.size()] = kVersion;
  randombytes_buf(file.data() + kSaltOffset, kSaltSize);
  randombytes_buf(file.data() + kNonceOffset, kNonceSize);

  VaultKey key;
  if (!key.derive(passphrase, file.data() + kSaltOffset)) return error(VaultError::Kind::KeyDerivation);

  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(file.data() + kHeaderSize, &written, plaintext.data(),
                                                 plaintext.size(), file.data(), kHeaderSize, nullptr,
                                                 file.data() + kNonceOffset, key.data()) != 0 ||
      written != plaintext.size() + kTagSize) {
    return error(VaultError::Kind::KeyDerivation);
  }
  return file;
}

std::expected<Bytes, VaultError> open_vault(ByteView passphrase, ByteView file) {
  if (file.size() < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), file.begin())) {
    return error(VaultError::Kind::BadMagic);
  }
  if (file[kMagic.size()] != kVersion) return error(VaultError::Kind::UnsupportedVersion, file[kMagic.size()]);

  VaultKey key;
  if (!key.derive(passphrase, file.data() + kSaltOffset)) return error(VaultError::Kind::KeyDerivation);

  const std::size_t body = file.size() - kHeaderSize;
  if (body < kTagSize) return error(VaultError::Kind::WrongPassphrase);
  Bytes plaintext(body - kTagSize);
  unsigned long long opened = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &opened, nullptr, file.data() + kHeaderSize,
                                                 body, file.data(), kHeaderSize, file.data() + kNonceOffset,
                                                 key.data()) != 0) {
    return error(VaultError::Kind::WrongPassphrase);
  }
  plaintext.resize(opened);
  return plaintext;
}

namespace {

std::unexpected<std::string> io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return std::unexpected(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporaryTail = 6;  // what mkstemp puts in place of "XXXXXX"

bool is_temporary_of(std::string_view candidate, std::string_view name) {
  if (candidate.size() != name.size() + kTemporaryInfix.size() + kTemporaryTail) return false;
  if (!candidate.starts_with(name) || candidate.substr(name.size(), kTemporaryInfix.size()) != kTemporaryInfix)
    return false;
  const std::string_view tail = candidate.substr(name.size() + kTemporaryInfix.size());
  return std::all_of(tail.begin(), tail.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().string();
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  // Stepped with error codes: a folder that changes or fails to read ends the sweep quietly.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) return;
    const auto& entry = *entries;
    if (!is_temporary_of(entry.path().filename().string(), name)) continue;
    std::error_code status_error;
    if (entry.symlink_status(status_error).type() != std::filesystem::file_type::regular) continue;
    std::filesystem::remove(entry.path(), status_error);
  }
}

namespace {

std::expected<void, std::string> write_through_temporary(const std::filesystem::path& path, ByteView bytes) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // mkstemp creates the file with mode 0600 in the target's own folder, so the
  // rename below stays on one file system and is atomic.
  std::string temp = (folder / (path.filename().string() + std::string(kTemporaryInfix) + "XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return io_error("cannot create a temporary file beside", path, errno);

  const auto abandon = [&](std::string_view what) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return io_error(what, path, err);
  };
  if (!write_all(fd, bytes)) return abandon("cannot write");
  if (::fsync(fd) != 0) return abandon("cannot flush");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return io_error("cannot write", path, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return io_error("cannot replace", path, err);
  }
  // Make the rename itself durable.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, ByteView bytes) {
  auto written = write_through_temporary(path, bytes);
  if (!written) remove_stale_temporaries(path);
  return written;
}

}  // namespace tessarin::signal

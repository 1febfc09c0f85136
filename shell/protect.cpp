#include "shell/protect.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "protocol/write_all.h"
#include "shell/user_dirs.h"

namespace tessarin::shell {

namespace {

using Key = std::array<std::uint8_t, kProtectKeySize>;

// Wipes the key when it leaves scope, whatever the path.
struct KeyGuard {
  Key key{};
  ~KeyGuard() { sodium_memzero(key.data(), key.size()); }
};

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads the key file. nullopt with `missing` set when there is none.
std::expected<std::optional<Key>, std::string> read_key(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Key>{};
    return std::unexpected(errno_text("cannot read the protection key"));
  }
  Key key{};
  std::size_t filled = 0;
  std::uint8_t extra = 0;
  bool failed = false;
  while (filled < key.size()) {
    ssize_t got = ::read(fd, key.data() + filled, key.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failed = got < 0;
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  bool longer = !failed && filled == key.size() && ::read(fd, &extra, 1) > 0;
  ::close(fd);
  if (failed || filled != key.size() || longer) {
    sodium_memzero(key.data(), key.size());
    return std::unexpected("the protection key is damaged");
  }
  return std::optional<Key>(key);
}

// Writes a fresh key under a temporary name and links it into place, so that
// two processes creating it at once agree on one key: the loser reads the
// winner's.
std::expected<Key, std::string> create_key(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) {
    std::filesystem::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(errno_text("cannot create " + folder.string()));
    }
  }
  auto final_path = folder / kProtectKeyFile;
  auto temp_path = folder / (std::string(kProtectKeyFile) + ".new-" + std::to_string(::getpid()) + "-" +
                             std::to_string(randombytes_random()));
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text("cannot create the protection key"));
  KeyGuard fresh;
  randombytes_buf(fresh.key.data(), fresh.key.size());
  bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, fresh.key) && ::fsync(fd) == 0;
  int saved_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp_path.c_str());
    errno = saved_errno;
    return std::unexpected(errno_text("cannot write the protection key"));
  }
  int linked = ::link(temp_path.c_str(), final_path.c_str());
  saved_errno = errno;
  ::unlink(temp_path.c_str());
  if (linked == 0) return fresh.key;
  if (saved_errno != EEXIST) {
    errno = saved_errno;
    return std::unexpected(errno_text("cannot store the protection key"));
  }
  auto existing = read_key(final_path);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return std::unexpected("the protection key vanished while it was created");
  return **existing;
}

}  // namespace

bool is_protected(ByteView data) {
  return data.size() >= kProtectMagic.size() && std::equal(kProtectMagic.begin(), kProtectMagic.end(), data.begin());
}

std::expected<Bytes, std::string> protect(ByteView plain, const std::filesystem::path& key_folder) {
  if (sodium_init() < 0) return std::unexpected("the cipher library cannot start");
  KeyGuard guard;
  auto stored = read_key(key_folder / kProtectKeyFile);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    guard.key = **stored;
    sodium_memzero(stored->value().data(), kProtectKeySize);
  } else {
    auto created = create_key(key_folder);
    if (!created) return std::unexpected(created.error());
    guard.key = *created;
    sodium_memzero(created->data(), created->size());
  }

  Bytes out(kProtectMagic.size() + kProtectNonceSize + plain.size() + kProtectTagSize);
  std::copy(kProtectMagic.begin(), kProtectMagic.end(), out.begin());
  std::uint8_t* nonce = out.data() + kProtectMagic.size();
  randombytes_buf(nonce, kProtectNonceSize);
  unsigned long long sealed_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kProtectNonceSize, &sealed_size, plain.data(), plain.size(),
                                             kProtectMagic.data(), kProtectMagic.size(), nullptr, nonce,
                                             guard.key.data());
  out.resize(kProtectMagic.size() + kProtectNonceSize + sealed_size);
  return out;
}

std::expected<Bytes, UnprotectError> unprotect(ByteView data, const std::filesystem::path& key_folder) {
  auto failed = [](std::string text) {
    return std::unexpected(UnprotectError{UnprotectError::Kind::Failed, std::move(text)});
  };
  if (!is_protected(data)) {
    return std::unexpected(UnprotectError{UnprotectError::Kind::NotProtected, "the data is not protected"});
  }
  if (data.size() < kProtectMagic.size() + kProtectNonceSize + kProtectTagSize) {
    return failed("the protected data is truncated");
  }
  if (sodium_init() < 0) return failed("the cipher library cannot start");
  auto stored = read_key(key_folder / kProtectKeyFile);
  if (!stored) return failed(stored.error());
  if (!*stored) return failed("there is no protection key for this user");
  KeyGuard guard;
  guard.key = **stored;
  sodium_memzero(stored->value().data(), kProtectKeySize);

  const std::uint8_t* nonce = data.data() + kProtectMagic.size();
  const std::uint8_t* sealed = nonce + kProtectNonceSize;
  std::size_t sealed_size = data.size() - kProtectMagic.size() - kProtectNonceSize;
  Bytes plain(sealed_size - kProtectTagSize);
  unsigned long long plain_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, sealed, sealed_size,
                                                 kProtectMagic.data(), kProtectMagic.size(), nonce,
                                                 guard.key.data()) != 0) {
    return failed("the protected data does not open with this user's key");
  }
  plain.resize(plain_size);
  return plain;
}

std::expected<Bytes, std::string> protect(ByteView plain) { return protect(plain, config_folder()); }

std::expected<Bytes, UnprotectError> unprotect(ByteView data) { return unprotect(data, config_folder()); }

}  // namespace tessarin::shell

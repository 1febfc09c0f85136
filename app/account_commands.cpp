// The account commands (app_info is in commands.cpp: it is the status object
// alone), the remembered account and the automatic login at start.
#include "app/account_commands.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "client/prekeys.h"
#include "client/text.h"
#include "client/usernames.h"
#include "shell/protect.h"
#include "signal/identifiers.h"
#include "signal/vault.h"

namespace tessarin::app {

namespace {

using client::RelayClient;
using client::RelayError;
using client::RelayResult;
using client::relay_fail;
namespace fs = std::filesystem;

std::string errno_text(const fs::path& path) { return path.string() + ": " + std::strerror(errno); }

// The whole file; none when it does not exist.
std::expected<std::optional<Bytes>, std::string> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Bytes>{};
    return std::unexpected(errno_text(path));
  }
  Bytes content;
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      auto failure = errno_text(path);
      ::close(fd);
      return std::unexpected(failure);
    }
    if (got == 0) break;
    content.insert(content.end(), buffer, buffer + got);
  }
  ::close(fd);
  return std::optional<Bytes>(std::move(content));
}

// The passphrases under which the vault of `number` may have been written:
// the text as given first, then the display form in which every vault is
// first written.
std::vector<std::string> passphrases_of(std::string_view number) {
  std::vector<std::string> forms{std::string(number)};
  if (auto seed = signal::decode_account_number(number)) {
    auto display = signal::format_account_number(*seed);
    sodium_memzero(seed->data(), seed->size());
    if (display != number) forms.push_back(std::move(display));
  }
  return forms;
}

std::string display_form(std::string_view number) {
  auto seed = signal::decode_account_number(number);
  if (!seed) return std::string(number);
  auto display = signal::format_account_number(*seed);
  sodium_memzero(seed->data(), seed->size());
  return display;
}

using OpenedVault = client::VaultFile::Opened;

std::optional<std::string> read_username(const fs::path& identity) {
  auto content = read_whole(client::profile_path(identity));
  if (!content || !*content) return std::nullopt;
  return trim_owned(std::string(as_text(**content)));
}

// "identity.key.previous-N" files beside `identity`, newest (highest N) first.
std::vector<fs::path> previous_vaults(const fs::path& identity) {
  std::vector<std::pair<unsigned long, fs::path>> found;
  const std::string prefix = identity.filename().string() + std::string(kPreviousSuffix);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(identity.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    unsigned long number = 0;
    auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (failure != std::errc() || end != digits.data() + digits.size()) continue;  // ".profile" and the like
    found.emplace_back(number, entry.path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> paths;
  for (auto& [number, path] : found) paths.push_back(std::move(path));
  return paths;
}

struct EarlierVault {
  fs::path file;
  OpenedVault opened;
};

std::optional<EarlierVault> find_previous_vault(const fs::path& identity, const std::vector<std::string>& passphrases,
                                                const std::string& account_id) {
  for (const auto& file : previous_vaults(identity)) {
    auto content = read_whole(file);
    if (!content || !*content) continue;
    if (auto opened = client::VaultFile::open(**content, passphrases, account_id)) {
      return EarlierVault{file, std::move(*opened)};
    }
  }
  return std::nullopt;
}

// Puts an earlier vault (and its ".profile") back in place of `identity`,
// which must not exist any more.
RelayResult<void> bring_back(const fs::path& earlier, const fs::path& identity) {
  if (::rename(earlier.c_str(), identity.c_str()) != 0) {
    return relay_fail(RelayError::Kind::Storage, errno_text(identity));
  }
  std::error_code error;
  const auto earlier_profile = client::profile_path(earlier);
  if (fs::exists(earlier_profile, error)) {
    fs::rename(earlier_profile, client::profile_path(identity), error);
  } else {
    fs::remove(client::profile_path(identity), error);
  }
  return {};
}

// Checked before a username claim: the claim ends by writing the new vault,
// and a claim whose save fails has taken the name for an account stored nowhere.
RelayResult<void> check_writable(const fs::path& identity) {
  const auto probe = client::with_suffix(identity, ".write-check");
  if (auto written = signal::write_file_atomically(probe, Bytes{}); !written) {
    return relay_fail(RelayError::Kind::Storage, written.error());
  }
  std::error_code error;
  fs::remove(probe, error);
  return {};
}

// The vault and ".profile" of the account that was open before a new profile,
// kept as "identity.key.previous-N" while the claim replaces them. A hard link
// keeps the old vault: the claim's save renames a new file over the name.
class PreviousVault {
 public:
  static RelayResult<PreviousVault> keep(const fs::path& identity) {
    PreviousVault kept(identity);
    std::error_code error;
    if (!fs::exists(identity, error)) return kept;
    auto profile = read_whole(client::profile_path(identity));
    if (profile && *profile) kept.profile_ = std::move(**profile);
    for (unsigned n = 1;; ++n) {
      auto backup = client::with_suffix(identity, std::string(kPreviousSuffix) + std::to_string(n));
      if (::link(identity.c_str(), backup.c_str()) == 0) {
        kept.backup_ = backup;
        break;
      }
      if (errno == EEXIST) continue;
      // A file system without hard links: a copy keeps the old vault as well.
      std::error_code copy_error;
      if (fs::copy_file(identity, backup, fs::copy_options::none, copy_error)) {
        kept.backup_ = backup;
        break;
      }
      if (copy_error != std::errc::file_exists) {
        return relay_fail(RelayError::Kind::Storage, backup.string() + ": " + copy_error.message());
      }
    }
    if (kept.profile_) {
      if (auto written = signal::write_file_atomically(client::profile_path(*kept.backup_), *kept.profile_);
          !written) {
        kept.undo();
        return relay_fail(RelayError::Kind::Storage, written.error());
      }
    }
    return kept;
  }

  // After a failed claim: the vault was not replaced; its ".profile" may have been.
  void undo() {
    std::error_code error;
    if (backup_) {
      fs::remove(*backup_, error);
      fs::remove(client::profile_path(*backup_), error);
    }
    const auto profile = client::profile_path(identity_);
    if (profile_) {
      (void)signal::write_file_atomically(profile, *profile_);
    } else {
      fs::remove(profile, error);
    }
  }

 private:
  explicit PreviousVault(fs::path identity) : identity_(std::move(identity)) {}
  fs::path identity_;
  std::optional<fs::path> backup_;
  std::optional<Bytes> profile_;
};

bool remove_file(const fs::path& file, std::error_code& error) { return fs::remove(file, error); }

}  // namespace

fs::path identity_file(const Backend& backend) { return backend.data_dir / kIdentityFile; }

std::string trim_owned(std::string text) { return std::string(client::trim_white_space(text)); }

std::expected<void, std::string> forget_file(const fs::path& file, const RemoveFile& remove) {
  std::error_code error;
  remove(file, error);
  if (!error) return {};
  // The delete failed (a folder we may not change, say): an empty file
  // remembers nothing either.
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  return std::unexpected("cannot forget the remembered account: " + file.string() + ": " + error.message());
}

std::expected<void, std::string> write_remember(const Backend& backend, bool remember, std::string_view number) {
  const auto file = backend.data_dir / kRememberFile;
  if (!remember) return forget_file(file, remove_file);
  Bytes plain = to_bytes(number);
  auto sealed = shell::protect(plain);
  sodium_memzero(plain.data(), plain.size());
  if (!sealed) return std::unexpected(sealed.error());
  return signal::write_file_atomically(file, *sealed);
}

std::optional<std::string> read_remember(const Backend& backend) {
  auto content = read_whole(backend.data_dir / kRememberFile);
  if (!content || !*content) return std::nullopt;
  Bytes& bytes = **content;
  std::string text;
  if (shell::is_protected(bytes)) {
    auto plain = shell::unprotect(bytes);
    if (!plain) return std::nullopt;
    text.assign(plain->begin(), plain->end());
    sodium_memzero(plain->data(), plain->size());
  } else {
    if (!client::is_valid_utf8(bytes)) return std::nullopt;
    text.assign(bytes.begin(), bytes.end());
    // A plain file of an earlier version: from now on kept protected.
    if (auto number = trim_owned(text); !number.empty()) (void)write_remember(backend, true, number);
  }
  sodium_memzero(bytes.data(), bytes.size());
  auto number = trim_owned(std::move(text));
  if (number.empty()) return std::nullopt;
  return number;
}

std::expected<fs::path, std::string> move_vault_aside(const fs::path& identity) {
  for (unsigned n = 1;; ++n) {
    auto backup = client::with_suffix(identity, std::string(kPreviousSuffix) + std::to_string(n));
    if (::link(identity.c_str(), backup.c_str()) == 0) {
      if (::unlink(identity.c_str()) != 0) {
        auto failure = errno_text(identity);
        ::unlink(backup.c_str());
        return std::unexpected(failure);
      }
    } else if (errno == EEXIST) {
      continue;
    } else {
      // A file system without hard links: a rename to a name that is free.
      std::error_code error;
      if (fs::exists(backup, error)) continue;
      if (error) return std::unexpected(backup.string() + ": " + error.message());
      if (::rename(identity.c_str(), backup.c_str()) != 0) return std::unexpected(errno_text(backup));
    }
    std::error_code error;
    const auto profile = client::profile_path(identity);
    if (fs::exists(profile, error)) fs::rename(profile, client::profile_path(backup), error);
    return backup;
  }
}

RelayResult<RelayClient> load_or_restore_account(const fs::path& identity, std::string_view number,
                                                 client::Relay relay, bool keep_other) {
  auto derived = signal::Account::from_account_number(number);
  if (!derived) return relay_fail(RelayError::Kind::Crypto, derived.error());
  const auto passphrases = passphrases_of(number);
  signal::remove_stale_temporaries(identity);  // older vaults left by writes that were cut short

  auto file = read_whole(identity);
  if (!file) return relay_fail(RelayError::Kind::Storage, file.error());  // left as it is
  if (*file) {
    if (auto opened = client::VaultFile::open(**file, passphrases, derived->account_id())) {
      RelayClient loaded(std::move(relay), std::move(opened->account),
                         client::VaultFile(identity, std::move(opened->passphrase)), read_username(identity));
      loaded.vault.note_matches(loaded.account);  // an unchanged account is not sealed again at the next save
      return loaded;
    }
    // A mistyped number must not set the stored account aside unasked.
    if (keep_other) return relay_fail(RelayError::Kind::Other, kOtherAccountStored);
  }
  // The vault holds another account (or is missing): this one may be among
  // the earlier vaults, with its sessions.
  if (auto earlier = find_previous_vault(identity, passphrases, derived->account_id())) {
    if (*file) {
      if (auto moved = move_vault_aside(identity); !moved) return relay_fail(RelayError::Kind::Storage, moved.error());
    }
    if (auto back = bring_back(earlier->file, identity); !back) return std::unexpected(back.error());
    return RelayClient(std::move(relay), std::move(earlier->opened.account),
                       client::VaultFile(identity, std::move(earlier->opened.passphrase)), read_username(identity));
  }
  if (*file) {
    if (auto moved = move_vault_aside(identity); !moved) return relay_fail(RelayError::Kind::Storage, moved.error());
  } else {
    std::error_code error;
    fs::remove(client::profile_path(identity), error);  // a name left from another vault is not this account's
  }
  // Rebuilt from the number alone, and written under the display form like
  // every new vault, so that any written form of the number opens it.
  RelayClient restored(std::move(relay), std::move(*derived), client::VaultFile(identity, display_form(number)),
                       std::nullopt);
  if (auto saved = restored.save_account(); !saved) return std::unexpected(saved.error());
  return restored;
}

RelayResult<CreatedAccount> create_account(const fs::path& identity, client::Relay relay) {
  auto created = signal::Account::create();
  if (!created) return relay_fail(RelayError::Kind::Crypto, created.error());
  std::string number = created->account_number;
  return CreatedAccount{
      RelayClient(std::move(relay), std::move(created->account), client::VaultFile(identity, number), std::nullopt),
      number};
}

void automatic_login(Backend& backend) {
  auto number = read_remember(backend);
  if (!number) return;
  if (auto opened = load_or_restore_account(identity_file(backend), *number, client::Relay(backend.server))) {
    backend.client.emplace(std::move(*opened));
  }
}

CommandResult job_set_server(Backend& backend, std::string url) {
  auto server = trim_owned(std::move(url));
  while (server.ends_with('/')) server.pop_back();
  backend.server = std::move(server);
  if (backend.client) backend.client->relay = client::Relay(backend.server);
  return status_json(backend);
}

CommandResult job_create_profile(Backend& backend, std::string username, bool remember) {
  const auto identity = identity_file(backend);
  auto created = create_account(identity, client::Relay(backend.server));
  if (!created) return std::unexpected(created.error().display());
  if (auto writable = check_writable(identity); !writable) return std::unexpected(writable.error().display());
  auto previous = PreviousVault::keep(identity);
  if (!previous) return std::unexpected(previous.error().display());

  if (auto claimed = client::claim_username(created->client, trim_owned(std::move(username))); !claimed) {
    previous->undo();
    return std::unexpected(claimed.error().display());
  }
  (void)write_remember(backend, remember, created->account_number);
  backend.client.emplace(std::move(created->client));
  auto status = status_json(backend);
  status["accountNumber"] = created->account_number;
  return status;
}

CommandResult job_login(Backend& backend, std::string account_number, bool remember,
                        std::optional<bool> replace_stored) {
  auto opened = load_or_restore_account(identity_file(backend), trim_owned(std::move(account_number)),
                                        client::Relay(backend.server), !replace_stored.value_or(false));
  if (!opened) {
    if (opened.error().kind == RelayError::Kind::Other && opened.error().text == kOtherAccountStored) {
      return std::unexpected(kOtherAccountStored);
    }
    return std::unexpected(opened.error().display());
  }
  (void)client::sync_with_relay(*opened);  // a login works without the relay
  // Remembered as the vault's passphrase, which opens it at the next start.
  (void)write_remember(backend, remember, opened->vault.passphrase());
  backend.client.emplace(std::move(*opened));
  return status_json(backend);
}

CommandResult job_logout(Backend& backend) {
  // A "remember" that stays would open the account again at the next start.
  if (auto forgotten = write_remember(backend, false, {}); !forgotten) return std::unexpected(forgotten.error());
  backend.client.reset();
  return status_json(backend);
}

CommandResult job_refresh(Backend& backend) {
  if (backend.client) (void)client::sync_with_relay(*backend.client);
  return status_json(backend);
}

}  // namespace tessarin::app

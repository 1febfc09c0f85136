// The vault over 100 starts of a remembered account against a local relay:
// each start opens the account as the backend thread does before its first
// job, refreshes it on the relay as the page does after entering, and polls an
// empty inbox three times. Prints the vault's size and one-time pre-key count
// every ten starts, and how many of the idle polls rewrote the vault.
//
//   bench_app_vault_growth [starts]   (default 100; the relay is started from
//   ${CMAKE_BINARY_DIR}/bin unless TESSARIN_BIN_DIR says otherwise)
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/account_commands.h"
#include "app/backend.h"
#include "app/messaging_commands.h"
#include "client/prekeys.h"
#include "client/usernames.h"
#include "tests/support/relay_process.h"

namespace tessarin::app {
namespace {

using tessarin::testing::RelayProcess;
using tessarin::testing::TempFolder;

// Inode and modification time: a rewrite replaces the file, so either changes.
std::pair<ino_t, std::int64_t> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {0, 0};
  return {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
}

int run(int starts) {
  if (std::getenv("TESSARIN_BIN_DIR") == nullptr) ::setenv("TESSARIN_BIN_DIR", TESSARIN_DEFAULT_BIN_DIR, 0);
  RelayProcess relay(4);
  TempFolder home("vault-growth");
  ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);  // the remembered number's key
  const auto data = home.path() / ".tessarin";
  (void)create_data_folder(data);

  {
    Backend first{relay.base_url(), data, std::nullopt};
    auto created = create_account(identity_file(first), client::Relay(first.server));
    if (!created || !client::claim_username(created->client, "grower")) {
      std::fprintf(stderr, "cannot create the account\n");
      return 1;
    }
    (void)write_remember(first, true, created->account_number);
  }

  std::printf("%6s %12s %14s %18s\n", "starts", "vault bytes", "one-time keys", "idle-poll writes");
  int idle_writes = 0;
  for (int start = 1; start <= starts; ++start) {
    Backend backend{relay.base_url(), data, std::nullopt};
    automatic_login(backend);
    if (!backend.client) {
      std::fprintf(stderr, "start %d: the remembered account did not open\n", start);
      return 1;
    }
    if (auto synced = client::sync_with_relay(*backend.client); !synced) {
      std::fprintf(stderr, "start %d: refresh failed: %s\n", start, synced.error().display().c_str());
      return 1;
    }
    for (int poll = 0; poll < 3; ++poll) {
      const auto before = file_stamp(identity_file(backend));
      if (auto polled = poll_messages(backend); !polled) {
        std::fprintf(stderr, "start %d: poll failed: %s\n", start, polled.error().c_str());
        return 1;
      }
      if (file_stamp(identity_file(backend)) != before) ++idle_writes;
    }
    if (start % 10 == 0 || start == 1) {
      std::printf("%6d %12ju %14zu %18d\n", start, static_cast<std::uintmax_t>(std::filesystem::file_size(identity_file(backend))),
                  backend.client->account.key_store().pre_keys().records().size(), idle_writes);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace
}  // namespace tessarin::app

int main(int argc, char** argv) { return tessarin::app::run(argc > 1 ? std::atoi(argv[1]) : 100); }

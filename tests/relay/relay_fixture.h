// Shared by the relay tests: a relay running in-process on a free port, and
// request bodies built the way the client builds them (real accounts, the
// signing inputs of signal/account.h, proofs of work found by brute force).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sodium.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "relay/config.h"
#include "relay/server.h"
#include "signal/account.h"
#include "wire/frames.h"
#include "wire/inbox_auth.h"
#include "wire/labels.h"
#include "wire/signing.h"

extern char** environ;

namespace tessarin::relay::testing {

using signal::Account;

inline Account new_account() {
  auto created = Account::create();
  EXPECT_TRUE(created.has_value());
  return std::move(created->account);
}

struct RunningRelay {
  std::unique_ptr<Relay> relay;
  std::uint16_t port = 0;

  explicit RunningRelay(RelayConfig config) {
    auto opened = Relay::open(std::move(config));
    if (!opened) {
      ADD_FAILURE() << "relay did not open: " << opened.error();
      return;
    }
    relay = std::move(*opened);
    auto started = relay->start();
    if (!started) {
      ADD_FAILURE() << "relay did not start: " << started.error();
      return;
    }
    port = *started;
  }

  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    client.set_write_timeout(30, 0);
    client.set_url_encode(false);  // paths go out exactly as the tests write them
    return client;
  }
};

inline RelayConfig config_with(std::uint32_t difficulty,
                               std::optional<std::filesystem::path> state_dir = std::nullopt) {
  RelayConfig config;
  config.pow_difficulty = difficulty;
  config.state_dir = std::move(state_dir);
  config.gif_media = "http://127.0.0.1:9/media";
  return config;
}

// A clock for the relay's request deadlines that moves only when the test
// moves it, so that no deadline passes because the machine is slow.
class TestClock {
 public:
  using Clock = std::chrono::steady_clock;
  TestClock() : ticks_(std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count())) {}
  std::function<Clock::time_point()> source() const {
    return [ticks = ticks_] { return Clock::time_point(Clock::duration(ticks->load())); };
  }
  void advance(Clock::duration by) { *ticks_ += by.count(); }
  Clock::duration elapsed_since(Clock::time_point then) const { return source()() - then; }

 private:
  std::shared_ptr<std::atomic<Clock::rep>> ticks_;
};

// A wall clock that moves only when the test moves it; it starts at the
// real time, so signed headers made from the system clock are in its window.
struct ManualClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(signal::now_millis());
  WallClock reader() const {
    return [now = now] { return now->load(); };
  }
  void advance(std::uint64_t ms) { *now += ms; }
};

// A fresh folder under the system's temporary folder, removed afterwards.
struct TemporaryFolder {
  std::filesystem::path path;
  TemporaryFolder() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() /
           ("tessarin-relay-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path);
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The relay binary of this build.
inline std::string relay_binary_path() {
  const char* folder = std::getenv("TESSARIN_BIN_DIR");
  return (std::filesystem::path(folder != nullptr ? folder : ".") / "tessarin-relay").string();
}

// A relay as a process of its own, started from `args` (args[0] looked up on
// the PATH unless it names a folder) and ended with SIGTERM at the latest
// when this goes. `port` stays 0 unless the relay announced "listening on".
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    output_ = fds[0];
    if (auto colon = line.rfind(':'); line.starts_with("listening on ") && colon != std::string::npos) {
      port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    }
  }
  ~RelayProcess() { end(SIGTERM); }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  void end(int signal_number) {
    if (pid_ > 0) {
      ::kill(pid_, signal_number);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }

  httplib::Client client() const {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(30, 0);
    http.set_write_timeout(30, 0);
    return http;
  }

  pid_t pid() const { return pid_; }

  std::uint16_t port = 0;

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

// A plain TCP connection to the relay, for requests the HTTP client cannot
// send (cut short, slow, malformed); -1 when it cannot connect.
inline int connect_to_relay(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

inline std::string text_of(ByteView bytes) { return std::string(as_text(bytes)); }
inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The proof-of-work challenge written out field by field: prefix, 0, purpose,
// 0, account id, 0, extra, 0.
inline Bytes challenge_bytes(std::string_view purpose, std::string_view account_id,
                             std::string_view extra) {
  std::string text(wire::labels::kPowPrefix);
  text += '\0';
  text += purpose;
  text += '\0';
  text += account_id;
  text += '\0';
  text += extra;
  text += '\0';
  return bytes_of(text);
}

inline unsigned zero_bits_of_hash(ByteView challenge, std::uint64_t nonce) {
  Bytes input(challenge.begin(), challenge.end());
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), input.data(), input.size());
  unsigned bits = 0;
  for (std::uint8_t byte : digest) {
    if (byte == 0) {
      bits += 8;
      continue;
    }
    while ((byte & 0x80) == 0) {
      ++bits;
      byte = static_cast<std::uint8_t>(byte << 1);
    }
    break;
  }
  return bits;
}

inline Bytes nonce_bytes(std::uint64_t nonce) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
  return out;
}

// The first nonce from `from` on that meets the difficulty exactly as
// requested (`exact`: has exactly that many zero bits, no more).
inline std::uint64_t find_nonce(ByteView challenge, unsigned difficulty, bool exact = false,
                                std::uint64_t from = 0) {
  for (std::uint64_t nonce = from;; ++nonce) {
    unsigned bits = zero_bits_of_hash(challenge, nonce);
    if (exact ? bits == difficulty : bits >= difficulty) return nonce;
  }
}

inline Bytes proof_of_work(std::string_view purpose, std::string_view account_id,
                           std::string_view extra, unsigned difficulty) {
  return nonce_bytes(find_nonce(challenge_bytes(purpose, account_id, extra), difficulty));
}

// A nonce that falls short of the difficulty by one bit.
inline Bytes weak_proof_of_work(std::string_view purpose, std::string_view account_id,
                                std::string_view extra, unsigned difficulty) {
  return nonce_bytes(find_nonce(challenge_bytes(purpose, account_id, extra), difficulty - 1, true));
}

inline Bytes certificate_body(const Account& account, std::optional<Bytes> nonce,
                              std::string_view signed_id = {}) {
  std::string id = signed_id.empty() ? account.account_id() : std::string(signed_id);
  std::vector<Bytes> items{account.identity_key(),
                           account.sign(wire::certificate_signing_input(bytes_of(id)))};
  if (nonce) items.push_back(*nonce);
  return wire::join_frames(items);
}

inline Bytes username_body(const Account& account, std::string_view name, std::optional<Bytes> nonce) {
  std::vector<Bytes> items{account.identity_key(),
                           account.sign(wire::username_signing_input(bytes_of(std::string(name))))};
  if (nonce) items.push_back(*nonce);
  return wire::join_frames(items);
}

inline Bytes prekey_body(const Account& account, std::string_view kind, const Bytes& data) {
  return wire::join_frames(std::vector<Bytes>{
      account.identity_key(), account.sign(wire::prekey_signing_input(kind, data)), data});
}

inline std::string hex_of(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

inline void append_u64_be(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The signed inbox-fetch header value, built from its documented layout: the
// take form, or with `acknowledged` the acknowledged form.
inline std::string inbox_auth_value(const Account& account, std::uint64_t timestamp_ms,
                                    std::string_view signed_id = {},
                                    std::optional<std::uint64_t> acknowledged = std::nullopt) {
  std::string id = signed_id.empty() ? account.account_id() : std::string(signed_id);
  std::string_view label = acknowledged ? wire::labels::kInboxFetchAcknowledged : wire::labels::kInboxFetch;
  Bytes message = bytes_of(std::string(label) + id);
  append_u64_be(message, timestamp_ms);
  if (acknowledged) append_u64_be(message, *acknowledged);
  std::string middle = std::to_string(timestamp_ms) + ".";
  if (acknowledged) middle += std::to_string(*acknowledged) + ".";
  return hex_of(account.identity_key()) + "." + middle + hex_of(account.sign(message));
}

// Fetch timestamps must rise per account, so back-to-back fetches in one
// millisecond take the next one.
inline std::uint64_t rising_millis() {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t now = signal::now_millis();
  std::uint64_t previous = last.load();
  std::uint64_t next = 0;
  do {
    next = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  return next;
}

inline httplib::Headers inbox_auth(const Account& account,
                                   std::optional<std::uint64_t> acknowledged = std::nullopt) {
  return {{std::string(wire::kInboxAuthHeader),
           inbox_auth_value(account, rising_millis(), {}, acknowledged)}};
}

inline std::string as_string(const Bytes& bytes) { return text_of(bytes); }

inline Bytes body_of(const httplib::Result& result) {
  return result ? bytes_of(result->body) : Bytes{};
}

inline int status_of(const httplib::Result& result) { return result ? result->status : -1; }

// Publishes the account's base bundle and `count` one-time pre-keys.
inline signal::PreKeys publish(httplib::Client& client, Account& account, std::uint32_t count) {
  auto prekeys = account.generate_prekeys(count);
  EXPECT_TRUE(prekeys.has_value());
  if (!prekeys) return {};
  const std::string& id = account.account_id();
  EXPECT_EQ(status_of(client.Put("/prekey/" + id, as_string(prekey_body(account, "base", prekeys->base_bundle)),
                                 "application/octet-stream")),
            200);
  EXPECT_EQ(status_of(client.Put("/onetime/" + id,
                                 as_string(prekey_body(account, "onetime", wire::join_frames(prekeys->one_time))),
                                 "application/octet-stream")),
            200);
  return *prekeys;
}

}  // namespace tessarin::relay::testing

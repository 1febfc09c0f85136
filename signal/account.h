// The local account: id, sender certificate, pinned trust root, key and
// session store, and the next one-time pre-key id. Failures are short texts.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/error.h"
#include "protocol/xeddsa.h"
#include "signal/identifiers.h"
#include "signal/store.h"

namespace tessarin::signal {

template <typename T>
using Expected = std::expected<T, std::string>;

// Milliseconds since 1970-01-01 UTC, rounded down; none for a time before 1970.
std::optional<std::uint64_t> millis_since_epoch(const std::timespec& time);
// The clock's current time as above. Checks that depend on the time (certificate
// expiry) must fail when it is none.
std::optional<std::uint64_t> clock_millis();
// For time stamps only: the current time, 0 when the clock is before 1970.
std::uint64_t now_millis();
constexpr std::string_view kClockBefore1970 = "system clock is set before 1970";

struct PreKeys {
  Bytes base_bundle;              // BaseBundle: frame list of 8 items, 1807 bytes
  std::vector<Bytes> one_time;    // OneTimePreKeyEntry each: frame list of 2 items, 45 bytes
};

struct UnsealedMessage {
  std::string sender;   // account id as the sender certificate names it
  Bytes plaintext;      // still padded
  bool key_changed = false;
};

// Why the session refused a message whose sender is proven. The values are
// kept on disk by the client's inbox journal.
enum class Refusal : std::uint8_t {
  None = 0,        // it opened
  OldSession = 1,  // sent without the post-quantum ratchet, by a version from before it
  Refused = 2,     // the session refused it for another reason
};

// Why a sealed message did not open. `refused_sender` is set only when the
// envelope opened and its sender certificate checked out, but the session
// message inside was refused (a duplicate aside): the one failure whose
// sender is known for sure, and so the one a user can be told about.
struct UnsealFailure {
  explicit UnsealFailure(std::string text) : text(std::move(text)) {}

  std::string text;  // for the log
  // The protocol layer's kind of error, when that layer refused the message.
  std::optional<protocol::ErrorKind> error;
  std::optional<std::string> refused_sender;
  // Set together with `refused_sender`: why the session refused the message.
  Refusal refusal = Refusal::None;
  // The failure lies with this machine, not with the message (no trust root
  // pinned yet, a clock that cannot be read): it may open later.
  bool local = false;
};

struct NewAccount;

class Account {
 public:
  static Expected<NewAccount> create();
  static Expected<Account> from_seed(const Seed& seed);
  static Expected<Account> from_account_number(std::string_view text);

  Expected<Bytes> to_blob() const;
  static Expected<Account> from_blob(ByteView blob);

  Expected<PreKeys> generate_prekeys(std::uint32_t count);
  // Deletes the one-time pre-keys whose ids lie more than `keep` ids behind
  // otp_next (counted modulo 2^32, as ids wrap); answers how many went.
  std::size_t drop_one_time_prekeys_behind(std::uint32_t keep);
  Bytes identity_key() const;        // 0x05 + 32
  Bytes sign(ByteView message) const;  // XEdDSA, 64 bytes

  void set_certificate(Bytes certificate, Bytes trust_root);
  // A session that can send; one set up by an earlier version without the
  // post-quantum ratchet does not count, so the next send starts afresh.
  bool has_session(std::string_view peer_id);
  Expected<void> start_session(std::string_view peer_id, ByteView bundle, ByteView one_time);
  Expected<Bytes> seal(std::string_view peer_id, ByteView plaintext);
  std::expected<UnsealedMessage, UnsealFailure> open_sealed(ByteView sealed);
  // open_sealed with its failure as text.
  Expected<UnsealedMessage> unseal(ByteView sealed);
  Expected<std::string> safety_number(std::string_view peer_id, ByteView peer_identity_key) const;

  const std::string& account_id() const { return account_id_; }
  const std::optional<Bytes>& certificate() const { return certificate_; }
  const std::optional<Bytes>& trust_root() const { return trust_root_; }
  std::uint32_t otp_next() const { return otp_next_; }
  KeyStore& key_store() { return key_store_; }
  const KeyStore& key_store() const { return key_store_; }

 private:
  Account(std::string account_id, KeyStore store, std::uint32_t otp_next);

  std::string account_id_;
  std::optional<Bytes> certificate_;
  std::optional<Bytes> trust_root_;
  KeyStore key_store_;
  // The identity key prepared for signing (every poll signs a request); made
  // from key_store_, so declared after it.
  protocol::xeddsa::SigningKey signing_key_;
  std::uint32_t otp_next_ = 1;
};

struct NewAccount {
  Account account;
  std::string account_number;  // display form, shown once
};

Expected<Bytes> bundle_identity_key(ByteView bundle);
Expected<std::string> bundle_account_id(ByteView bundle);

}  // namespace tessarin::signal

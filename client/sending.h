// Recipients, sessions, sending and the safety number, over a RelayClient.
// A peer is an account id (32 hex characters) or a username looked up on the
// relay.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/attachments.h"
#include "client/relay.h"
#include "client/relay_client.h"
#include "client/relay_error.h"
#include "protocol/bytes.h"

namespace tessarin::client {

// The relay's answer to a bundle request: the BaseBundle and one one-time
// pre-key entry (empty when the relay had none left).
struct FetchedBundle {
  Bytes base;
  Bytes one_time;
};

// GET "/prekey/{id}"; a failure is Other "fetching bundle (have they
// published?): {display}", a body that is not two frames Protocol "bad prekey response".
RelayResult<FetchedBundle> fetch_prekey_bundle(const Relay& relay, std::string_view account_id);

RelayResult<std::string> resolve_recipient(const RelayClient& client, std::string_view peer);
// Starts a session from the peer's bundle unless one exists.
RelayResult<void> ensure_session(RelayClient& client, std::string_view peer_id);
RelayResult<void> send_message(RelayClient& client, std::string_view peer, std::string_view text,
                               const std::vector<OutgoingAttachment>& attachments);
// One message of send_messages, as send_message takes it.
struct OutgoingMessage {
  std::string peer;
  std::string text;
  std::vector<OutgoingAttachment> attachments;
};
// send_message for messages queued together, sharing one vault save: each is
// sealed in turn, the vault saved once, then each posted, in order, so that
// none leaves before the vault holds it. Answers each message's own outcome:
// one that fails before its post, or in it, fails alone; a save that fails
// posts none and fails every sealed one with its error.
std::vector<RelayResult<void>> send_messages(RelayClient& client, std::span<const OutgoingMessage> messages);
RelayResult<void> send_control(RelayClient& client, std::string_view peer_id, std::string_view kind,
                               ByteView payload);
// These answer the peer's account id.
RelayResult<std::string> request_friend(RelayClient& client, std::string_view peer);
RelayResult<std::string> accept_friend(RelayClient& client, std::string_view peer);
RelayResult<std::string> announce_disappearing_timer(RelayClient& client, std::string_view peer,
                                                     std::uint32_t seconds);
// From the identity remembered for the peer; without one, from the bundle's
// key only when it derives to the peer id.
RelayResult<std::string> compute_safety_number(const RelayClient& client, std::string_view peer);

}  // namespace tessarin::client

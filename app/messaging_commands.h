// The messaging commands and the receiving path (`poll`): what they share
// with the GIF commands and what the tests reach directly.
#pragma once

#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/backend.h"
#include "client/inbox_event.h"
#include "protocol/bytes.h"

namespace tessarin::app {

inline constexpr const char* kNotLoggedIn = "not logged in";
inline constexpr const char* kDownloadsFolder = "downloads";

// Exactly 32 hexadecimal characters (either case) are an account id, taken
// unchanged; anything else is a username looked up on the relay, which needs
// a logged-in account.
std::expected<std::string, std::string> resolve_peer_id(Backend& backend, std::string_view peer);

// The plain file name under which a received file is saved: the text after
// the sender's last "/" or "\", without bidirectional controls (U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069); empty, ".", "..", a name
// holding ":" or NUL, or one too long for the file system gets `fallback`
// instead.
std::string received_file_name(std::string_view sender_name, std::string_view fallback);

// Writes `bytes` to a new file in `folder` named `name`, or "stem (2).ext",
// "stem (3).ext", ... when that name is taken: an existing file is never
// replaced. Returns the path written, or the file system's text.
std::expected<std::filesystem::path, std::string> save_received_file(const std::filesystem::path& folder,
                                                                     std::string_view name, ByteView bytes);

// The page's object for one inbox event, given the page's objects of its
// attachments: "attachments", "from", "keyChanged", "kind" ("message",
// "friend_request", "friend_accept", "disappearing" or "unopened"), "seq",
// "text", "username" (the claimed username; for "disappearing" the timer's
// seconds as the sender wrote them), "verified", and for "unopened" the
// "reason" ("old_session" or "refused").
nlohmann::json inbox_event_json(const client::InboxEvent& event, nlohmann::json attachments);

// The body of `job_poll`: the poll result {"messages": [...]}, or an error text.
// Each message carries "seq", its inbox journal number. With `filed`, the
// messages numbered up to it are confirmed and the others come again until a
// poll confirms them; without, each comes once.
CommandResult poll_messages(Backend& backend, std::optional<std::uint64_t> filed = std::nullopt);

// A message send's preparation after what is particular to its command: the
// peer resolved (as `resolve_peer_id`), then the login checked.
PreparedSend prepare_message(Backend& backend, std::string_view peer, std::string text,
                             std::vector<client::OutgoingAttachment> attachments);

// Sends the prepared messages with one vault save and answers each: {"id"}
// with the peer's id, or the text of what failed (a preparation's own error
// unchanged).
std::vector<CommandResult> send_prepared(Backend& backend, std::vector<PreparedSend> prepared);

}  // namespace tessarin::app

// The command interface: seventeen named commands, each called with one JSON
// object of named arguments and answered once with a JSON value or an error
// text.
//
// `dispatch_command` runs on the GTK thread and returns at once. It matches
// the name, reads the command's arguments in a fixed order (the first one
// missing or of the wrong form rejects the call before anything is queued)
// and queues the job for the backend thread with the call's reply, which the
// backend thread answers with the job's result. Commands therefore reach the
// backend thread in the order the page sent them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/backend.h"
#include "protocol/bytes.h"
#include "shell/shell.h"

namespace tessarin::app {

// Queues the job of `call.name` (or, for `qr_svg`, starts it on `runtime`)
// and takes over the call's reply; returns false, leaving the call
// untouched, when the name is none of the seventeen.
bool dispatch_command(AppState& state, shell::TaskRunner& runtime, shell::Invocation& call);

// ---- Argument reading ----------------------------------------------------

// The three argument forms. Each looks `key` up in the call's arguments and
// fails with the full argument-error text naming `key` and `command`.
std::expected<std::string, std::string> read_text_arg(std::string_view command, const shell::CallArgs& args,
                                                      std::string_view key);
std::expected<bool, std::string> read_bool_arg(std::string_view command, const shell::CallArgs& args,
                                               std::string_view key);
std::expected<std::uint32_t, std::string> read_u32_arg(std::string_view command, const shell::CallArgs& args,
                                                       std::string_view key);

// ---- Jobs ----------------------------------------------------------------
//
// Each runs on the backend thread with the `Backend` to itself. The account
// commands are in account_commands.cpp, the messaging commands and `poll` in
// messaging_commands.cpp, the GIF commands and `qr_svg` in media_commands.cpp.

CommandResult job_app_info(Backend& backend);
CommandResult job_set_server(Backend& backend, std::string url);
CommandResult job_create_profile(Backend& backend, std::string username, bool remember);
// `replaceStored` true: a number that does not open the stored account sets
// that account aside (kept as "identity.key.previous-N"); absent or false:
// the login fails with kOtherAccountStored and nothing changes.
CommandResult job_login(Backend& backend, std::string account_number, bool remember,
                        std::optional<bool> replace_stored);
CommandResult job_logout(Backend& backend);
CommandResult job_refresh(Backend& backend);
// The message sends run as `SendWork`: these prepare the message, and the
// backend thread sends it together with the sends queued behind it.
PreparedSend prepare_send_text(Backend& backend, std::string peer, std::string text);
PreparedSend prepare_send_file(Backend& backend, std::string peer, std::string filename, std::string mime,
                               std::string data_b64, std::string caption);
PreparedSend prepare_send_gif(Backend& backend, std::string peer, std::string url);
CommandResult job_resolve_peer(Backend& backend, std::string peer);
CommandResult job_safety_number(Backend& backend, std::string peer);
CommandResult job_send_friend_request(Backend& backend, std::string peer);
CommandResult job_send_friend_accept(Backend& backend, std::string peer);
CommandResult job_send_disappearing(Backend& backend, std::string peer, std::uint32_t seconds);
// `filed`: the highest event number ("seq") the page has filed; see poll_messages.
CommandResult job_poll(Backend& backend, std::optional<std::uint64_t> filed);
CommandResult job_gif_search(Backend& backend, std::string query, std::uint32_t page);

// The shell's start hook: starts the self-update check on the runtime.
void start_update_check(shell::App& app);

// `qr_svg` needs neither `AppState` nor the backend thread: its handler
// answers with this, on its own task (a JSON string holding the SVG).
CommandResult qr_svg_answer(std::string text);

}  // namespace tessarin::app

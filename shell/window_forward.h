// Bringing the running copy's window forward from a second copy: the running
// copy listens on a Unix socket in its private data folder; a copy that finds
// the folder held asks there instead of only saying so.
#pragma once

#include <filesystem>
#include <functional>

namespace tessarin::shell {

// Listens at `socket_path` (replacing a socket left there by an earlier run:
// call it only while holding the folder's lock) and, for each request, calls
// `bring_forward` on the main loop and answers once it has. Answers false when
// the socket cannot be made (a path too long for a socket, say).
bool serve_window_forward(const std::filesystem::path& socket_path, std::function<void()> bring_forward);

// Asks the copy listening at `socket_path` to bring its window forward;
// true once it answered that it did, within 5 s.
bool ask_window_forward(const std::filesystem::path& socket_path);

}  // namespace tessarin::shell

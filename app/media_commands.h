// The GIF commands' work, with the media host as a parameter so that a local
// host can stand in for the GIF service's.
#pragma once

#include <string>
#include <string_view>

#include "app/backend.h"

namespace tessarin::app {

// `prepare_send_gif` with `media_prefix` in place of GIF_MEDIA_PREFIX:
// download the GIF (from that prefix only), resolve the peer, check the login;
// the message carries it as "gif.gif".
PreparedSend prepare_gif(Backend& backend, std::string_view peer, std::string_view url,
                         std::string_view media_prefix);
// That message sent on its own, answered as the command answers.
CommandResult send_gif(Backend& backend, std::string_view peer, std::string_view url, std::string_view media_prefix);

}  // namespace tessarin::app

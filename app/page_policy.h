// What the page may load and run: its own files, images from data: and blob:
// addresses and from the GIF service's media host, nothing else (no inline
// script, no frames, no plugins, no form posts).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarin::app {

// The Content-Security-Policy source that matches every URL beginning with
// `prefix` ("https://host/" or "http://127.0.0.1:" for any port); nullopt
// when the prefix cannot be written as one.
std::optional<std::string> csp_source_of_prefix(std::string_view prefix);

std::string page_content_security_policy(std::string_view gif_media_prefix);

}  // namespace tessarin::app

// GIF search through the relay's proxy and the download of a chosen GIF from
// the GIF service's media host. Each request builds an HTTP client of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/bytes.h"

namespace tessarin::app {

// Every GIF that send_gif downloads must come from here; a build-time setting.
#ifndef TESSARIN_GIF_MEDIA_PREFIX
#define TESSARIN_GIF_MEDIA_PREFIX "https://media.tessarin.test/"
#endif
inline constexpr std::string_view GIF_MEDIA_PREFIX = TESSARIN_GIF_MEDIA_PREFIX;
inline constexpr std::size_t GIF_DOWNLOAD_LIMIT = 31'457'280;  // 30 MiB
// A search answer lists a page of GIFs by URL: a few KiB, far below this.
inline constexpr std::size_t GIF_SEARCH_LIMIT = 4 << 20;

// "{server}/gif/trending?page=N" for an empty (trimmed) query, else
// "{server}/gif/search?page=N&q=...". Page 0 is sent as 1.
std::string gif_search_url(std::string_view server, std::string_view query, std::uint32_t page);

// The relay's JSON answer, unchanged; refused when it does not parse, holds a
// number out of range or nests deeper than kMaxJsonDepth.
std::expected<nlohmann::json, std::string> gif_search(std::string_view server, std::string_view query,
                                                      std::uint32_t page);

// Refuses a URL outside `media_prefix` before any request ("unexpected gif url"),
// a redirect to a URL outside it, and a body larger than GIF_DOWNLOAD_LIMIT
// rather than sending a cut image.
std::expected<Bytes, std::string> download_gif(std::string_view url,
                                               std::string_view media_prefix = GIF_MEDIA_PREFIX);

// application/x-www-form-urlencoded form of one value.
std::string form_urlencode(std::string_view value);

}  // namespace tessarin::app

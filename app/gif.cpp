#include "app/gif.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "app/bounded_json.h"
#include "client/text.h"

namespace tessarin::app {
namespace {

struct Body {
  Bytes bytes;
  std::size_t limit = 0;  // 0: no limit
  bool over_limit = false;
  bool out_of_memory = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* body = static_cast<Body*>(user);
  const std::size_t length = size * count;
  if (body->limit != 0 && body->bytes.size() + length > body->limit) {
    body->over_limit = true;
    return 0;  // ends the transfer
  }
  // Called by libcurl (C): nothing may be thrown out of it.
  try {
    body->bytes.insert(body->bytes.end(), data, data + length);
  } catch (...) {
    body->out_of_memory = true;
    return 0;
  }
  return length;
}

constexpr long kMaxRedirects = 5;

// One GET with the GIF client's settings: 10 s to connect, 30 s without data,
// no reuse, gzip, no proxy. Redirects are followed (at most 5) anywhere, or,
// with `redirect_prefix`, one hop at a time and only to URLs that begin with it.
std::expected<Bytes, std::string> gif_get(std::string url, std::size_t limit,
                                          std::optional<std::string_view> redirect_prefix = std::nullopt) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return std::unexpected("http client unavailable");
  for (long hop = 0;; ++hop) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected("http client unavailable");
    Body body{{}, limit, false, false};
    char error[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, redirect_prefix ? 0L : 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(handle);
    if (body.over_limit) {
      if (limit == GIF_DOWNLOAD_LIMIT) return std::unexpected("gif is larger than 30 MiB");
      return std::unexpected(url + ": answer larger than " + std::to_string(limit) + " bytes");
    }
    if (body.out_of_memory) return std::unexpected(url + ": out of memory");
    if (result != CURLE_OK) {
      return std::unexpected(url + ": " + (error[0] ? std::string(error) : curl_easy_strerror(result)));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    if (redirect_prefix && status >= 300 && status < 400 && location) {
      if (hop == kMaxRedirects) return std::unexpected(url + ": too many redirects");
      const std::string target(location);
      if (!target.starts_with(*redirect_prefix)) return std::unexpected(url + ": redirected away from the gif host");
      url = target;
      continue;
    }
    if (status >= 400) return std::unexpected(url + ": status code " + std::to_string(status));
    return std::move(body.bytes);
  }
}

}  // namespace

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string gif_search_url(std::string_view server, std::string_view query, std::uint32_t page) {
  const std::string trimmed(client::trim_white_space(query));
  const bool trending = trimmed.empty();
  std::string url = std::string(server) + "/gif/" + (trending ? "trending" : "search");
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "page=" + std::to_string(page == 0 ? 1 : page);
  if (!trending) url += "&q=" + form_urlencode(trimmed);
  return url;
}

// "scheme://host[:port]/" of a URL; the whole URL with "/" when it has no path.
std::string origin_of(std::string_view url) {
  const std::size_t authority = url.find("://");
  const std::size_t end = url.find_first_of("/?#", authority == std::string_view::npos ? 0 : authority + 3);
  return std::string(url.substr(0, end)) + "/";
}

std::expected<nlohmann::json, std::string> gif_search(std::string_view server, std::string_view query,
                                                      std::uint32_t page) {
  // The search goes to the relay; a redirect is followed only on the same
  // scheme, host and port, never to a server the user did not choose.
  const std::string url = gif_search_url(server, query, page);
  const auto body = gif_get(url, GIF_SEARCH_LIMIT, origin_of(url));
  if (!body) return std::unexpected(body.error());
  auto json = parse_bounded_json(as_text(*body));
  if (!json) return std::unexpected("Failed to read JSON: " + json.error());
  return std::move(*json);
}

std::expected<Bytes, std::string> download_gif(std::string_view url, std::string_view media_prefix) {
  if (url.size() < media_prefix.size() || !url.starts_with(media_prefix)) {
    return std::unexpected("unexpected gif url");
  }
  // A redirect is followed only when it stays under the media host too.
  return gif_get(std::string(url), GIF_DOWNLOAD_LIMIT, media_prefix);
}

}  // namespace tessarin::app

#include "app/page_policy.h"

#include <algorithm>

namespace tessarin::app {

std::optional<std::string> csp_source_of_prefix(std::string_view prefix) {
  const auto scheme_end = prefix.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const std::string_view rest = prefix.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::nullopt;
  // Characters that would end the source or the directive.
  if (std::any_of(prefix.begin(), prefix.end(),
                  [](char c) { return c == ';' || c == ',' || c == '\'' || static_cast<unsigned char>(c) <= ' '; })) {
    return std::nullopt;
  }
  std::string source(prefix);
  // "host:" is a prefix of every port of that host.
  if (authority.back() == ':' && authority.size() == rest.size()) source += '*';
  return source;
}

std::string page_content_security_policy(std::string_view gif_media_prefix) {
  std::string images = "img-src 'self' data: blob:";
  if (auto media = csp_source_of_prefix(gif_media_prefix)) images += " " + *media;
  return "default-src 'none'; script-src 'self'; style-src 'self'; " + images +
         "; font-src 'self' data:; connect-src 'self'; object-src 'none'; frame-src 'none'; "
         "child-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace tessarin::app

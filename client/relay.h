// The relay a client talks to, held once by the client: its base URL,
// trimmed and without a trailing "/", and the URLs of the paths under it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tessarin::client {

class Relay {
 public:
  explicit Relay(std::string base_url) : base_url_(std::move(base_url)) {}

  const std::string& base_url() const { return base_url_; }
  // The base URL followed by `path`, which starts with "/".
  std::string url(std::string_view path) const;

 private:
  std::string base_url_;
};

}  // namespace tessarin::client

/*
 * Builds request URLs by appending a path to the stored base URL.
 */
#include "client/relay.h"

namespace tessarin::client {

std::string Relay::url(std::string_view path) const {
  std::string url = base_url_;
  url += path;
  return url;
}

}  // namespace tessarin::client

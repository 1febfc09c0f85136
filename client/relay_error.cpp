#include "client/relay_error.h"

namespace tessarin::client {

std::string RelayError::display() const {
  switch (kind) {
    case Kind::Storage:
      return "storage error: " + text;
    case Kind::Crypto:
      return "crypto error: " + text;
    case Kind::Network:
      return "network error: " + text;
    case Kind::Protocol:
      return "protocol error: " + text;
    case Kind::Other:
      break;
  }
  return text;
}

}  // namespace tessarin::client

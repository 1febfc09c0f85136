// The relay client's one error type: five kinds, each holding one text.
#pragma once

#include <expected>
#include <string>

namespace tessarin::client {

struct RelayError {
  enum class Kind { Storage, Crypto, Network, Protocol, Other };
  Kind kind;
  std::string text;

  // "storage error: {}", "crypto error: {}", "network error: {}",
  // "protocol error: {}", or the text alone.
  std::string display() const;
};

template <typename T>
using RelayResult = std::expected<T, RelayError>;

inline std::unexpected<RelayError> relay_fail(RelayError::Kind kind, std::string text) {
  return std::unexpected(RelayError{kind, std::move(text)});
}

}  // namespace tessarin::client

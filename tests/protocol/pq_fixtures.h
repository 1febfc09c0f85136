// Ratchet states written by the reference implementation, 30 messages each
// way into a lock-step exchange with the authentication key 32 x 0x29 (A at
// HeaderSent, B at Ct1Sampled), and a way to dig fields out of them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "protocol/bytes.h"
#include "protocol/protobuf.h"

namespace tessarin::test {

inline Bytes reference_state(const std::string& side) {
  const auto path = std::filesystem::path(TESSARIN_PROTOCOL_TEST_DATA) / ("pq_ratchet_reference_" + side + ".state");
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline const Bytes kReferenceAuthKey(32, 0x29);

// The payload of the first field numbered `path[0]`, inside it the first
// numbered `path[1]`, and so on; empty when a step is missing.
inline Bytes field_at(ByteView message, std::initializer_list<std::uint32_t> path) {
  Bytes current(message.begin(), message.end());
  for (std::uint32_t number : path) {
    protocol::pb::Reader in(current);
    Bytes found;
    bool seen = false;
    while (auto field = in.next()) {
      if (field->number == number && field->type == protocol::pb::WireType::Bytes) {
        found.assign(field->bytes.begin(), field->bytes.end());
        seen = true;
        break;
      }
    }
    if (!seen) return {};
    current = std::move(found);
  }
  return current;
}

}  // namespace tessarin::test

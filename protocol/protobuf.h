// A small Protocol Buffers codec: enough of the wire format (varints,
// length-delimited fields, fixed64) for the reference library's messages.
// Writers emit fields in the order they are called; the reader hands out each
// field in turn and skips nothing silently.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/bytes.h"

namespace tessarin::protocol::pb {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

// Records written here hold private keys, so the writer leaves no copy of
// its bytes behind: it wipes the buffer it outgrows and, unless taken, the
// one it ends with.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  void varint(std::uint32_t field, std::uint64_t value);
  void bytes(std::uint32_t field, ByteView value);
  // For a temporary copy of secret bytes: writes them, then wipes the copy.
  void bytes_then_wipe(std::uint32_t field, Bytes value);
  void text(std::uint32_t field, std::string_view value);
  void fixed64(std::uint32_t field, std::uint64_t value);
  void fixed32(std::uint32_t field, std::uint32_t value);

  // Room for `size` bytes in all, so that a writer of known size grows once.
  void reserve(std::size_t size) {
    if (size > out_.size()) make_room(size - out_.size());
  }
  const Bytes& data() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void tag(std::uint32_t field, WireType type);
  void raw_varint(std::uint64_t value);
  void make_room(std::size_t extra);
  Bytes out_;
};

struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
  std::uint64_t value = 0;  // varint, fixed64 or fixed32
  ByteView bytes;           // length-delimited payload, borrowed from the input
};

class Reader {
 public:
  explicit Reader(ByteView input) : input_(input) {}

  // The next field, or nullopt at the end. Malformed input (a truncated
  // varint or payload, an unknown wire type) sets failed() and ends the read.
  std::optional<Field> next();
  bool failed() const { return failed_; }

 private:
  std::optional<std::uint64_t> raw_varint();
  ByteView input_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace tessarin::protocol::pb

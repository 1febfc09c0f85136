// Internal to protocol/pq/: the storage behind braid.h's Braid, which holds
// its keys and ciphertexts in it. Callers of the braid never use it.
#pragma once

#include <memory>

#include "protocol/bytes.h"

namespace tessarin::protocol::pq {

// Bytes that copies of a braid share until one of them replaces them; the
// last holder wipes them. Sessions copy their braid with every message they
// handle, while its keys and ciphertexts change a few times an epoch.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes& operator=(Bytes bytes);
  void reset() { held_.reset(); }
  ByteView view() const { return held_ ? ByteView(held_->bytes) : ByteView{}; }
  operator ByteView() const { return view(); }

 private:
  struct Wiped {
    explicit Wiped(Bytes held) : bytes(std::move(held)) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped();
    Bytes bytes;
  };
  std::shared_ptr<const Wiped> held_;
};

}  // namespace tessarin::protocol::pq

// Internal to protocol/pq/: the storage behind chunk_code.h's Encoder and
// Decoder, which they hold by value. Callers of the chunk code never use it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tessarin::protocol::chunk_code {

// `Lanes` sequences (the chunk code's sixteen lanes), each of at most
// `capacity` values, in a single allocation. A ratchet state copies its encoder and decoder with every
// message it handles but changes their values far less often, so copies share
// the values. A store sees only the first size(lane) values of each lane, so
// a value appended past every sharer's end is written into the shared
// allocation (chunks arriving in order only ever append); a store that
// appends behind another's end, or changes a value it shares, first copies.
template <typename T, std::size_t Lanes>
class LaneStore {
 public:
  LaneStore() = default;
  explicit LaneStore(std::size_t capacity) : capacity_(capacity), shared_(std::make_shared<Shared>(capacity)) {}
  std::size_t size(std::size_t lane) const { return sizes_[lane]; }
  bool full(std::size_t lane) const { return sizes_[lane] == capacity_; }
  std::span<const T> lane(std::size_t lane) const {
    if (!shared_) return {};  // a store made empty, or moved from
    return {shared_->values.data() + lane * capacity_, sizes_[lane]};
  }
  std::span<T> mutable_lane(std::size_t lane) { return {own().data() + lane * capacity_, sizes_[lane]}; }
  // Both need room in the lane: !full(lane).
  void push_back(std::size_t lane, T value) { insert(lane, sizes_[lane], value); }
  void insert(std::size_t lane, std::size_t at, T value) {
    const bool appends_past_all = at == sizes_[lane] && shared_->written[lane] == sizes_[lane];
    std::vector<T>& values = appends_past_all ? shared_->values : own();
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(lane * capacity_);
    std::copy_backward(begin + static_cast<std::ptrdiff_t>(at), begin + sizes_[lane], begin + sizes_[lane] + 1);
    begin[static_cast<std::ptrdiff_t>(at)] = value;
    shared_->written[lane] = ++sizes_[lane];
  }

 private:
  struct Shared {
    explicit Shared(std::size_t capacity) : values(Lanes * capacity) {}
    std::vector<T> values;
    // How far each lane has been written by any store sharing the values;
    // nothing below it changes while shared.
    std::array<std::uint16_t, Lanes> written{};
  };

  // The values for this store alone, copied first if another store shares
  // them. (A count of one cannot grow meanwhile: only this store could be
  // copied, and it is being changed.)
  std::vector<T>& own() {
    if (shared_.use_count() > 1) {
      auto copy = std::make_shared<Shared>(*shared_);
      copy->written = sizes_;
      shared_ = std::move(copy);
    }
    return shared_->values;
  }

  std::size_t capacity_ = 0;
  std::array<std::uint16_t, Lanes> sizes_{};
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessarin::protocol::chunk_code

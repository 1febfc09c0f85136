// Internal to protocol/pq/: the list in which chain.h's Chain keeps its
// epochs' links. Callers of the chain never use it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace tessarin::protocol::pq {

// A list of links held inline up to kInline of them, on the heap beyond.
// A Link is default-constructible, movable, and wipes its keys in clear().
template <typename Link, std::size_t kInline>
class InlineLinks {
 public:
  std::size_t size() const { return heap_.empty() ? count_ : heap_.size(); }
  bool empty() const { return size() == 0; }
  Link* begin() { return heap_.empty() ? inline_.data() : heap_.data(); }
  Link* end() { return begin() + size(); }
  const Link* begin() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  const Link* end() const { return begin() + size(); }
  Link& operator[](std::size_t i) { return begin()[i]; }
  Link& emplace_back();  // an empty link at the end
  void erase_front(std::size_t count);

 private:
  std::array<Link, kInline> inline_;
  std::size_t count_ = 0;  // links in inline_, while heap_ is empty
  std::vector<Link> heap_;
};

template <typename Link, std::size_t kInline>
Link& InlineLinks<Link, kInline>::emplace_back() {
  if (heap_.empty() && count_ < kInline) return inline_[count_++];
  if (heap_.empty()) {
    heap_.reserve(2 * kInline);
    for (std::size_t i = 0; i < count_; ++i) {
      heap_.push_back(std::move(inline_[i]));
      inline_[i].clear();
    }
    count_ = 0;
  }
  return heap_.emplace_back();
}

// Each slot is wiped before it is overwritten and once it is left behind.
template <typename Link, std::size_t kInline>
void InlineLinks<Link, kInline>::erase_front(std::size_t count) {
  count = std::min(count, size());
  if (heap_.empty()) {
    for (std::size_t i = 0; i + count < count_; ++i) {
      inline_[i].clear();
      inline_[i] = std::move(inline_[i + count]);
    }
    for (std::size_t i = count_ - count; i < count_; ++i) inline_[i].clear();
    count_ -= count;
    return;
  }
  heap_.erase(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(count));
  if (heap_.size() > kInline) return;
  count_ = heap_.size();
  for (std::size_t i = 0; i < count_; ++i) inline_[i] = std::move(heap_[i]);
  heap_.clear();
  heap_.shrink_to_fit();
}

}  // namespace tessarin::protocol::pq

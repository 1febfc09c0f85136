// Searches every heap block just before it is freed for watched 32-byte keys,
// by replacing the global allocation functions. Include it in exactly one
// source file of a test executable: the replacements are the program's own.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace tessarin::testing {

using WatchedKey = std::array<std::uint8_t, 32>;

namespace freed_memory {
inline std::vector<WatchedKey>* watched = nullptr;  // set only while a FreedMemoryWatch lives
inline std::atomic<int> blocks_with_key{0};

inline void inspect(void* block, std::size_t size) {
  if (!block || !watched || size < sizeof(WatchedKey)) return;
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  for (const WatchedKey& key : *watched) {
    if (std::search(bytes, bytes + size, key.begin(), key.end()) != bytes + size) {
      ++blocks_with_key;
      return;
    }
  }
}
}  // namespace freed_memory

// Counts the blocks freed while it lives that hold any of `keys`.
class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::vector<WatchedKey> keys) : keys_(std::move(keys)) {
    freed_memory::blocks_with_key = 0;
    freed_memory::watched = &keys_;
  }
  ~FreedMemoryWatch() {
    freed_memory::watched = nullptr;
    for (auto& key : keys_) key.fill(0);
  }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
  int found() const { return freed_memory::blocks_with_key.load(); }

 private:
  std::vector<WatchedKey> keys_;
};

}  // namespace tessarin::testing

namespace {
void* watched_allocate(std::size_t size) {
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void watched_release(void* block) {
  if (block) tessarin::testing::freed_memory::inspect(block, malloc_usable_size(block));
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return watched_allocate(size); }
void* operator new[](std::size_t size) { return watched_allocate(size); }
void operator delete(void* block) noexcept { watched_release(block); }
void operator delete[](void* block) noexcept { watched_release(block); }
void operator delete(void* block, std::size_t) noexcept { watched_release(block); }
void operator delete[](void* block, std::size_t) noexcept { watched_release(block); }

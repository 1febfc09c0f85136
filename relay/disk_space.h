// Room on the disk that holds the relay's state. New data (posted messages,
// blob bytes) is taken only while the free space stays above a floor, so the
// rest is left for what drains the store: inbox fetches, acknowledgements
// and deletes, which write a little before they free anything. A reserve
// file set aside at the start is given back when a write that drains the
// store finds the disk full all the same (something else filled it), and set
// aside again once there is room.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace tessarin::relay {

class DiskSpace {
 public:
  // Free bytes for the relay on the disk of a folder; none when unknown.
  using Probe = std::function<std::optional<std::uint64_t>()>;
  static Probe free_space_of(std::filesystem::path folder);

  // `reserve_file` empty: no reserve is kept (the state lives in memory).
  DiskSpace(Probe probe, std::uint64_t floor_bytes, std::filesystem::path reserve_file,
            std::uint64_t reserve_bytes);

  // Whether `bytes` more of new data leave the floor free. `reusable` is
  // space the writer reuses before it grows a file (the database's free pages).
  bool room_for(std::uint64_t bytes, std::uint64_t reusable = 0) const;

  // Gives the reserve back to the disk; true when there was one to give.
  bool release_reserve();
  // Sets the reserve aside again when the disk has room for it above the floor.
  void restore_reserve();

 private:
  const Probe probe_;
  const std::uint64_t floor_bytes_;
  const std::filesystem::path reserve_file_;
  const std::uint64_t reserve_bytes_;
  mutable std::mutex mutex_;
  bool reserve_held_ = false;
};

}  // namespace tessarin::relay

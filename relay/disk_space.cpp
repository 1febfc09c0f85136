#include "relay/disk_space.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace tessarin::relay {

DiskSpace::Probe DiskSpace::free_space_of(std::filesystem::path folder) {
  return [folder = std::move(folder)]() -> std::optional<std::uint64_t> {
    struct statvfs stats {};
    if (::statvfs(folder.c_str(), &stats) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
  };
}

DiskSpace::DiskSpace(Probe probe, std::uint64_t floor_bytes, std::filesystem::path reserve_file,
                     std::uint64_t reserve_bytes)
    : probe_(std::move(probe)),
      floor_bytes_(floor_bytes),
      reserve_file_(std::move(reserve_file)),
      reserve_bytes_(reserve_file_.empty() ? 0 : reserve_bytes) {
  std::error_code error;
  reserve_held_ = reserve_bytes_ > 0 && std::filesystem::file_size(reserve_file_, error) >= reserve_bytes_ && !error;
  restore_reserve();
}

bool DiskSpace::room_for(std::uint64_t bytes, std::uint64_t reusable) const {
  if (bytes <= reusable) return true;
  auto free = probe_();
  // Unknown: the write itself will tell.
  if (!free) return true;
  return *free >= floor_bytes_ && *free - floor_bytes_ >= bytes - reusable;
}

bool DiskSpace::release_reserve() {
  std::lock_guard lock(mutex_);
  if (!reserve_held_) return false;
  std::error_code error;
  std::filesystem::remove(reserve_file_, error);
  reserve_held_ = false;
  return !error;
}

void DiskSpace::restore_reserve() {
  std::lock_guard lock(mutex_);
  if (reserve_held_ || reserve_bytes_ == 0) return;
  auto free = probe_();
  if (!free || *free < floor_bytes_ + reserve_bytes_) return;
  int fd = ::open(reserve_file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Blocks really allocated: a sparse file would give nothing back.
  bool allocated = ::posix_fallocate(fd, 0, static_cast<off_t>(reserve_bytes_)) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!allocated) {
    std::error_code ignored;
    std::filesystem::remove(reserve_file_, ignored);
    return;
  }
  reserve_held_ = true;
}

}  // namespace tessarin::relay

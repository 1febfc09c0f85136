/*
 * Calls write() on the remaining span until every byte is out, retrying on EINTR. Any other error,
 * or a write of zero bytes, returns false.
 */
#include "protocol/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace tessarin {

bool write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace tessarin

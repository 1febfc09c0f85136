// Writing a whole buffer to a file descriptor, for every layer that saves
// files (the vault, the per-user key, received files, the relay's blobs).
#pragma once

#include "protocol/bytes.h"

namespace tessarin {

// Writes every byte, going on after short writes and interrupted calls.
// False on any other failure, with errno telling why; how much was written
// then is unknown, so the caller drops the file.
bool write_all(int fd, ByteView bytes);

}  // namespace tessarin

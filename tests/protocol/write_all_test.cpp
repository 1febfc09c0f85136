// write_all: every byte reaches the file, however the kernel splits the
// writes, and a failure is reported, never taken for success.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "protocol/write_all.h"

namespace tessarin {
namespace {

// A pipe holds 64 KiB, so a 1 MiB write goes out in many short writes while
// the reader drains it.
TEST(WriteAll, WritesEveryByteThroughShortWrites) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Bytes sent(1u << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Bytes received;
  std::thread reader([&] {
    std::uint8_t chunk[4096];
    for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) received.insert(received.end(), chunk, chunk + n);
  });
  const bool written = write_all(ends[1], sent);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_TRUE(written);
  EXPECT_EQ(received, sent);
}

TEST(WriteAll, ReportsAFileThatCannotBeWritten) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Bytes bytes{1, 2, 3};
  EXPECT_FALSE(write_all(fd, bytes));
  EXPECT_EQ(errno, EBADF);
  ::close(fd);
}

}  // namespace
}  // namespace tessarin

// The running copy's forward service and a second copy's request, on a real
// Unix socket, with this thread's GLib main loop standing in for the window's.
#include "shell/window_forward.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "tests/shell/temp_folder.h"

namespace tessarin::shell {
namespace {

// Runs the main loop until nothing more is ready to run.
void run_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

int connect_to(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the service writes before it closes, running the main loop
// meanwhile; a service that never closes fails the test by its hang guard.
std::string read_to_close(int fd) {
  std::string got;
  for (;;) {
    run_pending();
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10) == 0) continue;
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

class WindowForwardTest : public testing_support::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    socket_ = root_ / "window";
    ASSERT_TRUE(serve_window_forward(socket_, [this] { ++calls_; }));
  }

  std::filesystem::path socket_;
  int calls_ = 0;
};

// A second copy that is slow to send its request, because the machine is
// busy, still gets its answer: the service waits for the request.
TEST_F(WindowForwardTest, AnswersARequestThatComesAfterTheConnectionWasTaken) {
  const int fd = connect_to(socket_);
  ASSERT_GE(fd, 0);
  run_pending();  // the service takes the connection before anything was sent
  ASSERT_EQ(::send(fd, "forward\n", 8, MSG_NOSIGNAL), 8) << std::strerror(errno);
  EXPECT_EQ(read_to_close(fd), "done\n");
  ::close(fd);
  EXPECT_EQ(calls_, 1);
}

TEST_F(WindowForwardTest, AConnectionClosedWithoutARequestBringsNothingForward) {
  const int fd = connect_to(socket_);
  ASSERT_GE(fd, 0);
  run_pending();
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_close(fd), "");
  ::close(fd);
  EXPECT_EQ(calls_, 0);
}

TEST_F(WindowForwardTest, ASecondCopysAskIsAnsweredOnceTheWindowCameForward) {
  std::atomic<bool> done = false;
  bool answered = false;
  std::thread second_copy([&] {
    answered = ask_window_forward(socket_);
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  second_copy.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(calls_, 1);
}

TEST_F(WindowForwardTest, NobodyListeningIsNoAnswer) {
  EXPECT_FALSE(ask_window_forward(root_ / "nobody"));
  EXPECT_EQ(calls_, 0);
}

}  // namespace
}  // namespace tessarin::shell

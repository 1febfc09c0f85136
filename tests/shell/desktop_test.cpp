// The shell's desktop pieces that need no window: per-user folders, the
// runtime, notification bodies, the process's hold on GL.
#include <EGL/egl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <optional>
#include <thread>

#include "shell/graphics.h"
#include "shell/notifications.h"
#include "shell/shell.h"
#include "shell/task_runner.h"
#include "shell/user_dirs.h"

namespace tessarin::shell {
namespace {

using namespace std::chrono_literals;

TEST(UserDirs, FollowTheXdgRules) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> home;
    std::string expected;
  };
  for (const auto& c : {Case{"/xdg/config", "/home/u", "/xdg/config"},
                        Case{"", "/home/u", "/home/u/.config"},
                        Case{std::nullopt, "/home/u", "/home/u/.config"},
                        Case{"relative/path", "/home/u", "/home/u/.config"}}) {
    auto getenv = [&](const char* name) -> const char* {
      const auto& value = std::string(name) == "XDG_CONFIG_HOME" ? c.variable : c.home;
      return value ? value->c_str() : nullptr;
    };
    EXPECT_EQ(xdg_folder(getenv, "XDG_CONFIG_HOME", ".config"), c.expected)
        << (c.variable ? *c.variable : "(unset)");
  }
}

TEST(TaskRunner, RunsAsManyBlockingTasksAtOnceAsItHasWorkers) {
  constexpr int kWorkers = 4;
  TaskRunner runner(kWorkers);
  std::latch all_running(kWorkers);
  std::atomic<int> finished = 0;
  for (int i = 0; i < kWorkers; ++i) {
    runner.spawn([&] {
      all_running.count_down();
      all_running.wait();  // deadlocks unless every task has a worker of its own
      ++finished;
    });
  }
  // Only a hang guard: the workers may start late on a busy machine.
  auto hang_guard = std::chrono::steady_clock::now() + 5min;
  while (finished < kWorkers && std::chrono::steady_clock::now() < hang_guard) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished, kWorkers);
}

TEST(TaskRunner, RunsTasksOffTheCallingThreadAndFinishesQueuedOnesBeforeEnding) {
  std::atomic<int> ran = 0;
  std::atomic<bool> on_caller = false;
  auto caller = std::this_thread::get_id();
  {
    TaskRunner runner(1);
    for (int i = 0; i < 50; ++i) {
      runner.spawn([&] {
        if (std::this_thread::get_id() == caller) on_caller = true;
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran, 50);
  EXPECT_FALSE(on_caller);
  // The update check may hold one worker for long; another stays free.
  EXPECT_GE(TaskRunner::default_workers(), 2u);
}

TEST(Notifications, BodiesShowAsPlainText) {
  EXPECT_EQ(notification_body("a < b & <b>c</b>"), "a &lt; b &amp; &lt;b&gt;c&lt;/b&gt;");
  EXPECT_EQ(notification_body("plain"), "plain");
}

TEST(Restart, ReplacesTheProcessWithTheSameProgramAndArguments) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    // This test binary again, asked only to list this test.
    restart_process(running_executable(), {"restarted", "--gtest_filter=Restart.*", "--gtest_list_tests"});
    ::_exit(99);
  }
  ::close(pipe_ends[1]);
  std::string output;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "99 means the restart returned";
  EXPECT_NE(output.find("ReplacesTheProcessWithTheSameProgramAndArguments"), std::string::npos) << output;
}

// The EGL dispatcher's vendor list is settled once per process, so each case
// runs in a child of its own. Where no EGL vendor is installed the display
// check holds anyway; the environment checks hold everywhere.
TEST(Graphics, ThisProcessGetsNoEglVendorAndChildrenGetTheEnvironmentBack) {
  constexpr const char* kVendorList = "__EGL_VENDOR_LIBRARY_FILENAMES";
  for (const char* before : {static_cast<const char*>(nullptr), "/usr/share/glvnd/egl_vendor.d/50_mesa.json"}) {
    SCOPED_TRACE(before ? before : "(unset)");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (before) ::setenv(kVendorList, before, 1);
      else ::unsetenv(kVendorList);
      keep_gl_out_of_this_process();
      const char* after = std::getenv(kVendorList);
      if (before ? !after || std::string(after) != before : after != nullptr) ::_exit(1);
      const char* gdk_gl = std::getenv("GDK_GL");
      if (!gdk_gl || std::string(gdk_gl) != "disable") ::_exit(2);
      if (eglGetDisplay(EGL_DEFAULT_DISPLAY) != EGL_NO_DISPLAY) ::_exit(3);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: vendor list not put back, 2: GDK's GL left on, 3: an EGL display opened";
  }
}

}  // namespace
}  // namespace tessarin::shell

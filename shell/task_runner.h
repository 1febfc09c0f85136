// The shell's asynchronous runtime: a small pool of worker threads of our own
// that runs page calls and background tasks, never on the GTK main thread.
// A task may block its worker for as long as it needs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessarin::shell {

class TaskRunner {
 public:
  using Task = std::move_only_function<void()>;

  // At least one worker.
  explicit TaskRunner(std::size_t workers);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Runs every task already queued, then joins the workers.
  ~TaskRunner();

  void spawn(Task task);

  // The pool size the program uses: two, so that the update check, which may
  // wait on the network for long, leaves a worker free for notifications and
  // QR codes. Commands for the back end never take a worker.
  static std::size_t default_workers();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tessarin::shell

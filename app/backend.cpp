#include "app/backend.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "app/build_config.h"

namespace tessarin::app {

namespace {

constexpr std::size_t kBackendStackSize = 32 * 1024 * 1024;

// Linux limits thread names to 15 bytes (16 with the terminating NUL), so the
// thread carries the longest prefix of "tessarin-backend" that fits.
constexpr const char* kBackendThreadName = "tessarin-backen";

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::string default_server() { return build::kDefaultRelay; }

std::filesystem::path data_folder_from(const std::function<const char*(const char*)>& getenv) {
  std::filesystem::path base = ".";
  if (const char* profile = getenv("USERPROFILE")) {
    base = profile;
  } else if (const char* home = getenv("HOME")) {
    base = home;
  }
  return base / ".tessarin";
}

std::filesystem::path data_folder() {
  return data_folder_from([](const char* name) { return std::getenv(name); });
}

std::expected<void, std::string> create_data_folder(const std::filesystem::path& folder) {
  std::error_code error;
  auto parent = folder.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, error);
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  int failure = errno;
  if (failure == EEXIST && std::filesystem::is_directory(folder, error)) return {};
  return std::unexpected("cannot create " + folder.string() + ": " + std::strerror(failure));
}

DataFolderLock lock_data_folder(const std::filesystem::path& folder) {
  auto path = folder / "lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {LockOutcome::Unavailable, -1, path.string() + ": " + errno_text()};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int failure = errno;
    ::close(fd);
    if (failure == EWOULDBLOCK) {
      return {LockOutcome::HeldElsewhere, -1, "another copy of Tessarin is already running on " + folder.string()};
    }
    return {LockOutcome::Unavailable, -1, path.string() + ": " + std::strerror(failure)};
  }
  return {LockOutcome::Held, fd, {}};
}

bool JobGate::begin() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  running_ = true;
  return true;
}

void JobGate::finish() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  idle_.notify_all();
}

bool JobGate::close(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  return idle_.wait_for(lock, limit, [&] { return !running_; });
}

void JobGate::reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

JobGate& backend_gate() {
  static JobGate gate;
  return gate;
}

void backend_main(JobInbox jobs, std::filesystem::path data_dir, const std::function<void(Backend&)>& login_hook,
                  JobGate& gate) {
  auto backend = std::make_unique<Backend>(Backend{default_server(), std::move(data_dir), std::nullopt});
  if (login_hook && gate.begin()) {
    try {
      login_hook(*backend);
    } catch (...) {
      // The automatic login's failures are dropped without a trace.
    }
    gate.finish();
  }
  while (auto job = jobs.receive()) {
    if (!gate.begin()) continue;  // the process is ending: the job dies unrun
    CommandResult result;
    bool aborted = false;
    try {
      result = job->work(*backend);
    } catch (const std::exception& fault) {
      std::fprintf(stderr, "backend job aborted: %s\n", fault.what());
      aborted = true;
    } catch (...) {
      std::fprintf(stderr, "backend job aborted\n");
      aborted = true;
    }
    gate.finish();
    if (aborted) break;
    job->work = nullptr;
    job->reply.send(std::move(result));
  }
  // Leaving on an abort: the aborted job dies first (its command answers
  // "backend dropped"), then the Backend unsaved, then the inbox with every
  // job still queued (each answers "backend dropped"); later commands find
  // the queue closed and answer "backend stopped".
  backend.reset();
}

std::expected<void, std::string> spawn_backend_thread(JobInbox jobs, std::filesystem::path data_dir) {
  struct Start {
    JobInbox jobs;
    std::filesystem::path data_dir;
  };
  auto* start = new Start{std::move(jobs), std::move(data_dir)};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kBackendStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int failure = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        std::unique_ptr<Start> start(static_cast<Start*>(data));
        backend_main(std::move(start->jobs), std::move(start->data_dir));
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attributes);
  if (failure != 0) {
    delete start;
    return std::unexpected(std::strerror(failure));
  }
  pthread_setname_np(thread, kBackendThreadName);
  return {};
}

CommandResult call_backend(AppState& state, std::move_only_function<CommandResult(Backend&)> work) {
  auto [reply_tx, reply_rx] = make_reply_channel<CommandResult>();
  {
    std::lock_guard lock(state.mutex);
    if (auto refused = state.job_tx.send(Job{std::move(reply_tx), std::move(work)})) {
      // Destroyed unrun, with the arguments inside `work`, still under the lock.
      refused.reset();
      return std::unexpected(kBackendStopped);
    }
  }
  if (auto result = reply_rx.wait()) return std::move(*result);
  return std::unexpected(kBackendDropped);
}

nlohmann::json status_json(const Backend& backend) {
  auto status = nlohmann::json::object();
  if (!backend.client) {
    std::error_code error;
    bool exists = std::filesystem::exists(backend.data_dir / "identity.key", error);
    status["hasIdentity"] = exists && !error;
    status["loggedIn"] = false;
    status["server"] = backend.server;
    return status;
  }
  status["id"] = backend.client->account_id();
  status["loggedIn"] = true;
  status["oneTime"] = 32;
  status["server"] = backend.server;
  status["username"] = backend.client->username ? nlohmann::json(*backend.client->username) : nlohmann::json(nullptr);
  return status;
}

}  // namespace tessarin::app

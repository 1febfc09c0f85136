/*
 * Provides start-up and the backend thread's job pipeline: the data folder is located, created and
 * locked; each Job owes one reply; a JobQueue held by the GTK thread and a JobInbox held by the
 * backend thread share one JobQueueState under its mutex; and a JobGate lets the end of the
 * process wait for the job in hand. backend_main takes jobs in arrival order, batches sends that
 * are queued back to back, and runs each between gate.begin() and gate.finish(). Destroying either
 * end of the queue clears its alive flag, so the other end stops waiting or stops queuing.
 */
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
#include <vector>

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
  // USERPROFILE wins over HOME. A variable set to "" still counts as set and gives the relative
  // path ".tessarin"; with only HOME="/home/u" set, the result is "/home/u/.tessarin".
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
  // Parent errors are ignored here; a parent that is missing makes mkdir fail below, and that
  // errno is what gets reported. The umask can only narrow 0700, never widen it.
  if (!parent.empty()) std::filesystem::create_directories(parent, error);
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  int failure = errno;
  // EEXIST is accepted only for a directory; a plain file with that name fails with mkdir's errno.
  if (failure == EEXIST && std::filesystem::is_directory(folder, error)) return {};
  return std::unexpected("cannot create " + folder.string() + ": " + std::strerror(failure));
}

DataFolderLock lock_data_folder(const std::filesystem::path& folder) {
  auto path = folder / "lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {LockOutcome::Unavailable, -1, path.string() + ": " + errno_text()};
  // LOCK_NB makes a second copy fail at once with EWOULDBLOCK instead of blocking. The descriptor
  // is closed on failure and kept open on success, because closing it would release the lock.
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

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    // The job being overwritten still owes a reply, so it answers "backend dropped" before taking
    // other's callbacks. Other is left empty, so its destructor answers nothing.
    if (reply_) answer(std::unexpected(kBackendDropped));
    work_ = std::exchange(other.work_, nullptr);
    send_ = std::exchange(other.send_, nullptr);
    reply_ = std::exchange(other.reply_, nullptr);
  }
  return *this;
}

Job::~Job() {
  if (reply_) answer(std::unexpected(kBackendDropped));
}

void Job::answer(CommandResult result) {
  // Work and send are destroyed before the reply runs, so their captured arguments are gone when
  // the result arrives. Exchanging reply_ makes a second answer, or the destructor after an
  // answer, do nothing.
  work_ = nullptr;
  send_ = nullptr;
  if (auto reply = std::exchange(reply_, nullptr)) reply(std::move(result));
}

std::pair<JobQueue, JobInbox> make_job_queue() {
  auto state = std::make_shared<detail::JobQueueState>();
  return {JobQueue(state), JobInbox(state)};
}

JobQueue::~JobQueue() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  // A receiver waiting on an empty queue must learn that nothing more comes.
  state_->ready.notify_all();
}

std::optional<Job> JobQueue::push(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    // The job comes back unqueued; queue_job then answers it "backend stopped".
    if (!state_->receiver_alive) return job;
    state_->jobs.push_back(std::move(job));
  }
  state_->ready.notify_one();
  return std::nullopt;
}

std::size_t JobQueue::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

JobInbox::~JobInbox() {
  if (!state_) return;
  std::deque<Job> unrun;
  {
    std::lock_guard lock(state_->mutex);
    // Clearing the flag under the same lock as the swap means any later push sees it and returns
    // its job, so no job lands in a queue that nobody will drain.
    state_->receiver_alive = false;
    unrun.swap(state_->jobs);
  }
  // The unrun jobs answer "backend dropped" here, outside the lock: their
  // replies may queue again and must find the receiver gone.
  unrun.clear();
}

std::optional<Job> JobInbox::receive() {
  std::unique_lock lock(state_->mutex);
  // Jobs queued before the sender went are still handed out; nullopt comes only when the queue is
  // empty and the sender is gone.
  state_->ready.wait(lock, [&] { return !state_->jobs.empty() || !state_->sender_alive; });
  if (state_->jobs.empty()) return std::nullopt;
  return take_first();
}

std::optional<Job> JobInbox::receive_if(const std::function<bool(const Job&)>& wanted) {
  std::lock_guard lock(state_->mutex);
  // Only the front job is tested, so a job that is not a send ends the batch and keeps its place.
  if (state_->jobs.empty() || !wanted(state_->jobs.front())) return std::nullopt;
  return take_first();
}

Job JobInbox::take_first() {
  Job job = std::move(state_->jobs.front());
  state_->jobs.pop_front();
  return job;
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
  // Setting closed_ before waiting stops any job that has not called begin yet. The wait returns
  // false when `limit` passes with a job still running.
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
  // The explicit reset at the end destroys Backend before the inbox parameter, which gives the
  // drop order described below.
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
    // The refused job is destroyed when the optional is reassigned, and its destructor answers
    // "backend dropped".
    if (!gate.begin()) continue;  // the process is ending: the job dies unrun
    // Sends already waiting share the vault save of the one taken now.
    std::vector<Job> sends;
    if (job->is_send()) {
      sends.push_back(std::move(*job));
      while (auto next = jobs.receive_if(&Job::is_send)) sends.push_back(std::move(*next));
    }
    CommandResult result;
    bool aborted = false;
    try {
      // For a batch, run_sends answers each job itself; a single job is answered after
      // gate.finish(), outside the gated section.
      if (sends.empty()) result = job->run(*backend);
      else run_sends(*backend, sends);
    } catch (const std::exception& fault) {
      std::fprintf(stderr, "backend job aborted: %s\n", fault.what());
      aborted = true;
    } catch (...) {
      std::fprintf(stderr, "backend job aborted\n");
      aborted = true;
    }
    gate.finish();
    // Breaking here destroys the unanswered job at loop exit, so it answers "backend dropped".
    if (aborted) break;
    if (sends.empty()) job->answer(std::move(result));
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
  // The Start is on the heap because the thread outlives this call. On success the thread's
  // unique_ptr owns it; on failure it is deleted here.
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

void queue_job(AppState& state, Job job) {
  // push hands the job back only when the inbox has been destroyed.
  if (auto refused = state.job_tx.push(std::move(job))) {
    refused->answer(std::unexpected(kBackendStopped));
  }
}

nlohmann::json status_json(const Backend& backend) {
  auto status = nlohmann::json::object();
  if (!backend.client) {
    std::error_code error;
    // A failed existence check counts as no identity.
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

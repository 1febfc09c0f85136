// Start-up, the backend thread and the queue from the GTK thread to it.
//
// The backend thread alone owns `Backend` (relay base URL, data folder, the
// logged-in client) and runs jobs one at a time, in arrival order. The GTK
// thread reaches it only through `queue_job`; the job carries its reply, which
// the backend thread hands back itself once the work is done (the shell's
// reply then travels to the page through the GTK main loop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/relay_client.h"
#include "client/sending.h"

namespace tessarin::app {

// What every command answers: a JSON value, or the text of what failed.
using CommandResult = std::expected<nlohmann::json, std::string>;

inline constexpr const char* kBackendStopped = "backend stopped";
inline constexpr const char* kBackendDropped = "backend dropped";

struct Backend {
  std::string server;                           // relay base URL in force
  std::filesystem::path data_dir;               // the data folder
  std::optional<client::RelayClient> client;    // the logged-in account, if any
};

using Work = std::move_only_function<CommandResult(Backend&)>;
// A message send up to its seal (the arguments read, a GIF downloaded, the
// peer found): the message for `client::send_messages`, or the
// command's error text.
using PreparedSend = std::expected<client::OutgoingMessage, std::string>;
using SendWork = std::move_only_function<PreparedSend(Backend&)>;
// Where a job's result goes; called once, on the backend thread.
using JobReply = std::move_only_function<void(CommandResult)>;

// The unit of work for the backend thread: `work` (or, for a message send,
// `send`, whose sealed message the backend sends) runs at most once and its
// result goes to `reply`. A job destroyed unanswered answers "backend
// dropped".
class Job {
 public:
  Job(Work work, JobReply reply) : work_(std::move(work)), reply_(std::move(reply)) {}
  Job(SendWork send, JobReply reply) : send_(std::move(send)), reply_(std::move(reply)) {}
  Job(Job&& other) noexcept
      : work_(std::exchange(other.work_, nullptr)),
        send_(std::exchange(other.send_, nullptr)),
        reply_(std::exchange(other.reply_, nullptr)) {}
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();

  bool is_send() const { return static_cast<bool>(send_); }
  // The job's work; for a send, its preparation.
  CommandResult run(Backend& backend) { return work_(backend); }
  PreparedSend prepare_send(Backend& backend) { return send_(backend); }
  // Destroys the work (and the arguments inside it), then delivers `result`.
  void answer(CommandResult result);

 private:
  Work work_;
  SendWork send_;
  JobReply reply_;
};

namespace detail {
struct JobQueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> jobs;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

// The sending end of the queue to the backend thread: first in, first out,
// one sender. Destroying it tells the receiver that nothing more comes.
class JobQueue {
 public:
  explicit JobQueue(std::shared_ptr<detail::JobQueueState> state) : state_(std::move(state)) {}
  JobQueue(JobQueue&&) noexcept = default;
  JobQueue& operator=(JobQueue&&) = delete;
  ~JobQueue();

  // Queues `job`; hands it back when the receiver is gone.
  std::optional<Job> push(Job job);
  // How many jobs wait to be received.
  std::size_t queued() const;

 private:
  std::shared_ptr<detail::JobQueueState> state_;
};

// The receiving end, held by the backend thread. Destroying it destroys every
// job still queued, unrun (each answers "backend dropped").
class JobInbox {
 public:
  explicit JobInbox(std::shared_ptr<detail::JobQueueState> state) : state_(std::move(state)) {}
  JobInbox(JobInbox&&) noexcept = default;
  JobInbox& operator=(JobInbox&&) = delete;
  ~JobInbox();

  // The next job, waiting for one; nullopt once the sender is gone and
  // nothing is queued.
  std::optional<Job> receive();
  // The next job if one is queued and `wanted` takes it; never waits.
  std::optional<Job> receive_if(const std::function<bool(const Job&)>& wanted);

 private:
  Job take_first();  // under the queue's lock

  std::shared_ptr<detail::JobQueueState> state_;
};

std::pair<JobQueue, JobInbox> make_job_queue();

// The state handed to the shell: the only way to reach the backend thread.
// Only the GTK thread touches it.
struct AppState {
  explicit AppState(JobQueue sender) : job_tx(std::move(sender)) {}
  JobQueue job_tx;
};

// The built-in relay base URL, fixed at build time.
std::string default_server();

// "USERPROFILE", else "HOME", else "." (a variable set to "" counts as set),
// joined with ".tessarin". `getenv` is injectable for tests.
std::filesystem::path data_folder_from(const std::function<const char*(const char*)>& getenv);
std::filesystem::path data_folder();

// Creates the data folder (missing parents too). The folder itself is made
// readable by the user only (0700); an existing folder is left as it is.
// Failures are returned for callers that care; start-up ignores them.
std::expected<void, std::string> create_data_folder(const std::filesystem::path& folder);

// An exclusive lock on "lock" in the data folder, held until the process
// ends (the descriptor is closed on exec, so a restart can take it again).
// Two copies on one folder would rewrite one vault from diverging state and
// split an inbox that the relay hands out only once.
enum class LockOutcome { Held, HeldElsewhere, Unavailable };
struct DataFolderLock {
  LockOutcome outcome;
  int fd = -1;          // the locked descriptor while Held
  std::string detail;   // why, for HeldElsewhere and Unavailable
};
DataFolderLock lock_data_folder(const std::filesystem::path& folder);

// Runs message sends taken together as one job (messaging_commands.cpp): each
// is prepared, the prepared ones go to `client::send_messages`, which
// saves the vault once for all, and each job answers its own outcome.
void run_sends(Backend& backend, std::span<Job> sends);

// The automatic login, run once before the first job (account_commands.cpp):
// opens the remembered account, if any; every failure leaves it logged out.
void automatic_login(Backend& backend);

// Lets the process end without cutting the backend's work short: once
// closed, the job in hand (its vault save included; sends taken together
// count as one job) runs to its end and no later job starts.
class JobGate {
 public:
  // Whether a job may start now; each true answer is paired with finish().
  bool begin();
  void finish();
  // Lets no job start any more and waits up to `limit` for the running one
  // to finish; answers whether none is running.
  bool close(std::chrono::steady_clock::duration limit);
  // Lets jobs start again (a restart that failed leaves the process running).
  void reopen();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  bool running_ = false;
  bool closed_ = false;
};

// The gate of the process's backend thread, closed when the window closes,
// before a restart and on SIGTERM or SIGINT.
JobGate& backend_gate();

// How long the end of the process waits for the job in hand.
inline constexpr std::chrono::seconds kJobWaitAtExit{10};

// The backend thread's body: builds `Backend`, runs `login_hook`, then serves
// jobs until no sender is left. A message send is taken together with the
// sends queued right behind it (up to the first other job, which keeps its
// place) and they run as one job that saves the vault once. A job that throws ends the thread: its reply
// and every queued job's reply are destroyed (their commands answer "backend
// dropped") and later commands find the queue closed ("backend stopped").
// Each job (the login hook too) runs only while `gate` lets it start; one
// that may not is dropped unrun ("backend dropped").
void backend_main(JobInbox jobs, std::filesystem::path data_dir,
                  const std::function<void(Backend&)>& login_hook = automatic_login, JobGate& gate = backend_gate());

// Starts `backend_main` on a detached thread with a 32 MiB stack.
std::expected<void, std::string> spawn_backend_thread(JobInbox jobs, std::filesystem::path data_dir);

// Queues `job` for the backend thread, which hands its result to its reply;
// "backend stopped" goes to that reply at once when the job cannot be queued
// (its work destroyed unrun first), "backend dropped" when it ends without a
// result. Returns at once.
void queue_job(AppState& state, Job job);

// The status object of the account commands: sorted keys, logged-out form
// `hasIdentity`, `loggedIn`, `server`; logged-in form `id`, `loggedIn`,
// `oneTime`, `server`, `username`.
nlohmann::json status_json(const Backend& backend);

}  // namespace tessarin::app

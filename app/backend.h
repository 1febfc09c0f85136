// Start-up, the backend thread and the bridge from command tasks to it.
//
// The backend thread alone owns `Backend` (relay base URL, data folder, the
// logged-in client) and runs jobs one at a time, in arrival order. Command
// tasks reach it only through `call_backend`, which queues a `Job` under the
// `AppState` mutex and waits for the job's reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/job_channel.h"
#include "client/relay_client.h"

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

// The unit of work for the backend thread. `work` runs at most once; a job
// destroyed unrun destroys `reply` with it, which the waiting command reads
// as "backend dropped".
struct Job {
  ReplySender<CommandResult> reply;
  std::move_only_function<CommandResult(Backend&)> work;
};

using JobQueue = JobSender<Job>;
using JobInbox = JobReceiver<Job>;

// The state handed to the shell: the only way to reach the backend thread.
struct AppState {
  explicit AppState(JobQueue sender) : job_tx(std::move(sender)) {}
  std::mutex mutex;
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

// The automatic login, run once before the first job (account_commands.cpp):
// opens the remembered account, if any; every failure leaves it logged out.
void automatic_login(Backend& backend);

// Lets the process end without cutting the backend's work short: once
// closed, the job in hand (its vault save included) runs to its end and no
// later job starts.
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
// jobs until no sender is left. A job that throws ends the thread: its reply
// and every queued job's reply are destroyed (their commands answer "backend
// dropped") and later commands find the queue closed ("backend stopped").
// Each job (the login hook too) runs only while `gate` lets it start; one
// that may not is dropped unrun ("backend dropped").
void backend_main(JobInbox jobs, std::filesystem::path data_dir,
                  const std::function<void(Backend&)>& login_hook = automatic_login, JobGate& gate = backend_gate());

// Starts `backend_main` on a detached thread with a 32 MiB stack.
std::expected<void, std::string> spawn_backend_thread(JobInbox jobs, std::filesystem::path data_dir);

// Queues `work` and waits for its result; "backend stopped" when the job
// cannot be queued, "backend dropped" when it ends without a result. Never
// call it on the backend thread.
CommandResult call_backend(AppState& state, std::move_only_function<CommandResult(Backend&)> work);

// The status object of the account commands: sorted keys, logged-out form
// `hasIdentity`, `loggedIn`, `server`; logged-in form `id`, `loggedIn`,
// `oneTime`, `server`, `username`.
nlohmann::json status_json(const Backend& backend);

}  // namespace tessarin::app

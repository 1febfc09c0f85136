// queue_job and the backend loop, with a real backend thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/backend.h"
#include "app/commands.h"

namespace tessarin::app {
namespace {

using namespace std::chrono_literals;

// Queues `work` as the command handler does; the future holds the answer the
// backend thread gives.
std::future<CommandResult> queue(AppState& state, Work work) {
  // The promise sits in a shared_ptr that the answer callback captures, so it outlives this
  // function and stays valid until the Job holding the callback answers or is destroyed.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  queue_job(state, Job(std::move(work), [promise](CommandResult result) { promise->set_value(std::move(result)); }));
  return future;
}

// Blocks until the job is answered. Without a running backend thread this returns only when the
// job is refused or dropped, which the Bridge tests rely on.
CommandResult answer_of(AppState& state, Work work) { return queue(state, std::move(work)).get(); }

// A backend thread running backend_main over a fresh queue. Destroying the
// fixture drops the only sender, which ends the loop, and joins the thread.
class BridgeTest : public ::testing::Test {
 protected:
  // The hook is handed to backend_main as its login step. TheFirstJobWaitsForTheAutomaticLogin
  // shows that no job runs before the hook returns.
  void start(std::function<void(Backend&)> login_hook = nullptr) {
    auto [tx, rx] = make_job_queue();
    state_ = std::make_unique<AppState>(std::move(tx));
    // The lambda captures this only to hand over gate_, the same gate the tests later close to
    // stop the loop.
    thread_ = std::thread([this, rx = std::move(rx), hook = std::move(login_hook)]() mutable {
      // The path does not exist, and nothing here needs it to. BackendStartsWith... checks that it
      // is stored exactly as given.
      backend_main(std::move(rx), "/nonexistent/data", hook, gate_);
    });
  }
  // The sender must go before the join. Dropping it ends the loop, while joining first would wait
  // forever on a loop that still has a sender.
  void TearDown() override {
    state_.reset();
    // Some tests join the thread themselves after an aborting job, and the Bridge tests never
    // start one, hence the joinable check.
    if (thread_.joinable()) thread_.join();
  }

  std::future<CommandResult> call(Work work) { return queue(*state_, std::move(work)); }

  // Waits until `done` answers true; only a hang guard ends the wait sooner.
  static void wait_until(const std::function<bool()>& done) {
    // wait_until reports nothing itself: when the guard runs out, the assertion after the wait is
    // what fails.
    const auto hang_guard = std::chrono::steady_clock::now() + 5min;
    while (!done() && std::chrono::steady_clock::now() < hang_guard) std::this_thread::sleep_for(1ms);
  }

  // Declared before state_ and thread_, so it is built before start() hands it over and destroyed
  // after them.
  JobGate gate_;
  std::unique_ptr<AppState> state_;
  std::thread thread_;
};

// The end of the process closes the gate: the job in hand finishes (closing
// answers only then, or says it is still running when the wait runs out) and
// the job queued behind it never runs.
TEST_F(BridgeTest, ClosingTheGateWaitsForTheJobInHandAndStartsNoOther) {
  start();
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  std::atomic<bool> later_ran{false};
  auto in_hand = call([&](Backend&) -> CommandResult {
    started.set_value();
    release.get_future().wait();
    finished = true;
    return "done";
  });
  // The first job must be in hand before the second is queued, so the second is sure to wait
  // behind it rather than run first.
  started.get_future().wait();
  auto queued = call([&](Backend&) -> CommandResult {
    later_ran = true;
    return "ran";
  });
  while (state_->job_tx.queued() == 0) std::this_thread::yield();

  // With a zero wait, close answers false because the job in hand has not finished.
  EXPECT_FALSE(gate_.close(0s)) << "the job in hand still runs";
  // close(1h) blocks until the job in hand ends, and that job needs release from this thread, so
  // the close runs on another thread.
  auto closed = std::async(std::launch::async, [&] { return gate_.close(1h); });
  release.set_value();
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(finished);
  EXPECT_EQ(in_hand.get(), CommandResult("done"));
  // The job left in the queue is answered kBackendDropped without ever running its work.
  EXPECT_EQ(queued.get(), CommandResult(std::unexpected(kBackendDropped)));
  EXPECT_FALSE(later_ran);
}

// Sends queued behind one another are taken as one job: closing the gate
// while the first is in hand lets the others taken with it finish (their
// outcome is the backend's answer), and the command queued after them never
// runs.
TEST_F(BridgeTest, SendsTakenTogetherFinishAsOneJobWhenTheGateCloses) {
  start();
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<int> prepared{0};
  // Builds a job from work that returns a PreparedSend instead of a CommandResult. Only the first
  // send blocks while preparing, so the gate can close while it is in hand.
  auto send = [&](bool first) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    queue_job(*state_, Job(
                           [&, first](Backend&) -> PreparedSend {
                             if (first) {
                               started.set_value();
                               release.get_future().wait();
                             }
                             ++prepared;
                             // Preparation fails here, so nothing is sent anywhere. That error is
                             // the answer both sends are expected to carry.
                             return std::unexpected("no peer here");
                           },
                           [promise](CommandResult result) { promise->set_value(std::move(result)); }));
    return future;
  };
  // The first send waits in the queue until both are there.
  std::promise<void> hold;
  // Keeps the backend busy so that both sends and the later call are all in the queue when it
  // frees up, and the two sends are taken together.
  auto holding = call([&](Backend&) -> CommandResult {
    hold.get_future().wait();
    return nullptr;
  });
  auto first = send(true);
  auto second = send(false);
  std::atomic<bool> later_ran{false};
  auto later = call([&](Backend&) -> CommandResult {
    later_ran = true;
    return nullptr;
  });
  hold.set_value();
  // From here the first send is in hand and the second, taken with it, has not been prepared yet.
  started.get_future().wait();

  EXPECT_FALSE(gate_.close(0s)) << "the first send is still in hand";
  auto closed = std::async(std::launch::async, [&] { return gate_.close(1h); });
  release.set_value();
  EXPECT_TRUE(closed.get());
  // A count of 2 shows that the second send was still prepared after the gate started closing.
  EXPECT_EQ(prepared, 2);
  EXPECT_EQ(first.get(), CommandResult(std::unexpected("no peer here")));
  EXPECT_EQ(second.get(), CommandResult(std::unexpected("no peer here")));
  EXPECT_EQ(later.get(), CommandResult(std::unexpected(kBackendDropped)));
  EXPECT_FALSE(later_ran);
  // The holding job finished normally before any of this, so its own answer is untouched.
  EXPECT_EQ(holding.get(), CommandResult(nullptr));
}

// Both a JSON value and an error string pass from the job to the caller unchanged.
TEST_F(BridgeTest, ReturnsTheJobsValueAndErrorTextUnchanged) {
  start();
  EXPECT_EQ(answer_of(*state_, [](Backend&) -> CommandResult { return nlohmann::json{{"k", 1}}; }),
            CommandResult(nlohmann::json{{"k", 1}}));
  EXPECT_EQ(answer_of(*state_, [](Backend&) -> CommandResult { return std::unexpected("not logged in"); }),
            CommandResult(std::unexpected("not logged in")));
}

TEST_F(BridgeTest, BackendStartsWithTheDefaultServerTheDataFolderAndNoClient) {
  start();
  auto seen = answer_of(*state_, [](Backend& backend) -> CommandResult {
    return nlohmann::json{{"server", backend.server},
                          {"data", backend.data_dir.string()},
                          {"client", backend.client.has_value()}};
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["server"], default_server());
  EXPECT_EQ((*seen)["data"], "/nonexistent/data");
  EXPECT_EQ((*seen)["client"], false);
  // The default server carries no trailing slash.
  EXPECT_FALSE(default_server().ends_with("/"));
}

// The Backend object persists between jobs, so a change made by one job is seen by the next.
TEST_F(BridgeTest, JobsChangeTheBackendForTheJobsAfterThem) {
  start();
  answer_of(*state_, [](Backend& backend) -> CommandResult {
    backend.server = "http://changed";
    return nullptr;
  });
  EXPECT_EQ(answer_of(*state_, [](Backend& backend) -> CommandResult { return backend.server; }),
            CommandResult("http://changed"));
}

TEST_F(BridgeTest, TheFirstJobWaitsForTheAutomaticLogin) {
  std::latch login_may_finish(1);
  // The latch holds the login hook open, so the backend stays in its login step until the test
  // releases it.
  start([&](Backend& backend) {
    login_may_finish.wait();
    backend.server = "set by the login";
  });
  auto first = call([](Backend& backend) -> CommandResult { return backend.server; });
  // A 100 ms timeout shows that the first job has not run while the login is still blocked.
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  login_may_finish.count_down();
  EXPECT_EQ(first.get(), CommandResult("set by the login"));
}

TEST_F(BridgeTest, RunsJobsOneAtATimeInQueueOrder) {
  start();
  std::mutex mutex;
  std::vector<std::string> events;
  auto record = [&](std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  };
  std::latch first_running(1);
  std::latch first_may_end(1);
  auto first = call([&](Backend&) -> CommandResult {
    record("first starts");
    first_running.count_down();
    first_may_end.wait();
    record("first ends");
    return 1;
  });
  // The second job is queued only once the first is running, so it has to wait behind it.
  first_running.wait();
  std::atomic<bool> second_started = false;
  auto second = call([&](Backend&) -> CommandResult {
    second_started = true;
    record("second starts");
    return 2;
  });
  // The second job is in the queue (or, wrongly, already running) while the
  // first still runs; it must not start until the first has ended.
  wait_until([&] { return state_->job_tx.queued() == 1 || second_started; });
  first_may_end.count_down();
  EXPECT_EQ(first.get(), CommandResult(1));
  EXPECT_EQ(second.get(), CommandResult(2));
  // An exact sequence: the second job must start only after the first has ended.
  EXPECT_EQ(events, (std::vector<std::string>{"first starts", "first ends", "second starts"}));
}

TEST(Bridge, AnswersBackendStoppedWhenTheJobCannotBeQueued) {
  auto [tx, rx] = make_job_queue();
  AppState state(std::move(tx));
  { auto gone = std::move(rx); }
  // The job captures this shared_ptr. Once the job is gone, the weak_ptr shows whether its
  // captures were destroyed.
  auto arguments = std::make_shared<int>(0);
  std::weak_ptr<int> watch = arguments;
  bool ran = false;
  auto result = answer_of(state, [&ran, arguments = std::move(arguments)](Backend&) -> CommandResult {
    ran = true;
    return nullptr;
  });
  // A refused job is answered "backend stopped" and its work never runs.
  EXPECT_EQ(result, CommandResult(std::unexpected("backend stopped")));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired()) << "the refused job's arguments must be destroyed with it";
}

TEST(Bridge, AnswersBackendDroppedWhenAQueuedJobIsDestroyedUnrun) {
  auto [tx, rx] = make_job_queue();
  AppState state(std::move(tx));
  bool ran = false;
  auto waiting = queue(state, [&ran](Backend&) -> CommandResult {
    ran = true;
    return nullptr;
  });
  // There is no backend thread, so the job just waits in the queue. The timeout shows it is still
  // unanswered.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  EXPECT_EQ(waiting.get(), CommandResult(std::unexpected("backend dropped")));
  EXPECT_FALSE(ran);
}

TEST_F(BridgeTest, AnAbortingJobEndsTheBackendThread) {
  start();
  std::latch aborting_job_running(1);
  std::latch abort_now(1);
  auto aborting = call([&](Backend&) -> CommandResult {
    aborting_job_running.count_down();
    abort_now.wait();
    // The exception escapes the job and ends the backend thread, instead of being turned into an
    // answer.
    throw std::runtime_error("fault inside a job");
  });
  aborting_job_running.wait();
  std::atomic<bool> queued_ran = false;
  auto queued1 = call([&](Backend&) -> CommandResult {
    queued_ran = true;
    return 1;
  });
  auto queued2 = call([&](Backend&) -> CommandResult {
    queued_ran = true;
    return 2;
  });
  // Both must be queued behind the running job before it aborts.
  wait_until([&] { return state_->job_tx.queued() == 2; });
  EXPECT_EQ(state_->job_tx.queued(), 2u);
  abort_now.count_down();

  // The job that threw and the two queued behind it are all answered "backend dropped", and
  // neither queued job runs.
  EXPECT_EQ(aborting.get(), CommandResult(std::unexpected("backend dropped")));
  EXPECT_EQ(queued1.get(), CommandResult(std::unexpected("backend dropped")));
  EXPECT_EQ(queued2.get(), CommandResult(std::unexpected("backend dropped")));
  EXPECT_FALSE(queued_ran);
  // The join returns even though state_ still holds the sender, so the thread ended because of the
  // exception and not because the queue closed.
  thread_.join();  // the thread has ended although a sender still exists

  // Once the thread is gone, queuing a new job is refused with "backend stopped".
  EXPECT_EQ(answer_of(*state_, [](Backend&) -> CommandResult { return 3; }),
            CommandResult(std::unexpected("backend stopped")));
}

TEST_F(BridgeTest, QrSvgStillAnswersAfterTheBackendStopped) {
  start();
  auto aborted = answer_of(*state_, [](Backend&) -> CommandResult { throw std::runtime_error("fault"); });
  ASSERT_EQ(aborted, CommandResult(std::unexpected("backend dropped")));
  thread_.join();

  shell::TaskRunner runtime(2);
  auto answer = [&](std::string name, nlohmann::json args) {
    // A promise on the stack is enough here, because future.get() waits for the reply before the
    // lambda returns.
    std::promise<shell::Reply::Answer> promise;
    auto future = promise.get_future();
    shell::Invocation call{std::move(name), std::move(args),
                           shell::Reply([&promise](shell::Reply::Answer a) { promise.set_value(std::move(a)); })};
    EXPECT_TRUE(dispatch_command(*state_, runtime, call));
    return future.get();
  };
  // app_info needs the backend thread, so it gets "backend stopped".
  EXPECT_EQ(answer("app_info", nlohmann::json::object()), shell::Reply::Answer(std::unexpected("backend stopped")));
  auto qr = answer("qr_svg", {{"text", "tessarin:alice"}});
  // qr_svg may succeed or fail on its own terms, but it must never give either backend error. That
  // shows it is answered without the backend thread.
  EXPECT_TRUE(qr || (qr.error() != "backend stopped" && qr.error() != "backend dropped")) << qr.error();
}

// The handler queues each job itself and the backend thread answers it: no
// worker of the runtime stands between them (here the only one is held busy
// throughout), and the jobs run in the order the calls came.
TEST_F(BridgeTest, CommandsReachTheBackendInTheOrderSentWithoutARuntimeWorker) {
  start();
  // The runtime's only worker is held busy until every answer has arrived. Any command that needed
  // a worker would stall, and the wait would run out.
  shell::TaskRunner runtime(1);
  std::latch worker_may_end(1);
  runtime.spawn([&] { worker_may_end.wait(); });

  constexpr int kCalls = 20;
  std::mutex mutex;
  std::vector<std::string> answered;
  for (int i = 0; i < kCalls; ++i) {
    // The ids are 30 'a' characters plus a two-digit number, for example i = 7 gives thirty 'a'
    // then "07", 32 characters in all.
    std::string id = std::string(30, 'a') + (i < 10 ? "0" : "") + std::to_string(i);
    shell::Invocation call{"resolve_peer", nlohmann::json{{"peer", id}},
                           shell::Reply([&](shell::Reply::Answer answer) {
                             std::lock_guard lock(mutex);
                             // Records the id the answer echoes back, or the error text, so that
                             // an error also shows up as a mismatch.
                             answered.push_back(answer ? (*answer)["id"].get<std::string>() : answer.error());
                           })};
    ASSERT_TRUE(dispatch_command(*state_, runtime, call));
  }
  wait_until([&] {
    std::lock_guard lock(mutex);
    return answered.size() == kCalls;
  });
  // The worker is released only after all answers are in, so none of them could have come through
  // it.
  worker_may_end.count_down();
  std::lock_guard lock(mutex);
  ASSERT_EQ(answered.size(), std::size_t{kCalls});
  for (int i = 0; i < kCalls; ++i) {
    // The answers must come back in the same order the calls were dispatched.
    EXPECT_EQ(answered[i], std::string(30, 'a') + (i < 10 ? "0" : "") + std::to_string(i));
  }
}

TEST(BackendThread, IsNamedWithinLinuxLimitsAndHasA32MiBStack) {
  auto [tx, rx] = make_job_queue();
  AppState state(std::move(tx));
  // The thread is started detached, so the test never joins it. It talks to the thread only
  // through the queue.
  ASSERT_TRUE(spawn_backend_thread(std::move(rx), "/nonexistent/data"));
  auto seen = answer_of(state, [](Backend&) -> CommandResult {
    // Linux allows thread names of at most 15 characters plus the NUL, hence 16 bytes. The
    // expected name is cut to exactly 15.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_attr_t attributes;
    size_t stack = 0;
    int detach = 0;
    // pthread_getattr_np reports the attributes of the thread as it is running, including its
    // actual stack size and detach state.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_getdetachstate(&attributes, &detach);
    pthread_attr_destroy(&attributes);
    return nlohmann::json{{"name", name}, {"stack", stack}, {"detached", detach == PTHREAD_CREATE_DETACHED}};
  });
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ((*seen)["name"], "tessarin-backen");
  // 32 × 1024 × 1024 = 33,554,432 bytes, and the stack must be at least that large.
  EXPECT_GE((*seen)["stack"].get<size_t>(), 32u * 1024 * 1024);
  EXPECT_EQ((*seen)["detached"], true);
}

}  // namespace
}  // namespace tessarin::app

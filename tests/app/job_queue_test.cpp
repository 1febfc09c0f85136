// The queue from the GTK thread to the backend thread, and the answer every
// job gives exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "app/backend.h"

namespace tessarin::app {
namespace {

using namespace std::chrono_literals;

// A job answering `value`, whose answers land in `answers`.
Job numbered(int value, std::shared_ptr<std::vector<CommandResult>> answers) {
  return Job([value](Backend&) -> CommandResult { return value; },
             [answers](CommandResult result) { answers->push_back(std::move(result)); });
}

Backend idle_backend() { return Backend{"http://relay", "/nonexistent/data", std::nullopt}; }

TEST(JobQueue, HandsOutJobsInQueueOrder) {
  auto [tx, rx] = make_job_queue();
  auto answers = std::make_shared<std::vector<CommandResult>>();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(tx.push(numbered(i, answers)));
  EXPECT_EQ(tx.queued(), 100u);
  auto backend = idle_backend();
  for (int i = 0; i < 100; ++i) {
    auto job = rx.receive();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->run(backend), CommandResult(i));
  }
}

TEST(JobQueue, DeliversQueuedJobsBeforeReportingFinished) {
  auto answers = std::make_shared<std::vector<CommandResult>>();
  auto [tx, rx] = make_job_queue();
  auto sender = std::make_optional(std::move(tx));
  sender->push(numbered(1, answers));
  sender->push(numbered(2, answers));
  sender.reset();
  auto backend = idle_backend();
  for (int expected : {1, 2}) {
    auto job = rx.receive();
    ASSERT_TRUE(job);
    job->answer(job->run(backend));
    EXPECT_EQ(answers->back(), CommandResult(expected));
  }
  EXPECT_FALSE(rx.receive());
}

TEST(JobQueue, AReceiverWaitsUntilAJobComesOrTheSenderIsGone) {
  auto answers = std::make_shared<std::vector<CommandResult>>();
  auto [tx, rx] = make_job_queue();
  auto sender = std::make_optional(std::move(tx));
  auto received = std::async(std::launch::async, [&rx] { return rx.receive().has_value(); });
  EXPECT_EQ(received.wait_for(100ms), std::future_status::timeout);
  sender->push(numbered(7, answers));
  EXPECT_TRUE(received.get());

  auto finished = std::async(std::launch::async, [&rx] { return rx.receive().has_value(); });
  EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout);
  sender.reset();
  EXPECT_FALSE(finished.get());
}

// Each job answers once: with its result, or "backend dropped" when it is
// destroyed unrun, whether queued or in hand.
TEST(JobQueue, JobsDestroyedUnrunAnswerBackendDropped) {
  auto answers = std::make_shared<std::vector<CommandResult>>();
  auto [tx, rx] = make_job_queue();
  auto receiver = std::make_optional(std::move(rx));
  tx.push(numbered(1, answers));
  tx.push(numbered(2, answers));
  tx.push(numbered(3, answers));
  {
    auto in_hand = receiver->receive();
    ASSERT_TRUE(answers->empty());
  }
  ASSERT_EQ(answers->size(), 1u);
  receiver.reset();
  EXPECT_EQ(*answers, (std::vector<CommandResult>(3, std::unexpected(kBackendDropped))));

  auto answered = numbered(4, answers);
  answered.answer(4);
  { auto moved = std::move(answered); }
  EXPECT_EQ(answers->size(), 4u) << "an answered job, moved or destroyed, answers nothing more";
  EXPECT_EQ(answers->back(), CommandResult(4));
}

TEST(JobQueue, HandsTheJobBackOnceTheReceiverIsGone) {
  auto answers = std::make_shared<std::vector<CommandResult>>();
  auto [tx, rx] = make_job_queue();
  { auto gone = std::move(rx); }
  auto refused = tx.push(numbered(5, answers));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(answers->empty()) << "the refused job must come back unanswered";
  auto backend = idle_backend();
  EXPECT_EQ(refused->run(backend), CommandResult(5));
}

}  // namespace
}  // namespace tessarin::app

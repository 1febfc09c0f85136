// The dispatcher and argument reading. The test holds the receiving end of the
// job queue itself: an accepted call shows up there as exactly one job, and
// a rejected call must leave the queue empty.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace tessarin::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Answer = shell::Reply::Answer;

// No backend thread drains this queue. The test reads jobs straight from jobs_ and answers them
// itself.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    auto [tx, rx] = make_job_queue();
    state_ = std::make_unique<AppState>(std::move(tx));
    // jobs_ is an optional so that the receiving end from make_job_queue can be emplaced in the
    // constructor body.
    jobs_.emplace(std::move(rx));
  }

  // Dispatches and returns the future answer; fails the test if not handled.
  std::future<Answer> dispatch(std::string name, shell::CallArgs args) {
    // The reply may be called on a runtime worker after dispatch returns, so the promise is shared
    // with the callback.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Invocation call{std::move(name), std::move(args),
                           shell::Reply([promise](Answer answer) { promise->set_value(std::move(answer)); })};
    // An unhandled name only fails the expectation here. The future comes back anyway, but nothing
    // will ever answer it.
    EXPECT_TRUE(dispatch_command(*state_, runtime_, call)) << call.name;
    return future;
  }

  // Ends the queue and reports whether any job had been queued.
  bool anything_queued() {
    // Dropping the only sender first is what lets receive return empty instead of blocking when
    // nothing was queued. After this, state_ is null and dispatch can no longer be used.
    state_.reset();
    return jobs_->receive().has_value();
  }

  shell::TaskRunner runtime_{4};
  std::unique_ptr<AppState> state_;
  std::optional<JobInbox> jobs_;
};

// error holds the whole expected answer text, in the form "invalid args `key` for command `name`:
// reason".
struct RejectedCase {
  const char* command;
  Json args;
  const char* error;
};

class RejectedArguments : public DispatchTest, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(RejectedArguments, AnswerTheArgumentErrorAndQueueNothing) {
  const auto& param = GetParam();
  // The JSON args are converted to shell::CallArgs at this call.
  auto answer = dispatch(param.command, param.args);
  // Only a hang guard: the answer may come from a worker thread of a busy machine.
  ASSERT_EQ(answer.wait_for(5min), std::future_status::ready);
  // The comparison is on the exact text, so any change to the wording of a reader's error breaks
  // this table.
  EXPECT_EQ(answer.get(), Answer(std::unexpected(param.error)));
  // A rejected call must answer without leaving any job in the queue.
  EXPECT_FALSE(anything_queued());
}

// Numbers follow strict types. 4294967296 is one above the u32 maximum and is an invalid value;
// 1.0 and 1e3 are floating point; 18446744073709551616, one past the u64 range, is read as a
// float.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectedArguments,
    ::testing::Values(
        // missing keys, and arguments that are not an object
        RejectedCase{"set_server", Json::object(),
                     "invalid args `url` for command `set_server`: command set_server missing required key url"},
        RejectedCase{"set_server", Json::array({"https://x"}),
                     "invalid args `url` for command `set_server`: command set_server missing required key url"},
        RejectedCase{"login", {{"accountNumber", "ABCD"}},
                     "invalid args `remember` for command `login`: command login missing required key remember"},
        RejectedCase{"create_profile", {{"remember", true}},
                     "invalid args `username` for command `create_profile`: command create_profile missing "
                     "required key username"},
        RejectedCase{"qr_svg", Json::object(),
                     "invalid args `text` for command `qr_svg`: command qr_svg missing required key text"},
        // the first argument in reading order is the one named
        RejectedCase{"send_file", {{"filename", "a"}, {"mime", "b"}, {"dataB64", ""}, {"caption", 5}},
                     "invalid args `peer` for command `send_file`: command send_file missing required key peer"},
        RejectedCase{"send_file",
                     {{"peer", "p"}, {"filename", "a"}, {"mime", "b"}, {"dataB64", ""}, {"caption", 5}},
                     "invalid args `caption` for command `send_file`: invalid type: integer `5`, expected a string"},
        RejectedCase{"send_text", {{"peer", "p"}},
                     "invalid args `text` for command `send_text`: command send_text missing required key text"},
        RejectedCase{"send_gif", {{"peer", "p"}, {"url", nullptr}},
                     "invalid args `url` for command `send_gif`: invalid type: null, expected a string"},
        // text: null, numbers, booleans, arrays and objects are not text
        RejectedCase{"resolve_peer", {{"peer", nullptr}},
                     "invalid args `peer` for command `resolve_peer`: invalid type: null, expected a string"},
        RejectedCase{"safety_number", {{"peer", Json::array()}},
                     "invalid args `peer` for command `safety_number`: invalid type: sequence, expected a string"},
        RejectedCase{"send_friend_request", {{"peer", Json::object()}},
                     "invalid args `peer` for command `send_friend_request`: invalid type: map, expected a string"},
        RejectedCase{"send_friend_accept", {{"peer", false}},
                     "invalid args `peer` for command `send_friend_accept`: invalid type: boolean `false`, expected "
                     "a string"},
        // boolean: "true" and 1 are not booleans
        RejectedCase{"login", {{"accountNumber", "x"}, {"remember", "true"}},
                     "invalid args `remember` for command `login`: invalid type: string \"true\", expected a boolean"},
        RejectedCase{"login", {{"accountNumber", "x"}, {"remember", 1}},
                     "invalid args `remember` for command `login`: invalid type: integer `1`, expected a boolean"},
        // optional arguments, when given, have their type
        RejectedCase{"login", {{"accountNumber", "x"}, {"remember", false}, {"replaceStored", "yes"}},
                     "invalid args `replaceStored` for command `login`: invalid type: string \"yes\", expected a "
                     "boolean"},
        RejectedCase{"poll", {{"filed", -1}},
                     "invalid args `filed` for command `poll`: invalid type: integer `-1`, expected u64"},
        RejectedCase{"poll", {{"filed", 1.5}},
                     "invalid args `filed` for command `poll`: invalid type: floating point `1.5`, expected u64"},
        RejectedCase{"create_profile", {{"username", "x"}, {"remember", nullptr}},
                     "invalid args `remember` for command `create_profile`: invalid type: null, expected a boolean"},
        // unsigned 32-bit: negative, above the range, written with a fraction or exponent, text
        RejectedCase{"gif_search", Json::parse(R"({"query":"cat","page":-1})"),
                     "invalid args `page` for command `gif_search`: invalid value: integer `-1`, expected u32"},
        RejectedCase{"gif_search", Json::parse(R"({"query":"cat","page":4294967296})"),
                     "invalid args `page` for command `gif_search`: invalid value: integer `4294967296`, expected "
                     "u32"},
        RejectedCase{"gif_search", Json::parse(R"({"query":"cat","page":1.5})"),
                     "invalid args `page` for command `gif_search`: invalid type: floating point `1.5`, expected "
                     "u32"},
        RejectedCase{"gif_search", Json::parse(R"({"query":"cat","page":1.0})"),
                     "invalid args `page` for command `gif_search`: invalid type: floating point `1.0`, expected "
                     "u32"},
        RejectedCase{"send_disappearing", Json::parse(R"({"peer":"p","seconds":1e3})"),
                     "invalid args `seconds` for command `send_disappearing`: invalid type: floating point "
                     "`1000.0`, expected u32"},
        RejectedCase{"send_disappearing", Json::parse(R"({"peer":"p","seconds":"5"})"),
                     "invalid args `seconds` for command `send_disappearing`: invalid type: string \"5\", expected "
                     "u32"},
        RejectedCase{"send_disappearing", Json::parse(R"({"peer":"p","seconds":18446744073709551616})"),
                     "invalid args `seconds` for command `send_disappearing`: invalid type: floating point "
                     "`1.8446744073709552e+19`, expected u32"}));

TEST_F(DispatchTest, ABytesPayloadIsRejectedNamingTheFirstKey) {
  // The arguments arrive as a raw bytes payload instead of JSON. The first key read, peer, is the
  // one named in the error.
  auto answer = dispatch("send_text", Bytes{1, 2, 3});
  EXPECT_EQ(answer.get(), Answer(std::unexpected("invalid args `peer` for command `send_text`: command send_text "
                                                 "expected a value for key peer but the IPC call used a bytes "
                                                 "payload")));
  EXPECT_FALSE(anything_queued());
}

struct AcceptedCase {
  const char* command;
  Json args;
};

class AcceptedArguments : public DispatchTest, public ::testing::WithParamInterface<AcceptedCase> {};

// An accepted call queues one job and answers with whatever that job answers.
TEST_P(AcceptedArguments, QueueOneJobWhoseResultIsTheAnswer) {
  const auto& param = GetParam();
  auto answer = dispatch(param.command, param.args);
  // receive returns the single job that the accepted call queued.
  auto job = jobs_->receive();
  ASSERT_TRUE(job) << param.command;
  // A 50 ms wait shows that dispatch itself does not answer, and only the job does.
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout) << "answered before its job ran";
  Json marker = {{"answered", param.command}};
  // Answering the job directly, without running its work, must reach the caller unchanged, which
  // proves the answer is passed straight through.
  job->answer(marker);
  EXPECT_EQ(answer.get(), Answer(marker));
  // Any second job left in the queue means one call queued more than one job.
  EXPECT_FALSE(anything_queued()) << "more than one job";
}

// Accepted values: padding in accountNumber is kept, extra keys are ignored, empty strings count
// as text, and 4294967295 is the largest page accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedArguments,
    ::testing::Values(
        AcceptedCase{"app_info", Json::object()},
        // commands without arguments never look at them
        AcceptedCase{"refresh", nullptr}, AcceptedCase{"logout", Json::array()}, AcceptedCase{"poll", "anything"},
        AcceptedCase{"set_server", {{"url", ""}}},
        AcceptedCase{"login", {{"accountNumber", " x "}, {"remember", false}}},
        AcceptedCase{"login", {{"accountNumber", "x"}, {"remember", false}, {"replaceStored", true}}},
        AcceptedCase{"poll", {{"filed", 0}}}, AcceptedCase{"poll", {{"filed", nullptr}}},
        AcceptedCase{"create_profile", {{"username", "alice"}, {"remember", true}}},
        AcceptedCase{"send_text", {{"peer", ""}, {"text", ""}}},
        AcceptedCase{"send_file",
                     {{"peer", "p"}, {"filename", "a.txt"}, {"mime", "text/plain"}, {"dataB64", "eA=="},
                      {"caption", ""}, {"extra", 1}}},
        AcceptedCase{"send_gif", {{"peer", "p"}, {"url", "u"}}},
        AcceptedCase{"resolve_peer", {{"peer", "bob"}}}, AcceptedCase{"safety_number", {{"peer", "bob"}}},
        AcceptedCase{"send_friend_request", {{"peer", "bob"}}}, AcceptedCase{"send_friend_accept", {{"peer", "bob"}}},
        AcceptedCase{"send_disappearing", Json::parse(R"({"peer":"p","seconds":0})")},
        AcceptedCase{"gif_search", Json::parse(R"({"query":"","page":0})")},
        AcceptedCase{"gif_search", Json::parse(R"({"query":"cat","page":4294967295})")}));

TEST_F(DispatchTest, UnknownNamesAreNotHandledAndKeepTheirCall) {
  // Names must match exactly: case, a surrounding space or a plugin-style name all leave the call
  // unhandled.
  for (const char* name : {"APP_INFO", "app_info ", " app_info", "", "appinfo", "plugin:notification|notify"}) {
    bool answered = false;
    shell::Invocation call{name, Json::object(), shell::Reply([&answered](Answer) { answered = true; })};
    EXPECT_FALSE(dispatch_command(*state_, runtime_, call)) << name;
    // An unhandled call leaves its reply unanswered, so the shell can still answer it.
    EXPECT_TRUE(call.reply.pending()) << "the shell answers an unhandled call, so it must stay with it";
  }
  EXPECT_FALSE(anything_queued());
}

TEST(ArgumentReaders, ReturnTheValuesAsSent) {
  Json args = Json::parse(R"({"peer":"p","seconds":4294967295,"extra":[1]})");
  EXPECT_EQ(read_text_arg("send_disappearing", args, "peer"), "p");
  EXPECT_EQ(read_u32_arg("send_disappearing", args, "seconds"), 4294967295u);
  EXPECT_EQ(read_u32_arg("gif_search", Json::parse(R"({"page":0})"), "page"), 0u);
  EXPECT_EQ(read_bool_arg("login", Json::parse(R"({"remember":false})"), "remember"), false);
  // The readers neither trim nor normalise, so spaces and a trailing slash come back as sent.
  EXPECT_EQ(read_text_arg("set_server", Json::parse(R"({"url":"  untrimmed/ "})"), "url"), "  untrimmed/ ");
}

}  // namespace
}  // namespace tessarin::app

// The messaging commands and `poll` between two real back ends through the
// local relay, and the pieces of the receiving path that guard the disk.
#include "app/messaging_commands.h"

#include <gtest/gtest.h>

#include <latch>
#include <regex>

#include "backend_fixture.h"
#include "client/envelopes.h"
#include "client/relay_client.h"
#include "client/transport.h"
#include "tests/support/pre_pq_message.h"

namespace tessarin::app::testing {
namespace {

namespace fs = std::filesystem;

class TwoBackends : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new RelayProcess(1); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  struct Person {
    std::unique_ptr<Home> home;
    std::unique_ptr<RunningBackend> backend;
    std::string id;
    std::string name;
    RunningBackend* operator->() { return backend.get(); }
    fs::path downloads() const { return home->data() / "downloads"; }
  };

  Person person(const std::string& stem) {
    static int counter = 0;
    Person p;
    p.home = std::make_unique<Home>(stem);
    p.backend = std::make_unique<RunningBackend>(p.home->data());
    p->ok("set_server", {{"url", relay_->base_url()}});
    p.name = stem + "_" + std::to_string(::getpid() % 100000) + "_" + std::to_string(++counter);
    p.id = p->ok("create_profile", {{"username", p.name}, {"remember", false}}).value("id", "");
    return p;
  }

  void SetUp() override {
    alice_ = person("alice");
    bob_ = person("bob");
  }

  Json send_file(const std::string& filename, const std::string& mime, const std::string& data_b64,
                 const std::string& caption = "") {
    return alice_->ok("send_file", {{"peer", bob_.name},
                                    {"filename", filename},
                                    {"mime", mime},
                                    {"dataB64", data_b64},
                                    {"caption", caption}});
  }

  // The one attachment of each message of Bob's next poll.
  std::vector<Json> polled_attachments() {
    std::vector<Json> attachments;
    const auto answer = bob_->ok("poll");
    if (answer["messages"].empty()) ADD_FAILURE() << answer.dump();
    for (const auto& message : answer["messages"]) {
      EXPECT_EQ(message["attachments"].size(), 1u) << message.dump();
      if (message["attachments"].size() == 1) attachments.push_back(message["attachments"][0]);
    }
    return attachments;
  }

  static RelayProcess* relay_;
  Person alice_;
  Person bob_;
};
RelayProcess* TwoBackends::relay_ = nullptr;

TEST_F(TwoBackends, ExchangeRequestAcceptanceTextsImageAndFile) {
  // Request by username, acceptance by account id.
  EXPECT_EQ(alice_->ok("send_friend_request", {{"peer", bob_.name}}), (Json{{"id", bob_.id}}));
  auto polled = bob_->ok("poll");
  EXPECT_EQ(polled, (Json{{"messages",
                           {{{"attachments", Json::array()},
                             {"from", alice_.id},
                             {"keyChanged", false},
                             {"kind", "friend_request"},
                             {"seq", 1},
                             {"text", ""},
                             {"username", alice_.name},
                             {"verified", true}}}}}));
  EXPECT_EQ(bob_->ok("send_friend_accept", {{"peer", alice_.id}}), (Json{{"id", alice_.id}}));
  polled = alice_->ok("poll");
  ASSERT_EQ(polled["messages"].size(), 1u);
  EXPECT_EQ(polled["messages"][0]["kind"], "friend_accept");
  EXPECT_EQ(polled["messages"][0]["from"], bob_.id);
  EXPECT_EQ(polled["messages"][0]["username"], bob_.name);

  // A text, an empty text, an image with a caption, a file, two media types
  // that are not images, and a timer.
  EXPECT_EQ(alice_->ok("send_text", {{"peer", bob_.name}, {"text", "  hello Bob \n"}}), (Json{{"id", bob_.id}}));
  EXPECT_EQ(alice_->ok("send_text", {{"peer", bob_.id}, {"text", ""}}), (Json{{"id", bob_.id}}));
  EXPECT_EQ(send_file("pic.png", "image/png", "aGVsbG8=", " \tlook\n "), (Json{{"id", bob_.id}}));
  send_file("notes.txt", "text/plain", "bm90ZXMgZm9yIEJvYg==");
  send_file("upper.png", "Image/png", "QQ==");
  send_file("short", "image", "");
  EXPECT_EQ(alice_->ok("send_disappearing", {{"peer", bob_.name}, {"seconds", 3600}}), (Json{{"id", bob_.id}}));

  const auto messages = bob_->ok("poll")["messages"];
  ASSERT_EQ(messages.size(), 7u) << messages.dump();
  // Numbered on from the friend request (1) that came before.
  int seq = 2;
  const auto message = [&](Json text, Json attachments, const char* kind = "message") {
    return Json{{"attachments", std::move(attachments)}, {"from", alice_.id}, {"keyChanged", false}, {"kind", kind},
                {"seq", seq++}, {"text", std::move(text)}, {"username", alice_.name}, {"verified", true}};
  };
  const auto saved = [&](const char* filename, const char* mime, const char* saved_as, int size) {
    return Json{{"filename", filename}, {"kind", "file"}, {"mime", mime},
                {"path", (bob_.downloads() / saved_as).string()}, {"size", size}};
  };
  EXPECT_EQ(messages[0], message("  hello Bob \n", Json::array()));
  EXPECT_EQ(messages[1], message("", Json::array()));
  EXPECT_EQ(messages[2], message("look", {{{"dataUrl", "data:image/png;base64,aGVsbG8="},
                                           {"filename", "pic.png"},
                                           {"kind", "image"},
                                           {"mime", "image/png"},
                                           {"size", 5}}}));
  EXPECT_EQ(messages[3], message("", {saved("notes.txt", "text/plain", "notes.txt", 13)}));
  EXPECT_EQ(messages[4], message("", {saved("upper.png", "Image/png", "upper.png", 1)}));
  EXPECT_EQ(messages[5], message("", {saved("short", "image", "short", 0)}));
  auto timer = message("", Json::array(), "disappearing");
  timer["username"] = "3600";
  EXPECT_EQ(messages[6], timer);
  EXPECT_EQ(read_text(bob_.downloads() / "notes.txt"), "notes for Bob");
  EXPECT_EQ(read_text(bob_.downloads() / "upper.png"), "A");

  // Both sides compute the same safety number.
  const auto alice_view = alice_->ok("safety_number", {{"peer", bob_.name}});
  const auto bob_view = bob_->ok("safety_number", {{"peer", alice_.id}});
  EXPECT_EQ(alice_view["id"], bob_.id);
  EXPECT_EQ(bob_view["id"], alice_.id);
  EXPECT_TRUE(std::regex_match(alice_view.value("safetyNumber", ""), std::regex("[0-9]{60}")));
  EXPECT_EQ(alice_view["safetyNumber"], bob_view["safetyNumber"]);

  // Nothing left over; an empty inbox still answers.
  EXPECT_EQ(bob_->ok("poll"), (Json{{"messages", Json::array()}}));
}

// Sends that wait behind a running job go out together with one vault save,
// each posted after it and answered on its own; a command queued among them
// keeps its place, and the send behind that command saves on its own.
TEST_F(TwoBackends, SendsQueuedTogetherShareOneSave) {
  using Step = client::RelayClient::Step;
  std::vector<Step> steps;  // written on the backend thread while the test waits
  std::latch may_go_on(1);
  auto holding = alice_->queue([&](Backend& backend) -> CommandResult {
    backend.client->step_hook = [&steps](Step step) { steps.push_back(step); };
    may_go_on.wait();
    return Json();
  });
  std::vector<std::future<Answer>> answers;
  for (const char* text : {"one", "two"}) answers.push_back(alice_->dispatch("send_text", {{"peer", bob_.name}, {"text", text}}));
  answers.push_back(alice_->dispatch("send_file", {{"peer", bob_.id},
                                                   {"filename", "three.txt"},
                                                   {"mime", "text/plain"},
                                                   {"dataB64", "dGhyZWU="},
                                                   {"caption", "three"}}));
  answers.push_back(alice_->dispatch("send_text", {{"peer", "nobody_" + bob_.name}, {"text", "lost"}}));
  auto between = alice_->queue([&](Backend&) -> CommandResult { return Json(steps.size()); });
  answers.push_back(alice_->dispatch("send_text", {{"peer", bob_.id}, {"text", "four"}}));
  may_go_on.count_down();
  ASSERT_TRUE(holding.get());

  for (std::size_t i : {0, 1, 2, 4}) EXPECT_EQ(answers[i].get(), Answer(Json{{"id", bob_.id}})) << i;
  EXPECT_FALSE(answers[3].get()) << "an unknown peer fails that send alone";
  EXPECT_EQ(between.get(), Answer(Json(5))) << "the command between ran after the first three sends, before the last";
  alice_->run([](Backend& backend) -> CommandResult {
    backend.client->step_hook = nullptr;
    return Json();
  });
  EXPECT_EQ(steps, (std::vector<Step>{Step::SendSealed, Step::SendSaved, Step::SendPosted, Step::SendPosted,
                                      Step::SendPosted, Step::SendSealed, Step::SendSaved, Step::SendPosted}));
  std::vector<std::string> texts;
  const auto polled = bob_->ok("poll");
  for (const auto& message : polled["messages"]) texts.push_back(message.value("text", ""));
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "four"})) << polled.dump();
}

// A message of Alice's as a version from before the post-quantum ratchet
// sends it reaches Bob's page as an "unopened" entry that says why.
TEST_F(TwoBackends, MessageOfAnEarlierVersionIsReportedWithItsReason) {
  alice_->ok("send_text", {{"peer", bob_.id}, {"text", "first"}});
  ASSERT_EQ(bob_->ok("poll")["messages"].size(), 1u);

  // Copies of both accounts, taken on their back ends' threads.
  const auto account_of = [](TwoBackends::Person& person) {
    std::optional<signal::Account> copy;
    person->run([&](Backend& backend) -> CommandResult {
      copy = signal::Account::from_blob(*backend.client->account.to_blob()).value();
      return Json();
    });
    return std::move(copy.value());
  };
  signal::Account alice = account_of(alice_);
  signal::Account bob = account_of(bob_);
  auto sealed = alice.seal(bob_.id, client::pad_plaintext(client::build_message_envelope(alice_.name, "lost", {})));
  ASSERT_TRUE(sealed) << sealed.error();
  const Bytes before_pq = tessarin::testing::as_sent_before_pq_ratchet(alice, bob, *sealed);
  ASSERT_TRUE(client::http_post_bytes(relay_->base_url() + "/messages/" + bob_.id, before_pq));

  EXPECT_EQ(bob_->ok("poll"), (Json{{"messages",
                                     {{{"attachments", Json::array()},
                                       {"from", alice_.id},
                                       {"keyChanged", false},
                                       {"kind", "unopened"},
                                       {"reason", "old_session"},
                                       {"seq", 2},
                                       {"text", ""},
                                       {"username", ""},
                                       {"verified", true}}}}}));
}

TEST_F(TwoBackends, PeerErrorsAndResolution) {
  EXPECT_EQ(alice_->ok("resolve_peer", {{"peer", "  " + bob_.name + " "}}), (Json{{"id", bob_.id}}));
  EXPECT_EQ(alice_->error("send_text", {{"peer", "xy"}, {"text", "hi"}}),
            "username must be 3\u201332 characters: letters, digits, _ or .");
  EXPECT_EQ(alice_->error("resolve_peer", {{"peer", "nobody_here_at_all"}}), "no such user 'nobody_here_at_all'");
  EXPECT_EQ(alice_->error("send_file", {{"peer", bob_.name}, {"filename", "a"}, {"mime", "text/plain"},
                                        {"dataB64", "QQ"}, {"caption", ""}})
                .rfind("invalid base64", 0),
            0u);
  EXPECT_EQ(bob_->ok("poll"), (Json{{"messages", Json::array()}})) << "a failed send reached Bob";
}

// A sender's file name never leads a file out of "downloads": only its last
// component is used, and names that are no plain file name get a generated one.
TEST_F(TwoBackends, HostileFileNamesStayInsideDownloads) {
  struct Case {
    std::string sent;
    std::string saved;  // empty: a generated name
  };
  const std::vector<Case> cases = {
      {"../../x", "x"},
      {"/etc/passwd", "passwd"},
      {"a\\..\\..\\evil.txt", "evil.txt"},
      {"dir/sub/name.txt", "name.txt"},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"folder/", ""},
      {"../..", ""},
      {"C:evil.txt", ""},
      {"stream.txt:hidden", ""},
      {std::string("nul\0.txt", 8), ""},
      {std::string(300, 'n'), ""},
  };
  for (const auto& c : cases) send_file(c.sent, "application/octet-stream", "c2VjcmV0");
  const auto attachments = polled_attachments();
  ASSERT_EQ(attachments.size(), cases.size());
  const auto downloads = fs::canonical(bob_.downloads());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& attachment = attachments[i];
    ASSERT_EQ(attachment["kind"], "file") << attachment.dump();
    EXPECT_EQ(attachment["filename"], cases[i].sent);
    const fs::path path = attachment["path"].get<std::string>();
    EXPECT_EQ(fs::canonical(path).parent_path(), downloads) << path;
    if (cases[i].saved.empty()) {
      EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("attachment-[0-9a-f]{32}"))) << path;
    } else {
      EXPECT_EQ(path.filename(), cases[i].saved);
    }
    EXPECT_EQ(read_text(path), "secret");
  }
  for (const fs::path& outside : {bob_.home->data() / "x", bob_.home->data().parent_path() / "x",
                                  fs::path("/etc") / "evil.txt", bob_.home->data() / "evil.txt"}) {
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
}

TEST_F(TwoBackends, AReceivedFileNeverReplacesAnother) {
  fs::create_directories(bob_.downloads());
  write_text(bob_.downloads() / "same.txt", "mine");
  write_text(bob_.downloads() / "noext (2)", "mine too");
  send_file("same.txt", "text/plain", "Zmlyc3Q=");
  send_file("other/same.txt", "text/plain", "c2Vjb25k");
  send_file("noext", "text/plain", "QQ==");
  send_file("noext", "text/plain", "Qg==");
  const auto attachments = polled_attachments();
  ASSERT_EQ(attachments.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"same (2).txt", "first"}, {"same (3).txt", "second"}, {"noext", "A"}, {"noext (3)", "B"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(attachments[i]["path"], (bob_.downloads() / expected[i].first).string());
    EXPECT_EQ(read_text(bob_.downloads() / expected[i].first), expected[i].second);
  }
  EXPECT_EQ(read_text(bob_.downloads() / "same.txt"), "mine");
  EXPECT_EQ(read_text(bob_.downloads() / "noext (2)"), "mine too");
}

TEST_F(TwoBackends, AFileThatCannotBeSavedIsReportedAsNotSaved) {
  write_text(bob_.downloads(), "a file where the folder should be");
  alice_->ok("send_file", {{"peer", bob_.id}, {"filename", "report.pdf"}, {"mime", "application/pdf"},
                           {"dataB64", "JVBERg=="}, {"caption", "the report"}});
  send_file("photo.jpg", "image/jpeg", "/9j/");
  const auto messages = bob_->ok("poll")["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["text"], "the report");
  const auto& failed = messages[0]["attachments"][0];
  EXPECT_EQ(failed["kind"], "error");
  EXPECT_EQ(failed["filename"], "report.pdf");
  EXPECT_EQ(failed["mime"], "application/pdf");
  EXPECT_EQ(failed.value("error", "").rfind("storage error: cannot save ", 0), 0u) << failed.dump();
  EXPECT_FALSE(failed.contains("path"));
  // Images need no folder.
  EXPECT_EQ(messages[1]["attachments"][0]["dataUrl"], "data:image/jpeg;base64,/9j/");
}

// The page's object of each kind of inbox event, byte for byte: the page
// files its entries by these names.
TEST(InboxEventJson, EachKindAsThePageReadsIt) {
  const std::string from(32, 'a');
  const Json attachment{{"filename", "f"}, {"kind", "error"}};
  struct Case {
    client::InboxEvent::Payload payload;
    bool key_changed;
    Json attachments;
    std::string json;
  };
  const Case cases[] = {
      {client::ReceivedMessage{"alice", "hi \"there\"", {}, 0}, false, Json::array({attachment}),
       R"({"attachments":[{"filename":"f","kind":"error"}],"from":"AAA","keyChanged":false,"kind":"message",)"
       R"("seq":7,"text":"hi \"there\"","username":"alice","verified":true})"},
      {client::FriendRequest{"alice"}, true, Json::array(),
       R"({"attachments":[],"from":"AAA","keyChanged":true,"kind":"friend_request","seq":7,"text":"",)"
       R"("username":"alice","verified":true})"},
      {client::FriendAccept{"bob"}, false, Json::array(),
       R"({"attachments":[],"from":"AAA","keyChanged":false,"kind":"friend_accept","seq":7,"text":"",)"
       R"("username":"bob","verified":true})"},
      {client::TimerChange{"3600x"}, false, Json::array(),
       R"({"attachments":[],"from":"AAA","keyChanged":false,"kind":"disappearing","seq":7,"text":"",)"
       R"("username":"3600x","verified":true})"},
      {client::Unopened{signal::Refusal::OldSession}, false, Json::array(),
       R"({"attachments":[],"from":"AAA","keyChanged":false,"kind":"unopened","reason":"old_session","seq":7,)"
       R"("text":"","username":"","verified":true})"},
      {client::Unopened{signal::Refusal::Refused}, false, Json::array(),
       R"({"attachments":[],"from":"AAA","keyChanged":false,"kind":"unopened","reason":"refused","seq":7,)"
       R"("text":"","username":"","verified":true})"},
  };
  for (const auto& c : cases) {
    const client::InboxEvent event{from, true, c.key_changed, 7, c.payload};
    std::string want = c.json;
    want.replace(want.find("AAA"), 3, from);
    EXPECT_EQ(inbox_event_json(event, c.attachments).dump(), want);
  }
}

TEST(ReceivedFileName, KeepsTheLastComponentOnly) {
  struct Case {
    std::string sent;
    std::string name;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"a/b\\c/d", "d"},
      {"..\\..\\win.ini", "win.ini"},
      {"..", "fallback"},
      {".", "fallback"},
      {"", "fallback"},
      {"x/", "fallback"},
      {"x\\..", "fallback"},
      {"D:file", "fallback"},
      {std::string("a\0b", 3), "fallback"},
      {".hidden", ".hidden"},
      {"...", "..."},
      {" spaced name ", " spaced name "},
      // Bidirectional controls go: marks, embeddings, overrides, isolates.
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},
      {"\u202A\u202B\u202C\u202D\u202Ea\u2066\u2067\u2068\u2069b\u200E\u200Fc", "abc"},
      {"dir/\u2067x\u2069.txt", "x.txt"},
      {"\u202E..", "fallback"},
      {"\u200F", "fallback"},
      // Neighbours of the controls stay: zero-width joiners, dashes, Arabic.
      {"a\u200Db\u2010c\u2065\u2070", "a\u200Db\u2010c\u2065\u2070"},
      {"\u0645\u0644\u0641.txt", "\u0645\u0644\u0641.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(received_file_name(c.sent, "fallback"), c.name) << c.sent;
}

}  // namespace
}  // namespace tessarin::app::testing

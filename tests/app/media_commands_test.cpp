// GIF search and sending against the local relay and a local GIF media host,
// and the QR answer through the dispatcher.
#include "app/media_commands.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "app/gif.h"
#include "app/messaging_commands.h"
#include "protocol/base64.h"
#include "backend_fixture.h"

namespace tessarin::app::testing {
namespace {

// A 1x1 GIF.
constexpr const char* kGifBase64 = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

// Serves every "/full/<id>.gif" and "/preview/<id>.gif" with the GIF above,
// "/full/huge.gif" one byte over the limit; counts the requests.
class MediaHost {
 public:
  MediaHost() {
    const auto gif = protocol::decode_base64(kGifBase64).value();
    const std::string body(gif.begin(), gif.end());
    server_.Get("/full/huge.gif", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.set_content(std::string(GIF_DOWNLOAD_LIMIT + 1, 'G'), "image/gif");
    });
    server_.Get(R"(/(full|preview)/[^/]+\.gif)", [this, body](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.set_content(body, "image/gif");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MediaHost() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string prefix() const { return base() + "/"; }

  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class GifCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<RelayProcess>(1, std::vector<std::string>{"--gif-media", media_.base()});
    static int counter = 0;
    for (auto* person : {&alice_, &bob_}) {
      person->home = std::make_unique<Home>(person == &alice_ ? "gif-alice" : "gif-bob");
      person->backend = std::make_unique<RunningBackend>(person->home->data());
      person->backend->ok("set_server", {{"url", relay_->base_url()}});
      person->name = "gif_" + std::to_string(::getpid() % 100000) + "_" + std::to_string(++counter);
      person->id = person->backend->ok("create_profile", {{"username", person->name}, {"remember", false}})["id"];
    }
  }

  Answer send_gif_with_local_prefix(RunningBackend& backend, std::string peer, std::string url) {
    return backend.run([peer, url, prefix = media_.prefix()](Backend& b) { return send_gif(b, peer, url, prefix); });
  }

  struct Person {
    std::unique_ptr<Home> home;
    std::unique_ptr<RunningBackend> backend;
    std::string name;
    std::string id;
  };
  MediaHost media_;
  std::unique_ptr<RelayProcess> relay_;
  Person alice_;
  Person bob_;
};

TEST_F(GifCommands, SearchesThroughTheRelayAndSendsTheChosenGif) {
  const auto trending = alice_.backend->ok("gif_search", {{"query", "  "}, {"page", 0}});
  ASSERT_TRUE(trending["items"].is_array());
  ASSERT_FALSE(trending["items"].empty()) << trending.dump();
  EXPECT_EQ(trending["page"], 1);
  const std::string full = trending["items"][0]["full"];
  EXPECT_EQ(full.rfind(media_.base() + "/full/", 0), 0u) << full;

  const auto sent = send_gif_with_local_prefix(*alice_.backend, bob_.name, full);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, (Json{{"id", bob_.id}}));
  EXPECT_EQ(media_.requests, 1);

  const auto messages = bob_.backend->ok("poll")["messages"];
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["text"], "");
  EXPECT_EQ(messages[0]["from"], alice_.id);
  EXPECT_EQ(messages[0]["attachments"], (Json{{{"dataUrl", std::string("data:image/gif;base64,") + kGifBase64},
                                               {"filename", "gif.gif"},
                                               {"kind", "image"},
                                               {"mime", "image/gif"},
                                               {"size", protocol::decode_base64(kGifBase64)->size()}}}));
}

TEST_F(GifCommands, RefusesUrlsOutsideTheMediaHostBeforeAnyRequest) {
  const std::string good = media_.base() + "/full/abc.gif";
  for (const std::string& url : {"HTTP://127.0.0.1:" + good.substr(17), "https://" + good.substr(7),
                                 media_.base(), std::string("")}) {
    const auto refused = send_gif_with_local_prefix(*alice_.backend, bob_.id, url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "unexpected gif url") << url;
  }
  EXPECT_EQ(media_.requests, 0);
  // The command itself takes only the build-time media host. (A window-test
  // build may point that host at loopback; the unit build keeps the default.)
  if (!good.starts_with(GIF_MEDIA_PREFIX)) {
    EXPECT_EQ(alice_.backend->error("send_gif", {{"peer", bob_.id}, {"url", good}}), "unexpected gif url");
    EXPECT_EQ(media_.requests, 0);
    EXPECT_EQ(bob_.backend->ok("poll"), (Json{{"messages", Json::array()}}));
  }
}

TEST_F(GifCommands, AGifOverTheLimitIsRefusedNotCut) {
  const auto refused = send_gif_with_local_prefix(*alice_.backend, bob_.id, media_.base() + "/full/huge.gif");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "gif is larger than 30 MiB");
  EXPECT_EQ(bob_.backend->ok("poll"), (Json{{"messages", Json::array()}})) << "a cut GIF was sent";
}

TEST_F(GifCommands, DownloadsBeforeItFindsNoAccount) {
  alice_.backend->ok("logout");
  const auto refused = send_gif_with_local_prefix(*alice_.backend, bob_.id, media_.base() + "/full/x.gif");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not logged in");
  EXPECT_EQ(media_.requests, 1);
  const auto by_name = send_gif_with_local_prefix(*alice_.backend, bob_.name, media_.base() + "/full/x.gif");
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(), "not logged in");
}

TEST(QrCommand, AnswersTheSvgWithoutTheBackendThread) {
  auto [tx, rx] = make_job_queue();
  AppState state(std::move(tx));
  { auto gone = std::move(rx); }  // the backend thread has ended
  shell::TaskRunner runtime(2);
  const auto ask = [&](std::string name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Invocation call{std::move(name), std::move(args),
                           shell::Reply([promise](Answer answer) { promise->set_value(std::move(answer)); })};
    EXPECT_TRUE(dispatch_command(state, runtime, call));
    return future.get();
  };
  const auto svg = ask("qr_svg", {{"text", "tessarin:alice"}});
  ASSERT_TRUE(svg) << svg.error();
  ASSERT_TRUE(svg->is_string());
  EXPECT_NE(svg->get<std::string>().find("M32 32h8v8H32V32"), std::string::npos);
  EXPECT_EQ(ask("qr_svg", {{"text", std::string(2400, 'a')}}), Answer(std::unexpected("data too long")));
  EXPECT_EQ(ask("app_info", Json::object()), Answer(std::unexpected("backend stopped")));
}

}  // namespace
}  // namespace tessarin::app::testing

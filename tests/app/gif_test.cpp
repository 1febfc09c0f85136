#include "app/gif.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "app/bounded_json.h"

namespace tessarin::app {
namespace {

TEST(GifSearchUrl, FormsTrendingAndSearchRequests) {
  struct Case { const char* query; std::uint32_t page; const char* url; };
  const Case cases[] = {
      {"", 0, "http://r/gif/trending?page=1"},
      {" \t\u3000", 1, "http://r/gif/trending?page=1"},
      {"  cats  ", 3, "http://r/gif/search?page=3&q=cats"},
      {"happy cat", 2, "http://r/gif/search?page=2&q=happy+cat"},
      {"a&q=b", 1, "http://r/gif/search?page=1&q=a%26q%3Db"},
      {"caf\xC3\xA9", 1, "http://r/gif/search?page=1&q=caf%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(gif_search_url("http://r", c.query, c.page), c.url) << c.query;
}

struct HostileAnswer {
  std::string name;
  std::string body;
  bool readable;
};

std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Answers found by fuzzing the GIF reader, and their nearest good neighbours.
const std::vector<HostileAnswer>& hostile_answers() {
  static const std::vector<HostileAnswer> answers = {
      {"number out of range", R"({"results":[{"id":1e400}]})", false},
      {"negative number out of range", "-1e400", false},
      {"arrays 5000 deep", nested(5000, "[", "]"), false},
      {"objects 5000 deep", nested(5000, "{\"a\":", "}"), false},
      {"one level too deep", nested(kMaxJsonDepth + 1, "[", "]"), false},
      {"as deep as allowed", nested(kMaxJsonDepth, "[", "]"), true},
      {"brackets inside strings", R"({"q":"[[[[{{{{\"]]]]"})", true},
      {"huge but finite number", R"({"n":1e300})", true},
  };
  return answers;
}

class MediaHost : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/gif/trending", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("{\"items\":[],\"page\":\"" + req.get_param_value("page") + "\"}", "application/json");
    });
    server_.Get("/gif/search", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/json");
    });
    server_.Get(R"(/answer/(\d+)/gif/search)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(hostile_answers().at(std::stoul(req.matches[1])).body, "application/json");
    });
    server_.Get("/media/small.gif", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("GIF89a-small", "image/gif");
    });
    server_.Get("/media/exact.gif", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(GIF_DOWNLOAD_LIMIT, 'x'), "image/gif");
    });
    server_.Get("/media/huge.gif", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(GIF_DOWNLOAD_LIMIT + 1, 'x'), "image/gif");
    });
    server_.Get("/other/small.gif", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("GIF89a-elsewhere", "image/gif");
    });
    // /media/redirect?to=<location>: a redirect to wherever the test says.
    server_.Get("/media/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"));
    });
    // A relay that moved: /moved/... to the same server, /away/... to another host.
    server_.Get(R"(/(moved|away)(/gif/.*))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string host = req.matches[1] == "moved" ? "127.0.0.1" : "localhost";
      res.set_redirect("http://" + host + ":" + std::to_string(port_) + req.matches[2].str() + "?page=1");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(MediaHost, SearchPassesTheRelayAnswerThrough) {
  const auto answer = gif_search(base(), "", 0);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["page"], "1");
  EXPECT_TRUE((*answer)["items"].is_array());
}

TEST_F(MediaHost, SearchFollowsRedirectsOnlyOnTheSameServer) {
  const auto moved = gif_search(base() + "/moved", "", 1);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["page"], "1");
  const auto away = gif_search(base() + "/away", "", 1);
  ASSERT_FALSE(away);
  EXPECT_NE(away.error().find("redirected away"), std::string::npos) << away.error();
}

TEST_F(MediaHost, SearchFailures) {
  const auto empty = gif_search(base(), "cats", 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("Failed to read JSON: ", 0), 0u) << empty.error();
  const auto missing = gif_search(base() + "/nowhere", "", 1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
}

// Hostile answers are refused with a reason and never throw; what is taken
// can be handed to the page (re-serialized) without running out of stack.
TEST_F(MediaHost, SearchRefusesHostileAnswersWithoutThrowing) {
  const auto& answers = hostile_answers();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& c = answers[i];
    std::expected<nlohmann::json, std::string> answer = std::unexpected("not run");
    ASSERT_NO_THROW(answer = gif_search(base() + "/answer/" + std::to_string(i), "cats", 1)) << c.name;
    ASSERT_EQ(answer.has_value(), c.readable) << c.name << ": " << (answer ? answer->dump() : answer.error());
    if (answer) {
      EXPECT_FALSE(answer->dump().empty()) << c.name;
    } else {
      EXPECT_EQ(answer.error().rfind("Failed to read JSON: ", 0), 0u) << c.name << ": " << answer.error();
    }
  }
}

TEST_F(MediaHost, DownloadsOnlyFromTheMediaHost) {
  const std::string prefix = base() + "/media/";
  const auto gif = download_gif(prefix + "small.gif", prefix);
  ASSERT_TRUE(gif) << gif.error();
  EXPECT_EQ(std::string(gif->begin(), gif->end()), "GIF89a-small");
  for (const std::string& url : {base() + "/MEDIA/small.gif", base() + "/other/small.gif",
                                 prefix.substr(0, prefix.size() - 1), std::string("")}) {
    const auto refused = download_gif(url, prefix);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "unexpected gif url");
  }
}

TEST_F(MediaHost, FollowsRedirectsOnlyWithinTheMediaHost) {
  const std::string prefix = base() + "/media/";
  const auto redirect = [&](const std::string& to) { return prefix + "redirect?to=" + form_urlencode(to); };
  for (const std::string& to : {prefix + "small.gif", std::string("small.gif"), redirect(prefix + "small.gif")}) {
    const auto gif = download_gif(redirect(to), prefix);
    ASSERT_TRUE(gif) << to << ": " << gif.error();
    EXPECT_EQ(std::string(gif->begin(), gif->end()), "GIF89a-small") << to;
  }
  const std::string other_host = "http://localhost:" + std::to_string(port_) + "/media/small.gif";
  for (const std::string& to : {base() + "/other/small.gif", std::string("/other/small.gif"), other_host,
                                redirect(base() + "/other/small.gif")}) {
    const auto refused = download_gif(redirect(to), prefix);
    ASSERT_FALSE(refused) << to << " gave " << std::string(refused->begin(), refused->end());
    EXPECT_NE(refused.error().find("redirected away from the gif host"), std::string::npos) << refused.error();
  }
  std::string chain = prefix + "small.gif";
  for (int hop = 0; hop < 6; ++hop) chain = redirect(chain);
  const auto looping = download_gif(chain, prefix);
  ASSERT_FALSE(looping);
  EXPECT_NE(looping.error().find("too many redirects"), std::string::npos) << looping.error();
}

TEST_F(MediaHost, RefusesAGifOverTheLimitInsteadOfCuttingIt) {
  const std::string prefix = base() + "/media/";
  const auto exact = download_gif(prefix + "exact.gif", prefix);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), GIF_DOWNLOAD_LIMIT);
  const auto huge = download_gif(prefix + "huge.gif", prefix);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "gif is larger than 30 MiB");
}

}  // namespace
}  // namespace tessarin::app

// The relay transport against a local HTTP server: statuses, bodies, headers,
// redirects, decoding, limits and unusable URLs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/transport.h"
#include "local_server.h"

namespace tessarin::client {
namespace {

using testing::LocalServer;

const std::uint8_t kGzipHello[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0xcb,
                                   0x48, 0xcd, 0xc9, 0xc9, 0x57, 0x48, 0x2b, 0xca, 0xcf, 0x55, 0x48,
                                   0x54, 0x48, 0xaf, 0xca, 0x2c, 0x50, 0x48, 0xcc, 0x2b, 0x2e, 0x4f,
                                   0x2d, 0x02, 0x00, 0x21, 0x8e, 0xea, 0x85, 0x18, 0x00, 0x00, 0x00};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& routes = server_.routes();
    routes.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    routes.Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("\x00\x01\xFFz", 4), "application/octet-stream");
    });
    routes.Get("/gzip", [](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      accept_encoding_ = req.get_header_value("Accept-Encoding");
      res.set_header("Content-Encoding", "gzip");
      res.set_content(std::string(reinterpret_cast<const char*>(kGzipHello), sizeof kGzipHello), "text/plain");
    });
    routes.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(left - 1));
      }
    });
    routes.Get("/forbidden", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content("go away", "text/plain");
    });
    routes.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'x'), "application/octet-stream");
    });
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      last_method_ = req.method;
      last_body_ = req.body;
      last_content_type_ = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "<none>";
      last_custom_ = req.get_header_value("X-Test");
      res.set_content("an answer nobody reads", "text/plain");
    };
    routes.Put("/sink", record);
    routes.Post("/sink", record);
    routes.Get("/sink", record);
    routes.Put("/refuse", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    // Plain text: the server sends it gzip-compressed to a client that asks.
    routes.Get(R"(/long/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
    });
    // Elsewhere: the same path on "localhost" instead of the address used.
    auto elsewhere = [this](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("http://localhost:" + std::to_string(server_.port()) + "/sink?" + req.path);
    };
    routes.Get("/elsewhere", elsewhere);
    routes.Post("/elsewhere", elsewhere);
    // Another port: the same host, another server listening there.
    auto other_port = [this](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(other_server_.port()) + "/sink?" + req.path);
    };
    routes.Get("/other-port", other_port);
    routes.Post("/other-port", other_port);
    other_server_.routes().set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mutex_);
      other_server_reached_ = req.path;
    });
    other_server_.start();
    // An answer that never ends, in 64 KiB pieces; notes whether it was read to its end.
    routes.Post("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream",
          [](std::size_t offset, httplib::DataSink& sink) {
            static const std::string piece(64 * 1024, 'e');
            if (offset >= kEndlessBytes) {
              sink.done();
              return true;
            }
            return sink.write(piece.data(), piece.size());
          },
          [this](bool success) {
            std::lock_guard lock(mutex_);
            endless_finished_ = true;
            endless_read_to_end_ = success;
            endless_ended_.notify_all();
          });
    });
    server_.start();
  }

  std::string url(std::string_view path) const { return server_.base_url() + std::string(path); }

  static constexpr std::size_t kEndlessBytes = std::size_t{1} << 30;

  LocalServer server_;
  LocalServer other_server_;
  std::string other_server_reached_;
  static inline std::mutex mutex_;
  static inline std::condition_variable endless_ended_;
  static inline bool endless_finished_ = false;
  static inline bool endless_read_to_end_ = false;
  static inline std::string accept_encoding_;
  std::string last_method_, last_body_, last_content_type_, last_custom_;
};

TEST_F(TransportTest, GetReturnsBodyBytesWhole) {
  auto body = http_get_bytes(url("/bytes"));
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(*body, (Bytes{0x00, 0x01, 0xFF, 'z'}));

  auto empty = http_get_bytes(url("/empty"));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

TEST_F(TransportTest, StatusFailureNamesUrlAndStatus) {
  for (const auto& [path, status] : {std::pair{"/nothing-here", "404"}, std::pair{"/forbidden", "403"}}) {
    auto body = http_get_bytes(url(path));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, RelayError::Kind::Network);
    const std::string shown = body.error().display();
    EXPECT_TRUE(shown.starts_with("network error: ")) << shown;
    EXPECT_NE(shown.find(url(path)), std::string::npos) << shown;
    EXPECT_NE(shown.find(status), std::string::npos) << shown;
  }
}

TEST_F(TransportTest, AsksForGzipAndDecodesIt) {
  auto body = http_get_bytes(url("/gzip"));
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(as_text(*body), "hello from a gzip answer");
  std::lock_guard lock(mutex_);
  EXPECT_NE(accept_encoding_.find("gzip"), std::string::npos);
}

TEST_F(TransportTest, FollowsAtMostFiveRedirects) {
  auto five = http_get_bytes(url("/hop/5"));
  ASSERT_TRUE(five) << five.error().display();
  EXPECT_EQ(as_text(*five), "arrived");

  auto six = http_get_bytes(url("/hop/6"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, RelayError::Kind::Network);
}

TEST_F(TransportTest, PutAndPostSendTheBodyRawAndIgnoreTheAnswer) {
  const Bytes body{'r', 'a', 'w', 0x00, 0xFF};
  for (auto send : {&http_put_bytes, &http_post_bytes}) {
    auto sent = send(url("/sink"), body);
    ASSERT_TRUE(sent) << sent.error().display();
    std::lock_guard lock(mutex_);
    EXPECT_EQ(last_body_, std::string("raw\x00\xFF", 5));
    EXPECT_EQ(last_content_type_, "<none>");
  }
  EXPECT_EQ(last_method_, "POST");
  ASSERT_TRUE(http_put_bytes(url("/sink"), {}));
  EXPECT_EQ(last_method_, "PUT");
  EXPECT_EQ(last_body_, "");
}

TEST_F(TransportTest, PutAnsweredWithServerErrorFails) {
  auto sent = http_put_bytes(url("/refuse"), Bytes{1, 2, 3});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, RelayError::Kind::Network);
  EXPECT_NE(sent.error().text.find("500"), std::string::npos);
}

TEST_F(TransportTest, CarriesExtraHeadersOfAGet) {
  GetOptions options;
  options.headers = {{"X-Test", "a.b.c"}};
  ASSERT_TRUE(http_get_bytes(url("/sink"), options));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(last_custom_, "a.b.c");
}

TEST_F(TransportTest, RefusesAnAnswerLongerThanTheLimit) {
  GetOptions options;
  options.body_limit = 999;
  auto over = http_get_bytes(url("/big"), options);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, RelayError::Kind::Network);

  options.body_limit = 1000;
  auto fits = http_get_bytes(url("/big"), options);
  ASSERT_TRUE(fits) << fits.error().display();
  EXPECT_EQ(fits->size(), 1000u);
}

// Every answer is bounded, by default to what an answer of a few keys or a
// name can be, counting the bytes after gzip decoding.
TEST_F(TransportTest, EveryAnswerIsBoundedAfterDecoding) {
  struct Case {
    std::size_t length;
    std::optional<std::size_t> limit;
    bool fits;
  };
  const Case cases[] = {
      {kSmallAnswerLimit, std::nullopt, true},
      {kSmallAnswerLimit + 1, std::nullopt, false},
      {std::size_t{32} << 20, std::nullopt, false},  // about 32 KiB on the wire
      {std::size_t{2} << 20, std::size_t{2} << 20, true},
      {(std::size_t{2} << 20) + 1, std::size_t{2} << 20, false},
  };
  for (const auto& c : cases) {
    GetOptions options;
    if (c.limit) options.body_limit = *c.limit;
    auto body = http_get_bytes(url("/long/" + std::to_string(c.length)), options);
    ASSERT_EQ(body.has_value(), c.fits) << c.length;
    if (body) {
      EXPECT_EQ(body->size(), c.length);
    } else {
      EXPECT_EQ(body.error().kind, RelayError::Kind::Network);
      EXPECT_NE(body.error().text.find("answer longer than"), std::string::npos) << body.error().display();
    }
  }
}

// The answer to a PUT or POST is not read: one that never ends does not hold
// the operation, whose result is its status.
TEST_F(TransportTest, PostDoesNotReadTheAnswer) {
  ASSERT_TRUE(http_post_bytes(url("/endless"), Bytes{1, 2, 3}));
  std::unique_lock lock(mutex_);
  ASSERT_TRUE(endless_ended_.wait_for(lock, std::chrono::seconds(60), [] { return endless_finished_; }));
  EXPECT_FALSE(endless_read_to_end_);
}

// A redirect to another host, or to another port of the same host, would
// carry the request's headers (the inbox authorisation) and body to another
// server: it is refused, and nothing reaches that server.
TEST_F(TransportTest, RedirectsToAnotherHostOrPortAreRefused) {
  const Bytes body{'s', 'e', 'c', 'r', 'e', 't'};
  for (const char* path : {"/elsewhere", "/other-port"}) {
    HttpRequest get;
    get.url = url(path);
    get.headers = {{"X-Test", "credentials"}};
    HttpRequest post;
    post.method = HttpMethod::Post;
    post.url = url(path);
    post.body = body;
    for (const HttpRequest* request : {&get, &post}) {
      auto response = relay_agent().send(*request);
      ASSERT_FALSE(response.has_value()) << path << " " << (response ? std::to_string(response->status) : "");
      EXPECT_EQ(response.error().kind, RelayError::Kind::Network) << path;
      EXPECT_NE(response.error().text.find("another host"), std::string::npos) << response.error().display();
    }
  }
  std::lock_guard lock(mutex_);
  EXPECT_EQ(last_method_, "");
  EXPECT_EQ(last_custom_, "");
  EXPECT_EQ(last_body_, "");
  EXPECT_EQ(other_server_reached_, "");
}

TEST(TransportFailureTest, ClosedPortIsANetworkError) {
  const std::string target = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/trustroot";
  auto body = http_get_bytes(target);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, RelayError::Kind::Network);
  EXPECT_TRUE(body.error().display().starts_with("network error: "));
  EXPECT_FALSE(http_post_bytes(target, Bytes{1}));
}

TEST(TransportFailureTest, UnusableBaseUrlFailsEveryRequest) {
  for (const char* base : {"", "not a url", "relay.example.org", "ftp://127.0.0.1", "http://", "http://[::1"}) {
    const std::string target = std::string(base) + "/pow";
    auto got = http_get_bytes(target);
    ASSERT_FALSE(got) << base;
    EXPECT_EQ(got.error().kind, RelayError::Kind::Network) << base;
    auto put = http_put_bytes(target, Bytes{1});
    ASSERT_FALSE(put) << base;
    EXPECT_EQ(put.error().kind, RelayError::Kind::Network) << base;
  }
}

TEST(RelayAgentTest, TwoFirstUsesShareOneAgent) {
  std::atomic<const RelayAgent*> seen[2] = {nullptr, nullptr};
  std::thread first([&] { seen[0] = &relay_agent(); });
  std::thread second([&] { seen[1] = &relay_agent(); });
  first.join();
  second.join();
  EXPECT_EQ(seen[0].load(), seen[1].load());
  EXPECT_EQ(seen[0].load(), &relay_agent());
}

}  // namespace
}  // namespace tessarin::client

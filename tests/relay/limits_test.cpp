// The relay binary under hostile or heavy traffic: bodies over the limit in
// any framing, slow and idle connections, and a SIGKILL in the middle of load.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "relay/server.h"
#include "relay_fixture.h"

namespace tessarin::relay {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kBytes = "application/octet-stream";

// tessarin-relay as its own process on a state folder, so that its memory can
// be read and it can be killed.
class RelayBinary : public RelayProcess {
 public:
  explicit RelayBinary(const std::filesystem::path& state)
      : RelayProcess({relay_binary_path(), "--port", "0", "--state", state.string(), "--pow-difficulty", "0"}) {}

  // A line of /proc/<pid>/status in KiB: "VmRSS" now, "VmHWM" at its peak.
  std::uint64_t memory_kib(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
  }
};

// Sends a chunked body of up to `total` bytes until the relay stops reading
// or answers; returns the status line (empty when the connection was reset
// first) and how much was sent.
std::pair<std::string, std::uint64_t> send_chunked(std::uint16_t port, const std::string& method,
                                                   const std::string& path, std::uint64_t total) {
  int fd = connect_to_relay(port);
  if (fd < 0) return {"no connection", 0};
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::uint64_t sent = 0;
  const std::string piece(64 * 1024, 'z');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  bool open = send_all(fd, head);
  while (open && sent < total) {
    pollfd answered{fd, POLLIN, 0};
    if (::poll(&answered, 1, 0) > 0) break;
    open = send_all(fd, size_line) && send_all(fd, piece) && send_all(fd, "\r\n");
    if (open) sent += piece.size();
  }
  std::string answer;
  char buffer[512];
  pollfd readable{fd, POLLIN, 0};
  while (answer.find("\r\n") == std::string::npos && ::poll(&readable, 1, 5000) > 0) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {answer.substr(0, answer.find("\r\n")), sent};
}

TEST(RelayLimits, BodiesOverTheLimitAreRefusedWithoutTheMemory) {
  // The relay hangs up on a refused body; writing on must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  TemporaryFolder folder;
  RelayBinary relay(folder.path);
  ASSERT_NE(relay.port, 0);
  auto http = relay.client();
  ASSERT_EQ(status_of(http.Get("/pow")), 200);
  const std::uint64_t peak_before = relay.memory_kib("VmHWM");

  // Bodies announced by nothing but their chunks, to requests that take a
  // body and to ones that take none.
  const struct {
    const char* method;
    std::string path;
    std::uint64_t size;
  } chunked[] = {
      {"POST", "/messages/" + std::string(32, 'a'), 400ull << 20},
      {"PUT", "/prekey/" + std::string(32, 'a'), 50ull << 20},
      {"POST", "/prekey/" + std::string(32, 'a'), 50ull << 20},
      {"POST", "/nowhere", 50ull << 20},
  };
  for (const auto& c : chunked) {
    auto [status, sent] = send_chunked(relay.port, c.method, c.path, c.size);
    EXPECT_TRUE(status.empty() || status == "HTTP/1.1 413 Payload Too Large") << c.method << " " << c.path << ": " << status;
    EXPECT_LT(sent, 16ull << 20) << c.method << " " << c.path << ": the relay kept reading past the limit";
  }

  // Compressed bodies are refused whatever they would inflate to.
  for (const char* encoding : {"gzip", "deflate", "br"}) {
    httplib::Headers headers = {{"Content-Encoding", encoding}};
    auto answer = http.Post(("/messages/" + std::string(32, 'a')).c_str(), headers, std::string(1000, '\0'), kBytes);
    EXPECT_EQ(status_of(answer), 415) << encoding;
    }

  // A large blob in and out is streamed: it is never held in memory whole.
  const std::string blob(64u << 20, 'b');
  const std::string path = "/blob/" + std::string(32, 'c');
  ASSERT_EQ(status_of(http.Put(path.c_str(), blob, kBytes)), 200);
  auto fetched = http.Get(path.c_str());
  ASSERT_EQ(status_of(fetched), 200);
  EXPECT_TRUE(fetched->body == blob);

  const std::uint64_t growth_kib = relay.memory_kib("VmHWM") - peak_before;
  EXPECT_LT(growth_kib, 32u * 1024) << "peak memory grew by " << growth_kib / 1024 << " MiB";
  EXPECT_EQ(status_of(http.Get("/pow")), 200);
}

// Connections that trickle a request one byte at a time, and connections
// that send nothing, do not keep a normal request from being answered.
TEST(RelayLimits, SlowAndIdleConnectionsDoNotStallOthers) {
  RunningRelay relay(config_with(0));
  std::atomic<bool> stop{false};
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(connect_to_relay(relay.port));
  std::vector<std::thread> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&relay, &stop] {
      int fd = connect_to_relay(relay.port);
      const std::string head = "GET /pow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      for (std::size_t sent = 0; !stop; ++sent) {
        if (!send_all(fd, std::string_view(sent < head.size() ? &head[sent] : "a", 1))) break;
        for (int wait = 0; wait < 25 && !stop; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::close(fd);
    });
  }
  // The slow connections are all in by now (each sent its first byte).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto http = relay.client();
  http.set_connection_timeout(1, 0);
  http.set_read_timeout(1, 0);
  for (int probe = 0; probe < 5; ++probe) {
    const auto start = Clock::now();
    EXPECT_EQ(status_of(http.Get("/pow")), 200) << "probe " << probe;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "probe " << probe;
  }
  stop = true;
  for (auto& thread : slow) thread.join();
  for (int fd : idle) ::close(fd);
}

// Reads one answer (status line, headers and a body of its Content-Length)
// from a raw connection and returns its status line; "closed" when the relay
// hung up first, "silent" when nothing came within five seconds.
std::string read_answer(int fd) {
  std::string answer;
  std::optional<std::size_t> length;
  std::size_t head_end = std::string::npos;
  char buffer[4096];
  pollfd readable{fd, POLLIN, 0};
  while (!length || answer.size() < head_end + *length) {
    if (::poll(&readable, 1, 5000) <= 0) return "silent";
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "closed";
    answer.append(buffer, static_cast<std::size_t>(n));
    if (head_end != std::string::npos) continue;
    head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    head_end += 4;
    auto field = answer.find("Content-Length: ");
    length = field < head_end ? std::stoull(answer.substr(field + 16)) : 0;
  }
  return answer.substr(0, answer.find("\r\n"));
}

// A refusal that leaves the body unread ends the connection, so the rest of
// the body is never read as requests of its own.
TEST(RelayLimits, RefusedBodiesEndTheirConnection) {
  ::signal(SIGPIPE, SIG_IGN);
  RunningRelay relay(config_with(0));
  const std::string post = "POST /messages/" + std::string(32, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string smuggled = "GET /pow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {post + "Content-Length: 2000000\r\n\r\n" + smuggled, "HTTP/1.1 413"},
      {post + "Transfer-Encoding: chunked\r\n\r\n100001\r\n" + std::string(0x100001, 'z') + "\r\n" + smuggled,
       "HTTP/1.1 413"},
      {post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       "HTTP/1.1 415"},
      {"PUT /blob/not-an-id HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    const int fd = connect_to_relay(relay.port);
    ASSERT_GE(fd, 0);
    send_all(fd, c.request);  // the relay may hang up before it has all
    std::string status = read_answer(fd);
    EXPECT_TRUE(status.starts_with(c.status)) << c.request.substr(0, 60) << ": " << status;
    EXPECT_EQ(read_answer(fd), "closed") << c.request.substr(0, 60);
    ::close(fd);
  }
}

// The relay's configuration with shorter request deadlines.
RelayConfig config_with_deadlines(std::chrono::milliseconds headers,
                                  std::chrono::milliseconds body = RequestDeadlines{}.body,
                                  std::chrono::milliseconds blob_body = RequestDeadlines{}.blob_body) {
  RelayConfig config = config_with(0);
  config.deadlines.headers = headers;
  config.deadlines.body = body;
  config.deadlines.blob_body = blob_body;
  return config;
}

// A connection trickling its headers, each byte well within the read
// timeout, is closed at the header deadline without an answer, while other
// requests are answered at once.
TEST(RelayDeadlines, HeadersTrickledPastTheirDeadlineEndTheConnection) {
  RunningRelay relay(config_with_deadlines(std::chrono::milliseconds(500)));
  const int fd = connect_to_relay(relay.port);
  ASSERT_GE(fd, 0);
  const std::string head = "GET /pow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  const auto start = Clock::now();
  Clock::duration open_for{};
  std::string received;
  std::thread trickle([&] {
    for (std::size_t sent = 0; Clock::now() < start + std::chrono::seconds(10); ++sent) {
      send_all(fd, std::string_view(sent < head.size() ? &head[sent] : "a", 1));
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 20) <= 0) continue;
      char buffer[512];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;  // closed or reset by the relay
      received.append(buffer, static_cast<std::size_t>(n));
    }
    open_for = Clock::now() - start;
  });
  auto http = relay.client();
  http.set_connection_timeout(1, 0);
  http.set_read_timeout(1, 0);
  for (int probe = 0; probe < 3; ++probe) {
    const auto sent = Clock::now();
    EXPECT_EQ(status_of(http.Get("/pow")), 200) << "probe " << probe;
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1)) << "probe " << probe;
  }
  trickle.join();
  ::close(fd);
  EXPECT_GE(open_for, std::chrono::milliseconds(500));
  EXPECT_LT(open_for, std::chrono::seconds(5)) << "the trickling connection was not closed at its deadline";
  EXPECT_EQ(received, "");
}

// The header deadline is each request's own, counted from its first byte: a
// keep-alive connection may idle between requests for longer than the
// deadline, and headers may come in pieces within it.
TEST(RelayDeadlines, KeepAliveRequestsEachHaveTheirOwnDeadline) {
  RunningRelay relay(config_with_deadlines(std::chrono::milliseconds(600)));
  const int fd = connect_to_relay(relay.port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /pow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(send_all(fd, request.substr(0, 12))) << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(send_all(fd, request.substr(12))) << "request " << i;
    EXPECT_EQ(read_answer(fd), "HTTP/1.1 200 OK") << "request " << i;
  }
  ::close(fd);
}

// A body's deadline runs from the end of its headers: a blob upload that is
// slow but steady is stored although it outlasts the header and small-body
// deadlines; a small body still arriving past its deadline gets 408 and its
// connection is closed.
TEST(RelayDeadlines, BodiesHaveTheirOwnDeadlines) {
  ::signal(SIGPIPE, SIG_IGN);
  RunningRelay relay(config_with_deadlines(std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                                           std::chrono::seconds(10)));
  const struct {
    std::string request_line;
    std::string status;
  } cases[] = {
      {"PUT /blob/" + std::string(32, 'd') + " HTTP/1.1", "HTTP/1.1 200"},
      {"POST /messages/" + std::string(32, 'a') + " HTTP/1.1", "HTTP/1.1 408"},
      {"PUT /prekey/" + std::string(32, 'a') + " HTTP/1.1", "HTTP/1.1 408"},
  };
  for (const auto& c : cases) {
    const int fd = connect_to_relay(relay.port);
    ASSERT_GE(fd, 0);
    const std::string body(12, 'x');
    ASSERT_TRUE(send_all(fd, c.request_line + "\r\nHost: 127.0.0.1\r\nContent-Length: 12\r\n\r\n"));
    // A byte every 80 ms: about a second in all, until the relay answers.
    for (char byte : body) {
      pollfd answered{fd, POLLIN, 0};
      if (::poll(&answered, 1, 80) > 0 || !send_all(fd, std::string_view(&byte, 1))) break;
    }
    std::string status = read_answer(fd);
    EXPECT_TRUE(status.starts_with(c.status)) << c.request_line << ": " << status;
    if (c.status != "HTTP/1.1 200") {
      EXPECT_EQ(read_answer(fd), "closed") << c.request_line;
    }
    ::close(fd);
  }
  auto http = relay.client();
  EXPECT_EQ(http.Get(("/blob/" + std::string(32, 'd')).c_str())->body, std::string(12, 'x'));
}

// Posts and blob uploads from several threads; the relay is killed with
// SIGKILL partway. Restarted on its folder it still has every message and
// blob it acknowledged, each message once.
TEST(RelayLimits, SigkillDuringLoadLosesNothingAcknowledged) {
  TemporaryFolder folder;
  Account alice = new_account();
  const std::string inbox = "/messages/" + alice.account_id();
  std::mutex mutex;
  std::set<std::string> acknowledged_messages;
  std::map<std::string, std::string> acknowledged_blobs;
  {
    RelayBinary relay(folder.path);
    ASSERT_NE(relay.port, 0);
    {
      auto http = relay.client();
      publish(http, alice, 1);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int t = 0; t < 8; ++t) {
      load.emplace_back([&, t] {
        auto http = relay.client();
        for (int i = 0; !stop; ++i) {
          std::string message = "message " + std::to_string(t) + "/" + std::to_string(i) + std::string(200, 'm');
          if (status_of(http.Post(inbox.c_str(), message, kBytes)) != 200) continue;
          std::lock_guard lock(mutex);
          acknowledged_messages.insert(message);
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      load.emplace_back([&, t] {
        auto http = relay.client();
        for (int i = 0; !stop; ++i) {
          char id[33];
          std::snprintf(id, sizeof id, "%016x%016x", t + 1, i);
          std::string blob(50'000 + 1000 * (i % 50), static_cast<char>('a' + i % 26));
          if (status_of(http.Put((std::string("/blob/") + id).c_str(), blob, kBytes)) != 200) continue;
          std::lock_guard lock(mutex);
          acknowledged_blobs.emplace(id, std::move(blob));
        }
      });
    }
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if ((acknowledged_messages.size() >= 300 && acknowledged_blobs.size() >= 10) || Clock::now() > give_up) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    relay.end(SIGKILL);
    stop = true;
    for (auto& thread : load) thread.join();
  }
  ASSERT_GE(acknowledged_messages.size(), 300u);

  RelayBinary restarted(folder.path);
  ASSERT_NE(restarted.port, 0);
  auto http = restarted.client();
  auto answer = http.Get(inbox.c_str(), inbox_auth(alice, 0));
  ASSERT_EQ(status_of(answer), 200);
  auto items = signal::split_frames(body_of(answer));
  ASSERT_TRUE(items.has_value());
  std::multiset<std::string> kept;
  for (const Bytes& item : *items) kept.insert(text_of(item));
  for (const std::string& message : acknowledged_messages) {
    EXPECT_EQ(kept.count(message), 1u) << message.substr(0, 20);
  }
  for (const auto& [id, blob] : acknowledged_blobs) {
    auto fetched = http.Get(("/blob/" + id).c_str());
    EXPECT_EQ(status_of(fetched), 200) << id;
    EXPECT_TRUE(fetched && fetched->body == blob) << id;
  }
}

}  // namespace
}  // namespace tessarin::relay

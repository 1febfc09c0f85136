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

// Eight full inboxes (64 MiB each) fetched at once: each answer is a few
// megabytes and the rest waits, so the relay stays small however much is queued.
TEST(RelayLimits, ConcurrentFullInboxFetchesKeepTheRelaySmall) {
  TemporaryFolder folder;
  RelayBinary relay(folder.path);
  ASSERT_NE(relay.port, 0);
  constexpr std::size_t kInboxes = 8;
  constexpr std::size_t kMessagesEach = 64;
  const std::string sealed(kMaxSealedMessageSize - 64, 's');
  std::vector<Account> accounts;
  for (std::size_t i = 0; i < kInboxes; ++i) {
    accounts.push_back(new_account());
    auto http = relay.client();
    publish(http, accounts.back(), 1);
  }
  std::vector<std::thread> posters;
  std::atomic<int> refused{0};
  for (const Account& account : accounts) {
    posters.emplace_back([&relay, &account, &sealed, &refused] {
      auto http = relay.client();
      http.set_keep_alive(true);
      const std::string path = "/messages/" + account.account_id();
      for (std::size_t m = 0; m < kMessagesEach; ++m) {
        if (status_of(http.Post(path.c_str(), sealed, kBytes)) != 200) ++refused;
      }
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_EQ(refused, 0);
  const std::uint64_t peak_posted_kib = relay.memory_kib("VmHWM");

  std::vector<std::thread> fetchers;
  std::vector<std::size_t> fetched(kInboxes, 0);
  for (std::size_t i = 0; i < kInboxes; ++i) {
    fetchers.emplace_back([&relay, &accounts, &fetched, i] {
      auto http = relay.client();
      auto answer = http.Get(("/messages/" + accounts[i].account_id()).c_str(), inbox_auth(accounts[i], 0));
      auto items = wire::split_frames(body_of(answer));
      fetched[i] = status_of(answer) == 200 && items ? items->size() : 0;
    });
  }
  for (auto& fetcher : fetchers) fetcher.join();
  for (std::size_t i = 0; i < kInboxes; ++i) {
    EXPECT_GT(fetched[i], 0u) << "inbox " << i;
    EXPECT_LT(fetched[i], kMessagesEach) << "inbox " << i << " was answered whole";
  }
  const std::uint64_t peak_kib = relay.memory_kib("VmHWM");
  // Eight answers of at most 4 MiB, each held about twice.
  EXPECT_LT(peak_kib - peak_posted_kib, 96u * 1024) << "the fetches took " << (peak_kib - peak_posted_kib) / 1024 << " MiB";
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator holds freed memory back for a while, so the
  // relay's whole size counts only without it.
  EXPECT_LT(peak_kib, 128u * 1024) << "the relay's memory peaked at " << peak_kib / 1024 << " MiB";
#endif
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

// The relay's configuration with its deadlines on `clock`.
RelayConfig config_on_clock(const TestClock& clock) {
  RelayConfig config = config_with(0);
  config.deadlines.now = clock.source();
  return config;
}

// Whether the relay hung up (or answered and hung up) within `wait` of real
// time; what it sent is appended to `received`.
bool closed_within(int fd, std::chrono::milliseconds wait, std::string& received) {
  pollfd readable{fd, POLLIN, 0};
  while (::poll(&readable, 1, static_cast<int>(wait.count())) > 0) {
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return false;
}

// Moves the clock a second at a time, calling `step` before each move, until
// the relay hangs up on `fd` or `limit` has passed on the clock. After each
// move the relay gets a moment of real time to hang up, and from `due` on
// (when it should) ample time. Answers how far the clock moved; `received`
// gets what the relay sent.
std::chrono::seconds seconds_until_closed(TestClock& clock, int fd, std::chrono::seconds due,
                                          std::chrono::seconds limit, std::string& received,
                                          const std::function<void()>& step = [] {}) {
  std::chrono::seconds moved{0};
  while (moved < limit) {
    step();
    clock.advance(std::chrono::seconds(1));
    ++moved;
    const auto wait = moved < due ? std::chrono::milliseconds(100) : std::chrono::milliseconds(3000);
    if (closed_within(fd, wait, received)) return moved;
  }
  return moved + std::chrono::seconds(1000);
}

// A connection trickling its headers, each byte well within the read
// timeout, is closed without an answer at the header deadline (10 s on the
// relay's clock), never before; other requests are answered meanwhile.
TEST(RelayDeadlines, HeadersTrickledPastTheirDeadlineEndTheConnection) {
  TestClock clock;
  RunningRelay relay(config_on_clock(clock));
  const int fd = connect_to_relay(relay.port);
  ASSERT_GE(fd, 0);
  const std::string head = "GET /pow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  ASSERT_TRUE(send_all(fd, head.substr(0, 1)));
  std::size_t sent = 1;
  auto http = relay.client();
  std::string received;
  auto moved = seconds_until_closed(clock, fd, std::chrono::seconds(10), std::chrono::seconds(30), received, [&] {
    send_all(fd, std::string_view(sent < head.size() ? &head[sent] : "a", 1));
    ++sent;
    EXPECT_EQ(status_of(http.Get("/pow")), 200);
  });
  ::close(fd);
  EXPECT_GE(moved, std::chrono::seconds(10)) << "closed before its deadline";
  EXPECT_LE(moved, std::chrono::seconds(15)) << "not closed at its deadline";
  EXPECT_EQ(received, "");
}

// The header deadline is each request's own, counted from its first byte: a
// keep-alive connection may take most of it for each of several requests,
// and idle between them, for longer than the deadline in all.
TEST(RelayDeadlines, KeepAliveRequestsEachHaveTheirOwnDeadline) {
  TestClock clock;
  RunningRelay relay(config_on_clock(clock));
  const int fd = connect_to_relay(relay.port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /pow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    if (i > 0) clock.advance(std::chrono::seconds(4));  // idle, within the 5 s keep-alive
    ASSERT_TRUE(send_all(fd, request.substr(0, 12))) << "request " << i;
    clock.advance(std::chrono::seconds(8));  // within the 10 s of each read and of the headers
    ASSERT_TRUE(send_all(fd, request.substr(12))) << "request " << i;
    EXPECT_EQ(read_answer(fd), "HTTP/1.1 200 OK") << "request " << i;
  }
  ::close(fd);
}

// A body's deadline runs from the end of its headers: a blob upload that is
// slow but steady is stored although it outlasts the small-body deadline (20 s);
// a small body still arriving past its deadline gets 408 and its connection
// is closed.
TEST(RelayDeadlines, BodiesHaveTheirOwnDeadlines) {
  ::signal(SIGPIPE, SIG_IGN);
  TestClock clock;
  RunningRelay relay(config_on_clock(clock));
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
    // A byte every 3 s on the relay's clock: 36 s in all, until the relay answers.
    for (char byte : body) {
      pollfd answered{fd, POLLIN, 0};
      if (::poll(&answered, 1, 50) > 0 || !send_all(fd, std::string_view(&byte, 1))) break;
      clock.advance(std::chrono::seconds(3));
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

// A body that stops arriving gets 408 once a read has waited the read
// timeout (10 s on the relay's clock), long before the body's own deadline:
// a small body the relay gathers, and a blob upload its handler streams.
TEST(RelayDeadlines, SilentBodiesTimeOutAtTheReadTimeout) {
  ::signal(SIGPIPE, SIG_IGN);
  TestClock clock;
  RunningRelay relay(config_on_clock(clock));
  Account alice = new_account();
  {
    auto http = relay.client();
    publish(http, alice, 1);
  }
  const struct {
    std::string head;
    std::string body_start;
  } cases[] = {
      {"POST /messages/" + alice.account_id() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n",
       std::string(10, 'm')},
      {"PUT /blob/" + std::string(32, 'e') + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3000000\r\n\r\n",
       std::string(100000, 'b')},
  };
  for (const auto& c : cases) {
    const int fd = connect_to_relay(relay.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.head + c.body_start));
    std::string received;
    auto moved = seconds_until_closed(clock, fd, std::chrono::seconds(10), std::chrono::seconds(30), received);
    ::close(fd);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 408")) << c.head.substr(0, 30) << ": " << received.substr(0, 40);
    EXPECT_GE(moved, std::chrono::seconds(10)) << c.head.substr(0, 30);
    EXPECT_LT(moved, std::chrono::seconds(18)) << c.head.substr(0, 30) << ": waited for the body's deadline";
  }
}

// Hundreds of connections that sent part of a request, and idle ones, hold
// no worker: while none of them reaches a deadline (the relay's clock stands
// still), new requests are still answered, at once or not at all.
TEST(RelayLimits, StalledConnectionsLeaveTheWorkersFree) {
  TestClock clock;
  RunningRelay relay(config_on_clock(clock));
  Account alice = new_account();
  {
    auto http = relay.client();
    publish(http, alice, 1);
  }
  const std::string partial_head = "GET /pow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a";
  const std::string partial_body = "POST /messages/" + alice.account_id() +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nabc";
  std::vector<int> stalled;
  for (std::size_t i = 0; i < 2 * kWorkerThreads + 100; ++i) {
    const int fd = connect_to_relay(relay.port);
    ASSERT_GE(fd, 0);
    if (i % 3 == 0) {
      ASSERT_TRUE(send_all(fd, partial_head));
    } else if (i % 3 == 1) {
      ASSERT_TRUE(send_all(fd, partial_body));
    }
    stalled.push_back(fd);
  }
  auto http = relay.client();
  http.set_read_timeout(10, 0);  // far beyond what an answer takes: a bound on failure only
  for (int probe = 0; probe < 5; ++probe) {
    EXPECT_EQ(status_of(http.Get("/pow")), 200) << "probe " << probe;
    EXPECT_EQ(status_of(http.Post(("/messages/" + alice.account_id()).c_str(), "probe", kBytes)), 200)
        << "probe " << probe;
  }
  for (int fd : stalled) ::close(fd);
}

// A plain TCP connection to the relay from another loopback address.
int connect_from(std::uint32_t host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(host);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One address may hold only so many connections: more are closed as they
// come, while other addresses are served as before.
TEST(RelayLimits, ConnectionsPerAddressAreCapped) {
  TestClock clock;
  RelayConfig config = config_on_clock(clock);
  config.connections_per_address = 10;
  RunningRelay relay(std::move(config));
  constexpr std::uint32_t kFlooder = 0x7f000002;  // 127.0.0.2
  std::vector<int> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(connect_from(kFlooder, relay.port));
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(send_all(held.back(), "GET /pow HTTP/1.1\r\n"));
  }
  std::string received;
  const int over = connect_from(kFlooder, relay.port);
  ASSERT_GE(over, 0);
  EXPECT_TRUE(closed_within(over, std::chrono::milliseconds(5000), received)) << "the eleventh stayed open";
  ::close(over);
  for (int fd : held) EXPECT_FALSE(closed_within(fd, std::chrono::milliseconds(10), received));

  auto http = relay.client();
  EXPECT_EQ(status_of(http.Get("/pow")), 200) << "another address was refused";
  // A connection of the flooding address that ends makes room for another.
  ::close(held.back());
  held.pop_back();
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    const int fd = connect_from(kFlooder, relay.port);
    send_all(fd, "GET /pow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    admitted = read_answer(fd) == "HTTP/1.1 200 OK";
    ::close(fd);
  }
  EXPECT_TRUE(admitted);
  for (int fd : held) ::close(fd);
  EXPECT_EQ(received, "");
}

// One address may stream only so many bodies at once: past that, another
// upload is refused with 503 at once; once one ends, uploads are taken again.
TEST(RelayLimits, StreamedUploadsPerAddressAreCapped) {
  ::signal(SIGPIPE, SIG_IGN);
  TestClock clock;
  RunningRelay relay(config_on_clock(clock));
  auto start_upload = [&relay](int n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", 0xb10b0000 + n);
    const int fd = connect_to_relay(relay.port);
    // Larger than the relay gathers before a worker takes it: streamed.
    send_all(fd, std::string("PUT /blob/") + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3000000\r\n\r\nxyz");
    return fd;
  };
  std::vector<int> uploads;
  std::string received;
  for (int n = 0; n < 16; ++n) {
    uploads.push_back(start_upload(n));
    EXPECT_FALSE(closed_within(uploads.back(), std::chrono::milliseconds(50), received)) << "upload " << n;
  }
  const int refused = start_upload(16);
  EXPECT_EQ(read_answer(refused), "HTTP/1.1 503 Service Unavailable");
  ::close(refused);

  ::close(uploads.front());
  uploads.erase(uploads.begin());
  // The relay sees the close when it next reads that upload; until then a
  // new upload may still be refused, so a few tries are allowed.
  bool taken = false;
  for (int attempt = 0; attempt < 50 && !taken; ++attempt) {
    const int fd = start_upload(17 + attempt);
    std::string answer;
    taken = !closed_within(fd, std::chrono::milliseconds(100), answer);
    if (taken) uploads.push_back(fd);
    else ::close(fd);
  }
  EXPECT_TRUE(taken);
  for (int fd : uploads) ::close(fd);
  EXPECT_EQ(received, "");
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
  auto items = wire::split_frames(body_of(answer));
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

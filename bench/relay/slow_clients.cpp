// Slow and idle clients against a running relay, and how long everyone
// else's requests take meanwhile. From one attacking address (127.0.0.2 by
// default, a loopback address of its own), `--loris` connections send their
// request headers a byte at a time and `--slow-bodies` connections send whole
// headers and then their body a byte at a time (half of them message posts,
// half blob uploads); each sends a byte every second and reconnects as soon
// as the relay closes it. Meanwhile `--probes` clients from 127.0.0.1 ask for
// "/pow" and post 1 KiB messages, on kept-alive connections and on new ones,
// one request after another, for `--seconds` after a warm-up of 2 s.
//
//   bench_relay_slow --port N [--loris 1000] [--slow-bodies 200] [--probes 4]
//                    [--seconds 15] [--attacker-host 2]
//
// Everything goes to 127.0.0.1 and stops after the warm-up plus `--seconds`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/figures.h"
#include "bench/relay/relay_requests.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::Bytes;
using tessarin::bench::percentile;
using tessarin::bench::publish;
using tessarin::signal::Account;

struct Options {
  int port = 0;
  int loris = 1000;
  int slow_bodies = 200;
  int probes = 4;
  int seconds = 15;
  int attacker_host = 2;  // the attacker's address is 127.0.0.<this>
};

// One slow connection: the bytes it sends, one a second, and where it is.
struct Slow {
  int fd = -1;
  std::string script;
  std::size_t sent = 0;
  Clock::time_point next;
};

class Attacker {
 public:
  Attacker(const Options& options, std::string recipient) : options_(options), recipient_(std::move(recipient)) {}

  void run(const std::atomic<bool>& stop) {
    for (int i = 0; i < options_.loris + options_.slow_bodies; ++i) {
      Slow slow;
      slow.script = script_for(i);
      // Spread over the first second, so the bytes come evenly.
      slow.next = Clock::now() + std::chrono::milliseconds(i % 1000);
      open(slow);
      slows_.push_back(std::move(slow));
    }
    while (!stop) {
      const auto now = Clock::now();
      for (Slow& slow : slows_) {
        if (now < slow.next) continue;
        slow.next = now + std::chrono::seconds(1);
        if (!alive(slow) || !send_next(slow)) {
          ::close(slow.fd);
          ++reconnects;
          open(slow);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (Slow& slow : slows_) ::close(slow.fd);
  }

  std::atomic<long> reconnects{0};
  std::atomic<long> bytes{0};

 private:
  std::string script_for(int i) const {
    const std::string host = "Host: 127.0.0.1\r\n";
    if (i < options_.loris) return "GET /pow HTTP/1.1\r\n" + host + "X-Slow: " + std::string(100000, 'a');
    if (i % 2 == 0) {
      return "POST /messages/" + recipient_ + " HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n" +
             std::string(1000, 'b');
    }
    char id[33];
    std::snprintf(id, sizeof id, "%032x", 0x51000000 + i);
    return std::string("PUT /blob/") + id + " HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n" +
           std::string(100000, 'c');
  }

  void open(Slow& slow) {
    slow.sent = 0;
    slow.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>(options_.attacker_host));
    ::bind(slow.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(slow.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // Whether the relay has kept the connection open; reads any answer it sent.
  static bool alive(Slow& slow) {
    char buffer[512];
    for (;;) {
      ssize_t n = ::recv(slow.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN);
    }
  }

  bool send_next(Slow& slow) {
    if (slow.sent >= slow.script.size()) return true;  // all sent: it waits
    // Headers go whole for the slow bodies; the loris sends them bytewise too.
    std::size_t head_end = slow.script.find("\r\n\r\n");
    std::size_t count = slow.sent == 0 && head_end != std::string::npos ? head_end + 4 : 1;
    ssize_t n = ::send(slow.fd, slow.script.data() + slow.sent, count, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS;
    slow.sent += static_cast<std::size_t>(n);
    bytes += n;
    return true;
  }

  const Options options_;
  const std::string recipient_;
  std::vector<Slow> slows_;
};

httplib::Client probe_client(int port) {
  httplib::Client http("127.0.0.1", port);
  http.set_keep_alive(true);
  http.set_tcp_nodelay(true);
  http.set_connection_timeout(10, 0);
  http.set_read_timeout(10, 0);
  http.set_write_timeout(10, 0);
  return http;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  tessarin::bench::read_flags(argc, argv,
                              {{"--port", &options.port},
                               {"--loris", &options.loris},
                               {"--slow-bodies", &options.slow_bodies},
                               {"--probes", &options.probes},
                               {"--seconds", &options.seconds},
                               {"--attacker-host", &options.attacker_host}},
                              "bench_relay_slow --port N [--loris N] [--slow-bodies N] [--probes N] [--seconds N] "
                              "[--attacker-host N]");
  if (options.port <= 0 || options.seconds <= 0 || options.seconds > 300 || options.loris + options.slow_bodies > 20000 ||
      options.attacker_host < 2 || options.attacker_host > 254) {
    std::fprintf(stderr, "bad options\n");
    return 2;
  }
  // One descriptor per slow connection.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  auto created = Account::create();
  {
    auto http = probe_client(options.port);
    if (!created || !publish(http, created->account)) {
      std::fprintf(stderr, "cannot publish the probes' recipient\n");
      return 1;
    }
  }
  const std::string inbox = "/messages/" + created->account.account_id();

  std::atomic<bool> stop_attack{false};
  Attacker attacker(options, created->account.account_id());
  std::thread attack([&] { attacker.run(stop_attack); });
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::mutex samples_mutex;
  std::vector<double> samples;
  std::atomic<int> failed{0};
  const auto until = Clock::now() + std::chrono::seconds(options.seconds);
  // The probes' messages are taken as they come, so their inbox never fills.
  std::thread fetcher([&] {
    auto http = probe_client(options.port);
    std::uint64_t timestamp = tessarin::signal::now_millis();
    while (Clock::now() < until) {
      timestamp = std::max(timestamp + 1, tessarin::signal::now_millis());
      tessarin::bench::fetch_inbox(http, created->account, timestamp);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<std::thread> probes;
  for (int p = 0; p < options.probes; ++p) {
    probes.emplace_back([&] {
      auto kept = probe_client(options.port);
      const std::string body(1024, 'p');
      std::vector<double> mine;
      for (int i = 0; Clock::now() < until; ++i) {
        // Every fourth request on a new connection, so accepting is measured too.
        auto fresh = probe_client(options.port);
        httplib::Client& http = i % 4 == 3 ? fresh : kept;
        const auto sent = Clock::now();
        auto answer = i % 2 == 0 ? http.Get("/pow") : http.Post(inbox.c_str(), body, "application/octet-stream");
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (!answer || answer->status != 200) ++failed;
      }
      std::lock_guard lock(samples_mutex);
      samples.insert(samples.end(), mine.begin(), mine.end());
    });
  }
  for (auto& probe : probes) probe.join();
  fetcher.join();
  stop_attack = true;
  attack.join();

  std::printf("attack from 127.0.0.%d: %d slow-header and %d slow-body connections, %ld reconnects, %ld bytes\n",
              options.attacker_host, options.loris, options.slow_bodies, attacker.reconnects.load(),
              attacker.bytes.load());
  std::printf("probes from 127.0.0.1: %zu requests in %d s, %d failed\n", samples.size(), options.seconds,
              failed.load());
  std::printf("probe latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(samples, 0.50),
              percentile(samples, 0.99), percentile(samples, 1.0));
  return 0;
}

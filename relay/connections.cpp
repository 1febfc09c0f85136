#include "relay/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessarin::relay {
namespace {

using Clock = DeadlineServer::Clock;
using Now = DeadlineServer::Now;

// Waits on a socket are cut into slices this long so that a deadline on the
// server's clock (which need not be the real one) is seen soon after it passes.
constexpr std::chrono::milliseconds kWaitSlice{50};
// How often the loop looks for connections past their deadlines.
constexpr std::chrono::milliseconds kScanInterval{20};
// A request line and headers longer than this get 431.
constexpr std::size_t kMaxHeadSize = 64u << 10;
// How long a worker waits on its connection for the next request before it
// gives the connection back to the loop.
constexpr std::chrono::milliseconds kLinger{20};

// Whether `events` (or a hang-up or error) come on `sock` before `until` on
// the server's clock.
bool wait_until(socket_t sock, short events, Clock::time_point until, const Now& now) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now());
    if (left.count() <= 0) return false;
    pollfd watched{sock, events, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(std::min(left, kWaitSlice).count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The numeric address and port of either end of a socket.
void address_of(int (*name_of)(int, sockaddr*, socklen_t*), socket_t sock, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (name_of(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size()) == nullptr) return;
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size()) == nullptr) return;
    port = ntohs(v6.sin6_port);
  } else {
    return;
  }
  ip = text.data();
}

// The peer's address as raw bytes: the key its connections are counted by.
std::string address_key(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return std::string(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr);
  }
  return {};
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// What the loop needs of a request's head to decide who reads its body. The
// HTTP library reads the head again for real; a head this reading gets wrong
// only changes where the body is read, not how.
struct Head {
  std::string method;
  std::string path;
  std::optional<std::uint64_t> length;  // Content-Length, when readable
  bool framed_otherwise = false;        // Transfer-Encoding or Expect: the library's business
};

Head read_head(std::string_view head) {
  Head read;
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t space = line.find(' ');
  read.method = std::string(line.substr(0, space));
  if (space != std::string_view::npos) {
    std::string_view target = line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    read.path = std::string(target.substr(0, target.find('?')));
  }
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view field = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon);
    std::string_view value = trimmed(field.substr(colon + 1));
    if (equal_ignoring_case(name, "Content-Length") && !read.length) {
      std::uint64_t length = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (error == std::errc() && end == value.data() + value.size()) read.length = length;
      else read.framed_otherwise = true;
    } else if (equal_ignoring_case(name, "Transfer-Encoding") || equal_ignoring_case(name, "Expect")) {
      read.framed_otherwise = true;
    }
  }
  return read;
}

// An answer the loop writes itself, at most a few hundred bytes: sent if the
// socket takes it at once, then the connection ends.
std::string plain_answer(int status, std::string_view phrase, std::string_view text) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(phrase) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
  answer += text;
  return answer;
}

void close_socket(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

// A connection's socket as the HTTP library reads it: first the bytes the
// loop gathered, then the socket. Each read waits at most the read timeout
// and never past the body's deadline.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, const ConnectionLimits& limits, const Now& now, std::string gathered)
      : sock_(sock), limits_(limits), now_(now), buffer_(std::move(gathered)) {}

  // The headers are in; the body is due by `deadline`.
  void start_body(Clock::time_point deadline) { deadline_ = deadline; }
  // Whether a read of the request was cut off by its deadline or read timeout.
  bool expired() const { return expired_; }
  void close_after_answer() { close_after_answer_ = true; }
  bool closing() const { return close_after_answer_; }
  // What was read past the request: the start of the next one.
  std::string take_buffered() { return buffer_.substr(begin_); }

  bool is_readable() const override { return buffered() > 0 || wait_readable(); }
  bool is_writable() const override { return wait_until(sock_, POLLOUT, now_() + limits_.write, now_); }

  ssize_t read(char* into, std::size_t size) override {
    if (buffered() == 0) {
      buffer_.clear();
      begin_ = 0;
      for (;;) {
        if (!wait_readable()) return -1;
        // Large reads skip the buffer.
        if (size >= kChunk) return receive(into, size);
        ssize_t received = 0;
        buffer_.resize_and_overwrite(kChunk, [&](char* data, std::size_t) {
          received = receive(data, kChunk);
          return static_cast<std::size_t>(std::max<ssize_t>(received, 0));
        });
        if (received != -2) {
          if (received <= 0) return received;
          break;
        }
      }
    }
    std::size_t count = std::min(size, buffered());
    std::memcpy(into, buffer_.data() + begin_, count);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, std::size_t size) override {
    for (;;) {
      if (!wait_until(sock_, POLLOUT, now_() + limits_.write, now_)) return -1;
      ssize_t sent = ::send(sock_, data, size, MSG_NOSIGNAL);
      if (sent >= 0) return sent;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, sock_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, sock_, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  static constexpr std::size_t kChunk = 16u << 10;

  std::size_t buffered() const { return buffer_.size() - begin_; }

  // A read that times out is a timeout, like one past the deadline.
  bool wait_readable() const {
    if (wait_until(sock_, POLLIN, std::min(deadline_, now_() + limits_.read), now_)) return true;
    expired_ = true;
    return false;
  }

  // Bytes received, 0 at the end, -1 on an error, -2 when nothing was there
  // after all (the socket does not block).
  ssize_t receive(char* into, std::size_t size) {
    for (;;) {
      ssize_t received = ::recv(sock_, into, size, 0);
      if (received >= 0) return received;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
      if (errno != EINTR) return -1;
    }
  }

  const socket_t sock_;
  const ConnectionLimits& limits_;
  const Now& now_;
  Clock::time_point deadline_ = Clock::time_point::max();
  mutable bool expired_ = false;
  bool close_after_answer_ = false;
  std::string buffer_;
  std::size_t begin_ = 0;
};

// The stream of the request the current thread serves, if any.
thread_local DeadlineStream* serving = nullptr;

}  // namespace

class DeadlineServer::Loop {
 public:
  Loop(DeadlineServer& server, socket_t listening)
      : server_(server), listening_(listening), connection_cap_(connection_cap(server.limits_.connections)) {}

  void run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return;
    watch(listening_, EPOLLIN, EPOLL_CTL_ADD);
    watch(server_.wake_, EPOLLIN, EPOLL_CTL_ADD);
    for (std::size_t i = 0; i < server_.limits_.workers; ++i) workers_.emplace_back([this] { work(); });

    std::array<epoll_event, 256> events{};
    auto scanned = Clock::now();
    while (!server_.stopping_) {
      int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(kScanInterval.count()));
      take_returned();
      for (int i = 0; i < count; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == listening_) {
          accept_all();
        } else if (fd == server_.wake_) {
          std::uint64_t wakes = 0;
          (void)!::read(server_.wake_, &wakes, sizeof wakes);
        } else {
          on_readable(fd);
        }
      }
      if (Clock::now() - scanned >= kScanInterval) {
        end_expired();
        scanned = Clock::now();
      }
    }
    shut_down();
  }

 private:
  enum class Phase { Idle, Headers, Body };

  struct Connection {
    socket_t fd = INVALID_SOCKET;
    std::string address;
    std::string buffer;  // received and not yet served
    Phase phase = Phase::Idle;
    Clock::time_point deadline;  // end of the idle time, or of the headers' or the body's time
    Clock::time_point read_by;   // the next byte of a request is due by then
    std::size_t request_size = 0;  // in Phase::Body: head and body together
    std::size_t reserved = 0;      // body bytes counted against the address
    std::size_t requests = 0;      // served on this connection so far
    bool streaming = false;        // its worker reads the body as it arrives
  };

  struct AddressUse {
    std::size_t connections = 0;
    std::size_t streams = 0;
    std::size_t buffered = 0;
  };

  // ------------------------------------------------------------ the loop's side

  void watch(socket_t fd, std::uint32_t events, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, operation, fd, &event);
  }

  void rearm(socket_t fd) { watch(fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, EPOLL_CTL_MOD); }

  void accept_all() {
    for (;;) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      socket_t fd = ::accept4(listening_, reinterpret_cast<sockaddr*>(&address), &length,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // none left, or out of descriptors until some close
      }
      Connection connection;
      connection.fd = fd;
      connection.address = address_key(address);
      if (!admit(connection.address)) {
        // Shed at once: a flood from one address costs an accept and a close.
        close_socket(fd);
        continue;
      }
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      connection.deadline = server_.now_() + server_.limits_.idle;
      waiting_.emplace(fd, std::move(connection));
      watch(fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, EPOLL_CTL_ADD);
    }
  }

  bool admit(const std::string& address) {
    std::lock_guard lock(mutex_);
    AddressUse& use = addresses_[address];
    if (open_ >= connection_cap_ || use.connections >= server_.limits_.connections_per_address) {
      if (use.connections == 0) addresses_.erase(address);
      return false;
    }
    ++use.connections;
    ++open_;
    return true;
  }

  void on_readable(socket_t fd) {
    auto found = waiting_.find(fd);
    if (found == waiting_.end()) return;
    Connection& connection = found->second;
    std::array<char, 16u << 10> chunk;
    for (;;) {
      auto wanted = advance(connection);
      if (!wanted) return;
      ssize_t received = ::recv(fd, chunk.data(), std::min(chunk.size(), *wanted), 0);
      if (received > 0) {
        connection.buffer.append(chunk.data(), static_cast<std::size_t>(received));
        connection.read_by = server_.now_() + server_.limits_.read;
        continue;
      }
      if (received < 0 && errno == EINTR) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return rearm(fd);
      return end(found);  // closed by the peer, or broken
    }
  }

  // Moves a connection on by what it has sent: answers how many more bytes it
  // may send before it is looked at again, or nothing once it has gone to a
  // worker or ended.
  std::optional<std::size_t> advance(Connection& connection) {
    const auto now = server_.now_();
    if (connection.phase != Phase::Body) {
      if (connection.buffer.empty()) return kMaxHeadSize + 1;
      if (connection.phase == Phase::Idle) {
        connection.phase = Phase::Headers;
        connection.deadline = now + server_.limits_.headers;
        connection.read_by = now + server_.limits_.read;
      }
      std::size_t head_end = connection.buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        if (connection.buffer.size() > kMaxHeadSize) {
          answer_and_end(connection.fd, plain_answer(431, "Request Header Fields Too Large", "headers too large"));
          return std::nullopt;
        }
        return kMaxHeadSize + 1 - connection.buffer.size();
      }
      head_end += 4;
      Head head = read_head(std::string_view(connection.buffer).substr(0, head_end));
      httplib::Request request;
      request.method = head.method;
      request.path = head.path;
      const BodyRule rule = server_.body_rules_(request);
      const bool body_follows = head.framed_otherwise || (head.length && *head.length > 0);
      const bool within_limit = !head.length || *head.length <= rule.limit;
      if (!body_follows || !within_limit) {
        // Nothing to read, or a body the handlers refuse unread.
        dispatch(connection, false);
        return std::nullopt;
      }
      if (head.framed_otherwise || *head.length > server_.limits_.buffered_body_limit) {
        dispatch(connection, true);
        return std::nullopt;
      }
      if (!reserve(connection.address, *head.length)) {
        answer_and_end(connection.fd, plain_answer(503, "Service Unavailable", "too many requests from this address"));
        return std::nullopt;
      }
      connection.phase = Phase::Body;
      connection.reserved = *head.length;
      connection.request_size = head_end + *head.length;
      connection.buffer.reserve(connection.request_size);
      connection.deadline = now + rule.time;
    }
    if (connection.buffer.size() >= connection.request_size) {
      dispatch(connection, false);
      return std::nullopt;
    }
    return connection.request_size - connection.buffer.size();
  }

  bool reserve(const std::string& address, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    AddressUse& use = addresses_[address];
    if (use.buffered + bytes > server_.limits_.buffered_bytes_per_address) return false;
    use.buffered += bytes;
    return true;
  }

  // Hands the connection's request to a worker; a body still to come is read
  // by the worker (`streaming`), which one address may do only so often at once.
  void dispatch(Connection& connection, bool streaming) {
    const socket_t fd = connection.fd;
    bool refused = false;
    {
      std::lock_guard lock(mutex_);
      if (streaming) {
        AddressUse& use = addresses_[connection.address];
        refused = use.streams >= server_.limits_.streams_per_address;
        if (!refused) ++use.streams;
      }
      if (!refused) {
        connection.streaming = streaming;
        busy_.insert(fd);
        jobs_.push_back(std::move(connection));
      }
    }
    if (refused) {
      answer_and_end(fd, plain_answer(503, "Service Unavailable", "too many uploads from this address"));
      return;
    }
    waiting_.erase(fd);
    work_.notify_one();
  }

  void answer_and_end(socket_t fd, const std::string& answer) {
    (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    auto found = waiting_.find(fd);
    if (found != waiting_.end()) end(found);
  }

  void end(std::unordered_map<socket_t, Connection>::iterator found) {
    release(found->second, false);
    close_socket(found->first);
    waiting_.erase(found);
  }

  // Takes back the connections whose workers are done, each idle until its
  // next request (which may be here already).
  void take_returned() {
    std::vector<Connection> returned;
    {
      std::lock_guard lock(mutex_);
      returned.swap(returned_);
    }
    const auto now = server_.now_();
    for (Connection& connection : returned) {
      const socket_t fd = connection.fd;
      connection.phase = Phase::Idle;
      connection.deadline = now + server_.limits_.idle;
      const bool pending = !connection.buffer.empty();
      waiting_.emplace(fd, std::move(connection));
      if (pending) {
        on_readable(fd);
      } else {
        rearm(fd);
      }
    }
  }

  // Idle connections past their idle time and requests past their deadline
  // or read timeout end; a late body is told so.
  void end_expired() {
    const auto now = server_.now_();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      auto current = it++;
      const Connection& connection = current->second;
      const bool idle = connection.phase == Phase::Idle;
      const auto due = idle ? connection.deadline : std::min(connection.deadline, connection.read_by);
      if (now < due) continue;
      if (connection.phase == Phase::Body) {
        const std::string answer = plain_answer(408, "Request Timeout", "request took too long");
        (void)!::send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      end(current);
    }
  }

  void shut_down() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      // Workers reading a body stop at once; answers being written go on.
      for (socket_t fd : busy_) ::shutdown(fd, SHUT_RD);
    }
    work_.notify_all();
    for (auto& worker : workers_) worker.join();
    for (Connection& connection : jobs_) close_socket(connection.fd);
    for (Connection& connection : returned_) close_socket(connection.fd);
    for (auto& [fd, connection] : waiting_) close_socket(fd);
    jobs_.clear();
    returned_.clear();
    waiting_.clear();
    ::close(epoll_);
  }

  // Gives back what the connection counted against its address; all of it
  // when the connection ends.
  void release(Connection& connection, bool keep) {
    std::lock_guard lock(mutex_);
    release_locked(connection, keep);
  }

  void release_locked(Connection& connection, bool keep) {
    auto found = addresses_.find(connection.address);
    if (found == addresses_.end()) return;
    AddressUse& use = found->second;
    use.buffered -= connection.reserved;
    connection.reserved = 0;
    if (connection.streaming) --use.streams;
    connection.streaming = false;
    if (!keep) {
      --use.connections;
      --open_;
    }
    if (use.connections == 0) addresses_.erase(found);
  }

  // ------------------------------------------------------------ the workers' side

  void work() {
    for (;;) {
      Connection connection;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (closing_) return;
        connection = std::move(jobs_.front());
        jobs_.pop_front();
      }
      serve(connection);
    }
  }

  // Serves the connection's request, and the ones after it while they come
  // soon and whole; then gives the connection back to the loop, or ends it.
  void serve(Connection& connection) {
    for (;;) {
      DeadlineStream stream(connection.fd, server_.limits_, server_.now_, std::move(connection.buffer));
      serving = &stream;
      ++connection.requests;
      bool closed = connection.requests >= server_.keep_alive_max_count_;
      bool served = server_.serve_request(stream, closed);
      serving = nullptr;
      const bool keep = served && !closed && !stream.expired() && !stream.closing();
      connection.buffer = stream.take_buffered();
      bool linger = false;
      {
        std::lock_guard lock(mutex_);
        const bool kept = keep && !closing_;
        release_locked(connection, kept);
        if (!kept) {
          busy_.erase(connection.fd);
          close_socket(connection.fd);
          return;
        }
        linger = may_linger_locked(connection);
        if (linger) ++lingering_;
      }
      // A busy client's next request usually follows its answer at once;
      // taking it here saves two hand-overs through the loop.
      const bool next_here = linger && whole_request_arrives(connection.fd);
      std::lock_guard lock(mutex_);
      if (linger) --lingering_;
      if (next_here && !closing_) continue;
      busy_.erase(connection.fd);
      returned_.push_back(std::move(connection));
      const std::uint64_t one = 1;
      (void)!::write(server_.wake_, &one, sizeof one);
      return;
    }
  }

  // Only while requests are not waiting for a worker, and never with every
  // worker: a quarter of them always take new requests.
  bool may_linger_locked(const Connection& connection) const {
    return connection.buffer.empty() && jobs_.empty() && lingering_ < server_.limits_.workers * 3 / 4;
  }

  // Whether a whole request (head and a body of announced length) is on the
  // socket within the linger time; a partial one is left to the loop.
  static bool whole_request_arrives(socket_t fd) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(kLinger.count())) <= 0) return false;
    static thread_local std::array<char, kMaxHeadSize> peeked;
    ssize_t n = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    std::string_view bytes(peeked.data(), static_cast<std::size_t>(n));
    std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return false;
    Head head = read_head(bytes.substr(0, head_end + 4));
    return !head.framed_otherwise && (!head.length || head_end + 4 + *head.length <= bytes.size());
  }

  // At most `wanted` connections, and never so many that the process runs
  // out of descriptors (the database and blob files need some): a listening
  // socket that cannot be accepted from would keep waking the loop.
  static std::size_t connection_cap(std::size_t wanted) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
    const std::size_t spare = 256;
    return std::min<std::size_t>(wanted, files.rlim_cur > 2 * spare ? files.rlim_cur - spare : files.rlim_cur / 2);
  }

  DeadlineServer& server_;
  const socket_t listening_;
  const std::size_t connection_cap_;
  int epoll_ = -1;
  std::unordered_map<socket_t, Connection> waiting_;  // the loop's own

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Connection> jobs_;
  std::vector<Connection> returned_;
  std::unordered_map<std::string, AddressUse> addresses_;
  std::size_t open_ = 0;
  std::set<socket_t> busy_;
  std::size_t lingering_ = 0;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

DeadlineServer::DeadlineServer(ConnectionLimits limits, BodyRules body_rules, Now now)
    : limits_(limits),
      body_rules_(std::move(body_rules)),
      now_(std::move(now)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

DeadlineServer::~DeadlineServer() {
  stop_serving();
  if (wake_ >= 0) ::close(wake_);
}

bool DeadlineServer::serve_request(httplib::Stream& stream, bool& connection_closed) {
  const bool close_connection = connection_closed;
  connection_closed = false;
  bool served = process_request(stream, close_connection, connection_closed, [this](httplib::Request& request) {
    if (serving != nullptr) serving->start_body(now_() + body_rules_(request).time);
  });
  connection_closed = connection_closed || close_connection;
  return served;
}

bool DeadlineServer::serve_connections() {
  // The library takes an invalid listening socket for a server shutting down
  // (it stops writing answers), so the socket stays put until serving ends.
  const socket_t listening = svr_sock_;
  if (listening == INVALID_SOCKET || wake_ < 0) return false;
  ::fcntl(listening, F_SETFL, ::fcntl(listening, F_GETFL) | O_NONBLOCK);
  ::listen(listening, SOMAXCONN);
  {
    Loop loop(*this, listening);
    loop.run();
  }
  svr_sock_ = INVALID_SOCKET;
  ::close(listening);
  return true;
}

void DeadlineServer::stop_serving() {
  stopping_ = true;
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

bool DeadlineServer::request_deadline_passed() { return serving != nullptr && serving->expired(); }

void DeadlineServer::close_after_answer() {
  if (serving != nullptr) serving->close_after_answer();
}

}  // namespace tessarin::relay

#include "relay/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tessarin::relay {
namespace {

using Clock = DeadlineServer::Clock;

// How often a connection idle between requests looks whether the server stops.
constexpr Clock::duration kStopCheck = std::chrono::milliseconds(100);

Clock::duration from_timeval(time_t seconds, time_t microseconds) {
  return std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
}

// Whether `events` (or a hang-up or error) came on `sock` within `timeout`.
bool wait_for(socket_t sock, short events, Clock::duration timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd watched{sock, events, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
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

// A connection's socket, read through a buffer. Each read waits at most the
// read timeout and never past the current request's deadline.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, Clock::duration read_timeout, Clock::duration write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // A request's headers are due by `deadline`.
  void start_request(Clock::time_point deadline) {
    deadline_ = deadline;
    reading_body_ = false;
  }
  // Its headers are in; its body is due by `deadline`.
  void start_body(Clock::time_point deadline) {
    deadline_ = deadline;
    reading_body_ = true;
  }
  // Whether a read of the request was cut off by its deadline.
  bool expired() const { return expired_; }
  void close_after_answer() { close_after_answer_ = true; }
  bool closing() const { return close_after_answer_; }

  // Waits up to `idle` for the next request to begin, while the server runs.
  bool wait_for_request(Clock::duration idle, const std::atomic<socket_t>& listening) const {
    if (buffered() > 0) return true;
    const auto until = Clock::now() + idle;
    while (listening != INVALID_SOCKET) {
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      if (wait_for(sock_, POLLIN, std::min(left, kStopCheck))) return true;
    }
    return false;
  }

  bool is_readable() const override { return buffered() > 0 || wait_readable(); }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, write_timeout_); }

  ssize_t read(char* into, std::size_t size) override {
    if (buffered() == 0) {
      if (!wait_readable()) return -1;
      // Large reads skip the buffer.
      if (size >= buffer_.size()) return receive(into, size);
      ssize_t received = receive(buffer_.data(), buffer_.size());
      if (received <= 0) return received;
      begin_ = 0;
      end_ = static_cast<std::size_t>(received);
    }
    std::size_t count = std::min(size, buffered());
    std::memcpy(into, buffer_.data() + begin_, count);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, std::size_t size) override {
    // Headers that missed their deadline get no answer (the library would
    // answer 400 as if they were malformed); a late body gets its handler's.
    if (expired_ && !reading_body_) return -1;
    if (!wait_for(sock_, POLLOUT, write_timeout_)) return -1;
    for (;;) {
      ssize_t sent = ::send(sock_, data, size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      return sent;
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
  std::size_t buffered() const { return end_ - begin_; }

  bool wait_readable() const {
    auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero() ||
        (!wait_for(sock_, POLLIN, std::min(read_timeout_, left)) && Clock::now() >= deadline_)) {
      expired_ = true;
      return false;
    }
    return true;
  }

  ssize_t receive(char* into, std::size_t size) {
    for (;;) {
      ssize_t received = ::recv(sock_, into, size, 0);
      if (received < 0 && errno == EINTR) continue;
      return received;
    }
  }

  const socket_t sock_;
  const Clock::duration read_timeout_;
  const Clock::duration write_timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool reading_body_ = false;
  mutable bool expired_ = false;
  bool close_after_answer_ = false;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The stream of the request the current thread serves, if any.
thread_local DeadlineStream* serving = nullptr;

}  // namespace

DeadlineServer::DeadlineServer(Clock::duration header_time, BodyTime body_time)
    : header_time_(header_time), body_time_(std::move(body_time)) {}

bool DeadlineServer::request_deadline_passed() { return serving != nullptr && serving->expired(); }

void DeadlineServer::close_after_answer() {
  if (serving != nullptr) serving->close_after_answer();
}

bool DeadlineServer::process_and_close_socket(socket_t sock) {
  DeadlineStream stream(sock, from_timeval(read_timeout_sec_, read_timeout_usec_),
                        from_timeval(write_timeout_sec_, write_timeout_usec_));
  serving = &stream;
  const auto idle = std::chrono::seconds(keep_alive_timeout_sec_);
  bool served = false;
  for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!stream.wait_for_request(idle, svr_sock_)) break;
    // The headers' time runs from the request's first byte, the body's
    // from the end of the headers.
    stream.start_request(Clock::now() + header_time_);
    bool closed = false;
    served = process_request(stream, left == 1, closed, [this, &stream](httplib::Request& request) {
      stream.start_body(Clock::now() + body_time_(request));
    });
    if (!served || closed || stream.expired() || stream.closing()) break;
  }
  serving = nullptr;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace tessarin::relay

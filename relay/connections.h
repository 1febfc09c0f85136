// Serving connections so that slow or idle ones cost little. One thread
// watches every connection that is between requests or still sending one
// (epoll): it gathers a request's line and headers, and a body of known
// length up to `buffered_body_limit`, before a worker thread takes the
// request; a connection that trickles its request or idles holds a socket and
// its few bytes, never a worker. Bodies that are larger (blob uploads) or of
// unknown length (chunked) are read by the worker as they arrive; one address
// may stream only `streams_per_address` of them at once, and hold only
// `connections_per_address` connections.
//
// Deadlines, measured on the server's clock (steady by default; tests bring
// their own):
//   - each read of a request (headers or body) within `read`; the first byte
//     of a request may take the keep-alive idle time;
//   - a request line and its headers within `headers` of their first byte;
//   - a body within what BodyTime gives it from the end of the headers.
// Headers past their deadline end the connection without an answer; a body
// past its deadline or its read timeout gets 408 (a handler reading the body
// sees it cut short, and request_deadline_passed() tells it why) and the
// connection ends. Answers are written under the write timeout.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tessarin::relay {

struct ConnectionLimits {
  using Duration = std::chrono::steady_clock::duration;
  Duration read = std::chrono::seconds(10);
  Duration headers = std::chrono::seconds(10);
  Duration idle = std::chrono::seconds(5);  // between requests on a keep-alive connection
  Duration write = std::chrono::seconds(30);
  std::size_t workers = 64;
  std::size_t buffered_body_limit = 1u << 20;
  std::size_t connections = 16384;  // open at once, all addresses together
  std::size_t connections_per_address = 2048;
  std::size_t streams_per_address = 16;
  std::size_t buffered_bytes_per_address = 64u << 20;  // bodies gathered but not yet served
};

class DeadlineServer : public httplib::Server {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // What a request's body may be, by its method and path: how long it may
  // take from the end of the headers, and how large it may be (a larger one
  // is left to the handlers to refuse, unread).
  struct BodyRule {
    Clock::duration time;
    std::size_t limit = 0;
  };
  using BodyRules = std::function<BodyRule(const httplib::Request&)>;

  DeadlineServer(ConnectionLimits limits, BodyRules body_rules, Now now = Clock::now);
  ~DeadlineServer() override;

  // Serves the socket bound by bind_to_port() or bind_to_any_port() on the
  // calling thread until stop_serving(); false when nothing was bound.
  bool serve_connections();
  // From any thread; serve_connections() returns once every worker is done.
  void stop_serving();

  // On the thread serving a request: whether its deadline cut off a read.
  static bool request_deadline_passed();
  // On the thread serving a request: end the connection once the request is
  // answered. For a refusal that leaves the body unread: what follows on the
  // connection is the rest of that body, not another request.
  static void close_after_answer();

 private:
  class Loop;
  friend class Loop;
  // One request of `stream`, as the HTTP library reads and answers it.
  bool serve_request(httplib::Stream& stream, bool& connection_closed);

  const ConnectionLimits limits_;
  const BodyRules body_rules_;
  const Now now_;
  const int wake_;  // an eventfd that wakes the loop
  std::atomic<bool> stopping_{false};
};

}  // namespace tessarin::relay

// Serving connections with a deadline for each request. The HTTP library
// bounds each read of a request but not the request as a whole, so a client
// sending a header byte now and then would hold its connection and a worker
// thread for as long as it liked. DeadlineServer serves each connection
// itself over a socket stream whose reads also end at the request's
// deadline: the request line and headers must be in within `header_time` of
// the request's first byte, and the body within what `body_time` gives it from
// the end of the headers. A request past its deadline ends its connection; a
// handler that was reading the body sees it cut short, and
// request_deadline_passed() tells it why.
//
// Between requests a keep-alive connection may stay idle for the keep-alive
// timeout; answers are written under the write timeout (both set on the
// server as usual).
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>

namespace tessarin::relay {

class DeadlineServer : public httplib::Server {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the body of a request may take, from the end of its headers.
  using BodyTime = std::function<Clock::duration(const httplib::Request&)>;

  DeadlineServer(Clock::duration header_time, BodyTime body_time);

  // On the thread serving a request: whether its deadline cut off a read.
  static bool request_deadline_passed();
  // On the thread serving a request: end the connection once the request is
  // answered. For a refusal that leaves the body unread: what follows on the
  // connection is the rest of that body, not another request.
  static void close_after_answer();

 private:
  bool process_and_close_socket(socket_t sock) override;

  const Clock::duration header_time_;
  const BodyTime body_time_;
};

}  // namespace tessarin::relay

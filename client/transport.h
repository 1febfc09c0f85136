// Blocking HTTP to the relay. Every request goes through the one process-wide
// agent; every failure comes back as a Network RelayError whose text names the
// request URL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/relay_error.h"
#include "protocol/bytes.h"

namespace tessarin::client {

enum class HttpMethod { Get, Put, Post };

// The longest answer of a request that does not say otherwise: enough for every
// answer made of a few keys or a name (trust root, certificate, bundle,
// username, who-am-I, difficulty), small enough that a hostile relay cannot
// exhaust memory with it. Routes with longer answers set their own limit.
constexpr std::size_t kSmallAnswerLimit = 64 * 1024;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  ByteView body;  // sent raw, with its length; must outlive the call
  std::vector<std::pair<std::string, std::string>> headers;
  bool keep_body = true;  // false: the answer's body is not read (its status is)
  std::size_t body_limit = kSmallAnswerLimit;  // a longer decoded answer is a read error
  std::vector<std::string> answer_headers;  // names of answer headers to keep
};

struct HttpResponse {
  std::string url;  // as requested
  long status = 0;
  Bytes body;
  std::optional<std::string> body_error;  // reading the answer failed after its status line
  bool over_limit = false;                // the answer was longer than the request's body_limit
  // The final answer's value of each wanted header it carried, by the name asked for.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The relay client's HTTP agent: 10 s to connect, 30 s of silence allowed
// while sending or receiving, no connection reused, at most 5 redirects and
// only within the host of the request (its headers and body go nowhere else;
// https is never downgraded to http), gzip requested and decoded, the system's
// web-PKI roots, no proxy (none taken from the environment either). Created on
// first use, then kept for good.
class RelayAgent {
 public:
  static constexpr long kConnectTimeoutSeconds = 10;
  static constexpr long kIoTimeoutSeconds = 30;
  static constexpr long kMaxRedirects = 5;

  // Transport failures (bad URL, connect, TLS, timeout, too many redirects, a
  // redirect to another host) give Network; any status, also 400 and above,
  // is a response.
  RelayResult<HttpResponse> send(const HttpRequest& request) const;

 private:
  friend const RelayAgent& relay_agent();
  RelayAgent();
};

const RelayAgent& relay_agent();

// Network for a status of 400 and above, naming the URL and the status.
RelayResult<void> check_status(const HttpResponse& response);
// The whole (decoded) body, or Network with the read error's text.
RelayResult<Bytes> read_response_body(HttpResponse response);

struct GetOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t body_limit = kSmallAnswerLimit;
};

RelayResult<Bytes> http_get_bytes(std::string_view url, const GetOptions& options = {});
RelayResult<void> http_put_bytes(std::string_view url, ByteView body);
RelayResult<void> http_post_bytes(std::string_view url, ByteView body);

}  // namespace tessarin::client

#include "client/transport.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessarin::client {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Bodies of redirects are dropped; this much of one is read before giving up.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;

struct BodySink {
  CURL* handle = nullptr;
  Bytes* body = nullptr;  // null: the body is not wanted
  std::size_t limit = 0;
  std::size_t received = 0;
  std::size_t redirect_received = 0;
  bool over_limit = false;
  bool out_of_memory = false;

  void start_answer() {
    if (body != nullptr) body->clear();
    received = 0;
    redirect_received = 0;
    over_limit = false;
    out_of_memory = false;
  }
};

// Called by libcurl (C): nothing may be thrown out of it. Returning less than
// `count` ends the transfer with a write error.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status < 400) {
    if (length > kRedirectBodyLimit - sink->redirect_received) return 0;
    sink->redirect_received += length;
    return length;
  }
  if (length > sink->limit - sink->received) {
    sink->over_limit = true;
    return 0;
  }
  sink->received += length;
  if (sink->body != nullptr) {
    try {
      sink->body->insert(sink->body->end(), data, data + length);
    } catch (...) {
      sink->out_of_memory = true;
      return 0;
    }
  }
  return length;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default when the URL names none
};

std::optional<UrlParts> parts_of(CURLU* url) {
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<UrlParts> parts;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    parts = UrlParts{scheme, host, port};
    for (char& c : parts->host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : parts->scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return parts;
}

// A redirect is followed only to the host and port the request was made to,
// and never from https down to http: the request's headers (the inbox
// authorisation) and body are meant for that server alone, and another port
// of the same host may be another server.
bool may_follow(const UrlParts& from, const UrlParts& to) {
  return to.host == from.host && to.port == from.port && !(from.scheme == "https" && to.scheme != "https");
}

std::unexpected<RelayError> network_failure(std::string_view url, std::string_view what) {
  std::string text(url);
  text += ": ";
  text += what;
  return relay_fail(RelayError::Kind::Network, std::move(text));
}

std::string describe(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') {
    return detail;
  }
  return curl_easy_strerror(code);
}

// Failures that can only happen while the body of a final answer is read.
bool is_body_read_failure(CURLcode code) {
  switch (code) {
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

const char* method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Get:
      break;
  }
  return "GET";
}

}  // namespace

RelayAgent::RelayAgent() { curl_global_init(CURL_GLOBAL_DEFAULT); }

const RelayAgent& relay_agent() {
  // Built once; a second thread arriving during the first use waits for it.
  static std::once_flag once;
  static std::unique_ptr<RelayAgent> agent;
  std::call_once(once, [] { agent.reset(new RelayAgent()); });
  return *agent;
}

RelayResult<HttpResponse> RelayAgent::send(const HttpRequest& request) const {
  // The URL must parse on its own, with an http or https scheme: no guessing.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) {
    return network_failure(request.url, "out of memory");
  }
  if (CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); parsed != CURLUE_OK) {
    return network_failure(request.url, std::string("unusable URL: ") + curl_url_strerror(parsed));
  }
  const auto origin = parts_of(url.get());
  if (!origin) {
    return network_failure(request.url, "unusable URL");
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    return network_failure(request.url, "out of memory");
  }
  CURL* handle = easy.get();
  char detail[CURL_ERROR_SIZE] = {};

  HttpResponse response;
  response.url = request.url;
  BodySink sink;
  sink.handle = handle;
  sink.body = request.keep_body ? &response.body : nullptr;
  // An answer nobody reads is not read: its first byte ends the transfer.
  sink.limit = request.keep_body ? request.body_limit : 0;

  // curl would otherwise add a content type to bodies and ask for
  // "100-continue" before large ones; the relay gets the bytes and nothing else.
  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
  }
  raw_headers = curl_slist_append(raw_headers, "Content-Type:");
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(raw_headers);

  static const char kNoBody[1] = {0};
  curl_easy_setopt(handle, CURLOPT_CURLU, url.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kIoTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  // Redirects are followed below, one checked hop at a time.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  if (sink.limit > 0) {
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  }
  if (request.method != HttpMethod::Get) {
    // Every hop repeats the method and the body, as for the first request.
    const char* data = request.body.empty() ? kNoBody : reinterpret_cast<const char*>(request.body.data());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, data);
    if (request.method == HttpMethod::Put) {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method_name(request.method));
    }
  }

  CURLcode code = CURLE_OK;
  for (long redirects = 0;; ++redirects) {
    sink.start_answer();
    detail[0] = '\0';
    code = curl_easy_perform(handle);
    response.status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    char* location = nullptr;
    if (code != CURLE_OK || response.status < 300 || response.status >= 400 ||
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
      break;
    }
    if (redirects == kMaxRedirects) {
      return network_failure(request.url, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    }
    std::unique_ptr<CURLU, UrlDeleter> next(curl_url());
    if (!next || curl_url_set(next.get(), CURLUPART_URL, location, 0) != CURLUE_OK) {
      return network_failure(request.url, "unusable redirect");
    }
    const auto target = parts_of(next.get());
    if (!target || !may_follow(*origin, *target)) {
      return network_failure(request.url, "redirect to another host or port refused");
    }
    url = std::move(next);
    curl_easy_setopt(handle, CURLOPT_CURLU, url.get());
  }
  for (const std::string& name : request.answer_headers) {
    curl_header* header = nullptr;
    if (curl_easy_header(handle, name.c_str(), 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
      response.headers.emplace_back(name, header->value);
    }
  }

  if (code == CURLE_OK) {
    return response;
  }
  // A final answer arrived and only its body failed: the status decides first,
  // the read error is kept for whoever wants the body.
  const bool final_answer = response.status >= 200 && !(response.status >= 300 && response.status < 400);
  if (final_answer && is_body_read_failure(code)) {
    response.body.clear();
    response.over_limit = sink.over_limit || code == CURLE_FILESIZE_EXCEEDED;
    if (response.over_limit) {
      response.body_error = "answer longer than " + std::to_string(sink.limit) + " bytes";
    } else if (sink.out_of_memory) {
      response.body_error = "out of memory for the answer";
    } else {
      response.body_error = describe(code, detail);
    }
    return response;
  }
  return network_failure(request.url, describe(code, detail));
}

RelayResult<void> check_status(const HttpResponse& response) {
  if (response.status >= 400) {
    return network_failure(response.url, "HTTP status " + std::to_string(response.status));
  }
  return {};
}

RelayResult<Bytes> read_response_body(HttpResponse response) {
  if (response.body_error) {
    return network_failure(response.url, *response.body_error);
  }
  return std::move(response.body);
}

RelayResult<Bytes> http_get_bytes(std::string_view url, const GetOptions& options) {
  HttpRequest request;
  request.method = HttpMethod::Get;
  request.url = std::string(url);
  request.headers = options.headers;
  request.body_limit = options.body_limit;
  auto response = relay_agent().send(request);
  if (!response) {
    return std::unexpected(std::move(response.error()));
  }
  if (auto status = check_status(*response); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return read_response_body(std::move(*response));
}

namespace {

RelayResult<void> send_body(HttpMethod method, std::string_view url, ByteView body) {
  HttpRequest request;
  request.method = method;
  request.url = std::string(url);
  request.body = body;
  request.keep_body = false;
  auto response = relay_agent().send(request);
  if (!response) {
    return std::unexpected(std::move(response.error()));
  }
  return check_status(*response);
}

}  // namespace

RelayResult<void> http_put_bytes(std::string_view url, ByteView body) { return send_body(HttpMethod::Put, url, body); }

RelayResult<void> http_post_bytes(std::string_view url, ByteView body) {
  return send_body(HttpMethod::Post, url, body);
}

}  // namespace tessarin::client

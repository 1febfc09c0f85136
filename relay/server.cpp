#include "relay/server.h"

#include <sodium.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <chrono>

#include "relay/requests.h"
#include "wire/frames.h"
#include "wire/identifiers.h"
#include "wire/inbox_auth.h"

namespace tessarin::relay {
namespace {

constexpr const char* kBytesType = "application/octet-stream";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJsonType = "application/json";
constexpr std::uint64_t kMillisPerDay = 24ull * 60 * 60 * 1000;

ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A body the reader could not finish: past the request's deadline (the
// connection stops reading then), or cut short by the client.
Refusal unfinished_body() {
  if (DeadlineServer::request_deadline_passed()) return Refusal{408, "request took too long"};
  return Refusal{400, "body cut short"};
}

// Reads a request body of at most `limit` bytes as received (chunked or
// not); stops reading at the first byte too many.
Checked<std::string> read_body(const httplib::ContentReader& reader, std::size_t limit) {
  std::string body;
  std::optional<Refusal> refusal;
  bool complete = reader([&](const char* data, std::size_t size) {
    if (body.size() + size > limit) {
      refusal = Refusal{413, "body too large"};
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (refusal) return std::unexpected(*refusal);
  if (!complete) return std::unexpected(unfinished_body());
  return body;
}

void answer_bytes(httplib::Response& response, ByteView bytes) {
  response.status = 200;
  response.set_content(std::string(as_text(bytes)), kBytesType);
}

void answer_text(httplib::Response& response, std::string text) {
  response.status = 200;
  response.set_content(std::move(text), kTextType);
}

void answer_refusal(httplib::Response& response, const Refusal& refusal) {
  response.status = refusal.status;
  response.set_content(refusal.reason, kTextType);
}

// A refusal while a body may still be arriving: the rest of it is not read,
// so the connection cannot carry another request.
void answer_refusal_and_close(httplib::Response& response, const Refusal& refusal) {
  answer_refusal(response, refusal);
  response.set_header("Connection", "close");
  DeadlineServer::close_after_answer();
}

void answer_ok(httplib::Response& response) {
  response.status = 200;
  response.set_content("", kTextType);
}

std::string path_value(const httplib::Request& request) {
  return request.matches.size() > 1 ? request.matches[1].str() : std::string();
}

// The body limit of each request, checked from the announced length before
// the body is read and again on the bytes read. Requests that take no body
// get 0: a body sent to them is refused rather than read.
std::size_t body_limit(std::string_view method, std::string_view path) {
  if (method == "PUT") {
    if (path.starts_with("/blob/")) return kMaxBlobSize;
    if (path.starts_with("/username/") || path.starts_with("/prekey/") || path.starts_with("/onetime/")) {
      return kMaxSignedBodySize;
    }
  } else if (method == "POST") {
    if (path.starts_with("/messages/")) return kMaxSealedMessageSize;
    if (path.starts_with("/certificate/")) return kMaxSignedBodySize;
  }
  return 0;
}

Checked<std::string> account_in_path(const httplib::Request& request) {
  std::string id = path_value(request);
  if (!wire::is_account_id(id)) return refuse(400, "not an account id");
  return id;
}

// "page" absent or 0 is page 1; anything but a 32-bit decimal number is refused.
Checked<std::uint32_t> page_parameter(const httplib::Request& request) {
  if (!request.has_param("page")) return 1u;
  std::string text = request.get_param_value("page");
  std::uint32_t page = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), page);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return refuse(400, "bad page");
  }
  return page == 0 ? 1u : page;
}

ConnectionLimits connection_limits(const RelayConfig& config) {
  const RequestDeadlines& deadlines = config.deadlines;
  ConnectionLimits limits;
  limits.read = deadlines.read;
  limits.headers = deadlines.headers;
  limits.idle = kKeepAliveIdle;
  limits.workers = kWorkerThreads;
  limits.buffered_body_limit = kMaxSealedMessageSize;
  limits.connections_per_address = config.connections_per_address;
  return limits;
}

}  // namespace

Relay::Relay(RelayConfig config, RelayKeys keys, std::unique_ptr<RelayState> state)
    : config_(std::move(config)),
      keys_(std::move(keys)),
      state_(std::move(state)),
      post_limiter_(config_.post_limits ? std::make_optional<PostLimiter>(*config_.post_limits, config_.clock)
                                        : std::nullopt),
      server_(connection_limits(config_),
              [deadlines = config_.deadlines](const httplib::Request& request) {
                bool blob = request.method == "PUT" && request.path.starts_with("/blob/");
                return DeadlineServer::BodyRule{blob ? deadlines.blob_body : deadlines.body,
                                                body_limit(request.method, request.path)};
              },
              config_.deadlines.now) {
  install_routes();
}

Relay::~Relay() { stop(); }

std::expected<std::unique_ptr<Relay>, std::string> Relay::open(RelayConfig config) {
  if (sodium_init() < 0) return std::unexpected("cannot initialise the crypto library");
  if (config.state_dir) {
    std::error_code error;
    std::filesystem::create_directories(*config.state_dir, error);
    if (error) return std::unexpected("cannot create " + config.state_dir->string() + ": " + error.message());
  }
  // The state first: a folder it refuses gets no new keys either.
  if (!config.clock) config.clock = system_wall_clock();
  auto state = RelayState::open(config.state_dir, config.limits, config.clock);
  if (!state) return std::unexpected(state.error());
  auto keys = load_or_create_relay_keys(config.state_dir);
  if (!keys) return std::unexpected(keys.error());
  return std::unique_ptr<Relay>(new Relay(std::move(config), std::move(*keys), std::move(*state)));
}

void Relay::install_routes() {
  // Deadlines and the workers are the connection loop's (connection_limits);
  // the keep-alive figures here only go into the answers' Keep-Alive header.
  server_.set_payload_max_length(kMaxBlobSize);
  server_.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kKeepAliveIdle).count());
  server_.set_keep_alive_max_count(kRequestsPerConnection);
  server_.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    // Bodies are taken as sent: a compressed one could inflate past any limit.
    if (request.has_header("Content-Encoding") &&
        request.get_header_value("Content-Encoding") != "identity") {
      answer_refusal_and_close(response, Refusal{415, "compressed bodies are not accepted"});
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::size_t limit = body_limit(request.method, request.path);
    if ((limit == 0 && request.has_header("Transfer-Encoding")) ||
        request.get_header_value<std::uint64_t>("Content-Length") > limit) {
      answer_refusal_and_close(response, Refusal{413, "body too large"});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        answer_refusal(response, Refusal{500, "internal error"});
      });

  auto route = [this](void (Relay::*handler)(const httplib::Request&, httplib::Response&)) {
    return [this, handler](const httplib::Request& request, httplib::Response& response) {
      (this->*handler)(request, response);
    };
  };
  // Handlers of small bodies get the body read whole, within its limit.
  auto with_body = [this](void (Relay::*handler)(const httplib::Request&, ByteView, httplib::Response&)) {
    return [this, handler](const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader) {
      auto body = read_body(reader, body_limit(request.method, request.path));
      if (!body) return answer_refusal_and_close(response, body.error());
      (this->*handler)(request, bytes_of(*body), response);
    };
  };
  server_.Get("/trustroot", route(&Relay::trust_root));
  server_.Post(R"(/certificate/([^/]*))", with_body(&Relay::certificate));
  server_.Get("/pow", route(&Relay::difficulty));
  server_.Put(R"(/username/([^/]*))", with_body(&Relay::claim_username));
  server_.Get(R"(/username/([^/]*))", route(&Relay::lookup_username));
  server_.Get(R"(/whoami/([^/]*))", route(&Relay::whoami));
  server_.Put(R"(/prekey/([^/]*))", with_body(&Relay::publish_bundle));
  server_.Get(R"(/prekey/([^/]*))", route(&Relay::fetch_bundle));
  server_.Put(R"(/onetime/([^/]*))", with_body(&Relay::publish_one_time));
  server_.Post(R"(/messages/([^/]*))", with_body(&Relay::post_message));
  server_.Get(R"(/messages/([^/]*))", route(&Relay::fetch_inbox));
  server_.Put(R"(/blob/([^/]*))", [this](const httplib::Request& request, httplib::Response& response,
                                         const httplib::ContentReader& reader) {
    put_blob(request, reader, response);
  });
  server_.Get(R"(/blob/([^/]*))", route(&Relay::get_blob));
  server_.Get("/gif/search", [this](const httplib::Request& request, httplib::Response& response) {
    gif(GifListing::Search, request, response);
  });
  server_.Get("/gif/trending", [this](const httplib::Request& request, httplib::Response& response) {
    gif(GifListing::Trending, request, response);
  });
}

std::expected<std::uint16_t, std::string> Relay::bind() {
  std::string host(kListenHost);
  // The server listens with a backlog of 5, so a burst of connections waits
  // for SYN retransmits (a second each); listening again on the same socket
  // raises the backlog.
  socket_t listening = INVALID_SOCKET;
  server_.set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  int port = config_.port == 0 ? server_.bind_to_any_port(host)
                               : (server_.bind_to_port(host, config_.port) ? config_.port : -1);
  if (port <= 0) {
    return std::unexpected("cannot listen on " + host + ":" + std::to_string(config_.port));
  }
  server_.set_socket_options(httplib::default_socket_options);
  if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
  bound_ = true;
  return static_cast<std::uint16_t>(port);
}

bool Relay::serve() { return bound_ && server_.serve_connections(); }

std::expected<std::uint16_t, std::string> Relay::start() {
  auto port = bind();
  if (!port) return port;
  thread_ = std::thread([this] { serve(); });
  return port;
}

void Relay::stop() {
  server_.stop_serving();
  if (thread_.joinable()) thread_.join();
}

void Relay::trust_root(const httplib::Request&, httplib::Response& response) {
  answer_bytes(response, keys_.trust_root_public().serialize());
}

void Relay::certificate(const httplib::Request& request, ByteView body, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  auto checked = check_certificate_request(body, *id, config_.pow_difficulty);
  if (!checked) return answer_refusal(response, checked.error());
  std::uint64_t expiration = config_.clock() + config_.certificate_days * kMillisPerDay;
  auto certificate = issue_sender_certificate(keys_, *id, checked->identity, expiration);
  if (!certificate) return answer_refusal(response, Refusal{500, "cannot issue a certificate"});
  answer_bytes(response, *certificate);
}

void Relay::difficulty(const httplib::Request&, httplib::Response& response) {
  answer_text(response, std::to_string(config_.pow_difficulty));
}

void Relay::claim_username(const httplib::Request& request, ByteView body, httplib::Response& response) {
  std::string name = path_value(request);
  if (!wire::is_username(name)) return answer_refusal(response, Refusal{400, "not a username"});
  auto claim = check_username_claim(body, name);
  if (!claim) return answer_refusal(response, claim.error());

  // Holding the name already needs no new proof of work (the client's sync
  // re-asserts its name without one); a new name does.
  auto owner = state_->usernames().owner_of(name);
  if (owner && *owner != claim->account_id) {
    return answer_refusal(response, Refusal{409, "username is taken"});
  }
  if (!owner) {
    auto work = check_proof_of_work("user", claim->account_id, to_bytes(name), claim->nonce,
                                    config_.pow_difficulty);
    if (!work) return answer_refusal(response, work.error());
  }
  auto claimed = state_->usernames().claim_username(name, claim->account_id);
  if (!claimed) return answer_refusal(response, claimed.error());
  answer_ok(response);
}

void Relay::lookup_username(const httplib::Request& request, httplib::Response& response) {
  std::string name = path_value(request);
  if (!wire::is_username(name)) return answer_refusal(response, Refusal{400, "not a username"});
  auto owner = state_->usernames().owner_of(name);
  if (!owner) return answer_refusal(response, Refusal{404, "no such user"});
  answer_text(response, *owner);
}

void Relay::whoami(const httplib::Request& request, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  answer_text(response, state_->usernames().username_of(*id));
}

void Relay::publish_bundle(const httplib::Request& request, ByteView body, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  auto bundle = check_base_bundle_upload(body, *id);
  if (!bundle) return answer_refusal(response, bundle.error());
  auto stored = state_->prekeys().put_base_bundle(*id, *bundle, signature_of_signed_body(body));
  if (!stored) return answer_refusal(response, stored.error());
  answer_ok(response);
}

void Relay::publish_one_time(const httplib::Request& request, ByteView body, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  auto entries = check_one_time_upload(body, *id);
  if (!entries) return answer_refusal(response, entries.error());
  auto stored = state_->prekeys().add_one_time_keys(*id, *entries, signature_of_signed_body(body));
  if (!stored) return answer_refusal(response, stored.error());
  answer_ok(response);
}

void Relay::fetch_bundle(const httplib::Request& request, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  auto prekeys = state_->prekeys().take_prekeys(*id);
  if (!prekeys) return answer_refusal(response, prekeys.error());
  answer_bytes(response, wire::join_frames(std::vector<ByteView>{prekeys->bundle, prekeys->one_time}));
}

void Relay::post_message(const httplib::Request& request, ByteView body, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  if (body.empty()) return answer_refusal(response, Refusal{400, "empty message"});
  if (post_limiter_) {
    if (auto wait = post_limiter_->take(request.remote_addr, *id)) {
      answer_refusal(response, Refusal{429, "too many messages for this inbox; try again later"});
      response.set_header("Retry-After", std::to_string(*wait));
      return;
    }
  }
  auto queued = state_->inboxes().queue_message(*id, body);
  if (!queued) return answer_refusal(response, queued.error());
  answer_ok(response);
}

void Relay::fetch_inbox(const httplib::Request& request, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  std::optional<std::string_view> header;
  std::string header_value;
  std::string header_name(wire::kInboxAuthHeader);
  if (request.has_header(header_name)) {
    header_value = request.get_header_value(header_name);
    header = header_value;
  }
  std::uint64_t now = config_.clock();
  auto auth = check_inbox_auth(header, *id, now);
  if (!auth) return answer_refusal(response, auth.error());
  auto inbox = state_->inboxes().fetch_inbox(*id, *auth);
  if (!inbox) return answer_refusal(response, inbox.error());
  // Each item goes into the answer's body and is let go at once, so the
  // answer is held about once.
  std::size_t total = 0;
  for (const Bytes& item : inbox->items) total += wire::kFrameLengthSize + item.size();
  std::string body;
  body.reserve(total);
  for (Bytes& item : inbox->items) {
    wire::append_frame(body, item);
    Bytes().swap(item);
  }
  response.status = 200;
  response.body = std::move(body);  // set_content would copy it
  response.set_header("Content-Type", kBytesType);
  if (auth->acknowledged) {
    response.set_header(std::string(wire::kInboxFirstHeader),
                        std::to_string(inbox->first_sequence));
  }
}

void Relay::put_blob(const httplib::Request& request, const httplib::ContentReader& reader,
                     httplib::Response& response) {
  std::string blob_id = path_value(request);
  if (!wire::is_blob_id(blob_id)) return answer_refusal_and_close(response, Refusal{400, "not a blob id"});
  std::optional<std::uint64_t> announced;
  if (request.has_header("Content-Length")) announced = request.get_header_value<std::uint64_t>("Content-Length");
  auto writer = state_->blobs().begin_blob(blob_id, announced, kMaxBlobSize);
  if (!writer) return answer_refusal_and_close(response, writer.error());

  // Streamed to the file as it arrives.
  std::optional<Refusal> refusal;
  bool complete = reader([&](const char* data, std::size_t size) {
    auto written = writer->write(bytes_of(std::string_view(data, size)));
    if (!written) refusal = written.error();
    return written.has_value();
  });
  if (refusal) return answer_refusal_and_close(response, *refusal);
  if (!complete) return answer_refusal_and_close(response, unfinished_body());
  auto stored = writer->finish();
  if (!stored) return answer_refusal(response, stored.error());
  answer_ok(response);
}

void Relay::get_blob(const httplib::Request& request, httplib::Response& response) {
  std::string blob_id = path_value(request);
  if (!wire::is_blob_id(blob_id)) return answer_refusal(response, Refusal{400, "not a blob id"});
  auto blob = state_->blobs().open_blob(blob_id);
  if (!blob) return answer_refusal(response, Refusal{404, "no such blob"});
  // Sent from the file in pieces.
  auto reader = std::make_shared<BlobReader>(std::move(*blob));
  response.status = 200;
  response.set_content_provider(
      reader->size, kBytesType, [reader](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::array<std::uint8_t, 64 * 1024> buffer{};
        std::size_t read = reader->read_at(offset, buffer.data(), std::min(length, buffer.size()));
        return read > 0 && sink.write(reinterpret_cast<const char*>(buffer.data()), read);
      });
}

void Relay::gif(GifListing listing, const httplib::Request& request, httplib::Response& response) {
  auto page = page_parameter(request);
  if (!page) return answer_refusal(response, page.error());
  std::string query;
  if (listing == GifListing::Search) {
    if (!request.has_param("q")) return answer_refusal(response, Refusal{400, "missing q"});
    query = request.get_param_value("q");
    if (query.size() > kMaxGifQueryLength) return answer_refusal(response, Refusal{400, "query too long"});
  }
  response.status = 200;
  response.set_content(gif_answer(listing, query, *page, config_.gif_media), kJsonType);
}

}  // namespace tessarin::relay

#include "relay/server.h"

#include <sodium.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>

#include "relay/requests.h"
#include "signal/frames.h"
#include "signal/labels.h"

namespace tessarin::relay {
namespace {

constexpr const char* kBytesType = "application/octet-stream";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJsonType = "application/json";
constexpr std::uint64_t kMillisPerDay = 24ull * 60 * 60 * 1000;

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

ByteView body_bytes(const httplib::Request& request) {
  return {reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()};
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

void answer_ok(httplib::Response& response) {
  response.status = 200;
  response.set_content("", kTextType);
}

std::string path_value(const httplib::Request& request) {
  return request.matches.size() > 1 ? request.matches[1].str() : std::string();
}

// The body limit of each path, checked from the announced length before the
// body is read; the handlers check the length read as well.
std::size_t body_limit(std::string_view path) {
  if (path.starts_with("/blob/")) return kMaxBlobSize;
  if (path.starts_with("/messages/")) return kMaxSealedMessageSize;
  if (path.starts_with("/certificate/") || path.starts_with("/username/") ||
      path.starts_with("/prekey/") || path.starts_with("/onetime/")) {
    return kMaxSignedBodySize;
  }
  return kMaxOtherBodySize;
}

Checked<std::string> account_in_path(const httplib::Request& request) {
  std::string id = path_value(request);
  if (!is_account_id(id)) return refuse(400, "not an account id");
  return id;
}

Checked<void> check_body_size(const httplib::Request& request, std::size_t limit) {
  if (request.body.size() > limit) return refuse(413, "body too large");
  return {};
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

}  // namespace

Relay::Relay(RelayConfig config, RelayKeys keys, std::unique_ptr<RelayState> state)
    : config_(std::move(config)), keys_(std::move(keys)), state_(std::move(state)) {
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
  auto keys = load_or_create_relay_keys(config.state_dir);
  if (!keys) return std::unexpected(keys.error());
  auto state = RelayState::open(config.state_dir, config.limits);
  if (!state) return std::unexpected(state.error());
  return std::unique_ptr<Relay>(new Relay(std::move(config), std::move(*keys), std::move(*state)));
}

void Relay::install_routes() {
  server_.set_payload_max_length(kMaxBlobSize);
  server_.set_read_timeout(30, 0);
  server_.set_write_timeout(30, 0);
  server_.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value<std::uint64_t>("Content-Length") > body_limit(request.path)) {
      answer_refusal(response, Refusal{413, "body too large"});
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
  server_.Get("/trustroot", route(&Relay::trust_root));
  server_.Post(R"(/certificate/([^/]*))", route(&Relay::certificate));
  server_.Get("/pow", route(&Relay::difficulty));
  server_.Put(R"(/username/([^/]*))", route(&Relay::claim_username));
  server_.Get(R"(/username/([^/]*))", route(&Relay::lookup_username));
  server_.Get(R"(/whoami/([^/]*))", route(&Relay::whoami));
  server_.Put(R"(/prekey/([^/]*))", route(&Relay::publish_bundle));
  server_.Get(R"(/prekey/([^/]*))", route(&Relay::fetch_bundle));
  server_.Put(R"(/onetime/([^/]*))", route(&Relay::publish_one_time));
  server_.Post(R"(/messages/([^/]*))", route(&Relay::post_message));
  server_.Get(R"(/messages/([^/]*))", route(&Relay::fetch_inbox));
  server_.Put(R"(/blob/([^/]*))", route(&Relay::put_blob));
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

bool Relay::serve() {
  bool served = bound_ && server_.listen_after_bind();
  serving_ended_ = true;
  return served;
}

std::expected<std::uint16_t, std::string> Relay::start() {
  auto port = bind();
  if (!port) return port;
  thread_ = std::thread([this] { serve(); });
  return port;
}

void Relay::stop() {
  if (!thread_.joinable()) {
    server_.stop();
    return;
  }
  // The server only takes a stop once its loop runs.
  while (!serving_ended_ && !server_.is_running()) std::this_thread::yield();
  server_.stop();
  thread_.join();
}

void Relay::trust_root(const httplib::Request&, httplib::Response& response) {
  answer_bytes(response, keys_.trust_root_public().serialize());
}

void Relay::certificate(const httplib::Request& request, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  if (auto size = check_body_size(request, kMaxSignedBodySize); !size) {
    return answer_refusal(response, size.error());
  }
  auto checked = check_certificate_request(body_bytes(request), *id, config_.pow_difficulty);
  if (!checked) return answer_refusal(response, checked.error());
  std::uint64_t expiration = now_ms() + config_.certificate_days * kMillisPerDay;
  auto certificate = issue_sender_certificate(keys_, *id, checked->identity, expiration);
  if (!certificate) return answer_refusal(response, Refusal{500, "cannot issue a certificate"});
  answer_bytes(response, *certificate);
}

void Relay::difficulty(const httplib::Request&, httplib::Response& response) {
  answer_text(response, std::to_string(config_.pow_difficulty));
}

void Relay::claim_username(const httplib::Request& request, httplib::Response& response) {
  std::string name = path_value(request);
  if (!is_username(name)) return answer_refusal(response, Refusal{400, "not a username"});
  if (auto size = check_body_size(request, kMaxSignedBodySize); !size) {
    return answer_refusal(response, size.error());
  }
  auto claim = check_username_claim(body_bytes(request), name);
  if (!claim) return answer_refusal(response, claim.error());

  // Holding the name already needs no new proof of work (the client's sync
  // re-asserts its name without one); a new name does.
  auto owner = state_->owner_of(name);
  if (owner && *owner != claim->account_id) {
    return answer_refusal(response, Refusal{409, "username is taken"});
  }
  if (!owner) {
    auto work = check_proof_of_work("user", claim->account_id, to_bytes(name), claim->nonce,
                                    config_.pow_difficulty);
    if (!work) return answer_refusal(response, work.error());
  }
  auto claimed = state_->claim_username(name, claim->account_id);
  if (!claimed) return answer_refusal(response, claimed.error());
  answer_ok(response);
}

void Relay::lookup_username(const httplib::Request& request, httplib::Response& response) {
  std::string name = path_value(request);
  if (!is_username(name)) return answer_refusal(response, Refusal{400, "not a username"});
  auto owner = state_->owner_of(name);
  if (!owner) return answer_refusal(response, Refusal{404, "no such user"});
  answer_text(response, *owner);
}

void Relay::whoami(const httplib::Request& request, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  answer_text(response, state_->username_of(*id));
}

void Relay::publish_bundle(const httplib::Request& request, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  if (auto size = check_body_size(request, kMaxSignedBodySize); !size) {
    return answer_refusal(response, size.error());
  }
  auto bundle = check_base_bundle_upload(body_bytes(request), *id);
  if (!bundle) return answer_refusal(response, bundle.error());
  auto stored = state_->put_base_bundle(*id, std::move(*bundle));
  if (!stored) return answer_refusal(response, stored.error());
  answer_ok(response);
}

void Relay::publish_one_time(const httplib::Request& request, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  if (auto size = check_body_size(request, kMaxSignedBodySize); !size) {
    return answer_refusal(response, size.error());
  }
  auto entries = check_one_time_upload(body_bytes(request), *id);
  if (!entries) return answer_refusal(response, entries.error());
  auto stored = state_->add_one_time_keys(*id, std::move(*entries));
  if (!stored) return answer_refusal(response, stored.error());
  answer_ok(response);
}

void Relay::fetch_bundle(const httplib::Request& request, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  auto prekeys = state_->take_prekeys(*id);
  if (!prekeys) return answer_refusal(response, prekeys.error());
  answer_bytes(response, signal::join_frames(std::vector<ByteView>{prekeys->bundle, prekeys->one_time}));
}

void Relay::post_message(const httplib::Request& request, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  if (auto size = check_body_size(request, kMaxSealedMessageSize); !size) {
    return answer_refusal(response, size.error());
  }
  if (request.body.empty()) return answer_refusal(response, Refusal{400, "empty message"});
  auto queued = state_->queue_message(*id, Bytes(request.body.begin(), request.body.end()));
  if (!queued) return answer_refusal(response, queued.error());
  answer_ok(response);
}

void Relay::fetch_inbox(const httplib::Request& request, httplib::Response& response) {
  auto id = account_in_path(request);
  if (!id) return answer_refusal(response, id.error());
  std::optional<std::string_view> header;
  std::string header_value;
  std::string header_name(signal::labels::kInboxAuthHeader);
  if (request.has_header(header_name)) {
    header_value = request.get_header_value(header_name);
    header = header_value;
  }
  std::uint64_t now = now_ms();
  auto auth = check_inbox_auth(header, *id, now);
  if (!auth) return answer_refusal(response, auth.error());
  auto inbox = state_->fetch_inbox(*id, *auth);
  if (!inbox) return answer_refusal(response, inbox.error());
  answer_bytes(response, signal::join_frames(inbox->items));
  if (auth->acknowledged) {
    response.set_header(std::string(signal::labels::kInboxFirstHeader),
                        std::to_string(inbox->first_sequence));
  }
}

void Relay::put_blob(const httplib::Request& request, httplib::Response& response) {
  std::string blob_id = path_value(request);
  if (!is_blob_id(blob_id)) return answer_refusal(response, Refusal{400, "not a blob id"});
  if (auto size = check_body_size(request, kMaxBlobSize); !size) {
    return answer_refusal(response, size.error());
  }
  if (request.body.empty()) return answer_refusal(response, Refusal{400, "empty blob"});
  auto stored = state_->put_blob(blob_id, Bytes(request.body.begin(), request.body.end()));
  if (!stored) return answer_refusal(response, stored.error());
  answer_ok(response);
}

void Relay::get_blob(const httplib::Request& request, httplib::Response& response) {
  std::string blob_id = path_value(request);
  if (!is_blob_id(blob_id)) return answer_refusal(response, Refusal{400, "not a blob id"});
  auto blob = state_->get_blob(blob_id);
  if (!blob) return answer_refusal(response, Refusal{404, "no such blob"});
  answer_bytes(response, *blob);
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

// The relay's HTTP server. It speaks the requests of the relay client:
//
//   GET  /trustroot          the trust root's serialized public key (33 bytes)
//   POST /certificate/{id}   [identity key, signature, nonce?] -> a sender certificate
//   GET  /pow                the proof-of-work difficulty as decimal text
//   PUT  /username/{name}    [identity key, signature, nonce?]; 409 when taken
//   GET  /username/{name}    the owner's account id as text
//   GET  /whoami/{id}        the account's username as text, empty when none
//   PUT  /prekey/{id}        [identity key, signature, BaseBundle]
//   PUT  /onetime/{id}       [identity key, signature, frame list of OneTimePreKeyEntry]
//   GET  /prekey/{id}        [BaseBundle, one OneTimePreKeyEntry or empty]
//   POST /messages/{id}      one sealed message, queued for the account
//   GET  /messages/{id}      the whole queue as a frame list, handed out once;
//                            needs the signed header of wire/inbox_auth.h
//   PUT  /blob/{blob id}     an encrypted attachment, stored once
//   GET  /blob/{blob id}     that attachment
//   GET  /gif/search?page=&q=, /gif/trending?page=   the GIF proxy (relay/gif.h)
//
// Bracketed bodies are frame lists. Bad input gets a 4xx status with a short
// reason as the body.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "relay/config.h"
#include "relay/connections.h"
#include "relay/gif.h"
#include "relay/relay_keys.h"
#include "relay/state.h"

namespace tessarin::relay {

constexpr std::size_t kMaxSignedBodySize = 64u << 10;
constexpr std::size_t kMaxSealedMessageSize = 1u << 20;
// Attachments up to 100 MiB, with the blob's nonce and tag.
constexpr std::size_t kMaxBlobSize = (100u << 20) + 24 + 16;

// Threads serving requests. A connection holds one only while its request
// runs: requests come to them whole, but for blob uploads and chunked bodies,
// which are read as they arrive (relay/connections.h).
constexpr std::size_t kWorkerThreads = 128;
// A keep-alive connection may idle this long between requests.
constexpr std::chrono::seconds kKeepAliveIdle{5};
constexpr std::size_t kRequestsPerConnection = 10000;

class Relay {
 public:
  // Loads or creates the keys and the state (of the state folder, if any).
  static std::expected<std::unique_ptr<Relay>, std::string> open(RelayConfig config);
  ~Relay();

  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds 127.0.0.1 at the configured port; answers the bound port.
  std::expected<std::uint16_t, std::string> bind();
  // Serves on the calling thread until stop(); needs bind() first.
  bool serve();
  // bind() and then serve() on a thread of the relay's own.
  std::expected<std::uint16_t, std::string> start();
  // Ends serving and waits for the serving thread; from any thread.
  void stop();

  const RelayKeys& keys() const { return keys_; }
  const RelayConfig& config() const { return config_; }

 private:
  Relay(RelayConfig config, RelayKeys keys, std::unique_ptr<RelayState> state);
  void install_routes();

  void trust_root(const httplib::Request& request, httplib::Response& response);
  void certificate(const httplib::Request& request, ByteView body, httplib::Response& response);
  void difficulty(const httplib::Request& request, httplib::Response& response);
  void claim_username(const httplib::Request& request, ByteView body, httplib::Response& response);
  void lookup_username(const httplib::Request& request, httplib::Response& response);
  void whoami(const httplib::Request& request, httplib::Response& response);
  void publish_bundle(const httplib::Request& request, ByteView body, httplib::Response& response);
  void publish_one_time(const httplib::Request& request, ByteView body, httplib::Response& response);
  void fetch_bundle(const httplib::Request& request, httplib::Response& response);
  void post_message(const httplib::Request& request, ByteView body, httplib::Response& response);
  void fetch_inbox(const httplib::Request& request, httplib::Response& response);
  void put_blob(const httplib::Request& request, const httplib::ContentReader& reader,
                httplib::Response& response);
  void get_blob(const httplib::Request& request, httplib::Response& response);
  void gif(GifListing listing, const httplib::Request& request, httplib::Response& response);

  RelayConfig config_;
  RelayKeys keys_;
  std::unique_ptr<RelayState> state_;
  std::optional<PostLimiter> post_limiter_;
  DeadlineServer server_;
  bool bound_ = false;
  std::thread thread_;
};

}  // namespace tessarin::relay

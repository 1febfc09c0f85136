// Our relay client as one side of a conversation whose other side runs in the
// reference library (tests/node/protocol/crash_points.test.mjs). The relay is
// a small one of this process: it serves the peer's bundle, keeps what we post
// to the peer for the test to take, and queues what the test delivers to us,
// numbered and dropped once acknowledged, as the real relay does.
//
// One JSON request a line on stdin, one JSON answer a line on stdout:
//   {"op":"identity"}                         -> {"id","identity"}
//   {"op":"certify","certificate","trust_root"}
//   {"op":"peer","id","bundle":{registration_id, identity_key, signed_pre_key_id,
//        signed_pre_key, signed_pre_key_signature, kyber_pre_key_id, kyber_pre_key,
//        kyber_pre_key_signature, pre_key_id, pre_key}}
//   {"op":"send","text","stop_at"?}            -> {"stopped"}  real send; stopped there, then restarted
//   {"op":"post","texts":[...]}                 sealed and posted without a save each
//   {"op":"take"}                              -> {"items":[hex]}  what we posted to the peer
//   {"op":"deliver","items":[hex]}              queued for us
//   {"op":"receive","stop_at"?}                -> {"stopped","texts":[...]}  new events, filed once
// Every answer may instead be {"error": text}. Stop points are the names of
// RelayClient::Step. A restart opens the account again from its files.
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/envelopes.h"
#include "client/relay_client.h"
#include "client/sending.h"
#include "client/text.h"
#include "client/transport.h"
#include "protocol/session_state.h"
#include "signal/vault.h"
#include "tests/support/relay_process.h"
#include "wire/frames.h"
#include "wire/inbox_auth.h"
#include "wire/labels.h"

namespace tessarin::client {
namespace {

using Json = nlohmann::json;
using Step = RelayClient::Step;

struct Stopped {};

Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes u32_be(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::optional<Step> step_named(const std::string& name) {
  static const std::map<std::string, Step> steps = {
      {"SendSealed", Step::SendSealed},           {"SendSaved", Step::SendSaved},
      {"SendPosted", Step::SendPosted},           {"ReceiveJournaled", Step::ReceiveJournaled},
      {"ReceiveSaved", Step::ReceiveSaved},       {"ReceiveAcknowledged", Step::ReceiveAcknowledged},
  };
  const auto found = steps.find(name);
  if (found == steps.end()) return std::nullopt;
  return found->second;
}

// The relay of this process.
// A message's text; any other event as "kind:" and, for one that did not
// open, why.
std::string event_text(const InboxEvent& event) {
  if (const auto* message = std::get_if<ReceivedMessage>(&event.payload)) return message->text;
  if (const auto* unopened = std::get_if<Unopened>(&event.payload)) {
    return unopened->reason == Refusal::OldSession ? "unopened:old_session" : "unopened:refused";
  }
  if (std::holds_alternative<FriendRequest>(event.payload)) return "friend_request:";
  if (std::holds_alternative<FriendAccept>(event.payload)) return "friend_accept:";
  return "disappearing:";
}

class MiniRelay {
 public:
  MiniRelay() {
    server_.Get(R"(/prekey/(\w+))", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.set_content(std::string(bundle_.begin(), bundle_.end()), "application/octet-stream");
    });
    server_.Post(R"(/messages/(\w+))", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      to_peer_.push_back(request.body);
      response.status = 200;
    });
    server_.Get(R"(/messages/(\w+))", [this](const httplib::Request& request, httplib::Response& response) {
      // "<key>.<ms>.<acknowledged>.<signature>": only the acknowledged number matters here.
      const std::string auth = request.get_header_value(std::string(wire::kInboxAuthHeader));
      const auto first_dot = auth.find('.');
      const auto second_dot = auth.find('.', first_dot + 1);
      const auto third_dot = auth.find('.', second_dot + 1);
      std::lock_guard lock(mutex_);
      if (third_dot != std::string::npos) {
        const std::uint64_t acknowledged = std::stoull(auth.substr(second_dot + 1, third_dot - second_dot - 1));
        while (!to_us_.empty() && to_us_.begin()->first <= acknowledged) to_us_.erase(to_us_.begin());
      }
      std::vector<Bytes> items;
      for (const auto& [sequence, item] : to_us_) items.push_back(item);
      const std::uint64_t first = to_us_.empty() ? next_ : to_us_.begin()->first;
      const Bytes body = wire::join_frames(items);
      response.set_header(std::string(wire::kInboxFirstHeader), std::to_string(first));
      response.set_content(std::string(body.begin(), body.end()), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~MiniRelay() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_bundle(Bytes bundle) {
    std::lock_guard lock(mutex_);
    bundle_ = std::move(bundle);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(to_peer_, {});
  }
  void deliver(Bytes item) {
    std::lock_guard lock(mutex_);
    to_us_.emplace(next_++, std::move(item));
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Bytes bundle_;
  std::vector<std::string> to_peer_;
  std::map<std::uint64_t, Bytes> to_us_;
  std::uint64_t next_ = 1;
};

class Session {
 public:
  Session() : folder_("oracle-client") {
    auto created = signal::Account::create();
    if (!created) throw std::runtime_error(created.error());
    client_ = std::make_unique<RelayClient>(Relay(relay_.url()), std::move(created->account),
                                            VaultFile(folder_.path() / "identity.key", created->account_number),
                                            std::string("ours"));
  }

  Json handle(const Json& request) {
    const std::string op = request.at("op");
    if (op == "identity") return {{"id", client_->account_id()}, {"identity", hex_lower(client_->account.identity_key())}};
    if (op == "certify") {
      client_->account.set_certificate(unhex(request.at("certificate")), unhex(request.at("trust_root")));
      return result(client_->save_account());
    }
    if (op == "peer") {
      peer_ = request.at("id");
      const Json& b = request.at("bundle");
      const Bytes base = wire::join_frames(std::vector<Bytes>{
          u32_be(b.at("registration_id")), unhex(b.at("identity_key")), u32_be(b.at("signed_pre_key_id")),
          unhex(b.at("signed_pre_key")), unhex(b.at("signed_pre_key_signature")), u32_be(b.at("kyber_pre_key_id")),
          unhex(b.at("kyber_pre_key")), unhex(b.at("kyber_pre_key_signature"))});
      const Bytes one_time = wire::join_frames(std::vector<Bytes>{u32_be(b.at("pre_key_id")), unhex(b.at("pre_key"))});
      relay_.set_bundle(wire::join_frames(std::vector<Bytes>{base, one_time}));
      return Json::object();
    }
    if (op == "send") return send(request.at("text"), request.value("stop_at", ""));
    if (op == "post") {
      for (const std::string text : request.at("texts")) {
        auto sealed = client_->account.seal(peer_, pad_plaintext(build_message_envelope("ours", text, {})));
        if (!sealed) return {{"error", sealed.error()}};
        if (auto repeated = note_position(); !repeated.empty()) return {{"error", repeated}};
        if (auto posted = http_post_bytes(relay_.url() + "/messages/" + peer_, *sealed); !posted) return result(posted);
      }
      return Json::object();
    }
    if (op == "take") {
      Json items = Json::array();
      for (const auto& item : relay_.take()) items.push_back(hex_lower(Bytes(item.begin(), item.end())));
      return {{"items", items}};
    }
    if (op == "deliver") {
      for (const std::string item : request.at("items")) relay_.deliver(unhex(item));
      return Json::object();
    }
    if (op == "receive") return receive(request.value("stop_at", ""));
    return {{"error", "unknown op " + op}};
  }

 private:
  static Json result(const RelayResult<void>& done) {
    if (!done) return {{"error", done.error().display()}};
    return Json::object();
  }

  // Our sending chain's position for the message just sealed; a position used
  // before is a message key used twice.
  std::string note_position() {
    auto record = client_->account.key_store()
                      .sessions()
                      .load_session(signal::ProtocolAddress{peer_, 1})
                      .value_or(std::nullopt);
    if (!record || !record->current_state() || !record->current_state()->sender_chain) return "no sending chain";
    const auto& chain = *record->current_state()->sender_chain;
    const auto position = hex_lower(chain.ratchet_key.serialize()) + ":" + std::to_string(chain.chain_key.index - 1);
    if (!positions_.insert(position).second) return "chain position used twice: " + position;
    return {};
  }

  void arm(const std::string& stop_at, std::string& repeated) {
    const auto stop = step_named(stop_at);
    client_->step_hook = [this, stop, &repeated](Step step) {
      if (step == Step::SendPosted) repeated = note_position();
      if (stop && step == *stop) throw Stopped{};
    };
  }

  Json send(const std::string& text, const std::string& stop_at) {
    std::string repeated;
    arm(stop_at, repeated);
    try {
      auto sent = send_message(*client_, peer_, text, {});
      client_->step_hook = nullptr;
      if (!repeated.empty()) return {{"error", repeated}};
      if (!sent) return {{"error", sent.error().display()}};
      return {{"stopped", false}};
    } catch (const Stopped&) {
      restart();
      if (!repeated.empty()) return {{"error", repeated}};
      return {{"stopped", true}};
    }
  }

  Json receive(const std::string& stop_at) {
    std::string repeated;
    arm(stop_at, repeated);
    try {
      auto events = client_->fetch_inbox(filed_);
      client_->step_hook = nullptr;
      if (!events) return {{"error", events.error().display()}};
      Json texts = Json::array();
      for (const auto& event : *events) {
        if (event.number <= filed_) continue;
        filed_ = event.number;
        texts.push_back(event_text(event));
      }
      return {{"stopped", false}, {"texts", texts}};
    } catch (const Stopped&) {
      restart();
      return {{"stopped", true}, {"texts", Json::array()}};
    }
  }

  // As a new process: the account from its vault, the journal from its file.
  void restart() {
    const RelayClient& old = *client_;
    std::ifstream in(old.vault.path(), std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto blob = signal::open_vault(to_bytes(old.vault.passphrase()), file);
    if (!blob) throw std::runtime_error("vault: " + blob.error().display());
    auto account = signal::Account::from_blob(*blob);
    if (!account) throw std::runtime_error("account: " + account.error());
    client_ = std::make_unique<RelayClient>(old.relay, std::move(*account),
                                            VaultFile(old.vault.path(), old.vault.passphrase()), old.username);
  }

  tessarin::testing::TempFolder folder_;
  MiniRelay relay_;
  std::unique_ptr<RelayClient> client_;
  std::string peer_;
  std::uint64_t filed_ = 0;
  std::set<std::string> positions_;
};

}  // namespace
}  // namespace tessarin::client

int main() {
  tessarin::client::Session session;
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json answer;
    try {
      answer = session.handle(nlohmann::json::parse(line));
    } catch (const std::exception& failure) {
      answer = {{"error", failure.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}

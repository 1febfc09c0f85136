// A process that runs any number of parties on our session code, for the
// node cross-tests against the reference library. It reads one JSON object
// a line from stdin and answers each with one JSON line on stdout. Bytes
// travel as lower-case hex. Every party is addressed as (name, 1).
//
//   {"op":"party","name":N,"registration_id":R[,"identity_private":hex]}
//                                                        -> {"identity":hex,"identity_private":hex}
//   {"op":"bundle","name":N,"one_time":bool}              -> bundle fields (fresh ids)
//   {"op":"process_bundle","name":N,"peer":P,<bundle fields>,"now_ms":T}
//   {"op":"encrypt","name":N,"peer":P,"plaintext":hex,"now_ms":T} -> {"type":2|3,"message":hex}
//   {"op":"decrypt","name":N,"peer":P,"type":2|3,"message":hex}   -> {"plaintext":hex}
//   {"op":"session","name":N,"peer":P}                    -> {"record":hex}
//   {"op":"set_session","name":N,"peer":P,"record":hex}   parses and stores a record
//   {"op":"has_pre_key","name":N,"id":I}                  -> {"present":bool}
//   {"op":"kyber_used","name":N}                          -> {"ids":[...]}
//   {"op":"serialize_record","kind":"pre_key"|"signed"|"kyber","id":I,"timestamp":T,
//        "public":hex,"private":hex,"signature":hex}      -> {"record":hex}
//   {"op":"reserialize_record","kind":K,"record":hex}     parse, then serialize again
//   {"op":"pq_summary","name":N,"peer":P} or {"op":"pq_summary","record":hex}
//        -> {"version":V,"epoch":E,"exchange_epoch":X} of the current session's post-quantum ratchet
// A failure answers {"error":display text,"kind":error kind name}.
#include <nlohmann/json.hpp>

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "protocol/pq/ratchet.h"
#include "protocol/ratchet.h"
#include "protocol/records.h"
#include "protocol/session.h"
#include "protocol/session_state.h"
#include "tests/protocol/memory_stores.h"
#include "tests/protocol/primitives_support.h"

namespace {

using namespace tessarin;
using namespace tessarin::protocol;
using json = nlohmann::json;
using test::kind_name;
using test::to_hex;

// Every byte field of a request is a hex string.
Bytes from_hex(const json& field) { return test::from_hex(field.get<std::string>()); }

// Every protocol-level failure answers in this shape, with the Error's display text and its kind
// name. Exceptions are answered differently, by main, with the kind "Tool".
json error_answer(const Error& error) { return {{"error", error.display()}, {"kind", kind_name(error.kind)}}; }

// Holds every party made by the "party" op for the whole run, and sends each parsed request to its
// handler through handle. Handlers report library failures as error answers; malformed requests
// throw instead.
struct Session {
  // Parties are keyed by name. A later "party" request with the same name replaces the earlier
  // party, along with all of its stores.
  std::map<std::string, std::unique_ptr<testing::Party>> parties;
  // All parties share this pre-key id counter. Each bundle takes three ids, so the first bundle
  // gets signed 100, kyber 101 and one-time 102, and the next starts at 103.
  std::uint32_t next_id = 100;

  // Looks up the party named by request[key]. A missing field or an unknown name throws, and main
  // turns that into a "Tool" answer.
  testing::Party& party(const json& request, const char* key = "name") {
    const std::string name = request.at(key);
    auto it = parties.find(name);
    if (it == parties.end()) throw std::runtime_error("no party " + name);
    return *it->second;
  }

  json bundle(const json& request) {
    testing::Party& p = party(request);
    // All three ids are taken even when no one-time key is published. That id is then skipped, not
    // reused.
    const std::uint32_t signed_id = next_id++, kyber_id = next_id++, one_time_id = next_id++;
    // If the request has no "one_time" field, the bundle includes a one-time pre-key.
    const PreKeyBundle b = p.publish_bundle(request.value("one_time", true), signed_id, kyber_id, one_time_id);
    json out = {{"registration_id", b.registration_id},
                {"device_id", b.device_id},
                {"signed_pre_key_id", b.signed_pre_key_id},
                {"signed_pre_key", to_hex(b.signed_pre_key.serialize())},
                {"signed_pre_key_signature", to_hex(b.signed_pre_key_signature)},
                {"kyber_pre_key_id", b.kyber_pre_key_id},
                {"kyber_pre_key", to_hex(b.kyber_pre_key.serialize())},
                {"kyber_pre_key_signature", to_hex(b.kyber_pre_key_signature)},
                {"identity_key", to_hex(b.identity_key.serialize())}};
    // The one-time fields appear only when the bundle has one. process_bundle reads an absent or
    // null pre_key_id the same way, so a bundle from this op can be fed straight back.
    if (b.pre_key_id) {
      out["pre_key_id"] = *b.pre_key_id;
      out["pre_key"] = to_hex(b.pre_key->serialize());
    }
    return out;
  }

  json process_bundle(const json& request) {
    testing::Party& p = party(request);
    PreKeyBundle b;
    b.registration_id = request.at("registration_id");
    // device_id defaults to 1, matching the (name, 1) address used for every party.
    b.device_id = request.value("device_id", 1u);
    // The one-time key is parsed and checked first, so a bad pre_key is reported before any fault
    // in the other keys.
    if (request.contains("pre_key_id") && !request["pre_key_id"].is_null()) {
      b.pre_key_id = request["pre_key_id"].get<std::uint32_t>();
      auto key = PublicKey::parse(from_hex(request.at("pre_key")));
      if (!key) return error_answer(key.error());
      b.pre_key = *key;
    }
    b.signed_pre_key_id = request.at("signed_pre_key_id");
    // All three keys are parsed before any is checked. The first failure is reported in the order
    // signed, kyber, identity.
    auto signed_key = PublicKey::parse(from_hex(request.at("signed_pre_key")));
    auto kyber_key = kyber1024::PublicKey::parse(from_hex(request.at("kyber_pre_key")));
    auto identity = PublicKey::parse(from_hex(request.at("identity_key")));
    if (!signed_key) return error_answer(signed_key.error());
    if (!kyber_key) return error_answer(kyber_key.error());
    if (!identity) return error_answer(identity.error());
    b.signed_pre_key = *signed_key;
    b.signed_pre_key_signature = from_hex(request.at("signed_pre_key_signature"));
    b.kyber_pre_key_id = request.at("kyber_pre_key_id");
    b.kyber_pre_key = *kyber_key;
    b.kyber_pre_key_signature = from_hex(request.at("kyber_pre_key_signature"));
    b.identity_key = *identity;
    const ProtocolAddress remote{request.at("peer"), 1};
    // Builds the session with the peer from the bundle. now_ms is passed through as the timestamp,
    // which lets the driver control time.
    auto done = process_prekey_bundle(b, remote, p.sessions, p.identities, request.at("now_ms"));
    if (!done) return error_answer(done.error());
    return json::object();
  }

  json encrypt(const json& request) {
    testing::Party& p = party(request);
    const ProtocolAddress remote{request.at("peer"), 1};
    auto sent = message_encrypt(from_hex(request.at("plaintext")), remote, p.sessions, p.identities,
                                request.at("now_ms"));
    if (!sent) return error_answer(sent.error());
    // The message type is sent as its integer value, which decrypt compares against 3.
    return {{"type", static_cast<int>(sent->type)}, {"message", to_hex(sent->serialized)}};
  }

  json decrypt(const json& request) {
    testing::Party& p = party(request);
    const ProtocolAddress remote{request.at("peer"), 1};
    const Bytes message = from_hex(request.at("message"));
    // Type 3 takes the pre-key path, which also needs the one-time, signed and kyber pre-key
    // stores. Any other type value is decrypted as a plain signal message.
    auto plaintext = request.at("type") == 3
                         ? message_decrypt_prekey(message, remote, p.sessions, p.identities, p.pre_keys,
                                                  p.signed_pre_keys, p.kyber_pre_keys)
                         : message_decrypt_signal(message, remote, p.sessions, p.identities);
    if (!plaintext) return error_answer(plaintext.error());
    return {{"plaintext", to_hex(*plaintext)}};
  }

  json session(const json& request) {
    testing::Party& p = party(request);
    auto loaded = p.sessions.load_session(ProtocolAddress{request.at("peer"), 1});
    if (!loaded) return error_answer(loaded.error());
    // The load can succeed but hold no record. That case is answered as NoSession rather than as
    // an empty record.
    if (!*loaded) return error_answer(Error{ErrorKind::NoSession, "no record"});
    // Serializing a record can itself fail, so its result is checked like the load.
    auto bytes = (*loaded)->serialize();
    if (!bytes) return error_answer(bytes.error());
    return {{"record", to_hex(*bytes)}};
  }

  json pq_summary(const json& request) {
    // An inline "record" field takes precedence. In that case no party or peer is looked up, so
    // records from elsewhere can be summarized.
    std::optional<SessionRecord> record;
    if (request.contains("record")) {
      auto parsed = SessionRecord::parse(from_hex(request["record"]));
      if (!parsed) return error_answer(parsed.error());
      record = std::move(*parsed);
    } else {
      auto loaded = party(request).sessions.load_session(ProtocolAddress{request.at("peer"), 1});
      if (!loaded) return error_answer(loaded.error());
      // The loaded value may be empty. The check below catches that together with a record that
      // has no current state.
      record = std::move(*loaded);
    }
    if (!record || !record->has_current_state()) return error_answer(Error{ErrorKind::NoSession, "no session"});
    auto summary = record->current_state()->pq_ratchet_state.summary();
    // The summary has its own error type, converted to an Error so the answer has the usual shape.
    if (!summary) return error_answer(summary.error().to_error());
    return {{"version", static_cast<int>(summary->version)},
            {"epoch", summary->epoch},
            {"exchange_epoch", summary->exchange_epoch}};
  }

  json set_session(const json& request) {
    testing::Party& p = party(request);
    auto record = SessionRecord::parse(from_hex(request.at("record")));
    // A record that fails to parse is rejected before anything is stored, so the party's existing
    // session stays.
    if (!record) return error_answer(record.error());
    (void)p.sessions.store_session(ProtocolAddress{request.at("peer"), 1}, *record);
    return json::object();
  }

  // Static, because it needs no party: it builds a record from raw key material. timestamp
  // defaults to 0 and signature to empty. Any kind other than "kyber" or "pre_key" yields a signed
  // pre-key record.
  static json serialize_record(const json& request) {
    const std::string kind = request.at("kind");
    const std::uint32_t id = request.at("id");
    const std::uint64_t timestamp = request.value("timestamp", std::uint64_t{0});
    // Reads the signature as a plain string with an empty default, so an absent field gives an
    // empty signature instead of throwing.
    const Bytes signature = test::from_hex(request.value("signature", std::string()));
    if (kind == "kyber") {
      auto public_key = kyber1024::PublicKey::parse(from_hex(request.at("public")));
      auto secret_key = kyber1024::SecretKey::parse(from_hex(request.at("private")));
      if (!public_key) return error_answer(public_key.error());
      if (!secret_key) return error_answer(secret_key.error());
      KyberPreKeyRecord record{id, timestamp, kyber1024::KeyPair{*public_key, *secret_key}, signature};
      return {{"record", to_hex(record.serialize())}};
    }
    auto public_key = PublicKey::parse(from_hex(request.at("public")));
    auto private_key = PrivateKey::parse(from_hex(request.at("private")));
    if (!public_key) return error_answer(public_key.error());
    if (!private_key) return error_answer(private_key.error());
    const KeyPair pair{*public_key, *private_key};
    // A one-time pre-key record holds only the id and the pair; the timestamp and signature read
    // above are not used.
    if (kind == "pre_key") return {{"record", to_hex(PreKeyRecord{id, pair}.serialize())}};
    return {{"record", to_hex(SignedPreKeyRecord{id, timestamp, pair, signature}.serialize())}};
  }

  static json reserialize_record(const json& request) {
    const std::string kind = request.at("kind");
    const Bytes bytes = from_hex(request.at("record"));
    // A generic lambda, so one body serves the parse result of all three pre-key record types.
    // Each result offers a truth test, error() and serialize().
    const auto answer = [](const auto& parsed) -> json {
      if (!parsed) return error_answer(parsed.error());
      return {{"record", to_hex(parsed->serialize())}};
    };
    if (kind == "pre_key") return answer(PreKeyRecord::parse(bytes));
    if (kind == "signed") return answer(SignedPreKeyRecord::parse(bytes));
    // Any kind other than "pre_key", "signed" or "kyber" is parsed as a session record, whose
    // serialize result is unwrapped.
    if (kind == "kyber") return answer(KyberPreKeyRecord::parse(bytes));
    auto session = SessionRecord::parse(bytes);
    if (!session) return error_answer(session.error());
    return {{"record", to_hex(*session->serialize())}};
  }

  json handle(const json& request) {
    const std::string op = request.at("op");
    if (op == "party") {
      // registration_id defaults to 4242, the same value the identity store rebuild below falls
      // back to.
      auto p = std::make_unique<testing::Party>(request.at("name"), request.value("registration_id", 4242u));
      if (request.contains("identity_private")) {
        // Takes over an identity made elsewhere, with its stores still empty.
        auto key = PrivateKey::parse(from_hex(request["identity_private"]));
        if (!key) return error_answer(key.error());
        p->identity_key = IdentityKeyPair{key->public_key(), *key};
        // The identity store is rebuilt from the new pair and the same registration id, so the
        // store and the party agree on the identity.
        p->identities = testing::InMemoryIdentityStore{p->identity_key, request.value("registration_id", 4242u)};
      }
      // Both halves are returned, so a driver can recreate this party later by passing
      // identity_private back.
      json out = {{"identity", to_hex(p->identity_key.public_key.serialize())},
                  {"identity_private", to_hex(p->identity_key.private_key.serialize())}};
      parties[request.at("name")] = std::move(p);
      return out;
    }
    if (op == "bundle") return bundle(request);
    if (op == "process_bundle") return process_bundle(request);
    if (op == "encrypt") return encrypt(request);
    if (op == "decrypt") return decrypt(request);
    if (op == "session") return session(request);
    if (op == "set_session") return set_session(request);
    if (op == "pq_summary") return pq_summary(request);
    // The id must be a JSON number, or the lookup throws and is answered as a Tool error.
    if (op == "has_pre_key") return {{"present", party(request).pre_keys.contains(request.at("id"))}};
    if (op == "kyber_used") return {{"ids", party(request).kyber_pre_keys.used()}};
    if (op == "serialize_record") return serialize_record(request);
    if (op == "reserialize_record") return reserialize_record(request);
    // An unknown op is a tool error, not a protocol error.
    throw std::runtime_error("unknown op " + op);
  }
};

}  // namespace

// Reads one request per line and skips blank lines, so every other line gets exactly one answer
// line. Parties persist across lines. Bad JSON, missing fields, unknown parties or ops become a
// "Tool" answer prefixed "tool: ", and the loop goes on.
int main() {
  Session session;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json answer;
    try {
      answer = session.handle(json::parse(line));
    } catch (const std::exception& e) {
      answer = {{"error", std::string("tool: ") + e.what()}, {"kind", "Tool"}};
    }
    // std::endl flushes each answer, so a driver waiting on a line sees it before it sends the
    // next request.
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}

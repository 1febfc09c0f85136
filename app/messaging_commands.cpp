// The messaging commands and the receiving path: sending texts, files and the
// control messages, safety numbers, and `poll`, which hands received messages
// to the page with images inline and other files saved under "downloads".
#include "app/messaging_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include "app/commands.h"
#include "client/relay_client.h"
#include "client/sending.h"
#include "client/usernames.h"
#include "client/text.h"
#include "protocol/base64.h"
#include "protocol/write_all.h"
#include "wire/identifiers.h"

namespace tessarin::app {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// `received_file_name` accepts names of at most 255 − 16 = 239 bytes, leaving 16 bytes for the "
// (n)" that `save_received_file` may add.
constexpr std::size_t kMaxFileNameBytes = 255;  // one path component on the file systems we run on
// `save_received_file` tries the plain name, then "(2)" up to "(10000)", before giving up.
constexpr unsigned kMaxNameAttempts = 10000;

CommandResult id_answer(std::string id) { return Json{{"id", std::move(id)}}; }

CommandResult relay_failure(const client::RelayError& error) { return std::unexpected(error.display()); }

// "image/png" qualifies and is shown inline; "image" alone or "text/plain" does not and goes to
// the downloads folder.
bool is_image(std::string_view mime) { return mime.size() >= 6 && mime.starts_with("image/"); }

// Text for the page; a path that is not UTF-8 shows U+FFFD where it breaks.
std::string path_text(const fs::path& path) { return client::decode_utf8_lossy(to_bytes(path.string())); }

Json error_attachment(const client::AttachmentDescriptor& descriptor, std::string error) {
  return Json{
      {"error", std::move(error)}, {"filename", descriptor.filename}, {"kind", "error"}, {"mime", descriptor.mime}};
}

// "stem (n).ext": the number goes before the last extension, if any.
std::string numbered_name(std::string_view name, unsigned n) {
  // Only the last dot splits, and a dot at position 0 is not an extension: "a.tar.gz" with n = 2
  // gives "a.tar (2).gz", ".bashrc" gives ".bashrc (2)", "notes" gives "notes (2)".
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view{};
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

// A failed download becomes an "error" entry rather than failing the poll, so the message's other
// attachments still reach the page.
Json attachment_object(Backend& backend, const client::AttachmentDescriptor& descriptor, const fs::path& downloads) {
  auto bytes = client::download_attachment(descriptor, backend.server);
  if (!bytes) return error_attachment(descriptor, bytes.error().display());
  if (is_image(descriptor.mime)) {
    // Images never touch the disk: the bytes ride in a data URL, e.g. "data:image/png;base64,..."
    // for mime "image/png".
    return Json{{"dataUrl", "data:" + descriptor.mime + ";base64," + protocol::encode_base64(*bytes)},
                {"filename", descriptor.filename},
                {"kind", "image"},
                {"mime", descriptor.mime},
                {"size", descriptor.size}};
  }
  std::error_code ignored;
  fs::create_directories(downloads, ignored);  // a failure shows in the write below
  // The fallback uses the descriptor id, so a sender name such as ".." on attachment "x7" is saved
  // as "attachment-x7".
  const auto name = received_file_name(descriptor.filename, "attachment-" + descriptor.id);
  auto saved = save_received_file(downloads, name, *bytes);
  // The relay hands a blob out once: a file that is not saved is lost, so the
  // page must not show it as received.
  if (!saved) return error_attachment(descriptor, "storage error: " + saved.error());
  return Json{{"filename", descriptor.filename},
              {"kind", "file"},
              {"mime", descriptor.mime},
              {"path", path_text(*saved)},
              {"size", descriptor.size}};
}

Json message_object(Backend& backend, const client::InboxEvent& event, const fs::path& downloads) {
  auto attachments = Json::array();
  // Only a `ReceivedMessage` payload carries attachments; every other kind gets an empty array.
  if (const auto* message = std::get_if<client::ReceivedMessage>(&event.payload)) {
    for (const auto& descriptor : message->attachments) {
      attachments.push_back(attachment_object(backend, descriptor, downloads));
    }
    // Descriptors the relay client could not read still tell the page that
    // something was sent and did not arrive.
    for (std::size_t i = 0; i < message->malformed_attachments; ++i) {
      attachments.push_back(Json{
          {"error", "protocol error: bad attachment descriptor"}, {"filename", ""}, {"kind", "error"}, {"mime", ""}});
    }
  }
  return inbox_event_json(event, std::move(attachments));
}

const char* kind_text(client::InboxEventKind kind) {
  switch (kind) {
    case client::InboxEventKind::Message:
      return "message";
    case client::InboxEventKind::FriendRequest:
      return "friend_request";
    case client::InboxEventKind::FriendAccept:
      return "friend_accept";
    case client::InboxEventKind::Disappearing:
      return "disappearing";
    case client::InboxEventKind::Unopened:
      return "unopened";
  }
  // Reached only for a value outside the listed enumerators; it is shown as "unopened".
  return "unopened";
}

const char* reason_text(signal::Refusal reason) {
  return reason == signal::Refusal::OldSession ? "old_session" : "refused";
}

// The page's "text" and "username" of each kind.
struct EventTexts {
  // `inbox_event_json` picks the `of` overload by payload type through `std::visit`, so each
  // payload type needs its own overload here or the visit does not compile.
  std::string text;
  std::string username;
  std::optional<std::string> reason;

  static EventTexts of(const client::ReceivedMessage& message) { return {message.text, message.username, {}}; }
  static EventTexts of(const client::FriendRequest& request) { return {{}, request.username, {}}; }
  static EventTexts of(const client::FriendAccept& accept) { return {{}, accept.username, {}}; }
  // A timer change puts its seconds, as the sender wrote them, in "username".
  static EventTexts of(const client::TimerChange& timer) { return {{}, timer.seconds, {}}; }
  static EventTexts of(const client::Unopened& unopened) { return {{}, {}, reason_text(unopened.reason)}; }
};

}  // namespace

std::expected<std::string, std::string> resolve_peer_id(Backend& backend, std::string_view peer) {
  // An account id is returned as typed, with no relay lookup and no login needed.
  if (wire::reads_as_account_id(peer)) return std::string(peer);
  if (!backend.client) return std::unexpected(kNotLoggedIn);
  auto id = client::lookup_username(backend.client->relay, peer);
  if (!id) return std::unexpected(id.error().display());
  return std::move(*id);
}

namespace {

// Whether `text` starts with the UTF-8 form of a bidirectional control:
// U+200E and U+200F (marks), U+202A to U+202E (embeddings and overrides),
// U+2066 to U+2069 (isolates).
bool starts_with_bidi_control(std::string_view text) {
  // Each control listed is three UTF-8 bytes starting with 0xE2: U+202E is E2 80 AE, matched by
  // the 0x80 branch, and U+2066 is E2 81 A6, matched by the 0x81 branch.
  if (text.size() < 3 || static_cast<unsigned char>(text[0]) != 0xE2) return false;
  const auto second = static_cast<unsigned char>(text[1]);
  const auto third = static_cast<unsigned char>(text[2]);
  if (second == 0x80) return third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE);
  if (second == 0x81) return third >= 0xA6 && third <= 0xA9;
  return false;
}

// `name` without its bidirectional controls: a file manager would otherwise
// draw "invoice<RLO>fdp.exe" as "invoiceexe.pdf".
std::string without_bidi_controls(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (starts_with_bidi_control(name.substr(i))) {
      // The three bytes of the control are dropped; all other bytes are copied one at a time, so
      // other multibyte characters come through intact.
      i += 3;
    } else {
      out += name[i++];
    }
  }
  return out;
}

}  // namespace

std::string received_file_name(std::string_view sender_name, std::string_view fallback) {
  // Both separators count, so "a/b/c.txt" and "..\\..\\x" keep only "c.txt" and "x".
  const auto separator = sender_name.find_last_of("/\\");
  // Controls are removed after splitting, so a last component made only of controls ends up empty
  // and gets the fallback.
  const std::string last =
      without_bidi_controls(separator == std::string_view::npos ? sender_name : sender_name.substr(separator + 1));
  if (last.empty() || last == "." || last == ".." || last.find(':') != std::string::npos ||
      last.find('\0') != std::string::npos || last.size() > kMaxFileNameBytes - 16) {
    return std::string(fallback);
  }
  return last;
}

std::expected<fs::path, std::string> save_received_file(const fs::path& folder, std::string_view name,
                                                        ByteView bytes) {
  for (unsigned n = 1; n <= kMaxNameAttempts; ++n) {
    // The first attempt uses the name unchanged; only from n = 2 does the number appear, as in
    // "photo (2).jpg".
    const fs::path path = folder / (n == 1 ? std::string(name) : numbered_name(name, n));
    // Exclusive: a file of that name (or a link planted there) is never written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name moves on to the next number; any other failure, such as a missing folder
      // or no permission, ends the search at once.
      if (errno == EEXIST) continue;
      return std::unexpected("cannot save " + path_text(path) + ": " + std::strerror(errno));
    }
    const bool written = write_all(fd, bytes);
    // The write's errno is kept before `close`, which may change it; the message reports the
    // write's error if the write failed, otherwise the close's.
    const int write_error = errno;
    if (::close(fd) != 0 || !written) {
      const int failure = written ? errno : write_error;
      ::unlink(path.c_str());
      return std::unexpected("cannot save " + path_text(path) + ": " + std::strerror(failure));
    }
    return path;
  }
  // Reached only after all 10000 names are taken.
  return std::unexpected("cannot save " + std::string(name) + ": too many files of that name");
}

Json inbox_event_json(const client::InboxEvent& event, Json attachments) {
  const EventTexts texts = std::visit([](const auto& payload) { return EventTexts::of(payload); }, event.payload);
  Json message{{"attachments", std::move(attachments)},
               {"from", event.from},
               {"keyChanged", event.key_changed},
               {"kind", kind_text(event.kind())},
               {"seq", event.number},
               {"text", texts.text},
               {"username", texts.username},
               {"verified", event.verified}};
  // Only a message that did not open says why.
  if (texts.reason) message["reason"] = *texts.reason;
  return message;
}

CommandResult poll_messages(Backend& backend, std::optional<std::uint64_t> filed) {
  // The folder is created only when a non-image attachment is saved.
  const fs::path downloads = backend.data_dir / kDownloadsFolder;
  if (!backend.client) return std::unexpected(kNotLoggedIn);
  auto events = backend.client->fetch_inbox(filed);
  if (!events) return relay_failure(events.error());
  auto messages = Json::array();
  // Every event's attachments are downloaded, and files saved, one after another before the answer
  // is built, so a poll takes as long as all its downloads.
  for (const auto& event : *events) messages.push_back(message_object(backend, event, downloads));
  return Json{{"messages", std::move(messages)}};
}

PreparedSend prepare_message(Backend& backend, std::string_view peer, std::string text,
                             std::vector<client::OutgoingAttachment> attachments) {
  auto id = resolve_peer_id(backend, peer);
  if (!id) return std::unexpected(std::move(id.error()));
  // The login is checked after resolution because an account id resolves without one.
  if (!backend.client) return std::unexpected(kNotLoggedIn);
  return client::OutgoingMessage{std::move(*id), std::move(text), std::move(attachments)};
}

std::vector<CommandResult> send_prepared(Backend& backend, std::vector<PreparedSend> prepared) {
  // Sized to `prepared` so that answer i belongs to entry i; each slot is filled either in the
  // first loop or after the send.
  std::vector<CommandResult> answers(prepared.size());
  std::vector<client::OutgoingMessage> messages;
  // `positions[k]` is the index in `prepared` of `messages[k]`, e.g. with entry 0 failed, messages
  // 0 and 1 come from entries 1 and 2.
  std::vector<std::size_t> positions;  // of each message among `prepared`
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (!prepared[i]) {
      answers[i] = std::unexpected(std::move(prepared[i].error()));
    } else if (!backend.client) {
      answers[i] = std::unexpected(kNotLoggedIn);
    } else {
      messages.push_back(std::move(*prepared[i]));
      positions.push_back(i);
    }
  }
  // With nothing left to send, the relay is not called and every answer is already an error.
  if (messages.empty()) return answers;
  // A single call sends the whole batch; outcome k is read as the outcome of message k.
  auto outcomes = client::send_messages(*backend.client, messages);
  for (std::size_t k = 0; k < messages.size(); ++k) {
    // The answer carries the resolved account id, not the username the page sent.
    answers[positions[k]] = outcomes[k] ? id_answer(std::move(messages[k].peer)) : relay_failure(outcomes[k].error());
  }
  return answers;
}

void run_sends(Backend& backend, std::span<Job> sends) {
  std::vector<PreparedSend> prepared;
  prepared.reserve(sends.size());
  // Each job prepares its message in queue order; the batch is then sent together and answered in
  // that same order.
  for (auto& job : sends) prepared.push_back(job.prepare_send(backend));
  auto answers = send_prepared(backend, std::move(prepared));
  for (std::size_t i = 0; i < sends.size(); ++i) sends[i].answer(std::move(answers[i]));
}

PreparedSend prepare_send_text(Backend& backend, std::string peer, std::string text) {
  return prepare_message(backend, peer, std::move(text), {});
}

PreparedSend prepare_send_file(Backend& backend, std::string peer, std::string filename, std::string mime,
                               std::string data_b64, std::string caption) {
  auto data = protocol::decode_base64(data_b64);
  // A bad base64 payload fails before the peer is resolved, so it costs no relay lookup.
  if (!data) return std::unexpected(std::move(data.error().detail));
  std::vector<client::OutgoingAttachment> attachments{{std::move(filename), std::move(mime), std::move(*data)}};
  // The caption is sent without its leading and trailing white space.
  return prepare_message(backend, peer, std::string(client::trim_white_space(caption)), std::move(attachments));
}

CommandResult job_resolve_peer(Backend& backend, std::string peer) {
  auto id = resolve_peer_id(backend, peer);
  if (!id) return std::unexpected(std::move(id.error()));
  return id_answer(std::move(*id));
}

CommandResult job_send_friend_request(Backend& backend, std::string peer) {
  if (!backend.client) return std::unexpected(kNotLoggedIn);
  // The peer text goes to `request_friend` as given, without `resolve_peer_id`.
  auto id = client::request_friend(*backend.client, peer);
  if (!id) return relay_failure(id.error());
  return id_answer(std::move(*id));
}

CommandResult job_send_friend_accept(Backend& backend, std::string peer) {
  if (!backend.client) return std::unexpected(kNotLoggedIn);
  auto id = client::accept_friend(*backend.client, peer);
  if (!id) return relay_failure(id.error());
  return id_answer(std::move(*id));
}

CommandResult job_send_disappearing(Backend& backend, std::string peer, std::uint32_t seconds) {
  if (!backend.client) return std::unexpected(kNotLoggedIn);
  auto id = client::announce_disappearing_timer(*backend.client, peer, seconds);
  if (!id) return relay_failure(id.error());
  return id_answer(std::move(*id));
}

CommandResult job_safety_number(Backend& backend, std::string peer) {
  auto id = resolve_peer_id(backend, peer);
  if (!id) return std::unexpected(std::move(id.error()));
  // As in `prepare_message`, the login is checked only after resolution, since an account id needs
  // none.
  if (!backend.client) return std::unexpected(kNotLoggedIn);
  auto number = client::compute_safety_number(*backend.client, *id);
  if (!number) return relay_failure(number.error());
  return Json{{"id", std::move(*id)}, {"safetyNumber", std::move(*number)}};
}

CommandResult job_poll(Backend& backend, std::optional<std::uint64_t> filed) {
  return poll_messages(backend, filed);
}

}  // namespace tessarin::app

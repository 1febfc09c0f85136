// GIF search and sending, and the QR code answer.
#include "app/media_commands.h"

#include <vector>

#include "app/commands.h"
#include "app/gif.h"
#include "app/messaging_commands.h"
#include "app/qr.h"
#include "client/relay_client.h"
#include "client/sending.h"

namespace tessarin::app {

// The GIF travels as the only attachment, always named "gif.gif" with type "image/gif" whatever
// the URL's own name, and the message text is empty.
PreparedSend prepare_gif(Backend& backend, std::string_view peer, std::string_view url,
                         std::string_view media_prefix) {
  // The download comes first: a GIF is fetched even when the peer or the
  // login then fails.
  auto gif = download_gif(url, media_prefix);
  if (!gif) return std::unexpected(std::move(gif.error()));
  std::vector<client::OutgoingAttachment> attachments{{"gif.gif", "image/gif", std::move(*gif)}};
  return prepare_message(backend, peer, "", std::move(attachments));
}

CommandResult send_gif(Backend& backend, std::string_view peer, std::string_view url, std::string_view media_prefix) {
  std::vector<PreparedSend> one;
  one.push_back(prepare_gif(backend, peer, url, media_prefix));
  // `send_prepared` answers its entries in order, so this one-entry vector gets exactly one
  // answer: this GIF's outcome, including a download or peer error passed through unchanged.
  return std::move(send_prepared(backend, std::move(one)).front());
}

CommandResult job_gif_search(Backend& backend, std::string query, std::uint32_t page) {
  return gif_search(backend.server, query, page);
}

PreparedSend prepare_send_gif(Backend& backend, std::string peer, std::string url) {
  return prepare_gif(backend, peer, url, GIF_MEDIA_PREFIX);
}

// A successful encoding becomes a JSON string holding the SVG text; a failure passes its text
// through as the command's error.
CommandResult qr_svg_answer(std::string text) {
  auto svg = qr_svg(text);
  if (!svg) return std::unexpected(std::move(svg.error()));
  return nlohmann::json(std::move(*svg));
}

}  // namespace tessarin::app

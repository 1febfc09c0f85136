#include "shell/window_forward.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace tessarin::shell {
namespace {

constexpr std::string_view kRequest = "forward\n";
constexpr std::string_view kAnswer = "done\n";

struct Service {
  std::function<void()> bring_forward;
};

// One connection, held until its request has come in.
struct Request {
  Service* service;
  GSocketConnection* connection;
  char buffer[16];
};

void on_request_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<Request*>(data);
  // Whatever was sent: the only request there is. The answer is a few bytes
  // on a local socket and never blocks.
  if (g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr) > 0) {
    request->service->bring_forward();
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(request->connection));
    g_output_stream_write_all(out, kAnswer.data(), kAnswer.size(), nullptr, nullptr, nullptr);
  }
  g_io_stream_close(G_IO_STREAM(request->connection), nullptr, nullptr);
  g_object_unref(request->connection);
  delete request;
}

// The request is read before the answer is written: a connection closed as
// soon as it was taken would make the asking copy's send fail, when it comes
// after the close, and that copy would then report that it got no answer.
gboolean on_connection(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* request = new Request{static_cast<Service*>(data), G_SOCKET_CONNECTION(g_object_ref(connection)), {}};
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  g_input_stream_read_async(in, request->buffer, sizeof request->buffer, G_PRIORITY_DEFAULT, nullptr, on_request_read,
                            request);
  return TRUE;
}

}  // namespace

bool serve_window_forward(const std::filesystem::path& socket_path, std::function<void()> bring_forward) {
  if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path)) return false;
  ::unlink(socket_path.c_str());  // left by a copy that ended without removing it
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
  g_object_unref(address);
  if (!listening) {
    g_object_unref(service);
    return false;
  }
  // Lives as long as the process.
  g_signal_connect(service, "incoming", G_CALLBACK(on_connection), new Service{std::move(bring_forward)});
  g_socket_service_start(service);
  return true;
}

bool ask_window_forward(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  bool done = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size())) {
    char answer[16] = {};
    std::size_t got = 0;
    while (got < kAnswer.size()) {
      const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    done = std::string_view(answer, got) == kAnswer;
  }
  ::close(fd);
  return done;
}

}  // namespace tessarin::shell

// A stand-in desktop notification service for the window tests, on the
// session bus of DBUS_SESSION_BUS_ADDRESS. It prints "ready" once it owns
// the service's name, then "shown <id> <summary>" for every notification, and
// clicks notification <id> (its "default" action) on reading "click <id>".
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tests/shell/window/notification_interface.h"

namespace {

// The session bus connection, shared by the method handler and the input handler.
GDBusConnection* g_bus = nullptr;
// Ids start at 1 and grow with each Notify, so none is reused.
guint32 g_next_id = 1;
// ActionInvoked for an id is sent only to this stored unique name.
std::map<guint32, std::string> g_senders;  // who asked for each notification

// Any method other than GetCapabilities is taken as Notify. Child 3 of its parameters is the
// summary, after app name, replaced id and icon.
void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "GetCapabilities") {
    // Advertising actions leads clients to send a default action that a click can invoke.
    const gchar* capabilities[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    return;
  }
  const gchar* summary = nullptr;
  g_variant_get_child(parameters, 3, "&s", &summary);
  const guint32 id = g_next_id++;
  g_senders[id] = sender;
  std::printf("shown %u %s\n", id, summary);
  std::fflush(stdout);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

// Reads one line from standard input per wakeup. End of input or an error quits the main loop,
// which ends the program.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  guint32 id = 0;
  // Unknown ids and other lines are ignored.
  if (std::sscanf(line, "click %u", &id) == 1 && g_senders.count(id)) {
    g_dbus_connection_emit_signal(g_bus, g_senders[id].c_str(), "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    // Flushed before "clicked" is printed, so the signal has left by the time a reader sees that
    // line.
    g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
    std::printf("clicked %u\n", id);
    std::fflush(stdout);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_bus) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "");
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(tessarin::shell::testing::kNotificationInterface, nullptr);
  // Only method calls are handled; there are no properties.
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(g_bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  // Asks for the name with flags 0. Only the success of the call is checked, not the reply code.
  GVariant* owned = g_dbus_connection_call_sync(
      g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.Notifications", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  if (!owned) {
    std::fprintf(stderr, "cannot own the name: %s\n", error ? error->message : "");
    return 1;
  }
  g_variant_unref(owned);
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Descriptor 0 is standard input. G_IO_HUP is watched too, so closing the input also wakes
  // on_input, whose failed read quits the loop.
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, loop);
  g_main_loop_run(loop);
  return 0;
}

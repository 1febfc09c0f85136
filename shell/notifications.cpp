#include "shell/notifications.h"

#include <gio/gio.h>

namespace tessarin::shell {

std::string notification_body(std::string_view plain_text) {
  gchar* escaped = g_markup_escape_text(plain_text.data(), static_cast<gssize>(plain_text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

namespace {

// Whether the service reads markup in bodies ("body-markup" among its
// capabilities); only then does plain text need escaping.
bool supports_body_markup(GDBusConnection* bus) {
  GVariant* result = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!result) return true;  // unknown: escaping is the safe reading
  GVariantIter* capabilities = nullptr;
  g_variant_get(result, "(as)", &capabilities);
  bool markup = false;
  const gchar* capability = nullptr;
  while (g_variant_iter_loop(capabilities, "&s", &capability)) {
    if (std::string_view(capability) == "body-markup") markup = true;
  }
  g_variant_iter_free(capabilities);
  g_variant_unref(result);
  return markup;
}

}  // namespace

std::expected<std::uint32_t, std::string> show_notification(const NotificationSource& source,
                                                           const std::string& title, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  bool markup = supports_body_markup(bus);
  // A click on the notification itself invokes "default".
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!source.desktop_entry.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(source.desktop_entry.c_str()));
  }
  std::string shown_body = markup ? notification_body(body) : body;
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  GVariant* result = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", source.application_name.c_str(), 0u, source.icon.c_str(), title.c_str(),
                    shown_body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_object_unref(bus);
  if (!result) {
    std::string text = error ? error->message : "the notification service did not answer";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  guint32 id = 0;
  g_variant_get(result, "(u)", &id);
  g_variant_unref(result);
  return id;
}

namespace {

using ClickHandler = std::function<void(std::uint32_t id)>;

void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &action);
  if (std::string_view(action) == "default") (*static_cast<ClickHandler*>(data))(id);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) {
    delete static_cast<ClickHandler*>(data);
    return;
  }
  // The service sends its signals to the connection that asked for the
  // notification: this process's shared session connection, kept open here.
  g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.Notifications", "ActionInvoked",
                                     "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_action,
                                     data, nullptr);
}

}  // namespace

void watch_notification_clicks(std::function<void(std::uint32_t id)> on_click) {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new ClickHandler(std::move(on_click)));
}

}  // namespace tessarin::shell

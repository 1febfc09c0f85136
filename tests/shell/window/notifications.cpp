// Notifications on a private session bus with a stand-in notification
// service: what a notification carries, and a click reaching the program.
// Needs dbus-daemon (a window test, like the others that need the desktop).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/notifications.h"
#include "tests/shell/window/main_loop.h"
#include "tests/shell/window/notification_interface.h"

namespace tessarin::shell {
namespace {

using testing::spin_until;

// What the stand-in service was asked to show.
struct Shown {
  // Filled by on_call from the Notify arguments and hints. sender is the caller's unique bus name,
  // which invoke_action addresses.
  std::string app_name, icon, title, body, desktop_entry, sender;
  std::vector<std::string> actions;
};

// Starts a private dbus-daemon and points DBUS_SESSION_BUS_ADDRESS at it. On a connection of its
// own it then serves the notification interface and records the last Notify into shown_.
class Notifications : public ::testing::Test {
 protected:
  // Returned for every Notify, so the test can check that it comes back and that clicks name it.
  static constexpr guint32 kId = 42;

  void SetUp() override {
    // A folder per process, in which the daemon creates its socket through unix:dir.
    folder_ = std::filesystem::temp_directory_path() / ("tessarin-bus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    // A session bus that allows every send, receive and name ownership under EXTERNAL
    // authentication.
    std::ofstream(folder_ / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                                            "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                                            "<busconfig><type>session</type><listen>unix:dir="
                                         << folder_.string()
                                         << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                            "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                                            "</policy></busconfig>";
    const std::string config = "--config-file=" + (folder_ / "bus.conf").string();
    // --nofork keeps the daemon as the spawned child that TearDown kills. --print-address=1 writes
    // the address to standard output, the pipe read below.
    const gchar* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--print-address=1", nullptr};
    gint out = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                         nullptr, &daemon_, nullptr, &out, nullptr, &error))
        << (error ? error->message : "");
    std::string address;
    // Reads byte by byte up to the first newline, which is the address line.
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') address += c;
    ::close(out);
    ASSERT_FALSE(address.empty());
    // Before anything in this process connects to the session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // A new connection, unlike the shared one from g_bus_get, so the service is a client with its
    // own unique name.
    service_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(service_) << (error ? error->message : "");
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(testing::kNotificationInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // this is the user data, so the static on_call can store into the fixture.
    ASSERT_GT(g_dbus_connection_register_object(service_, "/org/freedesktop/Notifications", node->interfaces[0],
                                                &vtable, this, nullptr, nullptr),
              0u);
    g_dbus_node_info_unref(node);
    // Owning org.freedesktop.Notifications routes calls addressed to that name to on_call.
    GVariant* owned = g_dbus_connection_call_sync(
        service_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    ASSERT_TRUE(owned);
    g_variant_unref(owned);
  }

  void TearDown() override {
    if (service_) g_object_unref(service_);
    // SIGTERM stops the daemon; the folder holding its socket is removed after it.
    if (daemon_ > 0) ::kill(daemon_, SIGTERM);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // GDBus dispatches this call on the main context of the thread that registered the object, so
  // the test must spin that loop while a Notify is waiting.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* test = static_cast<Notifications*>(self);
    if (std::string_view(method) == "GetCapabilities") {
      const gchar* capabilities[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
      return;
    }
    Shown shown;
    shown.sender = sender;
    const gchar *app_name, *icon, *title, *body;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The format follows Notify's signature. The borrowed &s strings are copied into shown before
    // the parameters go away.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &title, &body, &actions, &hints,
                  &timeout);
    shown.app_name = app_name;
    shown.icon = icon;
    shown.title = title;
    shown.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) shown.actions.push_back(action);
    g_variant_iter_free(actions);
    const gchar* entry = nullptr;
    // The desktop-entry hint is optional; if it is absent the field stays empty.
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) shown.desktop_entry = entry;
    g_variant_unref(hints);
    test->shown_ = shown;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", kId));
  }

  // Needs shown_ to be set. The signal goes only to the client whose Notify was recorded.
  void invoke_action(guint32 id, const char* action) {
    g_dbus_connection_emit_signal(service_, shown_->sender.c_str(), "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", id, action),
                                  nullptr);
  }

  std::filesystem::path folder_;
  GPid daemon_ = 0;
  GDBusConnection* service_ = nullptr;
  std::optional<Shown> shown_;
};

TEST_F(Notifications, CarryTheIconAndLauncherEntryAndReportClicks) {
  std::vector<std::uint32_t> clicked;
  watch_notification_clicks([&](std::uint32_t id) { clicked.push_back(id); });

  // The call blocks until the service answers, and the service answers on
  // this thread's main loop.
  std::optional<std::expected<std::uint32_t, std::string>> result;
  std::thread caller([&] {
    result = show_notification({"Tessarin", "/tmp/icon.png", "org.tessarin.Tessarin"}, "@bob", "hi & <b>");
  });
  // Spins until on_call has recorded the Notify. The join afterwards ensures the caller's reply
  // has been received and result written.
  ASSERT_TRUE(spin_until([&] { return shown_.has_value(); }));
  caller.join();
  // The outer optional shows that the thread ran; the inner expected shows that the call
  // succeeded.
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error() : "no answer");
  EXPECT_EQ(**result, kId);
  EXPECT_EQ(shown_->app_name, "Tessarin");
  EXPECT_EQ(shown_->icon, "/tmp/icon.png");
  EXPECT_EQ(shown_->desktop_entry, "org.tessarin.Tessarin");
  EXPECT_EQ(shown_->title, "@bob");
  EXPECT_EQ(shown_->body, "hi & <b>") << "plain text to a service without body markup";
  // Actions come as key and label pairs: key "default" with label "Open".
  EXPECT_EQ(shown_->actions, (std::vector<std::string>{"default", "Open"}));

  // Another action (a button of the service's own) is no click on the body.
  // The watch subscribes in the background: the pair is sent until a click
  // arrives.
  for (int round = 0; round < 50 && clicked.empty(); ++round) {
    // Each round sends a dismiss for another id first; it must never reach the callback.
    invoke_action(kId + 1, "dismiss");
    invoke_action(kId, "default");
    // Each round spins for at most 100 ms, so 50 rounds limit the wait to about five seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    spin_until([&] { return !clicked.empty() || std::chrono::steady_clock::now() > until; });
  }
  ASSERT_FALSE(clicked.empty());
  // Every recorded click must be kId. Neither the other id nor the dismiss action counts, though
  // the default action may be reported more than once.
  for (auto id : clicked) EXPECT_EQ(id, kId);
}

}  // namespace
}  // namespace tessarin::shell

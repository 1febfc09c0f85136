// Desktop notifications through the session's notification service (the
// freedesktop D-Bus interface org.freedesktop.Notifications).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tessarin::shell {

// The body for a service that reads markup in bodies ("body-markup"): the
// plain text escaped so that it shows as it stands.
std::string notification_body(std::string_view plain_text);

// Who a notification comes from, as the desktop shows it.
struct NotificationSource {
  std::string application_name;
  std::string icon;           // an icon name, or the path of an image file
  std::string desktop_entry;  // the launcher entry's name, without ".desktop"
};

// Shows one notification, which a click opens (its "default" action);
// answers the service's id for it. Blocks on the session bus, so call it off
// the main thread. Fails when there is no session bus or no notification
// service.
std::expected<std::uint32_t, std::string> show_notification(const NotificationSource& source,
                                                           const std::string& title, const std::string& body);

// From now on calls `on_click` with a notification's id whenever the person
// clicks a notification (its "default" action), on the thread-default main
// context of the caller. Connects to the session bus in the background;
// without one, nothing is ever called.
void watch_notification_clicks(std::function<void(std::uint32_t id)> on_click);

}  // namespace tessarin::shell

// The web view's right-click menu: no browser navigation, no silent saves;
// copying stays. Needs a display (a window test).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/context_menu.h"
#include "tests/shell/window/main_loop.h"

namespace tessarin::shell {
namespace {

using testing::spin_until;

// Separators carry no stock action, so NO_ACTION marks them in every action list here.
constexpr WebKitContextMenuAction kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// Lists the menu's actions in order, with each separator as kSeparator.
std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> actions;
  for (GList* at = webkit_context_menu_get_items(menu); at; at = at->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(at->data);
    actions.push_back(webkit_context_menu_item_is_separator(item) ? kSeparator
                                                                   : webkit_context_menu_item_get_stock_action(item));
  }
  return actions;
}

// Builds a fresh menu from stock actions; the caller releases it with g_object_unref.
WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto action : actions) {
    webkit_context_menu_append(menu, action == kSeparator ? webkit_context_menu_item_new_separator()
                                                          : webkit_context_menu_item_new_from_stock_action(action));
  }
  return menu;
}

// keep_offered_context_items filters the menu in place and tells whether anything is left.
TEST(ContextMenu, KeepsCopyingAndEditingAndDropsNavigationAndSaving) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  struct Case {
    const char* what;
    std::vector<WebKitContextMenuAction> offered;
    std::vector<WebKitContextMenuAction> kept;
  };
  // Separators survive only between kept items. In "a selection" the two around the dropped
  // GO_BACK become one, and the trailing one goes. In "the page" even the lone separator goes,
  // leaving an empty menu.
  const Case cases[] = {
      {"the page",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
      {"an image",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD,
        kSeparator, WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD}},
      {"a selection",
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      {"a text field",
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_UNICODE},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      {"a link",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD}},
  };
  for (const auto& c : cases) {
    WebKitContextMenu* menu = menu_of(c.offered);
    EXPECT_EQ(keep_offered_context_items(menu), !c.kept.empty()) << c.what;
    EXPECT_EQ(actions_of(menu), c.kept) << c.what;
    g_object_unref(menu);
  }
}

// A real right-click: what the web view would have shown is what is left
// after the program's handler.
class RightClick : public testing::WebViewWindow {
 protected:
  void SetUp() override {
    WebViewWindow::SetUp();
    // The program's handler is connected first, so the recording handler below runs after it.
    offer_only_useful_context_items(view_);
    // Runs after the program's handler, only when that one leaves a menu;
    // records it and shows nothing.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer self) {
                       static_cast<RightClick*>(self)->shown_ = actions_of(menu);
                       return TRUE;
                     }),
                     this);
    // Showing the window gives the view a GdkWindow for right_click to address.
    gtk_widget_show_all(window_);
  }

  void load(const std::string& html) {
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
    // Waits until loading has stopped, within spin_until's two-minute limit.
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view_); }));
  }

  // Presses and releases the right button at (x, y) of the view.
  void right_click(double x, double y) {
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* click = gdk_event_new(type);
      // The event holds a reference to its window, which gdk_event_free releases, hence the
      // g_object_ref.
      click->button.window = GDK_WINDOW(g_object_ref(target));
      click->button.button = GDK_BUTTON_SECONDARY;
      click->button.x = x;
      click->button.y = y;
      click->button.send_event = TRUE;
      click->button.time = GDK_CURRENT_TIME;
      gdk_event_set_device(click, pointer);
      // Delivered straight to the view, press first and then release, without going through the
      // window system.
      gtk_widget_event(GTK_WIDGET(view_), click);
      gdk_event_free(click);
    }
  }

  // nullopt means that no menu reached the view.
  std::optional<std::vector<WebKitContextMenuAction>> shown_;
};

TEST_F(RightClick, OnAnImageOffersOnlyCopyingIt) {
  // A 1x1 PNG, drawn 200 px wide at the top left.
  load("<body style='margin:0'><img width=200 height=200 src='data:image/png;base64,"
       "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC'></body>");
  // (50, 50) lies inside the 200 px image drawn at the top left, so the click hits the image.
  right_click(50, 50);
  ASSERT_TRUE(spin_until([&] { return shown_.has_value(); })) << "no menu reached the view";
  EXPECT_EQ(*shown_, std::vector<WebKitContextMenuAction>{WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD});
}

}  // namespace
}  // namespace tessarin::shell

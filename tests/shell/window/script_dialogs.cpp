// The page's dialogs in a real web view: titled as the program, message
// selectable, Escape cancels. Needs a display (a window test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shell/script_dialogs.h"
#include "tests/shell/window/main_loop.h"

namespace tessarin::shell {
namespace {

using testing::spin_until;

void collect(GtkWidget* widget, gpointer found) {
  static_cast<std::vector<GtkWidget*>*>(found)->push_back(widget);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), collect, found);
}

// Every widget inside `root`, internal children included.
std::vector<GtkWidget*> descendants(GtkWidget* root) {
  std::vector<GtkWidget*> found;
  gtk_container_forall(GTK_CONTAINER(root), collect, &found);
  return found;
}

GtkWidget* shown_dialog(GtkWidget* view) {
  for (GtkWidget* widget : descendants(view)) {
    if (std::strcmp(G_OBJECT_TYPE_NAME(widget), "WebKitScriptDialogImpl") == 0) return widget;
  }
  return nullptr;
}

// Sends a key press and its release to `widget` as the keyboard would.
void press(GtkWidget* widget, guint keyval) {
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* key = gdk_event_new(type);
    key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    key->key.keyval = keyval;
    // Key bindings (Enter activating the default) match the hardware code.
    GdkKeymapKey* codes = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &codes,
                                          &count) &&
        count > 0) {
      key->key.hardware_keycode = static_cast<guint16>(codes[0].keycode);
      key->key.group = static_cast<guint8>(codes[0].group);
    }
    g_free(codes);
    key->key.send_event = TRUE;
    gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(widget, key);
    gdk_event_free(key);
  }
}

class ScriptDialogs : public testing::WebViewWindow {
 protected:
  void SetUp() override {
    WebViewWindow::SetUp();
    show_script_dialogs_as_own(view_, "Tessarin");
    gtk_widget_show_all(window_);
  }

  // Loads a page that opens `call` and writes its answer into the title.
  void open(const std::string& call) {
    const std::string page = "<script>setTimeout(() => { document.title = 'answer:' + String(" + call + "); }, 0)</script>";
    webkit_web_view_load_html(view_, page.c_str(), nullptr);
  }
  std::string title() const {
    const char* title = webkit_web_view_get_title(view_);
    return title ? title : "";
  }
};

TEST_F(ScriptDialogs, LookLikeTheProgramsAndEscapeCancels) {
  struct Case {
    const char* call;
    const char* message;
    const char* cancelled;
  };
  for (auto [call, message, cancelled] :
       {Case{"confirm('Block this person?')", "Block this person?", "answer:false"},
        Case{"prompt('Nickname for @bob (leave blank to clear):', 'Bobby')", "Nickname for @bob (leave blank to clear):",
             "answer:null"},
        Case{"alert('Safety number with @bob:\\n\\n12345 67890')", "Safety number with @bob:\n\n12345 67890",
             "answer:undefined"}}) {
    open(call);
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] {
      dialog = shown_dialog(GTK_WIDGET(view_));
      return dialog && g_object_get_data(G_OBJECT(dialog), "tessarin-restyled");
    })) << call;

    bool titled = false, message_selectable = false;
    for (GtkWidget* widget : descendants(dialog)) {
      if (!GTK_IS_LABEL(widget)) continue;
      const std::string text = gtk_label_get_text(GTK_LABEL(widget));
      titled = titled || text == "Tessarin";
      if (text == message) message_selectable = gtk_label_get_selectable(GTK_LABEL(widget));
      EXPECT_EQ(text.find("JavaScript"), std::string::npos) << "WebKit's own title is gone";
    }
    EXPECT_TRUE(titled) << call;
    EXPECT_TRUE(message_selectable) << call;

    GdkEvent* escape = gdk_event_new(GDK_KEY_PRESS);
    escape->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
    escape->key.keyval = GDK_KEY_Escape;
    escape->key.send_event = TRUE;
    gdk_event_set_device(escape, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(dialog, escape);
    gdk_event_free(escape);
    EXPECT_TRUE(spin_until([&] { return title() == cancelled; })) << call << " gave " << title();
  }
}

// Remove and Block ask first: Enter, the key pressed without thinking, must
// not do what cannot be undone.
TEST_F(ScriptDialogs, ConfirmationOpensWithCancelFocusedAndEnterCancels) {
  open("confirm('Remove this friend?')");
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] {
    dialog = shown_dialog(GTK_WIDGET(view_));
    return dialog && g_object_get_data(G_OBJECT(dialog), "tessarin-restyled");
  }));
  GtkWidget* focused = nullptr;
  ASSERT_TRUE(spin_until([&] {
    focused = gtk_window_get_focus(GTK_WINDOW(window_));
    return focused && GTK_IS_BUTTON(focused);
  }));
  std::string label = gtk_button_get_label(GTK_BUTTON(focused)) ? gtk_button_get_label(GTK_BUTTON(focused)) : "";
  std::erase(label, '_');
  EXPECT_EQ(label, "Cancel");

  press(window_, GDK_KEY_Return);
  EXPECT_TRUE(spin_until([&] { return title() == "answer:false"; })) << title();

  // An alert keeps its one button, and Enter still closes it.
  open("alert('Saved.')");
  ASSERT_TRUE(spin_until([&] {
    dialog = shown_dialog(GTK_WIDGET(view_));
    focused = gtk_window_get_focus(GTK_WINDOW(window_));
    return dialog && g_object_get_data(G_OBJECT(dialog), "tessarin-restyled") && focused && GTK_IS_BUTTON(focused);
  }));
  press(window_, GDK_KEY_Return);
  EXPECT_TRUE(spin_until([&] { return title() == "answer:undefined"; })) << title();
}

}  // namespace
}  // namespace tessarin::shell

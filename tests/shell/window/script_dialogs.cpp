// The page's dialogs in a real web view: titled as the program, message
// selectable, Escape cancels. Needs a display (a window test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "shell/script_dialogs.h"

namespace tessarin::shell {
namespace {

// Runs the main loop until `done` holds; after two minutes it is a hang.
bool spin_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The 20 ms timer does nothing, but it wakes the blocking iteration regularly, so `done` and the
  // deadline are rechecked even when no other source fires; without it the loop could block
  // forever.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  // Checked once more after the loop, so a condition that became true on the last iteration still
  // counts; false means the deadline passed.
  return done();
}

// Called by gtk_container_forall on each child: adds the child, then recurses, so parents come
// before their children.
void collect(GtkWidget* widget, gpointer found) {
  static_cast<std::vector<GtkWidget*>*>(found)->push_back(widget);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), collect, found);
}

// Every widget inside `root`, internal children included.
std::vector<GtkWidget*> descendants(GtkWidget* root) {
  std::vector<GtkWidget*> found;
  // `root` itself is not in the list; forall, unlike foreach, also reaches the dialog's internal
  // children.
  gtk_container_forall(GTK_CONTAINER(root), collect, &found);
  return found;
}

// The dialog is found by its runtime type name, and the first match is taken; null while no dialog
// is up.
GtkWidget* shown_dialog(GtkWidget* view) {
  for (GtkWidget* widget : descendants(view)) {
    if (std::strcmp(G_OBJECT_TYPE_NAME(widget), "WebKitScriptDialogImpl") == 0) return widget;
  }
  return nullptr;
}

class ScriptDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display gtk_init_check returns false, so the test fails with this message instead
    // of aborting.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Set before the page loads so the first dialog the page opens is already handled.
    show_script_dialogs_as_own(view_, "Tessarin");
    gtk_widget_show_all(window_);
  }
  void TearDown() override {
    // Destroying the toplevel destroys the view inside it; the check covers a SetUp that failed
    // before the window existed.
    if (window_) gtk_widget_destroy(window_);
  }

  // Loads a page that opens `call` and writes its answer into the title.
  void open(const std::string& call) {
    // setTimeout runs the call after the load; String() gives "false", "null" or "undefined" for a
    // cancelled confirm, prompt or alert.
    const std::string page = "<script>setTimeout(() => { document.title = 'answer:' + String(" + call + "); }, 0)</script>";
    webkit_web_view_load_html(view_, page.c_str(), nullptr);
  }
  std::string title() const {
    const char* title = webkit_web_view_get_title(view_);
    // webkit_web_view_get_title gives null until a title is set.
    return title ? title : "";
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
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
    // Waits for the "tessarin-restyled" mark as well as the dialog, so the label checks never see
    // the dialog before it was changed.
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
      // Checked on every label, not just the title, so no label may keep the default text.
      EXPECT_EQ(text.find("JavaScript"), std::string::npos) << "WebKit's own title is gone";
    }
    EXPECT_TRUE(titled) << call;
    EXPECT_TRUE(message_selectable) << call;

    GdkEvent* escape = gdk_event_new(GDK_KEY_PRESS);
    // The event holds its own reference to the dialog's GdkWindow, because gdk_event_free releases
    // it.
    escape->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
    escape->key.keyval = GDK_KEY_Escape;
    escape->key.send_event = TRUE;
    // GTK's key handling expects a device on the event; the default seat's keyboard is used.
    gdk_event_set_device(escape, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(dialog, escape);
    gdk_event_free(escape);
    // Cancelling shows only through the title the page writes, e.g. "answer:null" for the prompt.
    EXPECT_TRUE(spin_until([&] { return title() == cancelled; })) << call << " gave " << title();
  }
}

}  // namespace
}  // namespace tessarin::shell

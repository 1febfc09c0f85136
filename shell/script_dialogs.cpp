#include "shell/script_dialogs.h"

#include <cstring>
#include <string>
#include <vector>

namespace tessarin::shell {
namespace {

// WebKit's in-view dialog: a title label (style class "title") above the
// message label, an entry for a prompt, and the buttons.
constexpr const char* kDialogType = "WebKitScriptDialogImpl";
constexpr const char* kRestyled = "tessarin-restyled";
constexpr const char* kTitleKey = "tessarin-dialog-title";

constexpr const char* kTypeKey = "tessarin-dialog-type";

struct Restyle {
  const char* title;
  bool confirmation;
};

// The label of a button as shown, without its mnemonic underscore.
std::string button_text(GtkWidget* button) {
  const char* label = gtk_button_get_label(GTK_BUTTON(button));
  std::string text = label ? label : "";
  std::erase(text, '_');
  return text;
}

void collect_buttons(GtkWidget* widget, gpointer found) {
  if (GTK_IS_BUTTON(widget)) static_cast<std::vector<GtkWidget*>*>(found)->push_back(widget);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), collect_buttons, found);
}

// The page asks for confirmation only before something that cannot be undone
// (removing or blocking a friend): Cancel takes the focus, so that Enter
// does not do it.
void focus_cancel(GtkWidget* dialog) {
  std::vector<GtkWidget*> buttons;
  gtk_container_forall(GTK_CONTAINER(dialog), collect_buttons, &buttons);
  for (GtkWidget* button : buttons) {
    if (button_text(button) != "Cancel") continue;
    gtk_widget_set_can_default(button, TRUE);
    gtk_widget_grab_default(button);
    gtk_widget_grab_focus(button);
    // Show the focus ring from the start, so that the person sees what
    // Enter does.
    GtkWidget* top = gtk_widget_get_toplevel(dialog);
    if (GTK_IS_WINDOW(top)) gtk_window_set_focus_visible(GTK_WINDOW(top), TRUE);
    return;
  }
}

void restyle_labels(GtkWidget* widget, gpointer data) {
  const auto* restyle = static_cast<const Restyle*>(data);
  if (GTK_IS_LABEL(widget)) {
    if (gtk_style_context_has_class(gtk_widget_get_style_context(widget), GTK_STYLE_CLASS_TITLE)) {
      gtk_label_set_text(GTK_LABEL(widget), restyle->title);
    } else {
      gtk_label_set_selectable(GTK_LABEL(widget), TRUE);
    }
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), restyle_labels, data);
}

void restyle_dialog(GtkWidget* widget, gpointer data) {
  if (std::strcmp(G_OBJECT_TYPE_NAME(widget), kDialogType) != 0) return;
  if (g_object_get_data(G_OBJECT(widget), kRestyled)) return;
  g_object_set_data(G_OBJECT(widget), kRestyled, GINT_TO_POINTER(1));
  if (!GTK_IS_CONTAINER(widget)) return;
  gtk_container_forall(GTK_CONTAINER(widget), restyle_labels, data);
  if (static_cast<const Restyle*>(data)->confirmation) focus_cancel(widget);
}

// Gives every script dialog shown inside `view` the program's look; dialogs
// done already are left alone.
void restyle_script_dialogs(GtkWidget* view, const char* title, bool confirmation) {
  if (!GTK_IS_CONTAINER(view)) return;
  Restyle restyle{title, confirmation};
  gtk_container_forall(GTK_CONTAINER(view), restyle_dialog, &restyle);
}

gboolean restyle_later(gpointer view) {
  const char* title = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kTitleKey));
  const bool confirmation = g_object_get_data(G_OBJECT(view), kTypeKey) != nullptr;
  restyle_script_dialogs(GTK_WIDGET(view), title ? title : "", confirmation);
  return G_SOURCE_REMOVE;
}

// Runs before WebKit's own handler, which then shows the dialog; the restyle
// comes right after, before the dialog is first drawn. A view shows one
// script dialog at a time, so the type of the last one is the shown one's.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const bool confirmation = webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  g_object_set_data(G_OBJECT(view), kTypeKey, confirmation ? GINT_TO_POINTER(1) : nullptr);
  g_idle_add_full(G_PRIORITY_HIGH, restyle_later, g_object_ref(view), g_object_unref);
  return FALSE;
}

}  // namespace

void show_script_dialogs_as_own(WebKitWebView* view, const std::string& title) {
  g_object_set_data_full(G_OBJECT(view), kTitleKey, g_strdup(title.c_str()), g_free);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

}  // namespace tessarin::shell

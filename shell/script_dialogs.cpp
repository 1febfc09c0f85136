#include "shell/script_dialogs.h"

#include <cstring>

namespace tessarin::shell {
namespace {

// WebKit's in-view dialog: a title label (style class "title") above the
// message label, an entry for a prompt, and the buttons.
constexpr const char* kDialogType = "WebKitScriptDialogImpl";
constexpr const char* kRestyled = "tessarin-restyled";
constexpr const char* kTitleKey = "tessarin-dialog-title";

struct Restyle {
  const char* title;
};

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
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), restyle_labels, data);
}

// Gives every script dialog shown inside `view` the program's look; dialogs
// done already are left alone.
void restyle_script_dialogs(GtkWidget* view, const char* title) {
  if (!GTK_IS_CONTAINER(view)) return;
  Restyle restyle{title};
  gtk_container_forall(GTK_CONTAINER(view), restyle_dialog, &restyle);
}

gboolean restyle_later(gpointer view) {
  const char* title = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kTitleKey));
  restyle_script_dialogs(GTK_WIDGET(view), title ? title : "");
  return G_SOURCE_REMOVE;
}

// Runs before WebKit's own handler, which then shows the dialog; the restyle
// comes right after, before the dialog is first drawn.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog*, gpointer) {
  g_idle_add_full(G_PRIORITY_HIGH, restyle_later, g_object_ref(view), g_object_unref);
  return FALSE;
}

}  // namespace

void show_script_dialogs_as_own(WebKitWebView* view, const std::string& title) {
  g_object_set_data_full(G_OBJECT(view), kTitleKey, g_strdup(title.c_str()), g_free);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

}  // namespace tessarin::shell

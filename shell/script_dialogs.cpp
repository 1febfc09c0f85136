#include "shell/script_dialogs.h"

#include <cstring>

namespace tessarin::shell {
namespace {

// WebKit's in-view dialog: a title label (style class "title") above the
// message label, an entry for a prompt, and the buttons.
constexpr const char* kDialogType = "WebKitScriptDialogImpl";
constexpr const char* kRestyled = "tessarin-restyled";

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

}  // namespace

void restyle_script_dialogs(GtkWidget* view, const char* title) {
  if (!GTK_IS_CONTAINER(view)) return;
  Restyle restyle{title};
  gtk_container_forall(GTK_CONTAINER(view), restyle_dialog, &restyle);
}

}  // namespace tessarin::shell

// The page's alert, confirm and prompt dialogs as the program shows them.
#pragma once

#include <gtk/gtk.h>

namespace tessarin::shell {

// Gives every script dialog that WebKit shows inside `view` the program's
// look: `title` in its title bar and a message that can be selected and
// copied. Dialogs done already are left alone.
void restyle_script_dialogs(GtkWidget* view, const char* title);

}  // namespace tessarin::shell

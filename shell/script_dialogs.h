// The page's alert, confirm and prompt dialogs as the program shows them.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tessarin::shell {

// From now on shows the page's alert, confirm and prompt dialogs in `view` as
// the program's own: WebKit's in-view dialog (which an automation session can
// answer, and which Escape cancels), titled `title`, its message selectable so
// that a safety number can be copied; a confirmation opens with Cancel
// focused. The page's calls are unchanged.
void show_script_dialogs_as_own(WebKitWebView* view, const std::string& title);

}  // namespace tessarin::shell

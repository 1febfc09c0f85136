#include "shell/context_menu.h"

#include <vector>

namespace tessarin::shell {

bool offers_context_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      return true;
    default:
      return false;
  }
}

bool keep_offered_context_items(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> unwanted;
  bool after_item = false;  // a separator is kept only between two items
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* at = webkit_context_menu_get_items(menu); at; at = at->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(at->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!after_item || pending_separator) unwanted.push_back(item);
      else pending_separator = item;
      continue;
    }
    if (!offers_context_action(webkit_context_menu_item_get_stock_action(item))) {
      unwanted.push_back(item);
      continue;
    }
    after_item = true;
    pending_separator = nullptr;
  }
  if (pending_separator) unwanted.push_back(pending_separator);
  for (auto* item : unwanted) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) > 0;
}

namespace {

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // TRUE: nothing is shown.
  return keep_offered_context_items(menu) ? FALSE : TRUE;
}

}  // namespace

void offer_only_useful_context_items(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace tessarin::shell

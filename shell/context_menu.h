// The web view's right-click menu, cut down to what helps in a messenger.
#pragma once

#include <webkit2/webkit2.h>

namespace tessarin::shell {

// Whether the right-click menu offers `action`: copying a selection or an
// image, and editing a text field (cut, paste, delete, select all, spelling
// guesses, emoji, input methods). Browser navigation (back, forward, stop,
// reload), opening or saving images and links, and the inspector are never
// offered: the window shows one page, and a save would write to disk without
// asking where.
bool offers_context_action(WebKitContextMenuAction action);

// Leaves in `menu` only the items whose action is offered, with no separator
// at either end or next to another. Answers whether anything is left.
bool keep_offered_context_items(WebKitContextMenu* menu);

// From now on every right-click menu of `view` holds only the offered items,
// and none is shown when nothing is left.
void offer_only_useful_context_items(WebKitWebView* view);

}  // namespace tessarin::shell

// Dialogs and the keyboard: focus kept inside an open dialog and given back
// when it closes, Escape closing what is on top.

let dialogOpener = null; // where the focus goes back to when the dialog closes

function openDialog(modal, first) {
  if (!isShown(modal)) dialogOpener = document.activeElement;
  show(modal);
  first.focus();
}

function closeDialog(modal) {
  hide(modal);
  const back = dialogOpener;
  dialogOpener = null;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

function openModal() {
  return ['friends-modal', 'qr-modal'].map($).find(isShown) || null;
}

function focusables(root) {
  return [...root.querySelectorAll('button, input, [tabindex]')]
    .filter((n) => n.tabIndex >= 0 && !n.disabled && !n.closest('.hidden'));
}

// Tab and Shift+Tab go round the open dialog's controls and never behind it.
function keepFocusIn(modal, e) {
  const items = focusables(modal);
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement);
  let next = null;
  if (at < 0) next = e.shiftKey ? items[items.length - 1] : items[0];
  else if (e.shiftKey && at === 0) next = items[items.length - 1];
  else if (!e.shiftKey && at === items.length - 1) next = items[0];
  if (next) {
    e.preventDefault();
    next.focus();
  }
}

// Escape closes what is open on top: a dialog, else a picker or the timer
// menu, whose button takes the focus back when it was inside.
function closeTopmost() {
  const modal = openModal();
  if (modal) {
    closeDialog(modal);
    return true;
  }
  for (const [id, button] of [['emoji-picker', 'emoji-btn'], ['gif-picker', 'gif-btn'], ['timer-menu', 'timer-btn']]) {
    const box = $(id);
    if (!isShown(box)) continue;
    const inside = box.contains(document.activeElement);
    hide(box);
    if (inside) $(button).focus();
    return true;
  }
  return false;
}

function onKeydown(e) {
  if (e.isComposing) return;
  // With Shift held the web view may name the key "Unidentified" (a back tab).
  if (e.key === 'Tab' || e.code === 'Tab') {
    const modal = openModal();
    if (modal) keepFocusIn(modal, e);
  } else if (e.key === 'Escape') {
    if (closeTopmost()) e.preventDefault();
  }
}

// The small shared helpers of the views: elements by id, showing and hiding,
// building elements, isolating outside text, the clipboard, and the helpers
// of the other modules by name. Every text from a peer, the relay, a command
// answer or a stored record goes in through textContent or an attribute
// value; the one markup insertion is the SVG that qr_svg renders for our own
// request (views/main.js).

const { invoke, errText } = bridge;
const {
  TIMER_OPTS, charCount, fmtTimer, nameOf, fmtSize, fmtTime, colorFor, avatarLetter, isImageType, imageSource,
  shownFileName,
} = format;

function $(id) {
  return document.getElementById(id);
}

function show(el) { el.classList.remove('hidden'); }
function hide(el) { el.classList.add('hidden'); }
function isShown(el) { return !el.classList.contains('hidden'); }

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

// Plain text to the clipboard, without confirmation; failures are not reported.
function copyText(text) {
  try {
    const clip = navigator.clipboard;
    if (clip && typeof clip.writeText === 'function') {
      clip.writeText(text).catch(() => copyByCommand(text));
      return;
    }
  } catch (_) { /* fall back below */ }
  copyByCommand(text);
}

// For pages the web view does not count as a secure context.
function copyByCommand(text) {
  try {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  } catch (_) { /* not reported */ }
}

// Text from outside (a peer, the relay) in its own bidirectional isolate, so
// that direction controls inside it (a right-to-left override in a file name)
// cannot reorder the fixed text drawn after it.
function isolated(text) {
  return el('bdi', null, text);
}

// Fills `node` with fixed text around one isolated outside text, in place of
// what it held.
function withIsolated(node, before, text, after) {
  node.replaceChildren();
  if (before) node.appendChild(el('span', null, before));
  node.appendChild(isolated(text));
  if (after) node.appendChild(el('span', null, after));
  return node;
}

// A friend's display name: the nickname, else "@" and the username.
function showName(node, friend) {
  if (friend.nick) return withIsolated(node, '', friend.nick, '');
  return withIsolated(node, '@', String(friend.username), '');
}


// Puts exactly `nodes` into `parent` in order, moving nodes that are already
// there instead of recreating them.
function reconcile(parent, nodes) {
  let cursor = parent.firstChild;
  for (const node of nodes) {
    if (node === cursor) cursor = cursor.nextSibling;
    else parent.insertBefore(node, cursor);
  }
  while (cursor) {
    const next = cursor.nextSibling;
    parent.removeChild(cursor);
    cursor = next;
  }
}

// The conversation screen: its records drawn and kept in view, the header's
// actions (timer, nickname, safety number, remove, block) and the composer.

// An attachment that cannot be shown: its name beside a warning sign.
function warningChip(name) {
  return withIsolated(el('div', 'chip warn'), '⚠ ', name || 'attachment', '');
}

function attachmentNode(att, mine) {
  const a = att && typeof att === 'object' ? att : {};
  const name = typeof a.filename === 'string' ? shownFileName(a.filename) : '';
  if (a.kind === 'image' && typeof a.ref === 'string') return storedImageNode(a.ref, name, mine);
  const src = imageSource(a, mine);
  if (src !== null) {
    const img = el('img', 'att-img');
    img.alt = name;
    img.addEventListener('load', keepPinned);
    // A well-formed data URL can still hold bytes that do not decode.
    img.addEventListener('error', () => {
      img.replaceWith(warningChip(name));
      keepPinned();
    });
    img.src = src;
    return img;
  }
  if (a.kind === 'file') return withIsolated(el('div', 'chip'), '📄 ', name, ' (' + fmtSize(a.size) + ')');
  return warningChip(name);
}

// An image from the image store: drawn once its bytes are read, the warning
// chip when they are gone or are not an image.
function storedImageNode(ref, name, mine) {
  const img = el('img', 'att-img');
  img.alt = name;
  img.addEventListener('load', keepPinned);
  const chip = () => {
    img.replaceWith(warningChip(name));
    keepPinned();
  };
  img.addEventListener('error', chip);
  store.image(ref).then((dataUrl) => {
    const src = imageSource({ kind: 'image', dataUrl }, mine);
    if (src === null) chip();
    else img.src = src;
  }, chip);
  return img;
}

function recordNode(rec, peer) {
  if (rec.system && rec.notice === 'unopened') return el('div', 'system notice', '⚠ ' + String(rec.text));
  if (rec.system) return el('div', 'system', '⏱ ' + String(rec.text));
  const mine = rec.mine === true;
  const bubble = el('div', 'msg ' + (mine ? 'me' : 'them'));
  if (typeof rec.text === 'string' && rec.text !== '') {
    const text = el('div', 'text', rec.text);
    text.dir = 'auto'; // the text's own direction, isolated by the style sheet
    bubble.appendChild(text);
  }
  if (Array.isArray(rec.atts)) for (const att of rec.atts) bubble.appendChild(attachmentNode(att, mine));
  if (!mine && rec.verified === false) bubble.appendChild(el('div', 'note unverified', '⚠ unverified sender'));
  if (!mine && rec.keyChanged === true) {
    bubble.appendChild(el('div', 'note key-changed',
      '⚠ Safety number changed — this contact may have reinstalled, or someone may be impersonating them. Re-verify before trusting.'));
  }
  bubble.appendChild(el('div', 'time'));
  if (mine) {
    const retryFailed = () => {
      if (bubble.record && bubble.record.status === 'failed') retry(peer, bubble.record);
    };
    bubble.addEventListener('click', retryFailed);
    bubble.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      retryFailed();
    });
  }
  setBubbleStatus(bubble, rec);
  return bubble;
}

// The time line is the only part of a bubble that changes after drawing (an
// own record's status), so it is updated in place and images are not reloaded.
function setBubbleStatus(bubble, rec) {
  bubble.record = rec;
  const line = bubble.lastChild;
  const time = fmtTime(rec.ts);
  const mine = rec.mine === true;
  const failed = mine && rec.status === 'failed';
  if (mine && rec.status === 'sending') line.textContent = time + ' · sending…';
  else if (failed) line.textContent = time + ' · ⚠ failed — tap to retry';
  else line.textContent = time;
  line.classList.toggle('failed', failed);
  line.classList.toggle('hidden', line.textContent === '');
  bubble.classList.toggle('failed', failed);
  // A failed bubble acts as a button: reachable by Tab, Enter retries.
  if (failed) {
    bubble.setAttribute('tabindex', '0');
    bubble.setAttribute('role', 'button');
  } else {
    bubble.removeAttribute('tabindex');
    bubble.removeAttribute('role');
  }
}

// Records are matched to drawn nodes by everything but an own record's status.
function recordKey(rec) {
  if (rec.mine !== true || !('status' in rec)) return JSON.stringify(rec);
  const rest = Object.assign({}, rec);
  delete rest.status;
  return JSON.stringify(rest);
}

let shownPeer = null;
let shownRecords = []; // [{ key, node }] in display order
let pinned = true; // whether the pane follows the newest record
// Where the page itself last put the pane (or where the last scroll event
// found it): only a move up from there is the reader's.
let ownTop = 0;

let smoothUntil = 0; // scroll events of our own smooth scroll do not unpin

function setPaneTop(pane, top) {
  pane.scrollTop = top;
  ownTop = pane.scrollTop;
}

function scrollToNewest(smooth) {
  const pane = $('messages');
  pinned = true;
  smoothUntil = smooth ? Date.now() + 800 : 0;
  if (smooth && typeof pane.scrollTo === 'function') {
    ownTop = pane.scrollTop;
    pane.scrollTo({ top: pane.scrollHeight, behavior: 'smooth' });
    // Where the web view does not animate (a hidden window), land all the same.
    setTimeout(() => { if (pinned) setPaneTop(pane, pane.scrollHeight); }, 850);
  } else {
    setPaneTop(pane, pane.scrollHeight);
  }
}

// Images finish loading after they are drawn; keep the newest record in view.
function keepPinned() {
  if (pinned) setPaneTop($('messages'), $('messages').scrollHeight);
}

// The scroll event of a jump arrives a frame later, when images may have
// grown the pane below the jump's end: that is no reason to stop following.
// Only the reader moving up does that; moving back to the end resumes it.
function onMessagesScroll() {
  const pane = $('messages');
  const movedUp = pane.scrollTop < ownTop;
  ownTop = pane.scrollTop;
  if (Date.now() < smoothUntil) return;
  if (pane.scrollHeight - pane.scrollTop - pane.clientHeight < 40) pinned = true;
  else if (movedUp) pinned = false;
  else keepPinned();
}

// A conversation opens with its newest records drawn; the older ones follow
// above them a batch a frame. Laying out 500 bubbles at once held the first
// frame for 50 to 120 ms; a screenful takes a few.
const FIRST_DRAWN = 50;
const OLDER_BATCH = 50;
let drawGeneration = 0; // every drawing makes older batches still pending stale

function afterNextFrame(work) {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(work, 0));
  else setTimeout(work, 0);
}

// Draws `older` (the records before the drawn ones, oldest first) above the
// drawn ones, newest batch first, keeping the reader's place: the newest
// record while pinned, else the record in view.
function drawOlder(peer, older, generation) {
  if (older.length === 0) return;
  afterNextFrame(() => {
    if (generation !== drawGeneration || shownPeer !== peer) return;
    const pane = $('messages');
    const batch = older.splice(Math.max(0, older.length - OLDER_BATCH));
    const added = batch.map((rec) => ({ key: recordKey(rec), node: recordNode(rec, peer) }));
    const height = pane.scrollHeight;
    const first = pane.firstChild;
    for (const { node } of added) pane.insertBefore(node, first);
    shownRecords = added.concat(shownRecords);
    if (pinned) setPaneTop(pane, pane.scrollHeight);
    else setPaneTop(pane, pane.scrollTop + pane.scrollHeight - height);
    drawOlder(peer, older, generation);
  });
}

function renderMessages() {
  drawGeneration++;
  const pane = $('messages');
  if (!active) {
    if (shownPeer !== null || !pane.querySelector('.no-convo')) {
      pane.replaceChildren(el('div', 'no-convo', 'Select or add a conversation'));
    }
    shownPeer = null;
    shownRecords = [];
    return;
  }
  const peer = active;
  const switching = shownPeer !== peer;
  const pool = new Map();
  if (!switching) {
    for (const { key, node } of shownRecords) {
      if (!pool.has(key)) pool.set(key, []);
      pool.get(key).push(node);
    }
  }
  const records = store.convo(peer).filter((r) => r && typeof r === 'object');
  // Redrawing the shown conversation draws all of it; records not drawn yet
  // are then drawn here.
  const drawnFrom = switching ? Math.max(0, records.length - FIRST_DRAWN) : 0;
  const next = records.slice(drawnFrom).map((rec) => {
    const key = recordKey(rec);
    const reuse = pool.get(key);
    let node;
    if (reuse && reuse.length) {
      node = reuse.shift();
      if (node.record && node.record.status !== rec.status) setBubbleStatus(node, rec);
      else node.record = rec;
    } else {
      node = recordNode(rec, peer);
    }
    return { key, node };
  });
  const same = !switching && next.length === shownRecords.length &&
    next.every((r, i) => r.node === shownRecords[i].node);
  shownPeer = peer;
  shownRecords = next;
  if (same) return;
  if (switching) pane.replaceChildren(...next.map((r) => r.node));
  else reconcile(pane, next.map((r) => r.node));
  scrollToNewest(!switching);
  if (switching) drawOlder(peer, records.slice(0, drawnFrom), drawGeneration);
}

// ---------------------------------------------------------------------------
// Conversation: header actions
// ---------------------------------------------------------------------------

function updateTimerBtn() {
  const seconds = active ? store.disappearFor(active) : 0;
  $('timer-btn').textContent = '⏱ ' + (seconds ? fmtTimer(seconds) : 'Off');
}

function buildTimerMenu() {
  const menu = $('timer-menu');
  menu.replaceChildren(...TIMER_OPTS.map((opt) => {
    const item = el('button', 'menu-item', opt.label);
    item.type = 'button';
    item.dataset.seconds = String(opt.seconds);
    item.addEventListener('click', () => setTimer(opt.seconds));
    return item;
  }));
}

// Marks the open friend's timer in the menu; answers its entry.
function markCurrentTimer(menu) {
  const seconds = String(active ? store.disappearFor(active) : 0);
  let current = null;
  for (const item of menu.children) {
    const on = item.dataset.seconds === seconds;
    item.classList.toggle('current', on);
    item.setAttribute('aria-pressed', on ? 'true' : 'false');
    if (on) current = item;
  }
  return current;
}

// Puts the menu right under `button`, kept inside the chat area.
function placeUnder(menu, button) {
  const area = menu.offsetParent;
  if (!area) return;
  const box = area.getBoundingClientRect();
  const b = button.getBoundingClientRect();
  const widest = Math.max(0, box.width - menu.offsetWidth - 4);
  menu.style.left = Math.round(Math.min(Math.max(b.left - box.left, 4), widest)) + 'px';
  menu.style.top = Math.round(b.bottom - box.top + 4) + 'px';
}

async function setTimer(seconds) {
  hide($('timer-menu'));
  if (!active) return;
  const peer = active;
  store.setDisappear(peer, seconds);
  updateTimerBtn();
  try {
    await invoke('send_disappearing', { peer, seconds });
  } catch (_) { /* the setting applies here all the same */ }
  if (!store.contactById(peer)) return; // removed or blocked meanwhile
  const text = seconds ? 'You set disappearing messages to ' + fmtTimer(seconds) : 'You turned off disappearing messages';
  store.pushConvo(peer, { system: true, text, ts: Date.now() });
  if (active === peer) renderMessages();
}

function renameContact() {
  if (!active) return;
  const id = active;
  const friend = store.contactById(id);
  if (!friend) return;
  const answer = prompt('Nickname for @' + friend.username + ' (leave blank to clear):', friend.nick || '');
  if (answer === null) return;
  const rec = store.setNick(id, answer);
  if (!rec) return;
  renderContacts();
  if (active === id) showName($('chat-title'), rec);
}

async function showSafetyNumber() {
  if (!active) return;
  const peer = active;
  const friend = store.contactById(peer);
  const username = friend ? friend.username : '';
  try {
    const r = await invoke('safety_number', { peer });
    alert('Safety number with @' + username + ':\n\n' + String(r && r.safetyNumber) +
      '\n\nCompare this with them over a trusted channel.');
  } catch (e) {
    alert(errText(e));
  }
}

function confirmRemove() {
  if (!active) return;
  const id = active;
  if (confirm('Remove this friend? The conversation will be deleted. You can send a new request later.')) removePeer(id);
}

function confirmBlock() {
  if (!active) return;
  const id = active;
  if (confirm('Block this person? Their messages will be dropped and the conversation removed.')) blockPeer(id);
}

// ---------------------------------------------------------------------------
// Conversation: composer and sending
// ---------------------------------------------------------------------------

// Appends the own record, draws it, runs the command and files its outcome.
// Answers whether the send went out; null when the record could not be
// stored, and then nothing is sent.
async function sendOwn(peer, rec, command, args) {
  try {
    rec.atts = await store.storeImages(rec.atts);
  } catch (_) {
    return null;
  }
  const ref = store.pushConvo(peer, rec);
  if (!ref) {
    store.forgetImages([rec]);
    return null;
  }
  if (active === peer) renderMessages();
  let ok = true;
  try {
    await invoke(command, args);
  } catch (_) {
    ok = false;
  }
  store.patchConvo(peer, ref, { status: ok ? 'sent' : 'failed' });
  if (active === peer) renderMessages();
  return ok;
}

function sendText() {
  const draft = $('draft');
  const text = draft.value;
  if (text.trim() === '' || !active) return;
  draft.value = '';
  const peer = active;
  // A text that could not be stored goes back into the field.
  sendOwn(peer, store.ownRecord(text, []), 'send_text', { peer, text }).then((ok) => {
    if (ok === null && draft.value === '') draft.value = text;
  });
}

async function retry(peer, rec) {
  if (typeof rec.text !== 'string' || rec.text === '') {
    alert('Re-attach the file to resend it.');
    return;
  }
  const ref = { ts: rec.ts, text: rec.text };
  if (!store.patchConvo(peer, ref, { status: 'sending' })) return;
  if (active === peer) renderMessages();
  let ok = true;
  try {
    await invoke('send_text', { peer, text: rec.text });
  } catch (_) {
    ok = false;
  }
  store.patchConvo(peer, ref, { status: ok ? 'sent' : 'failed' });
  if (active === peer) renderMessages();
}

function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

async function sendChosenFile() {
  const input = $('file-input');
  const file = input.files && input.files[0];
  const peer = active;
  if (!file || !peer) {
    input.value = '';
    return;
  }
  let dataUrl;
  try {
    dataUrl = await readAsDataUrl(file);
  } catch (_) {
    input.value = '';
    return;
  }
  const comma = dataUrl.indexOf(',');
  const dataB64 = comma >= 0 ? dataUrl.slice(comma + 1) : '';
  const mime = file.type || 'application/octet-stream';
  const att = isImageType(mime)
    ? { kind: 'image', filename: file.name, mime, dataUrl, size: file.size }
    : { kind: 'file', filename: file.name, mime, size: file.size };
  const sending = sendOwn(peer, store.ownRecord('', [att]), 'send_file',
    { peer, filename: file.name, mime, dataB64, caption: '' });
  input.value = '';
  await sending;
}

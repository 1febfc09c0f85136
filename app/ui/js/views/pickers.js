// The pickers: emoji, the timer menu, and GIF search.

const EMOJI = ('😀 😁 😂 🤣 😊 😍 😘 😎 🤩 🥳 😇 🙂 🙃 😉 😌 😔 😢 😭 😤 😡 🤔 🤨 😴 🤯 🥺 😅 😬 🙄 😷 🤒 ' +
  '👍 👎 👏 🙏 💪 🤝 👀 🧠 🔥 ✨ 🎉 🎊 💯 ❤️ 🧡 💛 💚 💙 💜 🖤 🤍 💔 ⭐ 🌟 ⚡ 💥 🚀 🎁 📎 🔒 🔑 ✅ ❌ ⚠️ 💬 👋').split(' ');

function buildEmoji() {
  const picker = $('emoji-picker');
  picker.replaceChildren(...EMOJI.map((e) => {
    const cell = el('button', 'emoji', e);
    cell.type = 'button';
    cell.addEventListener('click', () => {
      const draft = $('draft');
      draft.value += e;
      hide(picker);
      draft.focus();
    });
    return cell;
  }));
}

// A click that the keyboard made (Enter or Space on the button) has no
// pointer detail; only then does the focus follow into what opened.
function byKeyboard(e) {
  return !!e && e.detail === 0;
}

function toggleEmoji(e) {
  hide($('gif-picker'));
  const picker = $('emoji-picker');
  picker.classList.toggle('hidden');
  if (isShown(picker) && byKeyboard(e)) picker.firstChild.focus();
}

function toggleTimerMenu(e) {
  const menu = $('timer-menu');
  menu.classList.toggle('hidden');
  if (!isShown(menu)) return;
  const current = markCurrentTimer(menu);
  placeUnder(menu, $('timer-btn'));
  if (byKeyboard(e)) (current || menu.firstChild).focus();
}

function toggleGifs() {
  hide($('emoji-picker'));
  const picker = $('gif-picker');
  if (isShown(picker)) {
    hide(picker);
    return;
  }
  show(picker);
  clearTimeout(gifTimer);
  const search = $('gif-search');
  search.value = '';
  loadGifs('');
  search.focus();
}

let gifTimer = null;

function onGifSearchInput() {
  clearTimeout(gifTimer);
  gifTimer = setTimeout(() => loadGifs($('gif-search').value.trim()), 300);
}

function gridStatus(text) {
  $('gif-grid').replaceChildren(el('div', 'grid-status', text));
}

async function loadGifs(query) {
  gridStatus('Loading…');
  let result;
  try {
    result = await invoke('gif_search', { query, page: 1 });
  } catch (_) {
    gridStatus("Couldn't load GIFs.");
    return;
  }
  const items = result && Array.isArray(result.items) ? result.items : [];
  if (items.length === 0) {
    gridStatus('No GIFs found.');
    return;
  }
  $('gif-grid').replaceChildren(...items.map((item) => {
    const tile = el('button', 'gif-tile');
    tile.type = 'button';
    const title = item && item.title ? String(item.title) : '';
    if (title) tile.title = title;
    tile.setAttribute('aria-label', title || 'GIF');
    const img = el('img', 'gif');
    img.loading = 'lazy';
    img.alt = '';
    img.src = item && item.preview != null ? String(item.preview) : '';
    tile.appendChild(img);
    tile.addEventListener('click', () => sendGif(item));
    return tile;
  }));
}

function sendGif(item) {
  if (!active || !item) return;
  const peer = active;
  const url = item.full != null ? String(item.full) : '';
  hide($('gif-picker'));
  const att = { kind: 'image', filename: 'gif.gif', mime: 'image/gif', dataUrl: url, size: 0 };
  sendOwn(peer, store.ownRecord('', [att]), 'send_gif', { peer, url });
}

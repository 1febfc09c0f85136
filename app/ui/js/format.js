// Pure formatting and the checks on outside values: timers, sizes, times,
// avatar colours, image types and sources. No DOM, no storage.
const format = (() => {

  function firstChar(text) {
    for (const ch of String(text)) return ch;
    return '';
  }

  function charCount(text) {
    return [...text].length;
  }

  const TIMER_OPTS = [
    { label: 'Off', seconds: 0 },
    { label: '1 minute', seconds: 60 },
    { label: '5 minutes', seconds: 300 },
    { label: '1 hour', seconds: 3600 },
    { label: '6 hours', seconds: 21600 },
    { label: '1 day', seconds: 86400 },
    { label: '1 week', seconds: 604800 },
  ];

  function fmtTimer(seconds) {
    const opt = TIMER_OPTS.find((o) => o.seconds === seconds);
    return opt ? opt.label : String(seconds) + 's';
  }

  function nameOf(friend) {
    if (!friend) return '';
    return friend.nick ? friend.nick : '@' + friend.username;
  }

  // Tenths rounded half up; the divisions by powers of two are exact.
  function fmtSize(bytes) {
    const n = Number(bytes);
    if (!n || !isFinite(n) || n < 0) return '';
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (Math.floor((n * 10) / 1024 + 0.5) / 10).toFixed(1) + ' KB';
    return (Math.floor((n * 10) / 1048576 + 0.5) / 10).toFixed(1) + ' MB';
  }

  // The formats of toLocaleTimeString and toLocaleDateString with these
  // options, built once: building one per call made drawing a long
  // conversation take hundreds of milliseconds.
  let timeFormats = null;

  function fmtTime(ms) {
    if (typeof ms !== 'number' || !isFinite(ms)) return '';
    const d = new Date(ms);
    if (isNaN(d.getTime())) return '';
    if (!timeFormats) {
      timeFormats = {
        time: new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' }),
        date: new Intl.DateTimeFormat([], { month: 'short', day: 'numeric' }),
      };
    }
    const time = timeFormats.time.format(d);
    if (d.toDateString() === new Date().toDateString()) return time;
    return timeFormats.date.format(d) + ' ' + time;
  }

  function colorFor(name) {
    const text = name ? String(name) : '?';
    let h = 0;
    for (const ch of text) h = (h * 31 + ch.charCodeAt(0)) % 360;
    return 'hsl(' + h + ' 52% 42%)';
  }

  function avatarLetter(name) {
    return name ? firstChar(name).toUpperCase() : '?';
  }

  // image/ + a restricted name (1 to 127 characters), nothing after it.
  const IMAGE_TYPE = /^image\/[A-Za-z0-9][A-Za-z0-9!#$&\-^_.+]{0,126}$/;
  const IMAGE_DATA_URL = /^data:image\/[A-Za-z0-9][A-Za-z0-9!#$&\-^_.+]{0,126};base64,[A-Za-z0-9+/=]*$/;

  function isImageType(mime) {
    return typeof mime === 'string' && IMAGE_TYPE.test(mime);
  }

  // The source an attachment may be drawn from, or null when it cannot be shown.
  // Received images must carry an image data URL; our own records hold either the
  // data URL we made from a chosen image or a GIF address from the search result.
  function imageSource(att, mine) {
    if (!att || att.kind !== 'image' || typeof att.dataUrl !== 'string' || att.dataUrl === '') return null;
    if (mine) return att.dataUrl;
    return IMAGE_DATA_URL.test(att.dataUrl) ? att.dataUrl : null;
  }

  // A disappearing-timer payload: the decimal integer at the start of the text
  // (leading white space and a sign allowed). Anything else, and a negative
  // value, turns the timer off.
  function parseTimerPayload(text) {
    const m = /^\s*([+-]?\d+)/.exec(String(text));
    if (!m) return 0;
    const n = Number(m[1]);
    return isFinite(n) && n > 0 ? n : 0;
  }

  // A file name as shown: without the embedding, override and isolate controls
  // that would let a sender draw "invoice<RLO>fdp.exe" as "invoiceexe.pdf". A
  // file name has no use for them; the record keeps the name as it came.
  function shownFileName(name) {
    return name.replace(/[\u202A-\u202E\u2066-\u2069]/g, '');
  }

  return {
    TIMER_OPTS, firstChar, charCount, fmtTimer, nameOf, fmtSize, fmtTime, colorFor, avatarLetter,
    isImageType, imageSource, parseTimerPayload, shownFileName,
  };
})();

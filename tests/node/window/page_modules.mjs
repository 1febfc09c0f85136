// The page's script modules (app/ui/js) for node tests, and stand-ins for the
// storage they run on. Modules run in a `vm` context of their own, joined in
// the order that app/ui/js/modules.txt gives, as the build joins them; the
// context holds only the globals a test passes, so a module that reached for
// anything else (the DOM, local storage) would fail.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const UI_JS = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../../app/ui/js');

// Every module, in the page's order.
export function pageModules() {
  return fs.readFileSync(path.join(UI_JS, 'modules.txt'), 'utf8').split('\n')
    .map((line) => line.trim()).filter((line) => line !== '' && !line.startsWith('#'));
}

// Runs `files` (paths under app/ui/js) joined in the page's order, strict as
// the build joins them, in a fresh context holding `globals`; answers the
// context.
export function loadModules(files, globals = {}) {
  const order = pageModules();
  for (const f of files) if (!order.includes(f)) throw new Error(`${f} is not a page module`);
  const sorted = [...files].sort((a, b) => order.indexOf(a) - order.indexOf(b));
  const context = vm.createContext({ console, setTimeout, clearTimeout, setImmediate, ...globals });
  const script = ["'use strict';", ...sorted.map((f) => fs.readFileSync(path.join(UI_JS, f), 'utf8'))].join('\n');
  vm.runInContext(script, context, { filename: 'app/ui/js' });
  return context;
}

// The value of `expression` in `context`, for the names a module declares.
export function valueIn(context, expression) {
  return vm.runInContext(expression, context);
}

// Local storage with a quota over all keys and values together, in
// characters, as the web view counts it.
export class FakeStorage {
  constructor(quota = Infinity) {
    this.map = new Map();
    this.quota = quota;
  }
  get length() { return this.map.size; }
  used() { let n = 0; for (const [k, v] of this.map) n += k.length + v.length; return n; }
  key(i) { return [...this.map.keys()][i] ?? null; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) {
    const old = this.map.has(k) ? k.length + this.map.get(k).length : 0;
    if (this.used() - old + k.length + String(v).length > this.quota) throw new Error('QuotaExceededError');
    this.map.set(k, String(v));
  }
  removeItem(k) { this.map.delete(k); }
}

// The page's image store, in memory; `full` refuses new images.
export class FakeImages {
  constructor() { this.map = new Map(); this.full = false; }
  async put(key, dataUrl) {
    if (this.full) throw new Error('QuotaExceededError');
    this.map.set(key, dataUrl);
  }
  async get(key) { return this.map.get(key); }
  async remove(keys) { for (const k of keys) this.map.delete(k); }
}

export const ME = 'a'.repeat(32);
export const BOB = 'b'.repeat(32);
export const CAROL = 'c'.repeat(32);
export const MALLORY = 'd'.repeat(32);

// A stand-in for the back end's commands: `commands` maps a command name to
// a function (args) -> value or Promise; a missing one rejects with "no
// handler". Every call goes into `calls` as [name, args].
export function commandRunner(commands, calls) {
  return (name, args) => {
    calls.push([name, args]);
    const h = commands[name];
    if (!h) return Promise.reject('no handler');
    try {
      return Promise.resolve(h(args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
}

// A poll entry as the back end hands it out.
export function entry(from, kind, username, extra = {}) {
  return { from, kind, username, text: '', attachments: [], verified: true, keyChanged: false, ...extra };
}

// The value stored under our namespace's `suffix`, parsed; null when none.
export function stored(local, suffix) {
  const raw = local.getItem(`tessarin.${ME}.${suffix}`);
  return raw === null ? null : JSON.parse(raw);
}

// A value from a module's context as a value of this one, for deep comparison.
export const plain = (v) => JSON.parse(JSON.stringify(v));

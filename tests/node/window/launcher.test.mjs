// The desktop launcher that scripts/run installs (scripts/launch): the
// program it starts finds its local relay answering, whether the launcher had
// to start one (and then stops it with the program) or one was running
// already (and then stays as it was).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, test } from 'node:test';

import { RELAY_BIN, Relay, freePort, missingBinaries, removeTempDirs, tempDir } from './ui_harness.mjs';

const LAUNCH = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../../scripts/launch');
const skip = missingBinaries() || false;

after(() => removeTempDirs());

// A build folder as scripts/run leaves it, with a stand-in for the program
// that records what the relay at the built-in port answered.
function buildFolder(port) {
  const dir = tempDir('tessarin-launch-');
  fs.mkdirSync(path.join(dir, 'bin'));
  fs.symlinkSync(RELAY_BIN, path.join(dir, 'bin', 'tessarin-relay'));
  fs.writeFileSync(path.join(dir, 'relay-port'), `${port}\n`);
  const program = path.join(dir, 'bin', 'tessarin');
  fs.writeFileSync(program, `#!${process.execPath}
const fs = require('node:fs');
fetch('http://127.0.0.1:${port}/trustroot')
  .then((r) => String(r.status), (e) => 'unreachable: ' + e.message)
  .then((seen) => fs.writeFileSync(${JSON.stringify(path.join(dir, 'seen'))}, seen + ' ' + process.argv.slice(2).join(' ')));
`);
  fs.chmodSync(program, 0o755);
  return dir;
}

function launch(dir, ...args) {
  return new Promise((resolve, reject) => {
    const proc = spawn(LAUNCH, [dir, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (chunk) => { stderr += chunk; });
    proc.once('error', reject);
    proc.once('exit', (code) => resolve({ code, stderr }));
  });
}

async function answers(port) {
  try {
    return (await fetch(`http://127.0.0.1:${port}/trustroot`)).status === 200;
  } catch (_) {
    return false;
  }
}

test('with no relay answering, the launcher starts one for the program and stops it afterwards', { skip }, async () => {
  const port = await freePort();
  const dir = buildFolder(port);
  const { code, stderr } = await launch(dir, '--flag');
  assert.equal(code, 0, stderr);
  assert.equal(fs.readFileSync(path.join(dir, 'seen'), 'utf8'), '200 --flag', 'the program found its relay');
  assert.match(fs.readFileSync(path.join(dir, 'relay.log'), 'utf8'), new RegExp(`^listening on 127\\.0\\.0\\.1:${port}$`, 'm'));
  assert.ok(fs.existsSync(path.join(dir, 'relay-state')), 'the relay keeps its state in the build folder');
  assert.equal(await answers(port), false, 'the relay it started ended with the program');
});

test('a relay that answers already is used and left running', { skip }, async () => {
  const relay = new Relay(tempDir('tessarin-relay-'));
  await relay.start();
  try {
    const dir = buildFolder(relay.port);
    const { code, stderr } = await launch(dir);
    assert.equal(code, 0, stderr);
    assert.equal(fs.readFileSync(path.join(dir, 'seen'), 'utf8'), '200 ');
    assert.equal(fs.existsSync(path.join(dir, 'relay.log')), false, 'no second relay was started');
    assert.equal(await answers(relay.port), true, 'the running relay was left alone');
  } finally {
    await relay.stop();
  }
});

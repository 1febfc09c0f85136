// Live cross-check of our ML-KEM-768, one-step and incremental, with an
// independent implementation: the same keys from the same seed, ciphertexts
// made on either side open on the other, implicit rejection and the input
// checks agree.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import path from 'node:path';

import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const tool = path.join(process.env.TESSARIN_BIN_DIR ?? '', 'oracle_primitives');
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bytes = (text) => Uint8Array.from(Buffer.from(text, 'hex'));
const ours = (...args) => execFileSync(tool, args, { encoding: 'utf8', maxBuffer: 1 << 24 }).trim().split('\n');
const oursFails = (...args) =>
  assert.throws(() => execFileSync(tool, args, { stdio: 'pipe' }), (e) => e.status === 1 && /error:/.test(e.stderr));

test('the same seed gives the same keys on both sides', () => {
  for (let i = 0; i < 5; i++) {
    const seed = randomBytes(64);
    const [ek, dk] = ours('mlkem-keygen', hex(seed));
    const theirs = ml_kem768.keygen(seed);
    assert.equal(ek, hex(theirs.publicKey));
    assert.equal(dk, hex(theirs.secretKey));
  }
});

test('ciphertexts open on the other side, and the same m gives the same ciphertext', () => {
  for (let i = 0; i < 5; i++) {
    const { publicKey, secretKey } = ml_kem768.keygen(randomBytes(64));
    const m = randomBytes(32);
    const [ciphertext, secret] = ours('mlkem-encaps', hex(publicKey), hex(m));
    const same = ml_kem768.encapsulate(publicKey, m);
    assert.equal(ciphertext, hex(same.cipherText));
    assert.equal(secret, hex(same.sharedSecret));
    assert.equal(hex(ml_kem768.decapsulate(bytes(ciphertext), secretKey)), secret);

    const fresh = ml_kem768.encapsulate(publicKey);
    assert.equal(ours('mlkem-decaps', hex(secretKey), hex(fresh.cipherText))[0], hex(fresh.sharedSecret));
  }
});

test('the incremental form gives the one-step ciphertext and secret', () => {
  for (let i = 0; i < 5; i++) {
    const seed = randomBytes(64);
    const [ek] = ours('mlkem-keygen', hex(seed));
    const [header, keyVector] = ours('mlkem-split', ek);
    // The header is rho || H(ek) and the key vector t, as the reference splits them.
    assert.equal(header.length, 128);
    assert.equal(keyVector + header.slice(0, 64), ek);
    const m = randomBytes(32);
    const [ct1, state, secret] = ours('mlkem-encaps1', header, hex(m));
    assert.equal(state.length, 2 * 2080);
    const [ct2] = ours('mlkem-encaps2', state, keyVector);
    const theirs = ml_kem768.encapsulate(bytes(ek), m);
    assert.equal(ct1 + ct2, hex(theirs.cipherText));
    assert.equal(secret, hex(theirs.sharedSecret));
    assert.equal(hex(ml_kem768.decapsulate(bytes(ct1 + ct2), ml_kem768.keygen(seed).secretKey)), secret);
  }
});

test('a tampered ciphertext gives both sides the same rejection secret', () => {
  const { publicKey, secretKey } = ml_kem768.keygen(randomBytes(64));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey);
  for (const index of [0, 959, 960, 1087]) {
    const tampered = Uint8Array.from(cipherText);
    tampered[index] ^= 0x10;
    const here = ours('mlkem-decaps', hex(secretKey), hex(tampered))[0];
    assert.notEqual(here, hex(sharedSecret));
    assert.equal(here, hex(ml_kem768.decapsulate(tampered, secretKey)), `byte ${index}`);
  }
});

test('both sides refuse a key failing the modulus check or the hash check', () => {
  const { publicKey, secretKey } = ml_kem768.keygen(randomBytes(64));
  const m = hex(randomBytes(32));
  // First coefficient set to q = 3329 (0xd01).
  const unreduced = Uint8Array.from(publicKey);
  unreduced[0] = 0x01;
  unreduced[1] = (unreduced[1] & 0xf0) | 0x0d;
  assert.throws(() => ml_kem768.encapsulate(unreduced));
  oursFails('mlkem-encaps', hex(unreduced), m);

  const badHash = Uint8Array.from(secretKey);
  badHash[2340] ^= 1;
  const { cipherText } = ml_kem768.encapsulate(publicKey);
  assert.throws(() => ml_kem768.decapsulate(cipherText, badHash));
  oursFails('mlkem-decaps', hex(badHash), hex(cipherText));
});

// The phone's side of the envelope contract, with libsodium's JavaScript
// build: it forms the additional data from an envelope's own fields and
// opens the known-answer vectors of contracts/fixtures/ and envelopes that
// the program seals now (quelm_seal_sample, path in QUELM_SEAL_SAMPLE).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import sodium from 'libsodium-wrappers';

await sodium.ready;
const B64 = sodium.base64_variants.ORIGINAL;
const aadOf = (e) => `${e.device}|${e.kind}|${e.seq}|${Math.trunc(e.ts)}|${e.schema}`;
const keyOf = (text) => sodium.from_base64(text, sodium.base64_variants.URLSAFE_NO_PADDING);
const open = (key, env) => sodium.to_string(sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
  null, sodium.from_base64(env.ct, B64), sodium.from_string(aadOf(env)),
  sodium.from_base64(env.nonce, B64), key));
const fixture = (name) => JSON.parse(readFileSync(new URL(`../../contracts/fixtures/${name}`, import.meta.url)));

test('the known-answer envelopes open to their plaintexts', () => {
  const doc = fixture('envelope_vector.json');
  const key = keyOf(doc.key);
  assert.equal(sodium.to_hex(key), doc.key_hex);
  for (const v of doc.vectors) {
    assert.equal(aadOf(v.envelope), v.aad);
    assert.equal(open(key, v.envelope), v.plaintext);
    assert.equal(v.envelope.nonce.length, 32);
    assert.equal(sodium.from_base64(v.envelope.ct, B64).length, new TextEncoder().encode(v.plaintext).length + 16);
  }
});

test('the known-answer safety codes', () => {
  const doc = fixture('pairing_vector.json');
  const key = keyOf(doc.key);
  for (const v of doc.vectors) {
    const h = createHash('sha256').update(Buffer.from(doc.tag, 'ascii')).update(key)
      .update(Buffer.from('|')).update(sodium.from_base64(v.public_key, B64)).digest();
    const n = h.readUInt32BE(0) % 1000000;
    assert.equal(`${String(Math.floor(n / 1000)).padStart(3, '0')} ${String(n % 1000).padStart(3, '0')}`, v.code);
  }
});

test('envelopes the program seals now open, and altered ones do not', () => {
  const bin = process.env.QUELM_SEAL_SAMPLE;
  assert.ok(bin, 'QUELM_SEAL_SAMPLE names the sealing program');
  const sample = JSON.parse(execFileSync(bin, { encoding: 'utf8' }));
  const key = keyOf(sample.key);
  assert.ok(sample.cases.length >= 3);
  for (const { plaintext, envelope } of sample.cases) {
    assert.deepEqual(Object.keys(envelope), ['v', 'device', 'kind', 'seq', 'ts', 'schema', 'nonce', 'ct']);
    assert.equal(open(key, envelope), plaintext);
    JSON.parse(plaintext); // the plaintext is JSON the phone can read
    for (const change of [
      { device: envelope.device + 'x' }, { kind: 'guard' }, { seq: envelope.seq + 1 },
      { ts: envelope.ts + 1 }, { schema: 2 },
    ]) {
      assert.throws(() => open(key, { ...envelope, ...change }), undefined, JSON.stringify(change));
    }
    // Within the same second the time is not bound.
    const sameSecond = Math.trunc(envelope.ts) + 0.25;
    assert.equal(open(key, { ...envelope, ts: sameSecond }), plaintext);
  }
});

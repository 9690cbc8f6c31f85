// Writes the known-answer vectors under contracts/fixtures/ with libsodium's
// JavaScript build, independently of the program's own sealing code. Run once
// when a vector is added: node tests/contract/make_vectors.mjs
// The C++ tests check that the program reproduces every vector byte for byte;
// envelope.test.mjs checks that the JavaScript side opens them.
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import sodium from 'libsodium-wrappers';

await sodium.ready;
const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', '..', 'contracts', 'fixtures');
const B64 = sodium.base64_variants.ORIGINAL;
const bytes = (from, n) => Uint8Array.from({ length: n }, (_, i) => (from + i) & 0xff);
const aadOf = (e) => `${e.device}|${e.kind}|${e.seq}|${Math.trunc(e.ts)}|${e.schema}`;

// Plaintexts are given as the exact canonical text the program writes.
const cases = [
  {
    name: 'small status',
    device: 'a1b2c3d4e5f6a7b8', kind: 'status', seq: 812, ts: 812.75, schema: 1,
    plaintext: '{"now":812.75,"schema":1}',
  },
  {
    name: 'series with non-ASCII text and whole-valued floats',
    device: 'Dev0123456789abcdefXYZ', kind: 'series:claude:5h:24h', seq: 1767225601, ts: 1767225600.123456, schema: 1,
    plaintext: '{"forecast":{"level":"warn","used":42.0},"note":"Grüße ✓ 日本","samples":[[1767225000.5,40.0],[1767225600.0,42.25]],"schema":1,"win":"5h"}',
  },
  {
    name: 'empty plaintext: the tag alone',
    device: 'a1b2c3d4e5f6a7b8', kind: 'rollup:day:2026-01-01', seq: 1, ts: 1767225600.9, schema: 1,
    plaintext: '',
  },
];

const key = bytes(0, 32);
const nonce = bytes(0x40, 24);
const vectors = cases.map((c) => {
  const aad = aadOf(c);
  const ct = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
    sodium.from_string(c.plaintext), sodium.from_string(aad), null, nonce, key);
  return {
    name: c.name,
    aad,
    plaintext: c.plaintext,
    envelope: {
      v: 1, device: c.device, kind: c.kind, seq: c.seq, ts: c.ts, schema: c.schema,
      nonce: sodium.to_base64(nonce, B64), ct: sodium.to_base64(ct, B64),
    },
  };
});
const envelopeDoc = {
  description: 'Known answers of the sealed envelope: XChaCha20-Poly1305 (IETF, combined mode) of the UTF-8 plaintext with the additional data "device|kind|seq|whole seconds of ts|schema". key_hex and nonce_hex are the raw bytes; key is the key in its text form (URL-safe Base64 without padding), as the pairing link carries it.',
  key_hex: sodium.to_hex(key),
  key: sodium.to_base64(key, sodium.base64_variants.URLSAFE_NO_PADDING),
  nonce_hex: sodium.to_hex(nonce),
  vectors,
};

// The safety code: SHA-256 of tag | key | "|" | public key, first four bytes
// big-endian, modulo 1,000,000, written "ddd ddd".
const TAG = 'quelm-pair-v1|';
const code = (k, pub) => {
  const h = createHash('sha256').update(Buffer.from(TAG, 'ascii')).update(k)
    .update(Buffer.from('|')).update(pub).digest();
  const n = h.readUInt32BE(0) % 1000000;
  return `${String(Math.floor(n / 1000)).padStart(3, '0')} ${String(n % 1000).padStart(3, '0')}`;
};
const pubs = [bytes(0x80, 32), bytes(0xe0, 32), new Uint8Array(32)];
// Also the first public keys (counting from 1, 2, 3...) whose codes keep a
// leading zero in either half, so both sides show they keep the zeros.
for (const pattern of [/^0/, / 0/]) {
  for (let i = 1; i < 256; i++) {
    if (pattern.test(code(key, bytes(i, 32)))) { pubs.push(bytes(i, 32)); break; }
  }
}
const pairingDoc = {
  description: 'Known answers of the pairing safety code: the first four bytes of SHA-256(tag, key, "|", public key) as a big-endian number modulo 1,000,000, written as three digits, a space and three digits. The tag is the 14 ASCII bytes of "tag".',
  tag: TAG,
  key_hex: sodium.to_hex(key),
  key: sodium.to_base64(key, sodium.base64_variants.URLSAFE_NO_PADDING),
  vectors: pubs.map((p) => ({ public_key: sodium.to_base64(p, B64), code: code(key, p) })),
};

writeFileSync(join(out, 'envelope_vector.json'), JSON.stringify(envelopeDoc, null, 2) + '\n');
writeFileSync(join(out, 'pairing_vector.json'), JSON.stringify(pairingDoc, null, 2) + '\n');

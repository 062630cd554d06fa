// Runs the gpt-tokenizer package's cl100k_base, the reference that the
// tokenizer's tests compare with.
//
//   node tools/cl100k_reference.mjs ids|pieces <node_modules dir> <in> <out>
//
// <in> holds texts as (u32 little-endian byte length, UTF-8 bytes) records.
// <out> receives, per text, a u32 count followed by that many u32: the token
// ids (mode ids) or the byte lengths of the pre-tokenizer's pieces (mode
// pieces). Special-token texts are encoded as ordinary text and the merge
// cache is off.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [mode, modules, input, output] = process.argv.slice(2);
const esm = (rel) => import(pathToFileURL(join(modules, 'gpt-tokenizer/esm', rel)).href);
const enc = await esm('encoding/cl100k_base.js');
const { CL100K_TOKEN_SPLIT_REGEX } = await esm('encodingParams/constants.js');
enc.setMergeCacheSize(0);
const options = { disallowedSpecial: new Set() };
const data = readFileSync(input);
const decoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
const words = [];
for (let at = 0; at < data.length;) {
  const len = data.readUInt32LE(at);
  at += 4;
  const text = decoder.decode(data.subarray(at, at + len));
  at += len;
  if (mode === 'pieces') {
    const pieces = text.match(CL100K_TOKEN_SPLIT_REGEX) ?? [];
    words.push(pieces.length);
    for (const p of pieces) words.push(Buffer.byteLength(p, 'utf8'));
  } else {
    const ids = enc.encode(text, options);
    words.push(ids.length);
    for (const id of ids) words.push(id);
  }
}
const out = Buffer.alloc(words.length * 4);
words.forEach((w, i) => out.writeUInt32LE(w, i * 4));
writeFileSync(output, out);

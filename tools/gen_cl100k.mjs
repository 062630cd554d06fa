// Turns the cl100k_base vocabulary (lines of "<base64 token bytes> <rank>")
// into the constant data the tokenizer reads in place, so that nothing has to
// be built when the library first counts:
//
//   node tools/gen_cl100k.mjs <cl100k_base.tiktoken> <out.bin> <out.S>
//
// out.bin holds, laid out exactly as src/platform/tokenizer.cpp reads it
// (little-endian):
//
//   header, 16 x u32: magic "QBV2", token count, log2 of slot count,
//                    longest token, slot offset, long-bytes offset,
//                    byte-rank offset, total size, token-facts offset,
//                    pair-table offset, log2 of pair-table slot count,
//                    trie offset, trie slot count, pair-filter offset,
//                    log2 of pair-filter bit count, 0
//   slots, 16 bytes each: u64 key, u32 rank, u32 length (0 = empty slot);
//     key = the token's bytes packed little-endian when length <= 8,
//           else the offset of its bytes in the long-bytes area
//   byte ranks, 256 x u32: the rank of every single byte
//   long bytes: the bytes of tokens longer than 8 bytes
//   token facts, one u64 per token: bits 0-16 and 17-33 the two tokens of
//     its last merge (0 for a single byte), bits 34-51 one more than its
//     longest proper prefix that is a token (0: none), bits 52-59 its length
//   pair table, u64 slots: bits 0-16 and 17-33 a pair of tokens, bits 34-51
//     one more than the token they merge into (0 = empty slot); slot of a
//     pair = ((left | right << 17) * K1) >> (64 - log2 slot count), probing
//     linearly
//   pair filter, a bit per hash of a pair, set for the pairs in the pair
//     table: bit ((left | right << 17) * K3) >> (64 - log2 bit count), in
//     u64 words; most pairs asked about are in no table, and the filter
//     answers them from a block small enough to stay in cache
//   trie, a double array of u64 slots over the bytes of all tokens: bits
//     0-21 base, bits 22-43 check (the parent slot; all ones = empty), bits
//     44-61 one more than the token this prefix spells (0: not a token). The
//     root is slot 0; the child of slot s on byte c is slot base(s) + c when
//     its check is s, and base + 255 is always inside the array.
//
// "The last merge" of a token is the one that completes it when the token's
// own bytes go through byte-pair encoding (lowest rank first, leftmost on
// ties): the long-piece encoder unwinds these merge trees to decide whether
// two tokens can stand side by side in an encoding. The generator refuses a
// vocabulary in which a token's last merge uses a token ranked above it, or a
// token its own bytes do not encode to, since that encoder relies on neither
// happening.
//
// The slot of a byte string is given by `slotHash` below, which
// tokenizer.cpp mirrors; collisions probe linearly.
// out.S embeds out.bin in the library's read-only data.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, resolve } from 'node:path';

const [input, outBin, outAsm] = process.argv.slice(2);
if (!input || !outBin || !outAsm) {
  console.error('usage: gen_cl100k.mjs <vocab.tiktoken> <out.bin> <out.S>');
  process.exit(2);
}

const tokens = [];
for (const line of readFileSync(input, 'latin1').split('\n')) {
  if (line === '') continue;
  const [b64, rankText] = line.split(' ');
  const rank = Number(rankText);
  if (!Number.isInteger(rank) || rank !== tokens.length) throw new Error(`rank ${rankText} out of order`);
  tokens.push(Buffer.from(b64, 'base64'));
}

const M = (1n << 64n) - 1n;
const K1 = 0x9e3779b97f4a7c15n;
const K2 = 0xbf58476d1ce4e5b9n;
const K3 = 0x94d049bb133111ebn;
const load = (buf, at, len) => {
  let x = 0n;
  for (let i = len - 1; i >= 0; --i) x = (x << 8n) | BigInt(buf[at + i]);
  return x;
};
// Must stay identical to slot_hash in src/platform/tokenizer.cpp.
const slotHash = (buf, bits) => {
  const len = buf.length;
  let x;
  if (len <= 8) {
    x = load(buf, 0, len);
  } else {
    x = ((load(buf, 0, 8) * K1) & M) ^ load(buf, len - 8, 8);
  }
  x = (x + BigInt(len)) & M;
  x = (x * K2) & M;
  x ^= x >> 29n;
  x = (x * K3) & M;
  return Number(x >> BigInt(64 - bits));
};

// Each token's last merge, from byte-pair encoding its own bytes.
const rankOf = new Map();
tokens.forEach((t, rank) => rankOf.set(t.toString('latin1'), rank));
const idBits = 17;
const idMask = (1 << idBits) - 1;
if (tokens.length > idMask) throw new Error('too many tokens for 17-bit ids');
const left = new Int32Array(tokens.length).fill(-1);
const right = new Int32Array(tokens.length).fill(-1);
tokens.forEach((t, rank) => {
  if (t.length === 1) return;
  const parts = [...t.toString('latin1')];
  for (;;) {
    let best = Infinity;
    let at = -1;
    for (let i = 0; i + 1 < parts.length; ++i) {
      const r = rankOf.get(parts[i] + parts[i + 1]);
      if (r !== undefined && r < best) {
        best = r;
        at = i;
      }
    }
    if (at < 0) break;
    if (parts.length === 2) {
      left[rank] = rankOf.get(parts[0]);
      right[rank] = rankOf.get(parts[1]);
    }
    parts.splice(at, 2, parts[at] + parts[at + 1]);
  }
  if (parts.length !== 1 || rankOf.get(parts[0]) !== rank) throw new Error(`token ${rank} is not its own encoding`);
  if (left[rank] >= rank || right[rank] >= rank) throw new Error(`token ${rank} merges a later token`);
});

// The trie of all tokens, as a double array.
const checkBits = 22;
const slotLimit = (1 << checkBits) - 1;  // all-ones check marks an empty slot
const children = [new Map()];
const nodeToken = [-1];
tokens.forEach((t, rank) => {
  let node = 0;
  for (const c of t) {
    let child = children[node].get(c);
    if (child === undefined) {
      child = children.length;
      children.push(new Map());
      nodeToken.push(-1);
      children[node].set(c, child);
    }
    node = child;
  }
  nodeToken[node] = rank;
});
if (children[0].size !== 256) throw new Error('not every byte is a token');
const slotOf = new Int32Array(children.length).fill(-1);
const baseOf = new Int32Array(children.length);
let used = new Uint8Array(1 << 16);
const grow = (n) => {
  if (n <= used.length) return;
  let size = used.length;
  while (size < n) size *= 2;
  const bigger = new Uint8Array(size);
  bigger.set(used);
  used = bigger;
};
slotOf[0] = 0;
used[0] = 1;
let firstFree = 1;
let trieSlots = 1;
const queue = [0];
for (let qi = 0; qi < queue.length; ++qi) {
  const node = queue[qi];
  const bytes = [...children[node].keys()].sort((a, b) => a - b);
  if (bytes.length === 0) continue;
  while (used[firstFree]) ++firstFree;
  let base = Math.max(0, firstFree - bytes[0]);
  for (;; ++base) {
    grow(base + 256);
    if (bytes.every((c) => !used[base + c])) break;
  }
  baseOf[node] = base;
  for (const c of bytes) {
    const child = children[node].get(c);
    slotOf[child] = base + c;
    used[base + c] = 1;
    queue.push(child);
  }
  trieSlots = Math.max(trieSlots, base + 256);
}
if (trieSlots >= slotLimit) throw new Error('trie too large for 22-bit slots');

// Each token's facts.
const facts = new BigUint64Array(tokens.length);
tokens.forEach((t, rank) => {
  let shorter = -1;
  for (let k = t.length - 1; k >= 1 && shorter < 0; --k) shorter = rankOf.get(t.toString('latin1', 0, k)) ?? -1;
  const l = Math.max(left[rank], 0);
  const r = Math.max(right[rank], 0);
  facts[rank] = BigInt(l) | (BigInt(r) << 17n) | (BigInt(shorter + 1) << 34n) | (BigInt(t.length) << 52n);
});

// The pair table: pair of tokens -> the token whose last merge joins them.
const pairBits = 18;
const pairSlots = 1 << pairBits;
const pairTable = new BigUint64Array(pairSlots);
let pairs = 0;
tokens.forEach((t, rank) => {
  if (left[rank] < 0) return;
  ++pairs;
  const key = BigInt(left[rank]) | (BigInt(right[rank]) << 17n);
  let slot = Number(((key * K1) & M) >> BigInt(64 - pairBits));
  while (pairTable[slot] !== 0n) {
    if ((pairTable[slot] & ((1n << 34n) - 1n)) === key) throw new Error('two tokens with one last merge');
    slot = (slot + 1) & (pairSlots - 1);
  }
  pairTable[slot] = key | (BigInt(rank + 1) << 34n);
});
if (pairs * 2 > pairSlots) throw new Error('pair table too full');
const filterBits = 20;
const filter = new BigUint64Array((1 << filterBits) / 64);
tokens.forEach((t, rank) => {
  if (left[rank] < 0) return;
  const key = BigInt(left[rank]) | (BigInt(right[rank]) << 17n);
  const bit = Number(((key * K3) & M) >> BigInt(64 - filterBits));
  filter[bit >> 6] |= 1n << BigInt(bit & 63);
});

const bits = 18;
const slotCount = 1 << bits;
if (tokens.length * 2 > slotCount) throw new Error('hash table too full');
const headerSize = 64;
const slotOffset = 64;
const byteRankOffset = slotOffset + slotCount * 16;
const longOffset = byteRankOffset + 256 * 4;
let longSize = 0;
let longest = 0;
for (const t of tokens) {
  if (t.length > 8) longSize += t.length;
  longest = Math.max(longest, t.length);
}
if (longest > 255) throw new Error('token too long for an 8-bit length');
const align = (n) => (n + 63) & ~63;
const factsOffset = align(longOffset + longSize);
const pairOffset = align(factsOffset + tokens.length * 8);
const trieOffset = align(pairOffset + pairSlots * 8);
const filterOffset = align(trieOffset + trieSlots * 8);
const total = filterOffset + filter.length * 8;
const out = Buffer.alloc(total);

const header = ['QBV2'.split('').reduce((a, c, i) => a | (c.charCodeAt(0) << (8 * i)), 0) >>> 0,
  tokens.length, bits, longest, slotOffset, longOffset, byteRankOffset, total,
  factsOffset, pairOffset, pairBits, trieOffset, trieSlots, filterOffset, filterBits, 0];
header.forEach((v, i) => out.writeUInt32LE(v, i * 4));
if (headerSize > slotOffset) throw new Error('header overlaps');

const byteRank = new Array(256).fill(-1);
let longAt = 0;
tokens.forEach((t, rank) => {
  if (t.length === 1) byteRank[t[0]] = rank;
  let key;
  if (t.length <= 8) {
    key = load(t, 0, t.length);
  } else {
    key = BigInt(longAt);
    t.copy(out, longOffset + longAt);
    longAt += t.length;
  }
  let slot = slotHash(t, bits);
  while (out.readUInt32LE(slotOffset + slot * 16 + 12) !== 0) slot = (slot + 1) & (slotCount - 1);
  const at = slotOffset + slot * 16;
  out.writeBigUInt64LE(key, at);
  out.writeUInt32LE(rank, at + 8);
  out.writeUInt32LE(t.length, at + 12);
});
byteRank.forEach((r, b) => {
  if (r < 0) throw new Error(`byte ${b} has no rank`);
  out.writeUInt32LE(r, byteRankOffset + b * 4);
});
facts.forEach((f, i) => out.writeBigUInt64LE(f, factsOffset + i * 8));
pairTable.forEach((e, i) => out.writeBigUInt64LE(e, pairOffset + i * 8));
filter.forEach((w, i) => out.writeBigUInt64LE(w, filterOffset + i * 8));
// Every node's slot records its base, its parent's slot and its token.
const slotBase = new Int32Array(trieSlots);
const slotCheck = new Int32Array(trieSlots).fill(slotLimit);
const slotToken = new Int32Array(trieSlots).fill(-1);
children.forEach((map, node) => {
  slotBase[slotOf[node]] = baseOf[node];
  slotToken[slotOf[node]] = nodeToken[node];
  for (const child of map.values()) slotCheck[slotOf[child]] = slotOf[node];
});
// A transition exists exactly where the trie has an edge.
children.forEach((map, node) => {
  const s = slotOf[node];
  for (let c = 0; c < 256; ++c) {
    if ((slotCheck[slotBase[s] + c] === s) !== map.has(c)) throw new Error('double array is inconsistent');
  }
});
for (let i = 0; i < trieSlots; ++i) {
  const word = BigInt(slotBase[i]) | (BigInt(slotCheck[i]) << 22n) | (BigInt(slotToken[i] + 1) << 44n);
  out.writeBigUInt64LE(word, trieOffset + i * 8);
}

mkdirSync(dirname(outBin), { recursive: true });
writeFileSync(outBin, out);
const asm = `// Generated by tools/gen_cl100k.mjs. Do not edit.
    .section .rodata.qb_cl100k,"a",@progbits
    .balign 64
    .globl qb_cl100k_vocab
    .hidden qb_cl100k_vocab
    .type qb_cl100k_vocab, @object
qb_cl100k_vocab:
    .incbin "${resolve(outBin)}"
    .size qb_cl100k_vocab, . - qb_cl100k_vocab
    .section .note.GNU-stack,"",@progbits
`;
writeFileSync(outAsm, asm);

// Times gpt-tokenizer's cl100k_base on the texts that bench_tokenizer writes
// (bench_tokenizer --write-texts DIR), for comparison with our counter.
//
//   node tools/bench_reference.mjs <node_modules dir> <texts dir>
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, dir] = process.argv.slice(2);
let t0 = performance.now();
const enc = await import(pathToFileURL(join(modules, 'gpt-tokenizer/esm/encoding/cl100k_base.js')).href);
const options = { disallowedSpecial: new Set() };
enc.countTokens('warm up the tokenizer', options);
console.log(`first use (load, set-up and one count): ${(performance.now() - t0).toFixed(1)} ms`);

for (const cache of [false, true]) {
  enc.setMergeCacheSize(cache ? 100000 : 0);
  for (const name of ['prose', 'json', 'code', 'repeated']) {
    const text = readFileSync(join(dir, `${name}.txt`), 'utf8');
    const bytes = Buffer.byteLength(text);
    enc.countTokens(text, options);  // warm up
    const runs = 5;
    t0 = performance.now();
    let tokens = 0;
    for (let i = 0; i < runs; ++i) tokens = enc.countTokens(text, options);
    const ms = (performance.now() - t0) / runs;
    console.log(`${name.padEnd(9)} cache ${cache ? 'on ' : 'off'}: ${ms.toFixed(2)} ms, ` +
                `${(bytes / 1e6 / (ms / 1000)).toFixed(1)} MB/s, ${tokens} tokens`);
  }
}

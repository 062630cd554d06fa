// Compares the size, in cl100k tokens, of realistic JSON tool outputs written
// four ways: pretty-printed (as a tool gives them), minified, in TOON, and in
// the wire this library chooses. The samples are generated deterministically.
//
//   node tools/compare_toon.mjs [--qb-wire PATH] [--npm DIR] [--keep DIR]
//
//   --qb-wire  the qb_wire tool (default: build/tools/qb_wire)
//   --npm      node_modules holding gpt-tokenizer and @toon-format/toon
//              (default: $QB_DEPS/npm/node_modules, else .deps/npm/node_modules)
//   --keep     write the samples and wires to this directory
//
// Our wire is the one qb_compress returns when it compresses the block;
// otherwise the fewest-token wire of the four JSON transforms (columnar, norm,
// nested, doc) that qb_wire prints, or none. Formats are measured as they are:
// nothing here tunes a wire.
import { execFileSync } from 'node:child_process';
import { isDeepStrictEqual } from 'node:util';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const qbWire = resolve(opt('--qb-wire', join(root, 'build/tools/qb_wire')));
const npm = resolve(opt('--npm', process.env.QB_DEPS ? join(process.env.QB_DEPS, 'npm/node_modules')
                                                     : join(root, '.deps/npm/node_modules')));
const keep = opt('--keep', null);

const load = async (rel) => import(pathToFileURL(join(npm, rel)).href);
const { countTokens } = await load('gpt-tokenizer/esm/encoding/cl100k_base.js');
const toon = await load('@toon-format/toon/dist/index.mjs');

// --- Deterministic sample data ---------------------------------------------

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function sampler(seed) {
  const r = rng(seed);
  const int = (lo, hi) => lo + Math.floor(r() * (hi - lo + 1));
  const pick = (xs) => xs[Math.floor(r() * xs.length)];
  const chance = (p) => r() < p;
  const hex = (n) => Array.from({ length: n }, () => '0123456789abcdef'[int(0, 15)]).join('');
  const date = (day0 = 0) => {
    const d = new Date(Date.UTC(2024, 0, 1) + (day0 + int(0, 300)) * 86400000 + int(0, 86399) * 1000);
    return d.toISOString().replace('.000Z', 'Z');
  };
  const first = ['Ada', 'Grace', 'Linus', 'Ken', 'Barbara', 'Edsger', 'Donald', 'Margaret', 'Alan',
                 'Frances', 'John', 'Radia', 'Leslie', 'Niklaus', 'Sophie', 'Guido', 'Bjarne', 'Anita'];
  const last = ['Lovelace', 'Hopper', 'Thompson', 'Liskov', 'Dijkstra', 'Knuth', 'Hamilton', 'Turing',
                'Allen', 'Backus', 'Perlman', 'Lamport', 'Wirth', 'Wilson', 'Rossum', 'Borg', 'Müller'];
  const words = ['cache', 'request', 'timeout', 'parser', 'index', 'worker', 'queue', 'retry', 'token',
                 'session', 'render', 'schema', 'upload', 'socket', 'metrics', 'deploy', 'config',
                 'handler', 'buffer', 'memory', 'leak', 'crash', 'slow', 'invalid', 'missing', 'null'];
  const sentence = (lo, hi) => {
    const n = int(lo, hi);
    const s = Array.from({ length: n }, () => pick(words)).join(' ');
    return s[0].toUpperCase() + s.slice(1);
  };
  const person = () => `${pick(first)} ${pick(last)}`;
  const login = () => `${pick(first).toLowerCase()}${pick(last).toLowerCase().replace('ü', 'u')}${int(1, 99)}`;
  return { r, int, pick, chance, hex, date, sentence, person, login };
}

const samples = [];
const add = (name, shape, value) => samples.push({ name, shape, value });

{ // Flat API listing: users.
  const s = sampler(1);
  add('users_api', 'flat records', Array.from({ length: 220 }, (_, i) => ({
    id: 1000 + i,
    login: s.login(),
    name: s.person(),
    email: `user${1000 + i}@example.com`,
    role: s.pick(['admin', 'member', 'member', 'member', 'viewer']),
    active: s.chance(0.85),
    team: s.pick(['core', 'infra', 'web', 'data', 'mobile']),
    created_at: s.date(),
    last_login: s.chance(0.9) ? s.date(200) : null,
  })));
}

{ // Issue tracker listing: nested user, arrays of labels and assignees.
  const s = sampler(2);
  const labels = [['bug', 'd73a4a'], ['enhancement', 'a2eeef'], ['question', 'd876e3'],
                  ['performance', 'fbca04'], ['good first issue', '7057ff'], ['wontfix', 'ffffff']]
    .map(([name, color], i) => ({ id: 5000 + i, name, color, default: i < 3 }));
  const user = () => { const l = s.login(); return { login: l, id: s.int(1, 99999), type: 'User', site_admin: false, url: `https://api.example.com/users/${l}` }; };
  add('issues_api', 'records, nested objects and arrays', Array.from({ length: 60 }, (_, i) => ({
    id: 880000 + i * 7,
    number: 1200 - i,
    title: s.sentence(3, 8),
    state: s.pick(['open', 'open', 'closed']),
    locked: false,
    user: user(),
    labels: Array.from({ length: s.int(0, 3) }, () => s.pick(labels)),
    assignees: Array.from({ length: s.int(0, 2) }, user),
    comments: s.int(0, 40),
    created_at: s.date(),
    updated_at: s.date(150),
    closed_at: null,
    author_association: s.pick(['OWNER', 'MEMBER', 'CONTRIBUTOR', 'NONE']),
    body: `${s.sentence(8, 20)}.\n\nSteps:\n1. ${s.sentence(3, 6)}\n2. ${s.sentence(3, 6)}\n`,
  })));
}

{ // Orders with line items.
  const s = sampler(3);
  const products = Array.from({ length: 40 }, (_, i) => ({ sku: `SKU-${(10000 + i * 37).toString(36).toUpperCase()}`, name: `${s.pick(['Blue', 'Red', 'Steel', 'Oak', 'Mini', 'Pro'])} ${s.pick(['Widget', 'Gadget', 'Lamp', 'Chair', 'Cable', 'Mug'])}`, price: s.int(199, 19999) / 100 }));
  add('orders_items', 'records with item arrays', Array.from({ length: 110 }, (_, i) => {
    const items = Array.from({ length: s.int(1, 4) }, () => { const p = s.pick(products); return { sku: p.sku, name: p.name, qty: s.int(1, 5), unit_price: p.price }; });
    return {
      order_id: `ORD-${20240000 + i}`,
      customer_id: s.int(1, 400),
      status: s.pick(['paid', 'shipped', 'delivered', 'refunded']),
      currency: 'EUR',
      total: Math.round(items.reduce((t, it) => t + it.qty * it.unit_price, 0) * 100) / 100,
      created_at: s.date(),
      items,
    };
  }));
}

{ // Customers with nested address, contact and stats objects.
  const s = sampler(4);
  const cities = [['Berlin', 'DE'], ['Lyon', 'FR'], ['Porto', 'PT'], ['Gdańsk', 'PL'], ['Turin', 'IT'], ['Leeds', 'GB']];
  add('customers_nested', 'nested records', Array.from({ length: 150 }, (_, i) => {
    const [city, country] = s.pick(cities);
    return {
      id: i + 1,
      name: s.person(),
      address: { street: `${s.int(1, 200)} ${s.pick(['Main', 'High', 'Station', 'Mill', 'Park'])} Street`, city, postal_code: String(s.int(10000, 99999)), country },
      contact: { email: `c${i + 1}@mail.example`, phone: `+${s.int(30, 49)} ${s.int(100, 999)} ${s.int(1000000, 9999999)}` },
      stats: { orders: s.int(0, 80), lifetime_value: s.int(0, 500000) / 100, vip: s.chance(0.1) },
      tier: s.pick(['free', 'plus', 'pro']),
    };
  }));
}

{ // A pod listing: envelope document with a table of deeply nested records.
  const s = sampler(5);
  const apps = ['api', 'web', 'worker', 'cron', 'redis'];
  add('k8s_pods', 'document, nested table', {
    apiVersion: 'v1',
    kind: 'PodList',
    metadata: { resourceVersion: '48213377' },
    items: Array.from({ length: 40 }, (_, i) => {
      const app = s.pick(apps);
      return {
        metadata: { name: `${app}-${s.hex(10)}-${s.hex(5)}`, namespace: 'prod', uid: `${s.hex(8)}-${s.hex(4)}-${s.hex(4)}-${s.hex(4)}-${s.hex(12)}`, labels: { app, tier: app === 'web' ? 'frontend' : 'backend' }, creationTimestamp: s.date() },
        spec: { nodeName: `node-${s.int(1, 6)}`, restartPolicy: 'Always', containers: [{ name: app, image: `registry.example.com/${app}:1.${s.int(0, 9)}.${s.int(0, 20)}` }] },
        status: { phase: s.pick(['Running', 'Running', 'Running', 'Pending']), podIP: `10.4.${s.int(0, 255)}.${s.int(1, 254)}`, hostIP: `192.168.1.${s.int(10, 16)}`, startTime: s.date(), restartCount: s.int(0, 3) },
      };
    }),
  });
}

{ // Search results with facets: a document with several tables.
  const s = sampler(6);
  const langs = ['C++', 'Rust', 'Go', 'Python', 'TypeScript', 'Java', 'Kotlin', 'Swift', 'Ruby', 'C'];
  add('search_results', 'document, several tables', {
    query: 'connection pool timeout',
    total: 18234,
    took_ms: 37,
    page: 1,
    per_page: 50,
    results: Array.from({ length: 50 }, (_, i) => ({
      id: `doc-${s.hex(8)}`,
      title: s.sentence(3, 9),
      url: `https://docs.example.org/${s.pick(['guide', 'api', 'blog', 'faq'])}/${s.hex(6)}`,
      score: Math.round((30 - i * 0.4 - s.r()) * 1000) / 1000,
      language: s.pick(langs),
      snippet: `…${s.sentence(10, 18).toLowerCase()}…`,
    })),
    facets: {
      language: Object.fromEntries(langs.map((l) => [l, s.int(10, 5000)])),
      year: Object.fromEntries(['2017', '2018', '2019', '2020', '2021', '2022', '2023', '2024'].map((y) => [y, s.int(100, 4000)])),
    },
    suggestions: ['connection pooling', 'pool exhausted', 'socket timeout'],
  });
}

{ // A lock-file-like document: an object of many objects.
  const s = sampler(7);
  const names = ['react', 'lodash', 'express', 'debug', 'ms', 'chalk', 'semver', 'yargs', 'glob', 'minimatch',
                 'rimraf', 'commander', 'uuid', 'axios', 'follow-redirects', 'form-data', 'mime', 'mime-types',
                 'qs', 'body-parser', 'cookie', 'etag', 'fresh', 'send', 'serve-static', 'vary', 'depd'];
  const packages = { '': { name: 'app', version: '1.0.0', license: 'MIT' } };
  for (let i = 0; i < 140; ++i) {
    const n = `${s.pick(names)}${i >= names.length ? `-${i}` : ''}`;
    const v = `${s.int(0, 9)}.${s.int(0, 30)}.${s.int(0, 20)}`;
    packages[`node_modules/${n}`] = { version: v, resolved: `https://registry.example.org/${n}/-/${n}-${v}.tgz`, integrity: `sha512-${s.hex(40)}`, ...(s.chance(0.3) ? { dev: true } : {}), license: s.pick(['MIT', 'MIT', 'ISC', 'Apache-2.0']) };
  }
  add('package_lock', 'document, object of objects', { name: 'app', version: '1.0.0', lockfileVersion: 3, requires: true, packages });
}

{ // A service configuration.
  const s = sampler(8);
  add('service_config', 'configuration object', {
    service: 'billing-api',
    version: '3.14.2',
    server: { host: '0.0.0.0', port: 8443, tls: { enabled: true, cert: '/etc/tls/cert.pem', key: '/etc/tls/key.pem', min_version: '1.2' }, read_timeout_ms: 5000, write_timeout_ms: 10000 },
    database: { driver: 'postgres', host: 'db.internal', port: 5432, name: 'billing', pool: { min: 4, max: 32, idle_timeout_s: 300 }, replicas: ['db-r1.internal', 'db-r2.internal'] },
    features: Object.fromEntries(['new_checkout', 'dark_mode', 'sepa', 'invoices_v2', 'audit_log', 'rate_limit', 'webhooks', 'multi_currency', 'tax_engine', 'refund_flow', 'promo_codes', 'beta_reports'].map((f) => [f, s.chance(0.6)])),
    limits: { requests_per_minute: 1200, burst: 200, max_body_bytes: 1048576, max_page_size: 200 },
    routes: Array.from({ length: 14 }, () => ({ path: `/v1/${s.pick(['invoices', 'customers', 'payments', 'refunds', 'plans'])}${s.chance(0.5) ? '/{id}' : ''}`, method: s.pick(['GET', 'GET', 'POST', 'PUT', 'DELETE']), handler: `${s.pick(['list', 'get', 'create', 'update', 'remove'])}_${s.pick(['invoice', 'customer', 'payment'])}`, auth: s.pick(['token', 'token', 'admin', 'none']), timeout_ms: s.pick([1000, 2000, 5000]) })),
    logging: { level: 'info', format: 'json', sinks: ['stdout', 'otel'] },
    env: { REGION: 'eu-central-1', STAGE: 'prod', OTEL_ENDPOINT: 'http://otel-collector:4317' },
  });
}

{ // A metrics time series with tags.
  const s = sampler(9);
  const t0 = Date.UTC(2024, 5, 1);
  add('metrics_series', 'records with tag objects', Array.from({ length: 360 }, (_, i) => ({
    timestamp: new Date(t0 + i * 60000).toISOString(),
    metric: s.pick(['cpu.usage', 'mem.used', 'disk.io']),
    value: Math.round(s.r() * 10000) / 100,
    tags: { host: `web-${s.int(1, 4)}`, region: 'eu-west-1', env: 'prod' },
  })));
}

// --- Measure ---------------------------------------------------------------

const dir = keep ? resolve(keep) : mkdtempSync(join(tmpdir(), 'qb-toon-'));
mkdirSync(dir, { recursive: true });
const files = samples.map((smp) => {
  const file = join(dir, `${smp.name}.json`);
  writeFileSync(file, JSON.stringify(smp.value, null, 2));
  return file;
});
const out = execFileSync(qbWire, files, { encoding: 'utf8', maxBuffer: 1 << 28 });
const results = out.trim().split('\n').map((l) => JSON.parse(l));

const problems = [];
const rows = samples.map((smp, i) => {
  const res = results[i];
  const pretty = JSON.stringify(smp.value, null, 2);
  const minified = JSON.stringify(smp.value);
  const toonText = toon.encode(smp.value);
  if (!isDeepStrictEqual(toon.decode(toonText), smp.value)) problems.push(`${smp.name}: TOON does not read back`);
  let ours = null;
  let how = 'none';
  if (res.library && res.library.kind === 'compressed') {
    ours = res.library.wire;
    how = `${res.library.transform} (qb_compress)`;
  } else {
    for (const [id, w] of Object.entries(res.wires)) {
      if (w === null) continue;
      if (!res.verified[id]) problems.push(`${smp.name}: the ${id} wire does not verify`);
      const n = countTokens(w);
      if (ours === null || n < countTokens(ours)) { ours = w; how = id; }
    }
  }
  if (keep) {
    writeFileSync(join(dir, `${smp.name}.toon`), toonText);
    if (ours !== null) writeFileSync(join(dir, `${smp.name}.wire`), ours);
  }
  return {
    name: smp.name, shape: smp.shape, bytes: pretty.length,
    pretty: countTokens(pretty), minified: countTokens(minified), toon: countTokens(toonText),
    ours: ours === null ? null : countTokens(ours), how,
    library: res.library ? res.library.kind : 'error', counter: res.counter,
  };
});
if (!keep) rmSync(dir, { recursive: true, force: true });

const pct = (a, b) => `${((100 * a) / b).toFixed(0)}%`;
const lines = [
  '| sample | shape | bytes | pretty | minified | TOON | ours | ours/TOON | our wire |',
  '|---|---|---:|---:|---:|---:|---:|---:|---|',
];
const sum = { pretty: 0, minified: 0, toon: 0, ours: 0 };
for (const r of rows) {
  const ours = r.ours ?? r.minified;
  sum.pretty += r.pretty; sum.minified += r.minified; sum.toon += r.toon; sum.ours += ours;
  lines.push(`| ${r.name} | ${r.shape} | ${r.bytes} | ${r.pretty} | ${r.minified} | ${r.toon} | ${r.ours ?? '—'} | ${r.ours === null ? '—' : pct(r.ours, r.toon)} | ${r.how} |`);
}
lines.push(`| total | | | ${sum.pretty} | ${sum.minified} | ${sum.toon} | ${sum.ours} | ${pct(sum.ours, sum.toon)} | (no wire counted as minified) |`);
console.log(lines.join('\n'));
console.log(`\nqb_compress answered: ${rows.map((r) => `${r.name}=${r.library}`).join(', ')}`);
console.log(`transforms weighed their choices with: ${rows[0]?.counter ?? '?'}`);
console.log(problems.length ? `problems:\n${problems.join('\n')}` :
                              'every TOON text reads back and every wire verifies against its block');
if (problems.length) process.exitCode = 1;

// Memory after a flood: one helper process gets rounds of "quillmar/hello"
// requests whose ids are large strings, all of a round written at once, and
// its resident memory is read from /proc before the flood, after each round
// and then every 250 ms while it sits idle. The figure that counts is the
// resident memory some seconds after the flood, against the one before it.
// Standard error is read and dropped as it comes (the helper logs every
// request). Exits non-zero only when the run fails (a wrong or missing
// reply, a helper that ends), never for a missed target.
//
//   node bench/memory-flood.mjs HELPER [ARGS...]    (bench/memory.sh runs it)
//
// Knobs (environment): FLOOD_ROUNDS (5), FLOOD_REQUESTS (400 per round),
// FLOOD_ID_BYTES (102400), FLOOD_SETTLE_MS (15000: idle time watched after
// the flood), FLOOD_TARGET_MS (10000: when the target is read), FLOOD_DEADLINE_MS
// (120000: the whole run).
import { num, sleep, startHelper } from './lib/helper-child.mjs';

const ROUNDS = num('FLOOD_ROUNDS', 5);
const REQUESTS = num('FLOOD_REQUESTS', 400);
const ID_BYTES = num('FLOOD_ID_BYTES', 102400);
const SETTLE_MS = num('FLOOD_SETTLE_MS', 15000);
const TARGET_MS = num('FLOOD_TARGET_MS', 10000);
const DEADLINE_MS = num('FLOOD_DEADLINE_MS', 120000);
const [bin, ...args] = process.argv.slice(2);
if (!bin) { console.error('usage: node bench/memory-flood.mjs HELPER [ARGS...]'); process.exit(2); }

const helper = startHelper(bin, args, DEADLINE_MS);

// Sends every id at once and resolves once all replies are in.
async function round(ids) {
  const replies = await helper.send(ids.map((id) => [id, 'quillmar/hello', { ping: 'x' }]));
  for (const msg of replies) {
    if (msg.result?.pong !== 'x') helper.fail(`a wrong reply: ${JSON.stringify(msg).slice(0, 200)}`);
  }
}

const rssMiB = () => helper.status().rss;
const threads = () => helper.status().threads;

// Warm up with small requests, let the start-up settle, read the figure before.
for (let i = 0; i < 20; i++) await round([`warm-${i}`]);
await sleep(1000);
const before = rssMiB();
const fmt = (x) => x.toFixed(1).padStart(8);
console.log(`memory after a flood: ${ROUNDS} rounds of ${REQUESTS} "quillmar/hello" requests with ${ID_BYTES}-byte ids`);
console.log(`${'when'.padEnd(28)} ${'RSS (MiB)'.padStart(9)} ${'threads'.padStart(8)}`);
console.log(`${'before the flood'.padEnd(28)} ${fmt(before)} ${String(threads()).padStart(8)}`);

const pad = 'x'.repeat(ID_BYTES);
let peak = before;
const t0 = process.hrtime.bigint();
for (let r = 1; r <= ROUNDS; r++) {
  const ids = Array.from({ length: REQUESTS }, (_, i) => `${r}-${i}-${pad}`.slice(0, ID_BYTES));
  await round(ids);
  const rss = rssMiB();
  peak = Math.max(peak, rss);
  console.log(`${`after round ${r}`.padEnd(28)} ${fmt(rss)} ${String(threads()).padStart(8)}`);
}
const floodMs = Number(process.hrtime.bigint() - t0) / 1e6;

// Idle after the flood: a sample every 250 ms.
const samples = [];
const end = Date.now();
for (;;) {
  const at = Date.now() - end;
  const rss = rssMiB();
  samples.push({ at, rss });
  peak = Math.max(peak, rss);
  if (at >= SETTLE_MS) break;
  await sleep(250);
}
const atOrBefore = (ms) => samples.filter((s) => s.at <= ms).at(-1);
for (const ms of [1000, 2000, 5000, TARGET_MS, SETTLE_MS]) {
  const s = atOrBefore(ms);
  console.log(`${`idle ${(s.at / 1000).toFixed(1)} s after`.padEnd(28)} ${fmt(s.rss)} ${String(threads()).padStart(8)}`);
}
const back = samples.find((s) => s.rss <= 2 * before);
const atTarget = atOrBefore(TARGET_MS).rss;
console.log(`\nflood: ${(floodMs / 1000).toFixed(1)} s; peak RSS ${peak.toFixed(1)} MiB`);
console.log(`back within 2x of before: ${back ? `after ${(back.at / 1000).toFixed(1)} s` : 'not within the watch'}`);
console.log(`RSS ${(TARGET_MS / 1000).toFixed(0)} s after / before: ${(atTarget / before).toFixed(2)}x (target: at most 2x) ${atTarget <= 2 * before ? 'met' : 'MISSED'}`);

await helper.end();

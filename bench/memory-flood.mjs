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
import { spawn } from 'node:child_process';
import fs from 'node:fs';

const num = (name, def) => {
  const v = process.env[name];
  if (v === undefined || v === '') return def;
  if (!/^[1-9][0-9]*$/.test(v)) { console.error(`bench: ${name} must be a positive whole number`); process.exit(2); }
  return Number(v);
};
const ROUNDS = num('FLOOD_ROUNDS', 5);
const REQUESTS = num('FLOOD_REQUESTS', 400);
const ID_BYTES = num('FLOOD_ID_BYTES', 102400);
const SETTLE_MS = num('FLOOD_SETTLE_MS', 15000);
const TARGET_MS = num('FLOOD_TARGET_MS', 10000);
const DEADLINE_MS = num('FLOOD_DEADLINE_MS', 120000);
const [bin, ...args] = process.argv.slice(2);
if (!bin) { console.error('usage: node bench/memory-flood.mjs HELPER [ARGS...]'); process.exit(2); }

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fail = (why) => { console.error(`bench: ${why}`); child.kill('SIGKILL'); process.exit(1); };

const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'pipe'] });
child.stderr.resume();  // drained and dropped
child.stdin.on('error', () => {});
child.on('exit', (code, signal) => { if (!ending) fail(`the helper ended during the run (${signal ?? `exit status ${code}`})`); });
let ending = false;
const deadline = setTimeout(() => fail(`the run took more than ${DEADLINE_MS} ms`), DEADLINE_MS);

// Replies, matched to the requests waiting for them by id.
const waiting = new Map();
let buf = Buffer.alloc(0);
child.stdout.on('data', (chunk) => {
  buf = buf.length ? Buffer.concat([buf, chunk]) : chunk;
  for (;;) {
    const head = buf.indexOf('\r\n\r\n');
    if (head < 0) return;
    const m = /Content-Length: (\d+)/i.exec(buf.subarray(0, head).toString());
    if (!m) fail('a reply without Content-Length');
    const end = head + 4 + Number(m[1]);
    if (buf.length < end) return;
    const msg = JSON.parse(buf.subarray(head + 4, end).toString());
    buf = buf.subarray(end);
    const done = waiting.get(msg.id);
    if (!done) continue;  // a notification or an id nobody waits for
    if (msg.result?.pong !== 'x') fail(`a wrong reply: ${JSON.stringify(msg).slice(0, 200)}`);
    waiting.delete(msg.id);
    done();
  }
});

const frame = (msg) => {
  const body = Buffer.from(JSON.stringify(msg));
  return Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`), body]);
};

// Sends every id at once and resolves once all replies are in.
function round(ids) {
  const replies = ids.map((id) => new Promise((resolve) => waiting.set(id, resolve)));
  child.stdin.write(Buffer.concat(ids.map((id) => frame({ jsonrpc: '2.0', id, method: 'quillmar/hello', params: { ping: 'x' } }))));
  return Promise.all(replies);
}

function rssMiB() {
  const status = fs.readFileSync(`/proc/${child.pid}/status`, 'utf8');
  const kb = Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]);
  return kb / 1024;
}
const threads = () => fs.readdirSync(`/proc/${child.pid}/task`).length;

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

ending = true;
clearTimeout(deadline);
child.stdin.end();
const exited = await Promise.race([new Promise((r) => child.on('exit', () => r(true))), sleep(5000).then(() => false)]);
if (!exited) child.kill('SIGKILL');

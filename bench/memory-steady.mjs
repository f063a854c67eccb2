// Resident memory of one helper at rest: idle after `initialize`, then
// after REQUESTS "quillmar/hello" round trips with WINDOW in flight and the
// same wait. VmRSS counts file-backed pages (the program's and libraries'
// code and data the process has touched) as well as anonymous ones (heap,
// stacks, written pages); both parts are shown. Exits non-zero only when
// the run fails (a wrong or missing reply, a helper that ends), never for a
// missed target.
//
//   node bench/memory-steady.mjs HELPER [ARGS...]    (bench/memory.sh runs it)
//
// Knobs (environment): STEADY_REQUESTS (100000), STEADY_WINDOW (64),
// STEADY_IDLE_MS (1000: the wait before each reading), STEADY_DEADLINE_MS
// (120000: the whole run).
import { spawn } from 'node:child_process';
import fs from 'node:fs';

const num = (name, def) => {
  const v = process.env[name];
  if (v === undefined || v === '') return def;
  if (!/^[1-9][0-9]*$/.test(v)) { console.error(`bench: ${name} must be a positive whole number`); process.exit(2); }
  return Number(v);
};
const REQUESTS = num('STEADY_REQUESTS', 100000);
const WINDOW = num('STEADY_WINDOW', 64);
const IDLE_MS = num('STEADY_IDLE_MS', 1000);
const DEADLINE_MS = num('STEADY_DEADLINE_MS', 120000);
const [bin, ...args] = process.argv.slice(2);
if (!bin) { console.error('usage: node bench/memory-steady.mjs HELPER [ARGS...]'); process.exit(2); }

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fail = (why) => { console.error(`bench: ${why}`); child.kill('SIGKILL'); process.exit(1); };

const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'pipe'] });
child.stderr.resume();  // drained and dropped
child.stdin.on('error', () => {});
child.on('exit', (code, signal) => { if (!ending) fail(`the helper ended during the run (${signal ?? `exit status ${code}`})`); });
let ending = false;
const deadline = setTimeout(() => fail(`the run took more than ${DEADLINE_MS} ms`), DEADLINE_MS);

// Replies, matched to the request waiting for them by id.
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
    if (msg.error) fail(`an error reply: ${JSON.stringify(msg).slice(0, 200)}`);
    waiting.delete(msg.id);
    done(msg);
  }
});

const frame = (msg) => {
  const body = Buffer.from(JSON.stringify(msg));
  return Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`), body]);
};
const call = (id, method, params) => {
  const reply = new Promise((resolve) => waiting.set(id, resolve));
  child.stdin.write(frame({ jsonrpc: '2.0', id, method, params }));
  return reply;
};

function status() {
  const text = fs.readFileSync(`/proc/${child.pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(text)[1]) / 1024;
  return { rss: kb('VmRSS'), anon: kb('RssAnon'), file: kb('RssFile'), threads: Number(/Threads:\s+(\d+)/.exec(text)[1]) };
}

await call(1, 'initialize', { processId: null, rootUri: null, capabilities: {}, initializationOptions: {} });
await sleep(IDLE_MS);
const idle = status();

// REQUESTS round trips, WINDOW in flight: each reply sends the next request.
let next = 0;
const t0 = process.hrtime.bigint();
await new Promise((resolve) => {
  let done = 0;
  const send = () => {
    const id = 2 + next++;
    call(id, 'quillmar/hello', { ping: 'x' }).then((msg) => {
      if (msg.result?.pong !== 'x') fail(`a wrong reply: ${JSON.stringify(msg).slice(0, 200)}`);
      if (++done === REQUESTS) resolve();
      else if (next < REQUESTS) send();
    });
  };
  for (let i = 0; i < Math.min(WINDOW, REQUESTS); i++) send();
});
const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
await sleep(IDLE_MS);
const after = status();

const fmt = (x) => x.toFixed(1).padStart(9);
console.log(`\nmemory at rest: ${IDLE_MS} ms after the initialize reply, then ${IDLE_MS} ms after ${REQUESTS} "quillmar/hello" requests (${WINDOW} in flight, ${seconds.toFixed(1)} s)`);
console.log(`${'when'.padEnd(28)} ${'RSS (MiB)'.padStart(9)} ${'anon'.padStart(9)} ${'file'.padStart(9)} ${'threads'.padStart(8)}`);
for (const [when, s] of [['idle after initialize', idle], [`after ${REQUESTS} requests`, after]]) {
  console.log(`${when.padEnd(28)} ${fmt(s.rss)} ${fmt(s.anon)} ${fmt(s.file)} ${String(s.threads).padStart(8)}`);
}
const verdict = (ok) => (ok ? 'met' : 'MISSED');
console.log(`\nidle RSS after initialize: ${idle.rss.toFixed(1)} MiB (target: at most 16 MiB, file-backed pages included; goal 12 MiB) ${idle.rss <= 12 ? 'met, goal too' : verdict(idle.rss <= 16)}`);
console.log(`RSS after ${REQUESTS} requests: ${after.rss.toFixed(1)} MiB (target: at most 20 MiB) ${verdict(after.rss <= 20)}`);

ending = true;
clearTimeout(deadline);
child.stdin.end();
const exited = await Promise.race([new Promise((r) => child.on('exit', () => r(true))), sleep(5000).then(() => false)]);
if (!exited) child.kill('SIGKILL');

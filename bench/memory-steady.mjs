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
import { num, sleep, startHelper } from './lib/helper-child.mjs';

const REQUESTS = num('STEADY_REQUESTS', 100000);
const WINDOW = num('STEADY_WINDOW', 64);
const IDLE_MS = num('STEADY_IDLE_MS', 1000);
const DEADLINE_MS = num('STEADY_DEADLINE_MS', 120000);
const [bin, ...args] = process.argv.slice(2);
if (!bin) { console.error('usage: node bench/memory-steady.mjs HELPER [ARGS...]'); process.exit(2); }

const helper = startHelper(bin, args, DEADLINE_MS);
const call = async (id, method, params) => {
  const [msg] = await helper.send([[id, method, params]]);
  if (msg.error) helper.fail(`an error reply: ${JSON.stringify(msg).slice(0, 200)}`);
  return msg;
};
const status = () => helper.status();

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
      if (msg.result?.pong !== 'x') helper.fail(`a wrong reply: ${JSON.stringify(msg).slice(0, 200)}`);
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

await helper.end();

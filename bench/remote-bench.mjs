// "quillmar/hello" round trips from a paired phone over wss (local CA)
// against the same on the app's stdio connection, on one helper process.
// Prints the median and p99 of each and their ratios.
//   node bench/remote-bench.mjs <helper binary>
// Knobs: BENCH_REMOTE_REQUESTS (20000), BENCH_REMOTE_WARMUP (2000).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { replyWaiters } from '../tests/e2e/lib/framing.mjs';

const BIN = process.argv[2];
const N = Number(process.env.BENCH_REMOTE_REQUESTS ?? 20000);
const WARMUP = Number(process.env.BENCH_REMOTE_WARMUP ?? 2000);

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-remote-bench-'));
const state = path.join(home, 'state', 'remote-access.json');
const child = spawn(BIN, [], {
  env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'c'), XDG_CACHE_HOME: path.join(home, 'k'),
    XDG_STATE_HOME: path.join(home, 's'), QUILLMAR_REMOTE_ACCESS_STATE: state },
  stdio: ['pipe', 'pipe', fs.openSync(path.join(home, 'stderr.log'), 'w')],
});

// The app's side: framed JSON-RPC on the child's pipes.
const waiting = replyWaiters(child.stdout);
let nextId = 1;
function app(method, params) {
  const id = nextId++;
  const body = JSON.stringify({ jsonrpc: '2.0', id, method, params });
  return new Promise((resolve, reject) => {
    waiting.set(id, (m) => (m.error ? reject(new Error(m.error.message)) : resolve(m.result)));
    child.stdin.write(`Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  });
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

async function measure(roundTrip) {
  for (let i = 0; i < WARMUP; i++) await roundTrip();
  const times = new Float64Array(N);
  for (let i = 0; i < N; i++) {
    const t0 = process.hrtime.bigint();
    await roundTrip();
    times[i] = Number(process.hrtime.bigint() - t0) / 1000;
  }
  times.sort();
  return { median: times[Math.floor(N / 2)], p99: times[Math.floor(N * 0.99)] };
}

await app('initialize', { processId: null, rootUri: null, capabilities: {} });
const port = await freePort();
const st = await app('quillmar/remoteAccess/enable', { bind: 'all', port });
const base = `https://127.0.0.1:${port}`;
const ca = fs.readFileSync(path.join(path.dirname(state), 'remote-access-ca.pem'));
const { Agent } = await import('node:https');
const agent = new Agent({ ca });
const { request } = await import('node:https');
function post(route, body, cookie) {
  return new Promise((resolve, reject) => {
    const req = request(base + route, { method: cookie === undefined ? 'POST' : 'GET', agent, headers: cookie ? { cookie } : {} }, (res) => {
      let t = '';
      res.on('data', (d) => { t += d; });
      res.on('end', () => resolve({ body: JSON.parse(t), headers: res.headers }));
    });
    req.on('error', reject);
    if (cookie === undefined) req.end(JSON.stringify(body)); else req.end();
  });
}
const { code } = await app('quillmar/remoteAccess/createPairingCode', {});
const begun = (await post('/api/pair', { code })).body;
await app('quillmar/remoteAccess/confirmPairing', { pairingId: begun.pairingId, code: begun.confirmationCode });
const done = (await post('/api/pair/complete', { attemptToken: begun.attemptToken })).body;
const session = await post('/api/session', { deviceToken: done.deviceToken });
const cookie = session.headers['set-cookie'][0].split(';')[0];
const { ticket } = (await post('/api/ws-ticket', null, cookie)).body;
const ws = new WebSocket(`wss://127.0.0.1:${port}/api/ws?ticket=${ticket}`, { ca });
await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
const phoneWaiting = new Map();
ws.on('message', (d) => {
  const m = JSON.parse(d.toString());
  if (phoneWaiting.has(m.id)) { phoneWaiting.get(m.id)(m); phoneWaiting.delete(m.id); }
});
let phoneId = 1;
const phone = () => new Promise((resolve) => {
  const id = phoneId++;
  phoneWaiting.set(id, resolve);
  ws.send(JSON.stringify({ jsonrpc: '2.0', id, method: 'quillmar/hello', params: { ping: 'x' } }));
});

const stdio = await measure(() => app('quillmar/hello', { ping: 'x' }));
const wss = await measure(phone);
const fmt = (v) => v.toFixed(1).padStart(9);
console.log(`remote: "quillmar/hello" round trips, ${N} sequential each (µs), TLS ${st.tls.mode}`);
console.log('| connection | median | p99 |');
console.log('|---|---|---|');
console.log(`| app stdio  |${fmt(stdio.median)} |${fmt(stdio.p99)} |`);
console.log(`| phone wss  |${fmt(wss.median)} |${fmt(wss.p99)} |`);
const rm = wss.median / stdio.median;
const rp = wss.p99 / stdio.p99;
console.log(`phone/app median ${rm.toFixed(2)}x (target within 1.5x): ${rm <= 1.5 ? 'met' : 'MISSED'}`);
console.log(`phone/app p99    ${rp.toFixed(2)}x (target within 3x): ${rp <= 3 ? 'met' : 'MISSED'}`);
ws.close();
child.kill('SIGKILL');
fs.rmSync(home, { recursive: true, force: true });
process.exit(0);

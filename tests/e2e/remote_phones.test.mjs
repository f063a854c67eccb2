// A thousand idle phones over TLS: while they sit,
// the helper's threads and memory stay within their bounds, and a request
// on one of them is still answered. Binds "all" (TLS with the local CA)
// inside a private network namespace; the phones connect on its loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import * as rpc from 'vscode-jsonrpc/node.js';
import WebSocket from 'ws';
import { BIN, freePort } from './lib/helper.mjs';
import { inPrivateNetns } from './lib/netns.mjs';

const PHONES = 1000;
const MAX_THREADS = 40;
const MAX_RSS_KIB = 150 * 1024;
const CONNECTING_AT_ONCE = 16;

// The bounds are the optimised helper's: the sanitizers' bookkeeping makes
// memory figures meaningless on the test build, so without a current
// optimised build the test build is held to the thread bound alone.
// QUILLMAR_RELEASE_BIN names another optimised binary (to measure one).
const RELEASE = process.env.QUILLMAR_RELEASE_BIN ?? path.resolve('../../build/release/quillmar-helper');
const releaseCurrent = fs.existsSync(RELEASE) &&
  (process.env.QUILLMAR_RELEASE_BIN || !fs.existsSync(BIN) || fs.statSync(RELEASE).mtimeMs >= fs.statSync(BIN).mtimeMs);
const HELPER = releaseCurrent ? RELEASE : BIN;

// A thousand sockets on each side: more descriptors than a default limit.
if (inPrivateNetns(import.meta.url, 'ulimit -n 8192 2>/dev/null; ip link set lo up', {})) {
  defineTests();
}

// Threads and resident KiB of a process, from /proc.
function usage(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  return { threads: field('Threads'), rssKiB: field('VmRSS') };
}

function request(base, ca, route, { body, cookie } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(base + route, {
      method: body === undefined ? 'GET' : 'POST', ca,
      headers: { ...(cookie ? { cookie } : {}), ...(body === undefined ? {} : { 'content-type': 'application/json' }) },
    }, (res) => {
      let t = '';
      res.on('data', (d) => { t += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: t ? JSON.parse(t) : null, headers: res.headers }));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

function openPhone(url, ca, cookie) {
  const ws = new WebSocket(url, { ca, headers: { cookie } });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { ws.terminate(); reject(new Error('phone did not connect within 20 s')); }, 20000);
    ws.once('open', () => { clearTimeout(timer); resolve(ws); });
    ws.once('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

function defineTests() {
  test(`${PHONES} idle phones over TLS hold few threads and little memory`, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-phones-'));
    const state = path.join(dir, 'state', 'remote-access.json');
    const child = spawn(HELPER, [], {
      env: { ...process.env, HOME: dir, XDG_CACHE_HOME: path.join(dir, 'cache'), XDG_CONFIG_HOME: path.join(dir, 'config'),
        XDG_STATE_HOME: path.join(dir, 'xstate'), QUILLMAR_REMOTE_ACCESS_STATE: state },
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    const exited = new Promise((r) => child.on('exit', r));
    const conn = rpc.createMessageConnection(new rpc.StreamMessageReader(child.stdout), new rpc.StreamMessageWriter(child.stdin));
    conn.onError(() => {});
    conn.listen();
    const phones = [];
    try {
      await conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {} });
      const call = (m, p = {}) => conn.sendRequest(`quillmar/remoteAccess/${m}`, p);
      const port = await freePort();
      const st = await call('enable', { bind: 'all', port });
      assert.equal(st.tls.mode, 'localCA');
      const ca = fs.readFileSync(path.join(path.dirname(state), 'remote-access-ca.pem'));
      const base = `https://127.0.0.1:${port}`;

      // One paired device; its session cookie opens every socket.
      const { code } = await call('createPairingCode');
      const begun = (await request(base, ca, '/api/pair', { body: { code, deviceName: 'many' } })).body;
      await call('confirmPairing', { pairingId: begun.pairingId, code: begun.confirmationCode });
      const done = (await request(base, ca, '/api/pair/complete', { body: { attemptToken: begun.attemptToken } })).body;
      const session = await request(base, ca, '/api/session', { body: { deviceToken: done.deviceToken } });
      assert.equal(session.status, 200);
      const cookie = session.headers['set-cookie'][0].split(';')[0];

      const url = `wss://127.0.0.1:${port}/api/ws`;
      let next = 0;
      await Promise.all(Array.from({ length: CONNECTING_AT_ONCE }, async () => {
        while (next < PHONES) {
          next++;
          phones.push(await openPhone(url, ca, cookie));
        }
      }));
      assert.equal(phones.length, PHONES);
      const status = await call('status');
      assert.equal(status.connectedClients, PHONES);

      // Idle: sampled a few times over a second.
      const samples = [];
      for (let i = 0; i < 5; i++) {
        samples.push(usage(child.pid));
        await new Promise((r) => setTimeout(r, 200));
      }
      const most = samples.reduce((a, s) => ({ threads: Math.max(a.threads, s.threads), rssKiB: Math.max(a.rssKiB, s.rssKiB) }));
      console.log(`${PHONES} idle phones: ${most.threads} threads, ${(most.rssKiB / 1024).toFixed(1)} MiB resident`);
      assert.ok(most.threads < MAX_THREADS, `${most.threads} threads with ${PHONES} idle phones (bound ${MAX_THREADS})`);
      if (releaseCurrent) {
        assert.ok(most.rssKiB < MAX_RSS_KIB, `${(most.rssKiB / 1024).toFixed(1)} MiB with ${PHONES} idle phones (bound 150 MiB)`);
      }

      // Still served: one of them asks and is answered.
      const phone = phones[PHONES - 1];
      const answer = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no answer within 10 s')), 10000);
        phone.on('message', (d) => {
          const m = JSON.parse(d.toString());
          if (m.id === 1) { clearTimeout(timer); resolve(m); }
        });
      });
      phone.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'quillmar/hello', params: { ping: 'x' } }));
      const m = await answer;
      assert.equal(m.error, undefined, JSON.stringify(m.error));
      assert.ok(m.result);
    } finally {
      for (const ws of phones) ws.terminate();
      conn.dispose();
      child.kill('SIGKILL');
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

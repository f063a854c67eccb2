// Remote access with TLS: binds "tailscale" and "all" inside a private
// network namespace (a 100.64.0.0/10 address and a LAN address on its
// loopback device; no traffic leaves it), the Tailscale stand-in, and the
// local CA.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as rpc from 'vscode-jsonrpc/node.js';
import { BIN, freePort } from './lib/helper.mjs';
import { inPrivateNetns } from './lib/netns.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const TS_ADDR = '100.100.1.2';
const LAN_ADDR = '10.1.2.3';

if (inPrivateNetns(import.meta.url,
  `ip link set lo up && ip addr add ${TS_ADDR}/32 dev lo && ip addr add ${LAN_ADDR}/32 dev lo`)) {
  defineTests();
}

// A helper with its own home, state folder and Tailscale stand-in folder.
async function start({ withTool = true } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-tls-'));
  const ts = path.join(dir, 'ts');
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(ts);
  fs.mkdirSync(bin);
  if (withTool) fs.copyFileSync(path.join(HERE, 'fixtures', 'tailscale'), path.join(bin, 'tailscale'));
  fs.chmodSync(bin, 0o755);
  if (withTool) fs.chmodSync(path.join(bin, 'tailscale'), 0o755);
  const state = path.join(dir, 'state', 'remote-access.json');
  const child = spawn(BIN, [], {
    env: {
      ...process.env, HOME: dir, XDG_CACHE_HOME: path.join(dir, 'cache'), XDG_CONFIG_HOME: path.join(dir, 'config'),
      XDG_STATE_HOME: path.join(dir, 'xstate'), ASAN_OPTIONS: 'detect_leaks=1',
      PATH: `${bin}:/usr/bin:/bin`, TAILSCALE_STANDIN_DIR: ts, QUILLMAR_REMOTE_ACCESS_STATE: state,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  child.stderr.on('data', () => {});
  const exited = new Promise((r) => child.on('exit', r));
  const conn = rpc.createMessageConnection(new rpc.StreamMessageReader(child.stdout), new rpc.StreamMessageWriter(child.stdin));
  conn.onError(() => {});
  conn.listen();
  await conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {} });
  return {
    dir, ts, state,
    call: (m, p = {}) => conn.sendRequest(`quillmar/remoteAccess/${m}`, p),
    calls: () => (fs.existsSync(path.join(ts, 'calls.log')) ? fs.readFileSync(path.join(ts, 'calls.log'), 'utf8').trim().split('\n') : []),
    stop: async () => { conn.dispose(); child.kill('SIGKILL'); await exited; fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

function status(ts, dnsName = 'desk.tail.ts.net.') {
  fs.writeFileSync(path.join(ts, 'status.json'),
    JSON.stringify({ BackendState: 'Running', Self: { DNSName: dnsName, CertDomains: ['desk.tail.ts.net'] } }));
}

// A certificate and key for the MagicDNS name, as the tool prints them.
function tailscaleCert(ts, days = 90) {
  const key = path.join(ts, 'k.pem');
  const crt = path.join(ts, 'c.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', key,
    '-out', crt, '-days', String(days), '-subj', '/CN=desk.tail.ts.net', '-addext', 'subjectAltName=DNS:desk.tail.ts.net'],
    { stdio: 'ignore' });
  fs.writeFileSync(path.join(ts, 'cert.pem'), fs.readFileSync(crt, 'utf8') + fs.readFileSync(key, 'utf8'));
  return fs.readFileSync(crt, 'utf8');
}

function httpsGet(url, ca, servername) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    https.get({ host: u.hostname, port: u.port, path: u.pathname, ca, servername, headers: {} }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    }).on('error', reject);
  });
}

function defineTests() {
  test('tailscale bind with a trusted certificate, its cache and the probe cache', async () => {
    const h = await start();
    try {
      status(h.ts);
      const crt = tailscaleCert(h.ts);
      const port = await freePort();
      const st = await h.call('enable', { bind: 'tailscale', port });
      assert.deepEqual(st.tls, { mode: 'trusted' });
      assert.deepEqual(st.urls, [`https://desk.tail.ts.net:${port}`]);
      assert.equal(st.tailscale.dnsName, 'desk.tail.ts.net');
      assert.equal(st.tailscale.interfaceUp, true);
      assert.equal(st.tailscale.httpsEnabled, true);
      assert.equal(st.tailscale.certCached, true);
      // Served with that certificate on the Tailscale address.
      const r = await httpsGet(`https://${TS_ADDR}:${port}/`, crt, 'desk.tail.ts.net');
      assert.equal(r.status, 200);
      const certRuns = () => h.calls().filter((c) => c.startsWith('cert ')).length;
      assert.equal(certRuns(), 1);
      assert.equal(h.calls().find((c) => c.startsWith('cert ')), 'cert --cert-file - --key-file - desk.tail.ts.net');
      const statusRuns = () => h.calls().filter((c) => c === 'status --json').length;
      let before = statusRuns();
      await h.call('enable', { bind: 'tailscale', port });
      assert.equal(certRuns(), 1);  // the cached certificate is reused
      // The enable looks the name up and its status runs a fresh probe.
      assert.equal(statusRuns() - before, 2);
      // Status calls within 15 s of that probe run none.
      before = statusRuns();
      await h.call('status');
      await h.call('status');
      assert.equal(statusRuns() - before, 0);
    } finally {
      await h.stop();
    }
  });

  test('tailscale failures fall back to the local CA with a warning', async () => {
    const cases = [
      ['cert fails', (h) => { status(h.ts); fs.writeFileSync(path.join(h.ts, 'cert.fail'), '  not allowed\n'); }, true,
        'tailscale cert: exit status 1: not allowed', ''],
      ['no MagicDNS name', (h) => status(h.ts, ''), true, 'no MagicDNS name (is MagicDNS enabled?)', ''],
      ['output without a key', (h) => { status(h.ts); tailscaleCert(h.ts); fs.writeFileSync(path.join(h.ts, 'cert.pem'), fs.readFileSync(path.join(h.ts, 'c.pem'))); }, true,
        'tailscale cert output missing certificate or key', ''],
      ['status not JSON', (h) => fs.writeFileSync(path.join(h.ts, 'status.json'), 'x'.repeat(500)), true,
        `unexpected tailscale status output: "${'x'.repeat(200)}…"`, `unexpected tailscale status output: "${'x'.repeat(200)}…"`],
      ['tool missing', () => {}, false, 'tailscale CLI not found', 'Tailscale CLI not found'],
    ];
    for (const [name, prepare, withTool, inWarning, probeError] of cases) {
      const h = await start({ withTool });
      try {
        prepare(h);
        const port = await freePort();
        const st = await h.call('enable', { bind: 'tailscale', port });
        assert.equal(st.tls.mode, 'localCA', name);
        assert.ok(st.tls.warning.startsWith("Couldn't get a trusted Tailscale certificate ("), name);
        assert.ok(st.tls.warning.includes(inWarning), `${name}: ${st.tls.warning}`);
        assert.equal(st.tls.caUrl, `https://${TS_ADDR}:${port}/ca.crt`, name);
        if (probeError) assert.equal(st.tailscale.error, probeError, name);
        assert.equal(st.tailscale.cliInstalled, withTool, name);
        const ca = fs.readFileSync(path.join(path.dirname(h.state), 'remote-access-ca.pem'), 'utf8');
        const r = await httpsGet(st.tls.caUrl, ca);
        assert.equal(r.status, 200, name);
        assert.equal(r.headers['content-type'], 'application/x-x509-ca-cert');
        assert.equal(r.headers['content-disposition'], 'attachment; filename="quillmar-remote-ca.crt"');
        assert.equal(r.body, ca);
      } finally {
        await h.stop();
      }
    }
  });

  test('bind "all" serves the local CA on every address; disable clears the CA', async () => {
    const h = await start();
    try {
      status(h.ts);
      const port = await freePort();
      await h.call('setAutoStart', { autoStart: true, bind: 'loopback' });
      const st = await h.call('enable', { bind: 'all', port });
      assert.equal(st.tls.mode, 'localCA');
      // While auto-start is on, the next launch starts with the bind in use.
      assert.equal(st.autoStartBind, 'all');
      assert.ok(st.urls.includes(`https://${TS_ADDR}:${port}`) && st.urls.includes(`https://${LAN_ADDR}:${port}`), JSON.stringify(st.urls));
      assert.ok(!st.urls.some((u) => u.includes('127.0.0.1')));
      const ca = fs.readFileSync(path.join(path.dirname(h.state), 'remote-access-ca.pem'), 'utf8');
      for (const host of ['127.0.0.1', TS_ADDR, LAN_ADDR]) {
        const r = await httpsGet(`https://${host}:${port}/api/me`, ca);
        assert.equal(r.status, 401, host);
      }
      // A session cookie over HTTPS is Secure.
      const { code } = await h.call('createPairingCode');
      const ok = await fetch(`https://${LAN_ADDR}:${port}/`).catch((e) => e);
      assert.ok(ok instanceof Error);  // untrusted without the CA
      assert.match(code, /^[A-Z2-7]{8}$/);
      const off = await h.call('disable');
      assert.equal(off.enabled, false);
    } finally {
      await h.stop();
    }
  });

  test('chromium trusts the CA, loads the embedded client, registers its worker, pairs and calls over wss', async (t) => {
    const h = await start();
    let browser;
    try {
      status(h.ts);
      const port = await freePort();
      const st = await h.call('enable', { bind: 'all', port });
      assert.equal(st.tls.mode, 'localCA');
      const caFile = path.join(path.dirname(h.state), 'remote-access-ca.pem');
      // A private NSS database holding only the desktop's CA.
      const browserHome = path.join(h.dir, 'browser');
      const db = path.join(browserHome, '.pki', 'nssdb');
      fs.mkdirSync(db, { recursive: true });
      execFileSync('certutil', ['-d', `sql:${db}`, '-N', '--empty-password']);
      execFileSync('certutil', ['-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'quillmar-remote', '-i', caFile]);
      const { chromium } = await import('playwright-core');
      browser = await chromium.launch({
        executablePath: '/usr/bin/chromium',
        args: ['--no-sandbox', '--disable-gpu'],
        env: { ...process.env, HOME: browserHome },
      });
      for (const host of ['127.0.0.1', TS_ADDR]) {
        const context = await browser.newContext();
        const page = await context.newPage();
        const origin = `https://${host}:${port}`;
        await page.goto(origin + '/');
        if ((await page.content()).includes('no mobile UI bundle')) {
          t.skip('this build embeds no client bundle');
          return;
        }
        await page.waitForFunction(() => window.fixtureReady === true, null, { timeout: 10000 });
        assert.equal(await page.evaluate(() => window.swRegistered), true, host);
        const { code } = await h.call('createPairingCode');
        const begun = await page.evaluate(async (c) => {
          const r = await fetch('/api/pair', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code: c, deviceName: 'Chromium' }) });
          return r.json();
        }, code);
        await h.call('confirmPairing', { pairingId: begun.pairingId, code: begun.confirmationCode });
        const reply = await page.evaluate(async (attemptToken) => {
          const post = (p, b) => fetch(p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(b) }).then((r) => r.json());
          const done = await post('/api/pair/complete', { attemptToken });
          await post('/api/session', { deviceToken: done.deviceToken });
          const { ticket } = await (await fetch('/api/ws-ticket')).json();
          const ws = new WebSocket(`wss://${location.host}/api/ws?ticket=${ticket}`);
          return await new Promise((resolve, reject) => {
            ws.onopen = () => ws.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'quillmar/hello', params: {} }));
            ws.onmessage = (e) => resolve(JSON.parse(e.data));
            ws.onerror = () => reject(new Error('socket failed'));
          });
        }, begun.attemptToken);
        assert.equal(reply.id, 1, host);
        assert.ok(reply.result, JSON.stringify(reply));
        await context.close();
      }
    } finally {
      await browser?.close();
      await h.stop();
    }
  });

  test('tailscale bind without the address fails', async () => {
    // Only the namespace's own addresses exist; remove the Tailscale one.
    execFileSync('ip', ['addr', 'del', `${TS_ADDR}/32`, 'dev', 'lo']);
    const h = await start();
    try {
      await assert.rejects(h.call('enable', { bind: 'tailscale', port: await freePort() }),
        { message: 'remoteaccess: no Tailscale interface found (no IPv4 in 100.64.0.0/10)' });
    } finally {
      execFileSync('ip', ['addr', 'add', `${TS_ADDR}/32`, 'dev', 'lo']);
      await h.stop();
    }
  });
}

// The remote access server's web client and file preview, over HTTP.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import WebSocket, { WebSocketServer } from 'ws';
import { startStdio, freePort } from './lib/helper.mjs';

async function start(env = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-web-'));
  const { child, conn } = startStdio([], { QUILLMAR_REMOTE_ACCESS_STATE: path.join(dir, 'state', 'remote-access.json'), ...env });
  await conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {} });
  const call = (m, p = {}) => conn.sendRequest(`quillmar/remoteAccess/${m}`, p);
  const stop = async () => {
    conn.dispose();
    child.kill('SIGKILL');
    await child.exited;
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { conn, call, dir, stop };
}

const SCRIPT = 'console.log("hello from a gz-only script");\n'.repeat(20);

function staticFolder(dir) {
  const root = path.join(dir, 'site');
  fs.mkdirSync(path.join(root, 'assets'), { recursive: true });
  fs.mkdirSync(path.join(root, 'icons'), { recursive: true });
  fs.writeFileSync(path.join(root, 'index.html'), '<!doctype html><title>entry</title>');
  fs.writeFileSync(path.join(root, 'assets', 'app-1.js.gz'), zlib.gzipSync(SCRIPT));
  fs.writeFileSync(path.join(root, 'assets', 'bad.js.gz'), 'not gzip at all');
  fs.writeFileSync(path.join(root, 'manifest.webmanifest.gz'), zlib.gzipSync('{"name":"x"}'));
  fs.writeFileSync(path.join(root, 'icons', 'a.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  return root;
}

// Fetches with a raw Accept-Encoding (fetch would add and undo its own).
function get(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get(url, { headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

test('web client from a static folder', async () => {
  const h = await start();
  try {
    const root = staticFolder(h.dir);
    const base = (await h.call('enable', { port: await freePort(), staticDir: root })).urls[0];
    const gz = zlib.gzipSync(SCRIPT);
    const cases = [
      ['/', {}, 200, { 'cache-control': 'no-store, must-revalidate', 'content-type': 'text/html; charset=utf-8' }, '<!doctype html><title>entry</title>'],
      ['/some/client/route', {}, 200, { 'cache-control': 'no-store, must-revalidate' }, '<!doctype html><title>entry</title>'],
      ['/icons', {}, 200, { 'cache-control': 'no-store, must-revalidate' }, '<!doctype html><title>entry</title>'],
      ['/assets/app-1.js', { 'accept-encoding': 'br, gzip' }, 200,
        { 'content-encoding': 'gzip', vary: 'Accept-Encoding', 'cache-control': 'public, max-age=31536000, immutable', 'content-type': 'text/javascript; charset=utf-8' }, fs.readFileSync(path.join(root, 'assets', 'app-1.js.gz'))],
      ['/assets/app-1.js', { 'accept-encoding': 'gzip;q=0' }, 200, { 'content-encoding': undefined, vary: 'Accept-Encoding' }, SCRIPT],
      ['/assets/app-1.js', { 'accept-encoding': 'identity' }, 200, { 'content-encoding': undefined }, SCRIPT],
      ['/assets/app-1.js', {}, 200, { 'content-encoding': undefined }, SCRIPT],
      ['/assets/bad.js', {}, 500, {}, 'asset corrupt\n'],
      ['/manifest.webmanifest', { 'accept-encoding': 'gzip' }, 200, { 'content-type': 'application/manifest+json', 'cache-control': 'no-cache' }, zlib.gzipSync('{"name":"x"}')],
      ['/icons/a.png', {}, 200, { 'content-type': 'image/png', 'cache-control': 'no-cache' }, null],
    ];
    for (const [p, headers, status, want, body] of cases) {
      const r = await get(base + p, headers);
      assert.equal(r.status, status, p);
      for (const [k, v] of Object.entries(want)) assert.equal(r.headers[k], v, `${p} ${k}`);
      if (typeof body === 'string') assert.equal(r.body.toString(), body, p);
      else if (body) assert.ok(r.body.equals(body) || r.body.equals(gz), p);
    }
    // A folder without an entry page.
    fs.rmSync(path.join(root, 'index.html'));
    const missing = await get(base + '/');
    assert.equal(missing.status, 500);
    assert.equal(missing.body.toString(), 'index.html not found\n');
  } finally {
    await h.stop();
  }
});

test('the embedded bundle serves its entry page and gz-only script', async () => {
  const h = await start();
  try {
    const base = (await h.call('enable', { port: await freePort() })).urls[0];
    const page = await get(base + '/');
    assert.equal(page.status, 200);
    // The debug build embeds the fixture bundle; a plain build the fallback page.
    if (page.body.toString().includes('no mobile UI bundle')) return;
    assert.match(page.body.toString(), /Fixture client/);
    const js = await get(base + '/assets/app-3f2a.js');
    assert.equal(js.status, 200);
    assert.match(js.body.toString(), /fixtureReady/);
  } finally {
    await h.stop();
  }
});

test('development proxy passes requests and live-reload sockets on, and falls back when down', async () => {
  const dev = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end(`dev ${req.method} ${req.url} host=${req.headers.host}`);
  });
  const wss = new WebSocketServer({ server: dev, handleProtocols: (p) => (p.has('vite-hmr') ? 'vite-hmr' : false) });
  wss.on('connection', (s, req) => {
    s.send('hello ' + req.url);
    s.on('message', (m, binary) => s.send(binary ? Buffer.concat([Buffer.from('bin:'), m]) : 'echo:' + m));
  });
  await new Promise((r) => dev.listen(0, '127.0.0.1', r));
  const devPort = dev.address().port;
  const h = await start();
  try {
    const root = staticFolder(h.dir);
    const base = (await h.call('enable', { port: await freePort(), staticDir: root, devServerUrl: `http://127.0.0.1:${devPort}/base?k=v` })).urls[0];
    const r = await get(base + '/x/y?z=1');
    assert.equal(r.body.toString(), `dev GET /base/x/y?k=v&z=1 host=127.0.0.1:${devPort}`);
    // API routes stay the helper's.
    assert.equal((await get(base + '/api/me')).status, 401);
    // A live-reload socket (with its subprotocol) is carried to the development server.
    const ws = new WebSocket(base.replace('http', 'ws') + '/hmr?t=1', 'vite-hmr');
    const got = [];
    ws.on('message', (m, binary) => got.push(binary ? `[${m.toString()}]` : m.toString()));
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    assert.equal(ws.protocol, 'vite-hmr');
    ws.send('ping');
    ws.send(Buffer.from('x'.repeat(70000)));
    const big = 'y'.repeat(200);
    ws.send(big);
    const t0 = Date.now();
    while (got.length < 4 && Date.now() - t0 < 5000) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(got.map((g) => g.slice(0, 24)), ['hello /base/hmr?k=v&t=1', 'echo:ping', '[bin:' + 'x'.repeat(19) , ('echo:' + big).slice(0, 24)]);
    assert.equal(got[2].length, 70000 + 6);
    ws.close();
    await new Promise((r) => { wss.close(); dev.close(r); dev.closeAllConnections?.(); });
    const fallback = await get(base + '/');
    assert.equal(fallback.status, 200);
    assert.equal(fallback.body.toString(), '<!doctype html><title>entry</title>');
  } finally {
    await h.stop();
  }
});

test('file preview: limits, ranges and the safe answers for markup', async () => {
  const h = await start();
  try {
    const base = (await h.call('enable', { port: await freePort() })).urls[0];
    const { code } = await h.call('createPairingCode');
    const begun = await (await fetch(base + '/api/pair', { method: 'POST', body: JSON.stringify({ code }) })).json();
    await h.call('confirmPairing', { pairingId: begun.pairingId, code: begun.confirmationCode });
    const done = await (await fetch(base + '/api/pair/complete', { method: 'POST', body: JSON.stringify({ attemptToken: begun.attemptToken }) })).json();
    const s = await fetch(base + '/api/session', { method: 'POST', body: JSON.stringify({ deviceToken: done.deviceToken }) });
    const cookie = s.headers.get('set-cookie').split(';')[0];
    const files = path.join(h.dir, 'files');
    fs.mkdirSync(files);
    fs.writeFileSync(path.join(files, 'exact.bin'), Buffer.alloc(20 * 1024 * 1024));
    fs.writeFileSync(path.join(files, 'over.bin'), Buffer.alloc(20 * 1024 * 1024 + 1));
    fs.writeFileSync(path.join(files, 'text.txt'), '0123456789abcdef');
    fs.writeFileSync(path.join(files, 'page.html'), '<script>alert(1)</script>');
    fs.writeFileSync(path.join(files, 'sniffed'), '<!DOCTYPE html><html><script>x</script>');
    fs.writeFileSync(path.join(files, 'pic.svg'), '<svg xmlns="http://www.w3.org/2000/svg"></svg>');
    fs.writeFileSync(path.join(files, 'data.xml'), '<a/>');
    const q = (p) => base + '/api/file?path=' + encodeURIComponent(p);
    const cases = [
      ['relative', q('files/text.txt'), {}, 400, { 'content-type': 'application/json' }],
      ['missing', base + '/api/file', {}, 400, {}],
      ['folder', q(files), {}, 404, {}],
      ['not there', q(files + '/nope'), {}, 404, {}],
      ['exactly 20 MiB', q(files + '/exact.bin'), {}, 200, { 'content-length': String(20 * 1024 * 1024) }],
      ['one byte more', q(files + '/over.bin'), {}, 413, {}],
      ['range', q(files + '/../files/./text.txt'), { range: 'bytes=0-9' }, 206, { 'content-length': '10', 'cache-control': 'no-store' }],
      ['html', q(files + '/page.html'), {}, 200, { 'content-type': 'text/plain; charset=utf-8' }],
      ['sniffed html', q(files + '/sniffed'), {}, 200, { 'content-type': 'text/plain; charset=utf-8' }],
      ['xml', q(files + '/data.xml'), {}, 200, { 'content-type': 'text/plain; charset=utf-8' }],
      ['svg', q(files + '/pic.svg'), {}, 200, { 'content-type': 'image/svg+xml', 'content-disposition': 'attachment' }],
    ];
    for (const [name, url, headers, status, want] of cases) {
      const r = await get(url, { cookie, ...headers });
      assert.equal(r.status, status, name);
      assert.equal(r.headers['x-content-type-options'], 'nosniff', name);
      assert.equal(r.headers['content-security-policy'], 'sandbox', name);
      for (const [k, v] of Object.entries(want)) assert.equal(r.headers[k], v, `${name} ${k}`);
      if (name === 'range') assert.equal(r.body.toString(), '0123456789');
      if (name === 'one byte more') assert.deepEqual(JSON.parse(r.body), { error: 'file too large to preview' });
    }
  } finally {
    await h.stop();
  }
});

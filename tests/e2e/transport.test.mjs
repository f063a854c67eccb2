import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startHelper, startStdio, waitForStderr, connectTcp, makeCert, freePort, rawExchange } from './lib/helper.mjs';

const DATED = /\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

test('stdio: an unknown method is answered -32601 and end of input ends the process with 0', async () => {
  const { child, conn } = startStdio();
  await assert.rejects(conn.sendRequest('x', {}), (e) => e.code === -32601 && e.message === 'method not supported: x');
  await waitForStderr(child, /msg=quillmar-helper version=.* pid=\d+/);
  const started = Date.now();
  child.stdin.end();
  const { code } = await child.exited;
  assert.equal(code, 0);
  assert.ok(Date.now() - started < 3000, 'the process ends at once');
});

test('stdio: a bad header ends the process with a dated line on stderr', async () => {
  const cases = [
    ['a line without CR', 'Content-Length: 2\n\n{}'],
    ['no Content-Length', 'Content-Type: x\r\n\r\n{}'],
    ['an HTTP request line', 'GET / HTTP/1.1\r\nHost: x\r\n\r\n'],
    ['a length over 32 bits', 'Content-Length: 4294967296\r\n\r\n'],
  ];
  for (const [name, bytes] of cases) {
    const child = startHelper();
    child.stdin.write(bytes);
    const { code } = await child.exited;
    assert.equal(code, 0, name);
    assert.match(child.stderrText, new RegExp(DATED.source + 'jsonrpc2: protocol error: '), name);
  }
});

test('stdio: a huge promised body is not allocated up front', async () => {
  const child = startHelper();
  child.stdin.write('Content-Length: 4000000000\r\n\r\n{"jsonrpc":');
  await new Promise((r) => setTimeout(r, 300));
  child.stdin.end();
  const { code } = await child.exited;
  assert.equal(code, 0);
  assert.match(child.stderrText, /protocol error: unexpected EOF/);
});

test('tcp: serves plain connections, refuses a non-header line, and keeps serving', async () => {
  const port = await freePort();
  const child = startHelper([`--stdin=false`, `--port=${port}`, '--unknown-flag=1']);
  await waitForStderr(child, new RegExp(`msg="starting tcp listener" port=${port}`));
  await waitForStderr(child, /./);
  let conn;
  for (let i = 0; i < 100 && !conn; i++) {
    try { ({ conn } = await connectTcp(port)); } catch { await new Promise((r) => setTimeout(r, 50)); }
  }
  await assert.rejects(conn.sendRequest('quillmar/none', {}), (e) => e.code === -32601);
  const answer = await rawExchange(port, 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
  assert.equal(answer, '');
  await assert.rejects(conn.sendRequest('y', {}), (e) => e.message === 'method not supported: y');
  child.kill('SIGTERM');
  await child.exited;
});

test('tls: served with the PEM key pair; a key that does not match fails before accepting', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-tls-'));
  const a = makeCert(dir, 'a');
  const b = makeCert(dir, 'b');
  const port = await freePort();
  const child = startHelper(['--stdin=false', `--port=${port}`], { TLS_CERT: a.cert, TLS_KEY: a.key });
  await waitForStderr(child, /starting tcp listener/);
  let conn;
  for (let i = 0; i < 100 && !conn; i++) {
    try { ({ conn } = await connectTcp(port, { tlsOptions: { ca: a.cert } })); } catch { await new Promise((r) => setTimeout(r, 50)); }
  }
  await assert.rejects(conn.sendRequest('x', { big: 'y'.repeat(200000) }), (e) => e.code === -32601);
  child.kill('SIGTERM');
  await child.exited;

  const bad = startHelper(['--stdin=false', `--port=${port}`], { TLS_CERT: a.cert, TLS_KEY: b.key });
  const { code } = await bad.exited;
  assert.equal(code, 1);
  assert.match(bad.stderrText, /Error: tls: private key does not match public key/);
  fs.rmSync(dir, { recursive: true, force: true });
});

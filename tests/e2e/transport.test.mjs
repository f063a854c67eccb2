import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { frame } from './lib/framing.mjs';
import { until } from './lib/wait.mjs';
import { BIN, tempHome, startHelper, startStdio, waitForStderr, connectTcp, makeCert, freePort, rawExchange } from './lib/helper.mjs';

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

// How many sockets process pid holds open (none once it has gone).
function sockets(pid) {
  const dir = `/proc/${pid}/fd`;
  let fds = [];
  try { fds = fs.readdirSync(dir); } catch { /* gone */ }
  let n = 0;
  for (const fd of fds) {
    try { if (fs.readlinkSync(path.join(dir, fd)).startsWith('socket:')) n++; } catch { /* closed meanwhile */ }
  }
  return n;
}

async function connectWhenListening(port, opts) {
  for (let i = 0; i < 200; i++) {
    try { return await connectTcp(port, opts); } catch { await new Promise((r) => setTimeout(r, 50)); }
  }
  throw new Error('the helper never listened');
}

test('tcp: a client that sends 200 requests and closes at once does not end the helper', async () => {
  const port = await freePort();
  const child = startHelper(['--stdin=false', `--port=${port}`]);
  await waitForStderr(child, /starting tcp listener/);
  const first = await connectWhenListening(port);
  await first.conn.sendRequest('quillmar/hello', { ping: 'p' });
  const listening = sockets(child.pid) - 1;
  first.conn.dispose();
  const burst = [];
  for (let i = 0; i < 200; i++) burst.push(frame({ jsonrpc: '2.0', id: i, method: 'quillmar/hello', params: { ping: 'p' } }));
  // Closed once the requests are written, or once the first replies arrive
  // (unread replies make the close a reset, and the helper's next write
  // meets a peer that has gone).
  for (const closeOn of ['written', 'data', 'written', 'data', 'written', 'data']) {
    await new Promise((resolve, reject) => {
      const s = net.connect({ host: '127.0.0.1', port }, () => {
        s.write(Buffer.concat(burst), () => { if (closeOn === 'written') { s.destroy(); resolve(); } });
      });
      s.once('data', () => { s.destroy(); resolve(); });
      s.on('error', reject);
    });
  }
  // Done with the closed clients once it holds no socket beyond its listener.
  await until(() => child.exitCode !== null || sockets(child.pid) <= listening, 'the closed clients let go');
  assert.equal(child.exitCode, null, `the helper ended: ${child.signalCode ?? child.exitCode}`);
  const second = await connectWhenListening(port);
  assert.deepEqual(await second.conn.sendRequest('quillmar/hello', { ping: 'still here' }), { pong: 'still here' });
  second.conn.dispose();
  child.kill('SIGTERM');
  const { signal } = await child.exited;
  assert.equal(signal, 'SIGTERM');
  assert.doesNotMatch(child.stderrText, /AddressSanitizer|runtime error:/);
});

test('stdio: serialized messages still queued when input ends leave no sanitizer report and status 0', async () => {
  const odd = [
    { event: { added: [{ uri: 'file:///nowhere', name: 'x' }], removed: [{ uri: 42 }] } },
    { event: null },
    { files: [{ oldUri: 'file:///a', newUri: 'file:///b' }, { oldUri: 7 }] },
    { files: 'not a list' },
    {},
  ];
  for (let round = 0; round < 20; round++) {
    const child = startHelper();
    const msgs = [frame({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { processId: null, rootUri: null, capabilities: {} } })];
    for (let i = 0; i < 40; i++) {
      const method = i % 2 ? 'workspace/didRenameFiles' : 'workspace/didChangeWorkspaceFolders';
      const params = odd[i % odd.length];
      // Requests and notifications alike join the chain.
      msgs.push(frame(i % 3 ? { jsonrpc: '2.0', method, params } : { jsonrpc: '2.0', id: i + 1, method, params }));
    }
    child.stdin.end(Buffer.concat(msgs));
    const { code, signal } = await child.exited;
    assert.equal(signal, null, `round ${round}: ${child.stderrText.slice(-3000)}`);
    assert.equal(code, 0, `round ${round}: ${child.stderrText.slice(-3000)}`);
    assert.doesNotMatch(child.stderrText, /AddressSanitizer|LeakSanitizer|runtime error:/, `round ${round}`);
  }
});

test('tcp: a cancellation from a second client does not touch the first client\'s request of the same id', async () => {
  const port = await freePort();
  const child = startHelper(['--stdin=false', `--port=${port}`]);
  await waitForStderr(child, /starting tcp listener/);
  const a = await connectWhenListening(port);
  const b = await connectWhenListening(port);
  // a's chain waits on a's answer to the helper's own request, so a's next
  // request (id 1) is queued when b cancels id 1.
  let registered;
  let answer;
  const answered = new Promise((r) => { answer = r; });
  const asked = new Promise((r) => { registered = r; });
  a.conn.onRequest('client/registerCapability', () => { registered(); return answered; });
  await a.conn.sendRequest('initialize', { processId: null, rootUri: null,
    capabilities: { workspace: { didChangeWatchedFiles: { dynamicRegistration: true } } } });
  a.conn.sendNotification('initialized', {});
  await asked;
  const second = a.conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {} })
    .then((r) => ({ result: r }), (e) => ({ error: e }));
  // The helper reads a's messages in order: once a later concurrent request
  // is answered, the second initialize is queued.
  assert.deepEqual(await a.conn.sendRequest('quillmar/hello', { ping: 'after' }), { pong: 'after' });
  await b.conn.sendNotification('$/cancelRequest', { id: 1 });
  await waitForStderr(child, /msg="\$\/cancelRequest received" jsonrpc_request_id=1 cancelled_in_flight=false/);
  answer(null);
  const got = await second;
  // Run, not refused as cancelled (which would answer a null result).
  assert.ok(got.error, `expected the re-initialize error, got ${JSON.stringify(got)}`);
  assert.equal(got.error.message, 'server cannot be re-initialized');
  a.conn.dispose();
  b.conn.dispose();
  child.kill('SIGTERM');
  await child.exited;
});

test('tcp: running out of descriptors pauses accepting, logged once, and serving goes on', async () => {
  const port = await freePort();
  const h = tempHome();
  // The helper with a small descriptor limit (prlimit execs it in place).
  const child = spawn('prlimit', ['--nofile=48:48', BIN, '--stdin=false', `--port=${port}`], {
    env: { ...process.env, ...h.env, ASAN_OPTIONS: 'detect_leaks=1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderrText = '';
  child.stderr.on('data', (d) => { child.stderrText += d.toString(); });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    await waitForStderr(child, /starting tcp listener/);
    // The first connection's descriptor must be closed before the burst: a
    // descriptor freed during it lets one accept succeed, and the failures
    // after it are rightly a second burst with a line of its own.
    const openFds = () => fs.readdirSync(`/proc/${child.pid}/fd`).length;
    const first = await connectWhenListening(port);
    assert.deepEqual(await first.conn.sendRequest('quillmar/hello', { ping: 'first' }), { pong: 'first' });
    const whileConnected = openFds();
    first.conn.dispose();
    first.socket.destroy();
    await until(() => openFds() < whileConnected, 'the first connection closed by the helper');
    // Connections the helper cannot accept wait in the listen queue.
    const held = [];
    for (let i = 0; i < 60; i++) {
      held.push(await new Promise((resolve, reject) => {
        const s = net.connect({ host: '127.0.0.1', port }, () => resolve(s));
        s.on('error', reject);
      }));
    }
    // Under a loaded machine the sanitized helper takes a while to use up
    // its descriptors on the queued connections.
    await waitForStderr(child, /msg="tcp accept failing, retrying" error="accept tcp 127\.0\.0\.1:\d+: too many open files"/, 60000);
    await new Promise((r) => setTimeout(r, 1500));  // a few retries
    assert.equal(child.exitCode, null, `the helper goes on:\n${child.stderrText}`);
    // One burst of failures, however many retries it took, is one line.
    // (Once the held connections close, accepting the queued ones may start
    // a new burst: those lines are not counted.)
    const lines = child.stderrText.match(/tcp accept failing/g) ?? [];
    assert.equal(lines.length, 1, `logged ${lines.length} times for one burst:\n${child.stderrText}`);
    for (const s of held) s.destroy();
    const c = await connectWhenListening(port);
    assert.deepEqual(await c.conn.sendRequest('quillmar/hello', { ping: 'after' }), { pong: 'after' });
    c.conn.dispose();
  } finally {
    child.kill('SIGTERM');
    await exited;
    h.cleanup();
  }
});

test('stdio: standard output closed by the reader ends the connection with status 0, not SIGPIPE', async () => {
  const child = startHelper();
  child.stdout.destroy();
  const burst = [];
  for (let i = 0; i < 50; i++) burst.push(frame({ jsonrpc: '2.0', id: i, method: 'quillmar/hello', params: { ping: 'p' } }));
  child.stdin.on('error', () => {});  // the helper may be gone before all is written
  child.stdin.write(Buffer.concat(burst));
  const { code, signal } = await child.exited;
  assert.equal(signal, null, child.stderrText);
  assert.equal(code, 0, child.stderrText);
});

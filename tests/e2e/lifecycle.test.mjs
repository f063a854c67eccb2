import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startStdio, waitForStderr } from './lib/helper.mjs';

const EXPECTED_CAPABILITIES = {
  textDocumentSync: { openClose: true, change: 2 },
  workspace: {
    workspaceFolders: { supported: true, changeNotifications: 'workspaceFolders/changeNotifications' },
    fileOperations: Object.fromEntries(['didCreate', 'didRename', 'didDelete', 'willDelete'].map((k) => [k, {
      filters: [{ scheme: 'file', pattern: { glob: '**', options: { ignoreCase: true } } }],
    }])),
  },
};

function init(conn, initializationOptions, capabilities = {}) {
  return conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities, initializationOptions });
}

test('initialize answers the exact capabilities and opens the database in WAL mode', async () => {
  const { child, conn } = startStdio();
  const result = await init(conn, { corvelHost: 'vscode', CorvelEnvironment: 'production', unknownKey: 1 });
  assert.deepEqual(result.capabilities, EXPECTED_CAPABILITIES);
  assert.equal(result.serverInfo.name, 'quillmar Helper');
  assert.match(result.serverInfo.version, /^(local \(by .+\)|\S+ \(\S+\) \d+)$/);
  assert.deepEqual(Object.keys(result).sort(), ['capabilities', 'serverInfo']);
  await waitForStderr(child, /level=INFO msg=initialized workspace_folders=/);
  const db = path.join(child.home, 'cache', 'quillmar', 'acp-nav-v1.db');
  assert.ok(fs.existsSync(db), 'database created in the cache folder');
  assert.equal(execFileSync('sqlite3', [db, 'PRAGMA journal_mode;']).toString().trim(), 'wal');
  await assert.rejects(init(conn, {}), (e) => e.code === -32600 && e.message === 'server cannot be re-initialized');
  child.stdin.end();
  await child.exited;
});

test('options of the wrong shape are refused and a retry succeeds', async () => {
  const { child, conn } = startStdio();
  await assert.rejects(init(conn, ['a']), (e) => e.code === -32600 &&
    e.message === 'Initialize.initializationOptions was not a map: []interface {}');
  await assert.rejects(init(conn, 'text'), (e) => e.message === 'Initialize.initializationOptions was not a map: string');
  await assert.rejects(init(conn, { engagementMetricsEnabled: 'true' }), (e) => e.code === -32600 &&
    /cannot unmarshal string .* of type bool/.test(e.message));
  // Before a successful initialize the other lifecycle methods are refused.
  await assert.rejects(conn.sendRequest('shutdown'), (e) => e.message === 'server not initialized');
  const ok = await init(conn, null);
  assert.equal(ok.serverInfo.name, 'quillmar Helper');
  child.stdin.end();
  await child.exited;
});

test('hello is validated against its schema only in testing and development', async () => {
  const long = 'x'.repeat(129);
  for (const [env, refused] of [['development', true], ['testing', true], ['production', false], ['Development', false]]) {
    const { child, conn } = startStdio();
    // Before initialize nothing is validated.
    assert.deepEqual(await conn.sendRequest('quillmar/hello', { ping: long }), { pong: long });
    await init(conn, { corvelEnvironment: env });
    const call = conn.sendRequest('quillmar/hello', { ping: long });
    if (refused) {
      await assert.rejects(call, (e) => e.code === -32602 && e.message.startsWith('invalid request params\n') &&
        e.message.includes('length must be <= 128'));
    } else {
      assert.deepEqual(await call, { pong: long });
    }
    await assert.rejects(conn.sendRequest('quillmar/hello', null), (e) => e.code === -32602);
    // An array where an object belongs: a schema failure when validating, else a decode failure.
    await assert.rejects(conn.sendRequest('quillmar/hello', [1, 2]), (e) => e.code === -32602 && (refused
      ? e.message.startsWith('invalid request params\nexpected object, but got array')
      : e.message.startsWith('could not decode input as *methods.HelloIn: ') && e.message.endsWith('\ninvalid request params')));
    child.stdin.end();
    await child.exited;
  }
});

test('initialized asks the client to watch files only when it can, and the chain waits for the answer', async () => {
  for (const dynamic of [true, false]) {
    const { child, conn } = startStdio();
    let registration = null;
    let answer;
    const answered = new Promise((r) => { answer = r; });
    conn.onRequest('client/registerCapability', (params) => {
      registration = params;
      return answered;
    });
    await init(conn, {}, { workspace: { didChangeWatchedFiles: { dynamicRegistration: dynamic } } });
    conn.sendNotification('initialized', {});
    if (dynamic) {
      while (!registration) await new Promise((r) => setTimeout(r, 10));
      assert.deepEqual(registration, { registrations: [{ id: 'workspace/didChangeWatchedFiles',
        method: 'workspace/didChangeWatchedFiles', registerOptions: { watchers: [{ globPattern: '**' }] } }] });
      // A concurrent method answers while the chain waits; a serialized one waits.
      assert.deepEqual(await conn.sendRequest('quillmar/hello', { ping: 'c' }), { pong: 'c' });
      let serialDone = false;
      const serial = conn.sendRequest('quillmar/mcpServers/didChange', {}).catch(() => { serialDone = true; });
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(serialDone, false, 'the serialized request waits behind initialized');
      answer(null);
      await serial;
      assert.equal(serialDone, true);
    } else {
      await conn.sendRequest('quillmar/hello', { ping: 'c' });
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(registration, null);
    }
    child.stdin.end();
    await child.exited;
  }
});

test('after shutdown only exit is handled; exit ends with 0 after shutdown and 1 before', async () => {
  {
    const { child, conn } = startStdio();
    await init(conn, {});
    assert.equal(await conn.sendRequest('shutdown'), null);
    await assert.rejects(conn.sendRequest('quillmar/hello', { ping: 'x' }), (e) => e.code === -32602 &&
      e.message === 'shutdown has been received, no message but exit should be sent');
    conn.sendNotification('exit');
    assert.equal((await child.exited).code, 0);
  }
  {
    const { child, conn } = startStdio();
    await init(conn, {});
    conn.sendNotification('exit');
    assert.equal((await child.exited).code, 1);
  }
  {
    // exit before initialize: refused by the router, then the connection closes.
    const { child, conn } = startStdio();
    conn.sendNotification('exit');
    assert.equal((await child.exited).code, 0);
  }
});

test('telemetry calls answer at once and are logged about five seconds later', async () => {
  const { child, conn } = startStdio();
  await init(conn, { sessionId: 'sess-1' });
  const started = Date.now();
  for (const t of ['a', 'b', 'c']) {
    assert.deepEqual(await conn.sendRequest('quillmar/recordTelemetry', { event_type: t, metadata: { n: 1 } }), {});
  }
  assert.ok(Date.now() - started < 1000);
  await waitForStderr(child, /(msg=telemetry[^\n]*\n[^]*){3}/, 12000);
  const lines = child.stderrText.split('\n').filter((l) => l.includes('msg=telemetry'));
  assert.equal(lines.length, 3);
  assert.ok(lines.every((l) => l.includes('session_id=sess-1')), lines.join('\n'));
  assert.ok(Date.now() - started >= 4000, 'buffered for about five seconds');
  child.stdin.end();
  await child.exited;
});

// Remote terminals and session resume driven through the helper by an app
// client, with real shells.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStdio } from './lib/helper.mjs';

const DASH = '/usr/bin/dash';
const BASH = '/usr/bin/bash';

// A helper whose login shell is `shell`, with an app client that records the
// terminals' output and exits.
async function start(shell = DASH, env = {}) {
  const { child, conn } = startStdio([], { SHELL: shell, ...env });
  const out = new Map(); // terminal id -> {text, bytes, seq, writes, exit}
  const get = (id) => {
    if (!out.has(id)) out.set(id, { text: '', bytes: 0, seq: 0, writes: [], exit: undefined });
    return out.get(id);
  };
  conn.onNotification('quillmar/remoteTerminal/didWrite', (p) => {
    const t = get(p.terminalId);
    t.text += p.data;
    t.bytes += Buffer.byteLength(p.data, 'utf8');
    t.seq = p.seq;
    t.writes.push(p);
  });
  conn.onNotification('quillmar/remoteTerminal/didExit', (p) => { get(p.terminalId).exit = p.exitCode; });
  await conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {} });
  const call = (m, p) => conn.sendRequest(`quillmar/remoteTerminal/${m}`, p);
  async function until(pred, what, ms = 10000) {
    const t0 = Date.now();
    while (!pred()) {
      if (Date.now() - t0 > ms) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  const waitText = (id, re, from = 0) =>
    until(() => re.test(get(id).text.slice(from)), `${re}`).catch((e) => {
      throw new Error(`${e.message} in ${JSON.stringify(get(id).text.slice(-300))}`);
    });
  const waitExit = (id) => until(() => get(id).exit !== undefined, `exit of ${id}`).then(() => get(id).exit);
  const stop = async () => {
    child.stdin.end();
    await child.exited;
  };
  return { child, conn, call, get, until, waitText, waitExit, stop };
}

function tempDir() {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-term-')));
}

const gone = (pid) => {
  try {
    process.kill(pid, 0);
    return false;
  } catch (e) {
    return e.code === 'ESRCH';
  }
};

for (const shell of [DASH, BASH]) {
  test(`${path.basename(shell)}: size, TERM, resize, exit code and byte-counting seq`, async () => {
    const h = await start(shell);
    const dir = tempDir();
    try {
      const { tab } = await h.call('create', { cwd: dir, cols: 0 });
      assert.equal(tab.cwd, dir);
      assert.equal(tab.worktreePath, dir);
      assert.equal(tab.title, path.basename(dir));
      assert.match(tab.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      assert.ok(!('exitCode' in tab));
      await h.call('write', { terminalId: tab.id, data: 'stty size; echo "T=$TERM"; pwd\n' });
      await h.waitText(tab.id, /24 80\r\n/);
      await h.waitText(tab.id, /T=xterm-256color/);
      await h.waitText(tab.id, new RegExp(`\\r\\n${dir}\\r\\n`));
      await h.call('resize', { terminalId: tab.id, cols: 120, rows: 40 });
      await h.call('write', { terminalId: tab.id, data: 'stty size\n' });
      await h.waitText(tab.id, /40 120\r\n/);
      await h.call('write', { terminalId: tab.id, data: 'exit 3\n' });
      assert.equal(await h.waitExit(tab.id), 3);
      const t = h.get(tab.id);
      assert.equal(t.seq, t.bytes, 'seq counts the bytes sent');
      const { tabs } = await h.call('list', {});
      assert.deepEqual(tabs.map((x) => [x.id, x.exitCode]), [[tab.id, 3]]);
      // Writing to an ended terminal succeeds and does nothing.
      assert.deepEqual(await h.call('write', { terminalId: tab.id, data: 'echo no\n' }), {});
    } finally {
      await h.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

test('LANG: an inherited value is kept, none or empty gives en_US.UTF-8, "env" wins', async () => {
  const cases = [
    { name: 'inherited C', env: { LANG: 'C', LC_ALL: '' }, extra: undefined, want: 'C' },
    { name: 'unset', env: { LANG: undefined, LC_ALL: undefined }, extra: undefined, want: 'en_US.UTF-8' },
    { name: 'empty', env: { LANG: '', LC_ALL: '' }, extra: undefined, want: 'en_US.UTF-8' },
    { name: 'LC_ALL set', env: { LANG: undefined, LC_ALL: 'C' }, extra: undefined, want: '' },
    { name: 'env wins', env: { LANG: 'C' }, extra: { LANG: 'de_DE.UTF-8' }, want: 'de_DE.UTF-8' },
  ];
  for (const c of cases) {
    const saved = {};
    for (const k of Object.keys(c.env)) {
      saved[k] = process.env[k];
      if (c.env[k] === undefined) delete process.env[k];
      else process.env[k] = c.env[k];
    }
    let h;
    try {
      h = await start(DASH);
    } finally {
      for (const [k, v] of Object.entries(saved)) {
        if (v === undefined) delete process.env[k];
        else process.env[k] = v;
      }
    }
    try {
      const { tab } = await h.call('create', { cwd: '/', command: 'echo "L=[$LANG]"', ...(c.extra ? { env: c.extra } : {}) });
      assert.equal(await h.waitExit(tab.id), 0, c.name);
      assert.match(h.get(tab.id).text, new RegExp(`L=\\[${c.want.replace('.', '\\.')}\\]`), c.name);
    } finally {
      await h.stop();
    }
  }
});

test('a character split across writes arrives whole and seq counts bytes', async () => {
  const h = await start(DASH);
  try {
    const { tab } = await h.call('create', { cwd: '/', command: "printf '\\342\\202'; sleep 0.2; printf '\\254'" });
    assert.equal(await h.waitExit(tab.id), 0);
    const t = h.get(tab.id);
    assert.deepEqual(t.writes, [{ terminalId: tab.id, data: '€', seq: 3 }]);
    // An ended terminal's tab carries its exit code, also 0.
    assert.deepEqual((await h.call('list', {})).tabs.map((x) => x.exitCode), [0]);
  } finally {
    await h.stop();
  }
});

test('after 300 000 bytes an attach from 0 gives the newest 262144 bytes or fewer, cut at a character', async () => {
  const h = await start(DASH);
  try {
    // One ASCII byte, then 150 000 two-byte characters.
    const { tab } = await h.call('create', { cwd: '/', command: "printf a; yes 'é' | head -n 150000 | tr -d '\\n'" });
    assert.equal(await h.waitExit(tab.id), 0);
    const [r] = (await h.call('attach', { sessions: [{ terminalId: tab.id, sinceSeq: 0 }] })).sessions;
    assert.equal(r.alive, true);
    assert.equal(r.truncated, true);
    assert.equal(r.seq, 300001);
    assert.equal(r.exitCode, 0);
    const n = Buffer.byteLength(r.data, 'utf8');
    assert.ok(n <= 262144 && n >= 262142, `kept ${n} bytes`);
    assert.match(r.data, /^(é)+$/, 'whole characters only');
    // Up to date: no data, no truncation.
    const [same] = (await h.call('attach', { sessions: [{ terminalId: tab.id, sinceSeq: r.seq }] })).sessions;
    assert.deepEqual(same, { terminalId: tab.id, alive: true, seq: 300001, exitCode: 0 });
    // An unknown id is not alive; the others are still served.
    const tail = (await h.call('attach', { sessions: [{ terminalId: 'nope', sinceSeq: 0 }, { terminalId: tab.id, sinceSeq: 299999 }] })).sessions;
    assert.deepEqual(tail, [{ terminalId: 'nope', alive: false }, { terminalId: tab.id, alive: true, data: 'é', seq: 300001, exitCode: 0 }]);
    // A terminal named twice in one call is backfilled once.
    const twice = (await h.call('attach', { sessions: [{ terminalId: tab.id, sinceSeq: 299999 }, { terminalId: tab.id, sinceSeq: 0 }] })).sessions;
    assert.deepEqual(twice.map((x) => x.data), ['é', undefined]);
    // A backfill that starts inside a character is sent with the broken byte replaced.
    const [half] = (await h.call('attach', { sessions: [{ terminalId: tab.id, sinceSeq: 300000 }] })).sessions;
    assert.equal(half.data, '\uFFFD');
  } finally {
    await h.stop();
  }
});

test('clear empties the replay buffer and bash redraws its prompt', async () => {
  // dash keeps line-by-line input, so nothing is printed for a while after
  // the clear: an attach from before it finds an empty buffer.
  const d = await start(DASH);
  try {
    const { tab } = await d.call('create', { cwd: '/' });
    await d.call('write', { terminalId: tab.id, data: 'echo h""i\n' });
    await d.waitText(tab.id, /hi\r\n[$#] $/);
    const seq = d.get(tab.id).seq;
    await d.call('clear', { terminalId: tab.id });
    const [r] = (await d.call('attach', { sessions: [{ terminalId: tab.id, sinceSeq: 1 }] })).sessions;
    assert.deepEqual(r, { terminalId: tab.id, alive: true, seq, truncated: true });
  } finally {
    await d.stop();
  }
  const h = await start(BASH);
  try {
    const { tab } = await h.call('create', { cwd: '/' });
    await h.call('write', { terminalId: tab.id, data: 'echo hel""lo\n' });
    await h.waitText(tab.id, /\rhello\r\n/);
    // Wait for the prompt after the output.
    await h.waitText(tab.id, /hello\r\n.*[$#] $/s);
    const before = h.get(tab.id).text.length;
    assert.deepEqual(await h.call('clear', { terminalId: tab.id }), {});
    // The line editor clears the screen and prints its prompt again.
    await h.waitText(tab.id, /\x1b\[H\x1b\[2J.*[$#] $/s, before);
    const [r] = (await h.call('attach', { sessions: [{ terminalId: tab.id, sinceSeq: 1 }] })).sessions;
    assert.equal(r.truncated, true);
    assert.ok(!/hello/.test(r.data ?? ''), 'the output before the clear is gone');
  } finally {
    await h.stop();
  }
});

test('delete kills a running shell: -1 and its process gone', async () => {
  const h = await start(BASH);
  try {
    const { tab } = await h.call('create', { cwd: '/' });
    await h.call('write', { terminalId: tab.id, data: 'echo "PID=$$"\n' });
    await h.waitText(tab.id, /PID=\d+\r\n/);
    const pid = Number(h.get(tab.id).text.match(/PID=(\d+)\r\n/)[1]);
    assert.deepEqual(await h.call('delete', { terminalId: tab.id }), {});
    assert.equal(await h.waitExit(tab.id), -1);
    assert.ok(gone(pid), `shell ${pid} still exists`);
    assert.deepEqual((await h.call('list', {})).tabs, []);
    assert.deepEqual(await h.call('delete', { terminalId: tab.id }), {}, 'deleting an unknown id succeeds');
  } finally {
    await h.stop();
  }
});

test('a 9th shell is refused; creating prunes ended ones', async () => {
  const h = await start(DASH);
  try {
    const ids = [];
    for (let i = 0; i < 8; i++) ids.push((await h.call('create', { cwd: '/' })).tab.id);
    await assert.rejects(h.call('create', { cwd: '/' }),
      (e) => e.code === -32603 && e.message === 'remoteterminal: too many terminals (max 8)');
    await h.call('write', { terminalId: ids[0], data: 'exit 0\n' });
    assert.equal(await h.waitExit(ids[0]), 0);
    const { tab } = await h.call('create', { cwd: '/' });
    const listed = (await h.call('list', {})).tabs.map((t) => t.id).sort();
    assert.deepEqual(listed, [...ids.slice(1), tab.id].sort());
  } finally {
    await h.stop();
  }
});

test('closeForPath kills the folder and everything below it only', async () => {
  const root = tempDir();
  for (const d of ['a/b/c', 'a/bc']) fs.mkdirSync(path.join(root, d), { recursive: true });
  const h = await start(DASH);
  try {
    const at = {};
    for (const d of ['a/b', 'a/b/c', 'a/bc']) at[d] = (await h.call('create', { cwd: path.join(root, d) })).tab.id;
    const live = async () => (await h.call('list', {})).tabs.map((t) => t.id).sort();
    const cases = [
      { path: '', left: ['a/b', 'a/b/c', 'a/bc'] },
      { path: '/', left: ['a/b', 'a/b/c', 'a/bc'] },
      { path: path.join(root, 'a/b') + '/', left: ['a/bc'] },
    ];
    for (const c of cases) {
      assert.deepEqual(await h.call('closeForPath', { path: c.path }), {});
      assert.deepEqual(await live(), c.left.map((d) => at[d]).sort(), `closeForPath(${JSON.stringify(c.path)})`);
    }
    for (const d of ['a/b', 'a/b/c']) assert.equal(await h.waitExit(at[d]), -1);
  } finally {
    await h.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('bad cwd texts and unknown terminals', async () => {
  const h = await start(DASH);
  const file = path.join(tempDir(), 'f');
  fs.writeFileSync(file, 'x');
  try {
    const cases = [
      [{ cwd: '' }, 'remoteterminal: cwd is required'],
      [{ cwd: '/no/such/folder' }, 'remoteterminal: cwd is not a directory: /no/such/folder'],
      [{ cwd: file }, `remoteterminal: cwd is not a directory: ${file}`],
    ];
    for (const [params, msg] of cases) {
      await assert.rejects(h.call('create', params), (e) => e.message === msg, msg);
    }
    for (const [m, p] of [['write', { data: 'x' }], ['resize', { cols: 10, rows: 10 }], ['clear', {}]]) {
      await assert.rejects(h.call(m, { terminalId: 'nope', ...p }),
        (e) => e.message === 'remoteterminal: no such terminal', m);
    }
  } finally {
    await h.stop();
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }
});

test('no shell, nor a job it started, survives shutdown', async () => {
  const h = await start(BASH);
  const pids = [];
  for (let i = 0; i < 3; i++) {
    const { tab } = await h.call('create', { cwd: '/' });
    await h.call('write', { terminalId: tab.id, data: 'sleep 600 & echo "PIDS=$$,$!"\n' });
    await h.waitText(tab.id, /PIDS=\d+,\d+\r\n/);
    pids.push(...h.get(tab.id).text.match(/PIDS=(\d+),(\d+)\r\n/).slice(1).map(Number));
  }
  try {
    await h.conn.sendRequest('shutdown');
    // The shells are reaped before shutdown answers; the jobs, children of
    // the shells, are reaped by init once killed.
    await h.until(() => pids.every(gone), `every process of ${pids} gone`, 5000);
  } finally {
    for (const pid of pids) try { process.kill(pid, 'SIGKILL'); } catch {}
    await h.conn.sendNotification('exit');
    await h.child.exited;
  }
});

test('resume on the wire: no cursors, unknown cursors, a malformed remote access state file', async () => {
  const dir = tempDir();
  const state = path.join(dir, 'remote-access.json');
  fs.writeFileSync(state, '{not json');
  for (const env of [{}, { QUILLMAR_REMOTE_ACCESS_STATE: state }]) {
    const h = await start(DASH, env);
    try {
      for (const p of [{ sessions: [] }, {}]) {
        assert.deepEqual(await h.conn.sendRequest('quillmar/remote/resume', p), { sessions: [] });
      }
      const cursor = { agentServer: 'a', sessionId: 's', epoch: 'e', seq: 3 };
      assert.deepEqual(await h.conn.sendRequest('quillmar/remote/resume', { sessions: [cursor, cursor] }), {
        sessions: [{ agentServer: 'a', sessionId: 's', resumed: false }, { agentServer: 'a', sessionId: 's', resumed: false }],
      });
    } finally {
      await h.stop();
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
});

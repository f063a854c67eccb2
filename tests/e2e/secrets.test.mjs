// The user's secrets through the binary: a real gnome-keyring in a private
// D-Bus session, and the file store the helper falls back to without one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStdio, stopStdio } from './lib/helper.mjs';

const SERVICE = 'dev.quillmar.helper.secrets';
const WARN = 'keyring: no Secret Service on the session bus; keeping keychain items in files';

// A private D-Bus session with an unlocked "login" collection as the default.
// Resolves with its environment and a stop function.
async function keyringSession() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-keyring-'));
  for (const d of ['data', 'run']) fs.mkdirSync(path.join(dir, d), { mode: 0o700 });
  const env = {
    ...process.env,
    HOME: dir,
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
    DISPLAY: undefined,
    DBUS_SESSION_BUS_ADDRESS: undefined,
  };
  const child = spawn('dbus-run-session', ['--', 'sh', '-c',
    'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && ' +
    'echo "BUS=$DBUS_SESSION_BUS_ADDRESS" && exec cat >/dev/null'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  const bus = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no session bus: ${out}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d.toString();
      const m = out.match(/BUS=(\S+)\n/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', () => { clearTimeout(timer); reject(new Error(`session ended: ${out}`)); });
  });
  const sessionEnv = { ...env, DBUS_SESSION_BUS_ADDRESS: bus };
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    dir,
    // What a helper needs to reach this session.
    env: { DBUS_SESSION_BUS_ADDRESS: bus, DISPLAY: undefined, XDG_RUNTIME_DIR: env.XDG_RUNTIME_DIR },
    tool: (args) => execFileSync('secret-tool', args, { env: sessionEnv, timeout: 10000 }).toString(),
    // secret-tool writes the attributes of found items on standard error.
    toolAll: (args) => {
      const r = spawnSync('secret-tool', args, { env: sessionEnv, timeout: 10000 });
      return r.stdout.toString() + r.stderr.toString();
    },
    dbusSend: (args) => execFileSync('dbus-send', ['--session', '--print-reply', ...args], { env: sessionEnv, timeout: 10000 }).toString(),
    stop: async () => {
      child.stdin.end();
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A state folder that outlives one helper, so a second one reads the same index.
function stateDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-state-'));
}

function start(env, state) {
  return startStdio([], { ...env, XDG_STATE_HOME: state });
}

// Every regular file under dir.
function filesUnder(dir) {
  const out = [];
  if (!fs.existsSync(dir)) return out;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesUnder(p));
    else if (e.isFile()) out.push(p);
  }
  return out;
}

function filesHolding(dirs, value) {
  return dirs.flatMap(filesUnder).filter((f) => fs.readFileSync(f).includes(Buffer.from(value)));
}

function idOf(state, name) {
  const idx = JSON.parse(fs.readFileSync(path.join(state, 'quillmar', 'helper', 'secrets-index.json'), 'utf8'));
  return idx.secretsByName[name]?.id;
}

test('secrets live in the keyring: store, read, rename, list, delete, and a restart reads them back', async () => {
  const session = await keyringSession();
  const state = stateDir();
  const value = 'ghp_' + 'k'.repeat(30);
  const renamed = 'renamed-' + 'v'.repeat(20);
  let h = start(session.env, state);
  const stderrs = [];
  try {
    const { conn } = h;
    assert.deepEqual(await conn.sendRequest('quillmar/upsertSecret', { name: ' github-token ', value, description: 'GitHub' }), {});
    assert.deepEqual(await conn.sendRequest('quillmar/getSecret', { name: 'github-token' }),
      { name: 'github-token', value, description: 'GitHub' });
    const id = idOf(state, 'github-token');
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(session.tool(['lookup', 'service', SERVICE, 'account', `qm-secret:${id}`]), value);
    assert.deepEqual(filesHolding([state, session.dir, h.child.home], value), []);

    // Rename: the id and the item stay, the old row goes.
    await conn.sendRequest('quillmar/upsertSecret', { name: 'github-pat', value: renamed, description: 'moved', previousName: 'github-token' });
    assert.equal(idOf(state, 'github-pat'), id);
    assert.equal(idOf(state, 'github-token'), undefined);
    assert.equal(session.tool(['lookup', 'service', SERVICE, 'account', `qm-secret:${id}`]), renamed);
    // One item, replaced in place: labelled with its account, with exactly
    // the two attributes.
    const items = session.toolAll(['search', '--all', 'service', SERVICE]);
    assert.equal(items.match(/^label = /gm).length, 1, items);
    assert.match(items, new RegExp(`^label = qm-secret:${id}$`, 'm'));
    assert.deepEqual(items.match(/^attribute\.\S+ = .*$/gm).sort(),
      [`attribute.account = qm-secret:${id}`, `attribute.service = ${SERVICE}`]);
    await conn.sendRequest('quillmar/upsertSecret', { name: 'aaa-secret', value: 'four', description: 'A', previousName: null });

    const list = await conn.sendRequest('quillmar/listSecrets', { requiredSecrets: ['github-token', 'github-pat'] });
    assert.deepEqual(list, { secrets: [
      { name: 'github-token', description: '', isRequired: true, isConfigured: false },
      { name: 'github-pat', description: 'moved', isRequired: true, isConfigured: true },
      { name: 'aaa-secret', description: 'A', isRequired: false, isConfigured: true },
    ] });
    stderrs.push(h.child.stderrText);
    await stopStdio(h);

    // A new helper in the same session reads the same secret.
    h = start(session.env, state);
    assert.equal((await h.conn.sendRequest('quillmar/getSecret', { name: 'github-pat' })).value, renamed);
    assert.deepEqual(await h.conn.sendRequest('quillmar/deleteSecret', { name: 'aaa-secret' }), {});
    assert.deepEqual(await h.conn.sendRequest('quillmar/deleteSecret', { name: 'aaa-secret' }), {});

    // The user removes the item: the secret is gone and so is its row.
    session.tool(['clear', 'service', SERVICE, 'account', `qm-secret:${id}`]);
    await assert.rejects(h.conn.sendRequest('quillmar/getSecret', { name: 'github-pat' }),
      (e) => e.code === -32603 && e.message === 'quillmar secret "github-pat" not found');
    assert.equal(idOf(state, 'github-pat'), undefined);
    assert.deepEqual(await h.conn.sendRequest('quillmar/listSecrets', { requiredSecrets: [] }), { secrets: [] });
    stderrs.push(h.child.stderrText);
    await stopStdio(h);
    for (const text of stderrs) {
      for (const v of [value, renamed, 'four']) assert.ok(!text.includes(v), 'standard error holds a secret value');
      assert.ok(!text.includes(WARN));
    }
  } finally {
    h.child.kill();
    await session.stop();
    fs.rmSync(state, { recursive: true, force: true });
  }
});

test('a locked collection fails the read at once, keeps the row, and listing still answers', async () => {
  const session = await keyringSession();
  const state = stateDir();
  const h = start(session.env, state);
  const value = 'locked-value-123';
  try {
    await h.conn.sendRequest('quillmar/upsertSecret', { name: 'locked-one', value, description: 'd' });
    session.dbusSend(['--dest=org.freedesktop.secrets', '/org/freedesktop/secrets',
      'org.freedesktop.Secret.Service.Lock', 'array:objpath:/org/freedesktop/secrets/collection/login']);
    await assert.rejects(h.conn.sendRequest('quillmar/getSecret', { name: 'locked-one' }), (e) => {
      assert.equal(e.code, -32603);
      assert.ok(e.message.startsWith('failed to load quillmar secret: failed to load quillmar secret value for "locked-one": '), e.message);
      assert.ok(!e.message.includes('deadline'), e.message);
      return true;
    });
    await assert.rejects(h.conn.sendRequest('quillmar/upsertSecret', { name: 'locked-two', value, description: '' }),
      (e) => e.message.startsWith('failed to upsert quillmar secret: failed to save quillmar secret value for "locked-two": failed to save secrets to keyring: '));
    assert.ok(idOf(state, 'locked-one'));
    assert.equal(idOf(state, 'locked-two'), undefined);
    const list = await h.conn.sendRequest('quillmar/listSecrets', { requiredSecrets: null });
    assert.deepEqual(list.secrets.map((s) => s.name), ['locked-one']);
    await stopStdio(h);
    assert.ok(!h.child.stderrText.includes(value));
  } finally {
    h.child.kill();
    await session.stop();
    fs.rmSync(state, { recursive: true, force: true });
  }
});

test('without a session bus the items are files: one warning, one 0600 file in a 0700 folder', async () => {
  const state = stateDir();
  const run = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-run-'));
  const env = { DBUS_SESSION_BUS_ADDRESS: undefined, DISPLAY: undefined, XDG_RUNTIME_DIR: run };
  const value = 'file-kept-value-42';
  const h = start(env, state);
  try {
    // Nothing is chosen before the first keychain call.
    assert.deepEqual(await h.conn.sendRequest('quillmar/listSecrets', { requiredSecrets: ['x'] }),
      { secrets: [{ name: 'x', description: '', isRequired: true, isConfigured: false }] });
    assert.ok(!h.child.stderrText.includes(WARN));
    await h.conn.sendRequest('quillmar/upsertSecret', { name: 'file-secret', value, description: '' });
    assert.equal((await h.conn.sendRequest('quillmar/getSecret', { name: 'file-secret' })).value, value);
    await h.conn.sendRequest('quillmar/upsertSecret', { name: 'file-secret', value, description: 'again' });
    const keyring = path.join(state, 'quillmar', 'keyring');
    const holding = filesHolding([state, run, h.child.home], value);
    assert.deepEqual(holding.map((f) => path.dirname(f)), [keyring]);
    assert.equal(fs.readFileSync(holding[0], 'utf8'), value);
    assert.equal(fs.statSync(holding[0]).mode & 0o777, 0o600);
    assert.equal(fs.statSync(keyring).mode & 0o777, 0o700);
    assert.equal(fs.readdirSync(keyring).length, 1);
    assert.deepEqual(fs.readdirSync(path.join(state, 'quillmar', 'helper')).sort(), ['secrets-index.json', 'secrets-index.json.lock']);
    assert.equal(fs.statSync(path.join(state, 'quillmar', 'helper', 'secrets-index.json.lock')).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.join(state, 'quillmar', 'helper', 'secrets-index.json')).mode & 0o777, 0o600);
    await h.conn.sendRequest('quillmar/deleteSecret', { name: 'file-secret' });
    assert.deepEqual(fs.readdirSync(keyring), []);
    await stopStdio(h);
    const warnings = h.child.stderrText.split('\n').filter((l) => l.includes(WARN));
    assert.equal(warnings.length, 1, h.child.stderrText);
    assert.match(warnings[0], /level=WARN .*dir=\S*keyring/);
    assert.ok(!h.child.stderrText.includes(value));
  } finally {
    h.child.kill();
    fs.rmSync(state, { recursive: true, force: true });
    fs.rmSync(run, { recursive: true, force: true });
  }
});

test('concurrent upserts of distinct names over the wire lose no row', async () => {
  const session = await keyringSession();
  const state = stateDir();
  const h = start(session.env, state);
  try {
    const names = Array.from({ length: 24 }, (_, i) => `concurrent-${String(i).padStart(2, '0')}`);
    await Promise.all(names.map((name) => h.conn.sendRequest('quillmar/upsertSecret', { name, value: `value-${name}`, description: '' })));
    const list = await h.conn.sendRequest('quillmar/listSecrets', { requiredSecrets: [] });
    assert.deepEqual(list.secrets.map((s) => s.name), names);
    const got = await Promise.all(names.map((name) => h.conn.sendRequest('quillmar/getSecret', { name })));
    assert.deepEqual(got.map((g) => g.value), names.map((n) => `value-${n}`));
    await stopStdio(h);
    assert.ok(!h.child.stderrText.includes('value-concurrent'));
  } finally {
    h.child.kill();
    await session.stop();
    fs.rmSync(state, { recursive: true, force: true });
  }
});

test('params are checked: null refused, schema only in testing, values of the wrong length named', async () => {
  const state = stateDir();
  const h = start({ DBUS_SESSION_BUS_ADDRESS: undefined, DISPLAY: undefined, XDG_RUNTIME_DIR: state }, state);
  try {
    for (const method of ['quillmar/upsertSecret', 'quillmar/deleteSecret', 'quillmar/listSecrets', 'quillmar/getSecret']) {
      await assert.rejects(h.conn.sendRequest(method, null), (e) => e.code === -32602, method);
    }
    await assert.rejects(h.conn.sendRequest('quillmar/upsertSecret', { name: 'abcdef', value: 3, description: '' }),
      (e) => e.code === -32602 && e.message.includes('*methods.UpsertSecretParams'));
    await assert.rejects(h.conn.sendRequest('quillmar/upsertSecret', { name: 'abcdef', value: 'abc', description: '' }),
      (e) => e.code === -32603 && e.message === 'failed to upsert quillmar secret: secret value must be between 4 and 2560 bytes');
    // Outside the development environments missing keys are empty values.
    assert.deepEqual(await h.conn.sendRequest('quillmar/upsertSecret', { name: 'no-description', value: 'abcd' }), {});
    assert.deepEqual(await h.conn.sendRequest('quillmar/listSecrets', {}), { secrets: [
      { name: 'no-description', description: '', isRequired: false, isConfigured: true },
    ] });
    // In "testing" the schema applies: every declared key but previousName is required.
    await h.conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {},
      initializationOptions: { corvelEnvironment: 'testing' } });
    await assert.rejects(h.conn.sendRequest('quillmar/upsertSecret', { name: 'abcdef', value: 'abcd' }), (e) => e.code === -32602);
    await assert.rejects(h.conn.sendRequest('quillmar/listSecrets', {}), (e) => e.code === -32602);
    await assert.rejects(h.conn.sendRequest('quillmar/listSecrets', { requiredSecrets: null }), (e) => e.code === -32602);
    assert.deepEqual(await h.conn.sendRequest('quillmar/upsertSecret',
      { name: 'with-previous', value: 'abcd', description: '', previousName: null }), {});
    await stopStdio(h);
  } finally {
    h.child.kill();
    fs.rmSync(state, { recursive: true, force: true });
  }
});

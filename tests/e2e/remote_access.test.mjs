// Remote access end to end: the app drives the helper over stdio with
// vscode-jsonrpc, phones pair over HTTP and speak JSON-RPC over `ws`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { startStdio, freePort } from './lib/helper.mjs';
import { until } from './lib/wait.mjs';

// A helper with remote access state in a folder of the test's own.
async function start(env = {}, initializationOptions = undefined) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-remote-'));
  const statePath = path.join(dir, 'state', 'remote-access.json');
  const { child, conn } = startStdio([], { QUILLMAR_REMOTE_ACCESS_STATE: statePath, SHELL: '/usr/bin/dash', ...env });
  await conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {}, initializationOptions });
  const call = (m, p = {}) => conn.sendRequest(`quillmar/remoteAccess/${m}`, p);
  const stop = async () => {
    conn.dispose();
    child.kill('SIGKILL');
    await child.exited;
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { child, conn, call, statePath, dir, stop };
}

async function post(base, route, body, headers = {}) {
  const r = await fetch(base + route, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: r.status, body: await r.json().catch(() => null), headers: r.headers };
}

// Pairs one phone through the whole road and returns its device token and
// session cookie.
async function pair(h, base, name) {
  const { code } = await h.call('createPairingCode');
  const begun = await post(base, '/api/pair', { code, deviceName: name });
  assert.equal(begun.status, 200);
  await h.call('confirmPairing', { pairingId: begun.body.pairingId, code: begun.body.confirmationCode });
  const done = await post(base, '/api/pair/complete', { attemptToken: begun.body.attemptToken });
  assert.equal(done.status, 200);
  const session = await post(base, '/api/session', { deviceToken: done.body.deviceToken });
  assert.equal(session.status, 200);
  const cookie = session.headers.get('set-cookie').split(';')[0];
  return { deviceId: done.body.deviceId, deviceToken: done.body.deviceToken, cookie };
}

// A phone's socket with a small JSON-RPC client on it.
async function openPhone(base, cookie) {
  const t = await fetch(base + '/api/ws-ticket', { headers: { cookie } });
  assert.equal(t.status, 200);
  const { ticket } = await t.json();
  const ws = new WebSocket(base.replace(/^http/, 'ws') + '/api/ws?ticket=' + encodeURIComponent(ticket));
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const waiting = new Map();
  const notes = [];
  ws.raw = [];
  ws.on('message', (data) => {
    ws.raw.push(data.toString());
    const m = JSON.parse(data.toString());
    if (m.id !== undefined && !m.method && waiting.has(JSON.stringify(m.id))) {
      waiting.get(JSON.stringify(m.id))(m);
      waiting.delete(JSON.stringify(m.id));
    } else if (m.method) {
      notes.push(m);
    }
  });
  ws.closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
  ws.request = (id, method, params) => new Promise((resolve) => {
    waiting.set(JSON.stringify(id), resolve);
    ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
  });
  ws.notes = notes;
  return ws;
}

// An upgrade attempt that is expected to be refused: its status and body.
function wsAttempt(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url.replace(/^http/, 'ws'), { headers });
    ws.once('open', () => { ws.close(); reject(new Error('upgraded')); });
    ws.once('error', () => {});
    ws.once('unexpected-response', (req, res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, json: async () => JSON.parse(text), text: async () => text }));
    });
  });
}

test('pairing road: code, confirmation, one-time token, session cookie, digest-only state file', async () => {
  const h = await start();
  try {
    const port = await freePort();
    const st = await h.call('enable', { port });
    assert.equal(st.enabled, true);
    assert.deepEqual(st.urls, [`http://127.0.0.1:${port}`]);
    assert.deepEqual(st.tls, { mode: 'plainHttp' });
    const base = st.urls[0];

    const { code } = await h.call('createPairingCode');
    assert.match(code, /^[A-Z2-7]{8}$/);
    const begun = await post(base, '/api/pair', { code: `  ${code.toLowerCase()} `, deviceName: ' Pixel ' });
    assert.equal(begun.status, 200, JSON.stringify(begun.body));
    assert.match(begun.body.confirmationCode, /^\d{6}$/);
    assert.deepEqual(Object.keys(begun.body), ['attemptToken', 'confirmationCode', 'expiresAt', 'pairingId']);

    for (let i = 0; i < 2; i++) {
      const pending = await post(base, '/api/pair/complete', { attemptToken: begun.body.attemptToken });
      assert.equal(pending.status, 202);
      assert.deepEqual(pending.body, { status: 'pending' });
    }
    const status = await h.call('status');
    assert.equal(status.pendingPairings.length, 1);
    assert.equal(status.pendingPairings[0].deviceName, 'Pixel');

    const spaced = begun.body.confirmationCode.split('').join(' \u00a0');
    const confirmed = await h.call('confirmPairing', { pairingId: ` ${begun.body.pairingId} `, code: spaced });
    assert.equal(confirmed.devices.length, 1);
    assert.equal(confirmed.devices[0].name, 'Pixel');
    // The status shows whole seconds; the state file keeps the fraction.
    const whole = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/;
    assert.match(confirmed.devices[0].createdAt, whole);
    assert.match(confirmed.devices[0].lastSeenAt, whole);

    const done = await post(base, '/api/pair/complete', { attemptToken: begun.body.attemptToken });
    assert.equal(done.status, 200);
    assert.match(done.body.deviceToken, /^[A-Za-z0-9_-]{43}$/);
    const again = await post(base, '/api/pair/complete', { attemptToken: begun.body.attemptToken });
    assert.equal(again.status, 401);
    assert.deepEqual(again.body, { error: 'unknown or expired pairing request' });

    const file = JSON.parse(fs.readFileSync(h.statePath, 'utf8'));
    const digest = crypto.createHash('sha256').update(done.body.deviceToken).digest('hex');
    assert.equal(file.devices[0].tokenHash, digest);
    assert.match(file.devices[0].createdAt, /:\d\d\.\d+(Z|[+-]\d\d:\d\d)$/);
    assert.ok(!fs.readFileSync(h.statePath, 'utf8').includes(done.body.deviceToken));
    assert.equal(fs.statSync(h.statePath).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.dirname(h.statePath)).mode & 0o777, 0o700);

    const session = await post(base, '/api/session', { deviceToken: done.body.deviceToken });
    assert.equal(session.status, 200);
    const cookie = session.headers.get('set-cookie');
    assert.match(cookie, /^quillmar_remote_session=[A-Za-z0-9_-]{43}; Path=\/; Max-Age=43200; HttpOnly; SameSite=Strict$/);
    const me = await fetch(base + '/api/me', { headers: { cookie: cookie.split(';')[0] } });
    assert.equal(me.status, 200);
    const meBody = await me.json();
    assert.equal(meBody.authenticated, true);
    assert.equal(meBody.deviceId, done.body.deviceId);
    assert.ok(!('squillmar' in meBody));
  } finally {
    await h.stop();
  }
});

test('what a phone without a valid pairing gets', async () => {
  const h = await start();
  try {
    const port = await freePort();
    const base = (await h.call('enable', { port })).urls[0];
    const foreign = { origin: 'http://evil.example' };
    const cases = [
      ['GET /api/me', () => fetch(base + '/api/me'), 401, { authenticated: false }],
      ['GET /api/ws-ticket', () => fetch(base + '/api/ws-ticket'), 401, { error: 'authentication required' }],
      ['GET /api/file', () => fetch(base + '/api/file?path=/etc/hostname'), 401, { error: 'authentication required' }],
      ['upgrade /api/ws without ticket', () => wsAttempt(base + '/api/ws'), 401, { error: 'authentication required' }],
      ['upgrade /api/ws bad ticket', () => wsAttempt(base + '/api/ws?ticket=nope'), 401, { error: 'authentication required' }],
      ['POST /api/pair foreign origin', () => fetch(base + '/api/pair', { method: 'POST', headers: foreign, body: '{}' }), 403, { error: 'cross-origin request rejected' }],
      ['POST /api/pair/complete foreign origin', () => fetch(base + '/api/pair/complete', { method: 'POST', headers: foreign, body: '{}' }), 403, { error: 'cross-origin request rejected' }],
      ['POST /api/session foreign origin', () => fetch(base + '/api/session', { method: 'POST', headers: foreign, body: '{}' }), 403, { error: 'cross-origin request rejected' }],
      ['POST /api/pair wrong code', () => fetch(base + '/api/pair', { method: 'POST', body: '{"code":"AAAAAAAA"}' }), 401, { error: 'invalid or expired pairing code' }],
      ['POST /api/session unknown token', () => fetch(base + '/api/session', { method: 'POST', body: '{"deviceToken":"x"}' }), 401, { error: 'unknown device token' }],
      ['POST /api/pair body over 1 MiB', () => fetch(base + '/api/pair', { method: 'POST', body: JSON.stringify({ code: 'A'.repeat(1 << 20) }) }), 400, { error: 'invalid JSON body' }],
      ['POST /api/pair not JSON', () => fetch(base + '/api/pair', { method: 'POST', body: 'nope' }), 400, { error: 'invalid JSON body' }],
      ['GET /ca.crt on loopback', () => fetch(base + '/ca.crt'), 404, '404 page not found\n'],
    ];
    for (const [name, run, status, body] of cases) {
      const r = await run();
      assert.equal(r.status, status, name);
      if (typeof body === 'string') assert.equal(await r.text(), body, name);
      else assert.deepEqual(await r.json(), body, name);
    }
    // A valid ticket with a foreign Origin is spent and refused with 403;
    // the same ticket then gets 401.
    const phone = await pair(h, base, 'P');
    const { ticket } = await (await fetch(base + '/api/ws-ticket', { headers: { cookie: phone.cookie } })).json();
    assert.equal((await wsAttempt(base + '/api/ws?ticket=' + ticket, foreign)).status, 403);
    assert.equal((await wsAttempt(base + '/api/ws?ticket=' + ticket)).status, 401);
    // GET "/api/pair" belongs to the web client, not to the POST route.
    const page = await fetch(base + '/api/pair');
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
  } finally {
    await h.stop();
  }
});

test('ten wrong codes lock both pairing steps', async () => {
  const h = await start();
  try {
    const port = await freePort();
    const base = (await h.call('enable', { port })).urls[0];
    const { code } = await h.call('createPairingCode');
    for (let i = 0; i < 10; i++) assert.equal((await post(base, '/api/pair', { code: 'WRONG' + i })).status, 401);
    const locked = await post(base, '/api/pair', { code });
    assert.equal(locked.status, 401);
    assert.match(locked.body.error, /^pairing locked, retry after (5m0s|4m5\ds)$/);
    await assert.rejects(h.call('confirmPairing', { pairingId: 'x', code: '123456' }), /pairing locked, retry after/);
  } finally {
    await h.stop();
  }
});

test('phones over the socket: refusals, shared ids, notifications, terminals, revocation', async () => {
  const h = await start();
  try {
    const port = await freePort();
    const base = (await h.call('enable', { port })).urls[0];
    const a = await pair(h, base, 'A');
    const b = await pair(h, base, 'B');
    const pa = await openPhone(base, a.cookie);
    const pb = await openPhone(base, b.cookie);

    for (const method of ['initialize', 'initialized', 'shutdown', 'exit', 'quillmar/remoteAccess/status']) {
      const r = await pa.request(99, method, {});
      assert.deepEqual(r.error, { code: -32601, message: `method not available over remote access: ${method}` }, method);
    }
    const unknown = await pa.request(98, 'quillmar/noSuchMethod', {});
    assert.equal(unknown.error.code, -32601);
    assert.equal(unknown.error.message, 'method not supported: quillmar/noSuchMethod');

    // Serial messages run one at a time in arrival order: their answers
    // come back in that order.
    const before = pa.raw.length;
    const burst = [];
    for (let i = 0; i < 50; i++) burst.push(pa.request(1000 + i, `$/serial/${i}`, {}));
    await Promise.all(burst);
    const ids = pa.raw.slice(before).map((r) => JSON.parse(r).id).filter((id) => id >= 1000);
    assert.deepEqual(ids, Array.from({ length: 50 }, (_, i) => 1000 + i));

    // Both phones use id 1 at once; each gets its own answer.
    const [ra, rb] = await Promise.all([pa.request(1, 'quillmar/hello', {}), pb.request(1, 'quillmar/hello', {})]);
    assert.ok(ra.result && rb.result, JSON.stringify([ra, rb]));
    assert.equal(pa.raw.at(-1).endsWith('\n'), true);

    // A cancellation of 7 from phone A reaches only A's numeric id 7: not
    // A's text id "7", not B's 7. (Sent first, it leaves a mark that the
    // request then meets: answered with a null result.)
    await pa.request(50, '$/cancelRequest', { id: 7 });
    const [textSeven, numSeven, otherSeven] = await Promise.all([
      pa.request('7', 'quillmar/hello', {}), pa.request(7, 'quillmar/hello', {}), pb.request(7, 'quillmar/hello', {})]);
    assert.ok(textSeven.result, JSON.stringify(textSeven));
    assert.equal(numSeven.result, null, JSON.stringify(numSeven));
    assert.ok(otherSeven.result, JSON.stringify(otherSeven));

    // Cancellations that name no request are refused with the decoder's words.
    const badCancels = [
      [{ id: true }, 'invalid $/cancelRequest id type bool'],
      [{ id: { n: 7 } }, 'invalid $/cancelRequest id type map[string]interface {}'],
      [{ id: [7] }, 'invalid $/cancelRequest id type []interface {}'],
      [{ id: null }, 'invalid $/cancelRequest id type <nil>'],
      [{}, 'invalid $/cancelRequest id type <nil>'],
      [null, 'invalid $/cancelRequest id type <nil>'],
      [undefined, 'invalid $/cancelRequest params: unexpected end of JSON input'],
      [[7], 'invalid $/cancelRequest params: json: cannot unmarshal array into Go value of type struct { ID interface {} "json:\\"id\\"" }'],
    ];
    for (const [i, [params, message]] of badCancels.entries()) {
      const r = await pa.request(60 + i, '$/cancelRequest', params);
      assert.deepEqual(r.error, { code: -32602, message }, JSON.stringify(params));
    }

    const st = await h.call('status');
    assert.equal(st.connectedClients, 2);
    assert.ok(st.devices.every((d) => d.connected));

    // A terminal one phone opens streams to it; the other attaches it.
    const made = await pa.request(2, 'quillmar/remoteTerminal/create', { cwd: os.tmpdir(), cols: 80, rows: 24 });
    assert.ok(made.result, JSON.stringify(made));
    const terminalId = made.result.id ?? made.result.terminal?.id ?? made.result.tab?.id;
    assert.ok(terminalId, JSON.stringify(made.result));
    await pa.request(3, 'quillmar/remoteTerminal/write', { terminalId, data: 'echo phone-$((40+2))\n' });
    await until(() => pa.notes.some((n) => n.method === 'quillmar/remoteTerminal/didWrite' && n.params.data.includes('phone-42')), 'terminal output on phone A');
    const att = await pb.request(4, 'quillmar/remoteTerminal/attach', { sessions: [{ terminalId, seq: 0 }] });
    assert.ok(att.result, JSON.stringify(att));
    await pa.request(5, 'quillmar/remoteTerminal/delete', { terminalId });

    // Revoking A closes A's socket only.
    await h.call('revokeDevice', { deviceId: a.deviceId });
    const code = await pa.closed;
    assert.ok(code >= 1000);
    const still = await pb.request(6, 'quillmar/hello', {});
    assert.ok(still.result);
    const me = await fetch(base + '/api/me', { headers: { cookie: a.cookie } });
    assert.equal(me.status, 401);
    pb.close();
  } finally {
    await h.stop();
  }
});

test('a phone that closes its socket no longer counts as showing a conversation', async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-remote-work-'));
  const agent = { type: 'custom', command: process.execPath, args: [path.resolve('agents/proxy-agent.mjs')] };
  const h = await start({}, { agentServers: { test: agent } });
  const nav = (m, p) => h.conn.sendRequest(`quillmar/acpNav/${m}`, p);
  const acp = (m, p) => h.conn.sendRequest(`quillmar/acp/${m}`, { agentServer: 'test', ...p });
  const unread = async () => (await nav('list', {})).conversations.find((c) => c.id === 'conv-1').liveStatus?.unread === true;
  try {
    const base = (await h.call('enable', { port: await freePort() })).urls[0];
    const phone = await openPhone(base, (await pair(h, base, 'A')).cookie);
    await nav('upsertConversation', { conversation: { id: 'conv-1', workspacePath: work, agentServer: 'test', cwd: work,
      active: true, archived: false, workingDirectories: [] } });
    await acp('initialize', { protocolVersion: 1 });
    const { sessionId } = await acp('session/new', { cwd: work, mcpServers: [], _meta: { 'quillmar/conversation_id': 'conv-1' } });
    const shown = await phone.request(1, 'quillmar/acpNav/setConversationViewState', { agentServer: 'test', sessionId, active: true });
    assert.equal(shown.error, undefined);
    // The listing, written as text by the method, reaches the phone whole.
    const listed = await phone.request(2, 'quillmar/acpNav/list', {});
    assert.deepEqual(listed.result, await nav('list', {}));
    assert.equal(listed.result.conversations[0].id, 'conv-1');

    // The phone shows it: a finished turn leaves it read.
    await acp('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'hi' }] });
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await unread(), false);

    // Once the phone's connection is gone, nobody shows it.
    phone.close();
    await phone.closed;
    await until(async () => {
      await acp('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'hi' }] });
      return unread();
    }, 'unread after the phone left');
  } finally {
    await h.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('a phone that never answers pings is dropped at the shortened pong limit', async () => {
  const h = await start({ QUILLMAR_REMOTE_PONG_TIMEOUT_MS: '600' });
  try {
    const port = await freePort();
    const base = (await h.call('enable', { port })).urls[0];
    const a = await pair(h, base, 'A');
    const t = await (await fetch(base + '/api/ws-ticket', { headers: { cookie: a.cookie } })).json();
    const ws = new WebSocket(base.replace(/^http/, 'ws') + '/api/ws?ticket=' + t.ticket, { autoPong: false });
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    const t0 = Date.now();
    await new Promise((resolve) => ws.once('close', resolve));
    assert.ok(Date.now() - t0 < 5000);
  } finally {
    await h.stop();
  }
});

test('lifecycle: port rules, unknown bind, auto-start, disable clears it', async () => {
  const h = await start();
  try {
    await assert.rejects(h.call('enable', { bind: 'wifi' }),
      { message: 'remoteaccess: unknown bind mode "wifi" (want "loopback", "tailscale" or "all")' });
    await assert.rejects(h.call('createPairingCode'), { message: 'remote access is not enabled' });
    await assert.rejects(h.call('setAutoStart', { autoStart: true }), /unknown bind mode ""/);
    const off = await h.call('status');
    assert.equal(off.enabled, false);
    assert.deepEqual(off.devices, []);
    assert.ok(!('urls' in off) && !('tls' in off) && !('bind' in off));
    assert.ok('tailscale' in off);
    const port = await freePort();
    await h.call('enable', { port });
    const twice = await h.call('enable', { port });
    assert.equal(twice.enabled, true);
    const auto = await h.call('setAutoStart', { autoStart: true, bind: 'loopback' });
    assert.equal(auto.autoStart, true);
    assert.equal(auto.autoStartBind, 'loopback');
    const disabled = await h.call('disable');
    assert.equal(disabled.enabled, false);
    assert.equal(disabled.autoStart, false);
    await assert.rejects(fetch(`http://127.0.0.1:${port}/`));
  } finally {
    await h.stop();
  }
});

test('auto-start at launch, and a malformed state file gives -32011 while terminals work', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-remote-'));
  const statePath = path.join(dir, 'remote-access.json');
  const port = await freePort();
  fs.writeFileSync(statePath, JSON.stringify({ devices: [], autoStart: true }));
  let h = await start({ QUILLMAR_REMOTE_ACCESS_STATE: statePath, QUILLMAR_REMOTE_PORT: String(port) });
  try {
    await until(async () => (await h.call('status')).enabled, 'auto-start');
    const r = await fetch(`http://127.0.0.1:${port}/`);
    assert.equal(r.status, 200);
  } finally {
    await h.stop();
  }
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(statePath, '{not json');
  h = await start({ QUILLMAR_REMOTE_ACCESS_STATE: statePath });
  try {
    await assert.rejects(h.call('status'), (e) => e.code === -32011 &&
      e.message === 'remote access is unavailable (state directory could not be initialized)');
    const list = await h.conn.sendRequest('quillmar/remoteTerminal/list', {});
    assert.ok(list);
  } finally {
    await h.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

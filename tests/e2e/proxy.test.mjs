// The agent server proxy against a real SDK agent: sessions, prompt turns
// and their streamed updates, restarts and exits, turn ids, cancel with a
// pending permission, steering refused by the agent, agent errors, set mode
// and bad params.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStdio } from './lib/helper.mjs';

const AGENT = path.resolve('agents/proxy-agent.mjs');
const ACP = 'quillmar/acp/';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(pred, what, ms = 10000) {
  const start = Date.now();
  while (!(await pred())) {
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// A helper on stdio whose "test" agent server is the proxy agent, with a
// workspace folder, and the notifications it receives.
async function start(extraEnv = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-proxy-'));
  const log = path.join(dir, 'agent.log');
  const folder = path.join(dir, 'work');
  fs.mkdirSync(folder);
  const { child, conn } = startStdio();
  const notes = [];
  conn.onNotification((method, params) => notes.push({ method, params }));
  await conn.sendRequest('initialize', {
    processId: null,
    rootUri: null,
    capabilities: {},
    workspaceFolders: [{ uri: `file://${folder}`, name: 'work' }],
    initializationOptions: {
      agentServers: {
        test: { type: 'custom', command: process.execPath, args: [AGENT], env: { PROXY_AGENT_LOG: log, ...extraEnv } },
      },
    },
  });
  const call = (method, params) => conn.sendRequest(ACP + method, params);
  const agentLog = () =>
    fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  const received = (m) => agentLog().filter((r) => r.method === m);
  const close = async () => {
    try {
      await conn.sendRequest('shutdown');
      conn.sendNotification('exit');
    } catch {}
    await Promise.race([child.exited, sleep(5000)]);
    if (child.exitCode === null) child.kill('SIGKILL');
    conn.dispose();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { conn, call, notes, agentLog, received, folder, dir, close };
}

const text = (t) => ({ type: 'text', text: t });
const inner = (n) => n.params?.message;
const agentUpdates = (notes) =>
  notes.filter((n) => n.method === 'quillmar/jsonrpc/notify' && inner(n)?.method === 'session/update');
const exits = (notes) => notes.filter((n) => n.method === 'quillmar/acp/serverDidExit');

test('sessions: cwd substitution, sessionResolved, one start, streamed updates in order', async () => {
  const h = await start();
  try {
    const init = await h.call('initialize', { agentServer: 'test', protocolVersion: 1 });
    assert.equal(init.agentInfo.name, 'proxy-agent');
    const again = await h.call('initialize', { agentServer: 'test', protocolVersion: 1 });
    assert.deepEqual(again, init);
    assert.equal(h.received('initialize').length, 1, 'a second initialize asks the agent nothing');

    const created = await h.call('session/new', { agentServer: 'test', cwd: '/', mcpServers: [] });
    assert.equal(created.sessionId, 'sess-1');
    assert.equal(h.received('session/new')[0].params.cwd, h.folder);
    await until(() => h.notes.some((n) => n.method === 'quillmar/mcpServers/sessionResolved'), 'sessionResolved');
    const resolved = h.notes.find((n) => n.method === 'quillmar/mcpServers/sessionResolved').params;
    assert.deepEqual(resolved, { agentServer: 'test', sessionId: 'sess-1', injected: [], unavailable: null });

    const reply = await h.call('session/prompt', {
      agentServer: 'test', sessionId: 'sess-1', prompt: [text('stream 5'), text('two'), text('three')],
    });
    assert.equal(reply.stopReason, 'end_turn');
    await until(() => agentUpdates(h.notes).length >= 5, 'five updates');
    await sleep(100);
    const got = agentUpdates(h.notes);
    assert.equal(got.length, 5, 'each update arrives once');
    got.forEach((n, i) => {
      assert.equal(n.params.agentServer, 'test');
      assert.equal(inner(n).jsonrpc, '2.0');
      assert.equal(inner(n).params.update.content.text, `chunk ${i}`);
    });
    assert.deepEqual(h.received('session/prompt')[0].params.prompt.map((b) => b.text), ['stream 5', 'two', 'three']);
  } finally {
    await h.close();
  }
});

test('restart and exits: one serverDidExit each, not initialized, session/new restarts', async () => {
  const h = await start();
  try {
    await h.call('initialize', { agentServer: 'test', protocolVersion: 1 });
    await h.call('session/new', { agentServer: 'test', cwd: h.folder, mcpServers: [] });
    assert.deepEqual(await h.call('server/restart', { agentServer: 'test' }), {});
    await until(() => exits(h.notes).length === 1, 'serverDidExit');
    assert.deepEqual(exits(h.notes)[0].params, { agentServer: 'test' });
    await assert.rejects(h.call('session/prompt', { agentServer: 'test', sessionId: 'sess-1', prompt: [text('hi')] }),
      (e) => e.message === 'acpproxy: not initialized; call initialize first');
    const created = await h.call('session/new', { agentServer: 'test', cwd: h.folder, mcpServers: [] });
    assert.equal(created.sessionId, 'sess-1', 'a fresh agent process');
    assert.equal(h.received('initialize').length, 2);

    await assert.rejects(h.call('session/prompt', { agentServer: 'test', sessionId: 'sess-1', prompt: [text('exit 3')] }));
    await until(() => exits(h.notes).length === 2, 'second serverDidExit');
    await sleep(200);
    assert.equal(exits(h.notes).length, 2);
    assert.deepEqual(exits(h.notes)[1].params, { agentServer: 'test', error: 'exit status 3' });
  } finally {
    await h.close();
  }
});

test('ordering: replayed history before the load reply, goal-control updates before its reply', async () => {
  const h = await start();
  try {
    await h.call('initialize', { agentServer: 'test', protocolVersion: 1 });
    await h.call('session/load', { agentServer: 'test', sessionId: 'old', cwd: h.folder, mcpServers: [] });
    const history = agentUpdates(h.notes).map((n) => inner(n).params.update.content.text);
    assert.deepEqual(history, ['history 0', 'history 1', 'history 2']);
    assert.deepEqual(await h.call('_codex/session/goal_control', { agentServer: 'test', sessionId: 'old', action: 'pause' }), {});
    const goal = agentUpdates(h.notes).map((n) => inner(n).params.update.content.text).filter((t) => t.startsWith('goal'));
    assert.deepEqual(goal, ['goal 0', 'goal 1']);
    await assert.rejects(h.call('_codex/session/goal_control', { agentServer: 'nope', sessionId: 'old', action: 'Pause' }),
      (e) => e.message === 'acpproxy: codex goal control: unsupported action "Pause"');
  } finally {
    await h.close();
  }
});

test('ordering: a prompt sent while its session loads reaches the agent after the load has answered', async () => {
  const h = await start();
  try {
    await h.call('initialize', { agentServer: 'test', protocolVersion: 1 });
    const load = h.call('session/load', { agentServer: 'test', sessionId: 'old', cwd: h.folder, mcpServers: [] });
    await until(() => h.received('session/load').length === 1, 'the load at the agent');
    const prompt = h.call('session/prompt', { agentServer: 'test', sessionId: 'old', prompt: [text('hi')] });
    await load;
    assert.deepEqual(await prompt, { stopReason: 'end_turn' });
    assert.deepEqual(h.agentLog().map((r) => r.method).filter((m) => m.startsWith('session/')),
      ['session/load', 'session/load answered', 'session/prompt']);
  } finally {
    await h.close();
  }
});

test('turn ids: duplicates share one agent prompt, the cache outlives a restart, busy sessions', async () => {
  const h = await start();
  try {
    await h.call('initialize', { agentServer: 'test', protocolVersion: 1 });
    await h.call('session/new', { agentServer: 'test', cwd: h.folder, mcpServers: [] });
    const p = (t, meta) => h.call('session/prompt', {
      agentServer: 'test', sessionId: 'sess-1', prompt: [text(t)], ...(meta ? { _meta: meta } : {}),
    });
    const first = p('slow 300', { 'quillmar/turnId': 'turn-a' });
    await until(() => h.received('session/prompt').length === 1, 'first prompt');
    const dup = p('slow 300', { 'quillmar/turnId': 'turn-a' });
    await assert.rejects(p('other'), (e) =>
      e.message === 'a turn is already running in this conversation; wait for it to finish or stop it first');
    assert.deepEqual(await dup, await first);
    assert.equal(h.received('session/prompt').length, 1);

    // Staggered pairs: the repeat arrives around the end of its turn.
    for (let i = 0; i < 4; i++) {
      const id = `turn-s${i}`;
      const a = p('slow 50', { 'quillmar/turnId': id });
      await sleep(40 + i * 5);
      const b = p('slow 50', { 'quillmar/turnId': id });
      assert.deepEqual(await b, await a);
    }
    assert.equal(h.received('session/prompt').length, 5, 'each staggered pair reached the agent once');

    await h.call('server/restart', { agentServer: 'test' });
    assert.deepEqual(await p('slow 300', { 'quillmar/turnId': 'turn-a' }), await first);
    assert.equal(h.received('session/prompt').length, 5);
  } finally {
    await h.close();
  }
});

test('cancel, steering refused, agent errors, set mode', async () => {
  const h = await start();
  try {
    await h.call('initialize', { agentServer: 'test', protocolVersion: 1 });
    await h.call('session/new', { agentServer: 'test', cwd: h.folder, mcpServers: [] });
    // A pending permission of the session: cancel without a session id
    // drops it and sends session/cancel with the session id only.
    const turn = h.call('session/prompt', { agentServer: 'test', sessionId: 'sess-1', prompt: [text('ask')] });
    await until(async () => (await h.call('approvals/list', {})).pending.length === 1, 'pending permission');
    await h.call('session/cancel', { agentServer: 'test', _meta: { x: 1 } });
    await until(() => h.received('session/cancel').length === 1, 'session/cancel');
    assert.deepEqual(h.received('session/cancel')[0].params, { sessionId: 'sess-1' });
    assert.deepEqual(await h.call('approvals/list', {}), { pending: [] });
    assert.equal((await turn).stopReason, 'cancelled');

    await assert.rejects(
      h.call('_session/steering', { agentServer: 'test', sessionId: 'sess-1', prompt: [text('more')] }),
      (e) => e.code === -32601);
    await assert.rejects(
      h.call('session/prompt', { agentServer: 'test', sessionId: 'sess-1', prompt: [text('fail')] }),
      (e) => e.code === -32042 && e.message === 'agent refused' && e.data?.reason === 'because');

    assert.deepEqual(await h.call('session/set_mode', { agentServer: 'test', modeId: 'ask', _meta: { k: 'v' } }), {});
    assert.deepEqual(h.received('session/set_mode')[0].params, { sessionId: 'sess-1', modeId: 'ask' });
  } finally {
    await h.close();
  }
});

test('bad params: -32602 and nothing started', async () => {
  const h = await start();
  try {
    for (const params of [[1, 2], { agentServer: 7 }]) {
      for (const m of ['initialize', 'session/new', 'session/prompt']) {
        await assert.rejects(h.call(m, params), (e) => e.code === -32602, `${m} ${JSON.stringify(params)}`);
      }
    }
    await assert.rejects(h.call('initialize', { agentServer: 'missing' }),
      (e) => e.message === 'acpproxy: unknown agent server "missing"');
    assert.equal(h.agentLog().length, 0);
  } finally {
    await h.close();
  }
});

test('claude stand-in: logged out fails the probe session, a positive answer is checked once', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-claude-'));
  const authFile = path.join(dir, 'status.json');
  const runsFile = path.join(dir, 'runs');
  const runs = () => (fs.existsSync(runsFile) ? fs.readFileSync(runsFile, 'utf8').split('\n').filter(Boolean).length : 0);
  const h = await start({ PROXY_AGENT_CLAUDE: '1', PROXY_AGENT_AUTH_FILE: authFile, PROXY_AGENT_AUTH_RUNS: runsFile });
  const probe = () => h.call('session/new', {
    agentServer: 'test', cwd: h.folder, mcpServers: [], _meta: { 'quillmar/configProbe': true },
  });
  try {
    await h.call('initialize', { agentServer: 'test', protocolVersion: 1 });
    fs.writeFileSync(authFile, JSON.stringify({ loggedIn: false, apiProvider: 'firstParty' }));
    await assert.rejects(probe(), (e) => e.code === -32000 && e.message === 'Authentication required' &&
      e.data?.message === 'Log in to Claude to start a session.');
    assert.equal(runs(), 1);

    fs.writeFileSync(authFile, 'not json');
    assert.ok((await probe()).sessionId);
    assert.equal(runs(), 2, 'an unclear answer leaves the agent unverified');

    fs.writeFileSync(authFile, JSON.stringify({ loggedIn: true }));
    assert.ok((await probe()).sessionId);
    assert.equal(runs(), 3);
    assert.ok((await probe()).sessionId);
    assert.ok((await h.call('session/new', { agentServer: 'test', cwd: h.folder, mcpServers: [] })).sessionId);
    assert.equal(runs(), 3, 'a verified agent process is not probed again');
  } finally {
    await h.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

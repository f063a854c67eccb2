// The agent server proxy against a real SDK agent: sessions, prompt turns
// and their streamed updates through the session log, restarts and exits,
// turn ids, cancel with a pending permission and the approvals notices,
// steering refused by the agent, agent errors, set mode, bound
// conversations and handoffs, the user's MCP connectors, the "local" agent's
// inference endpoint, and bad params.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startStdio } from './lib/helper.mjs';
import { sleep, until } from './lib/wait.mjs';

const AGENT = path.resolve('agents/proxy-agent.mjs');
const ACP = 'quillmar/acp/';

// A helper on stdio whose "test" agent server is the proxy agent, with a
// workspace folder, and the notifications it receives. extraEnv goes to the
// agent; `more` names further agent servers running the proxy agent (each
// logging to its own file), the helper's environment and the host.
async function start(extraEnv = {}, { more = [], helperEnv = {}, host } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-proxy-'));
  const log = path.join(dir, 'agent.log');
  const folder = path.join(dir, 'work');
  fs.mkdirSync(folder);
  const logOf = (name) => (name === 'test' ? log : path.join(dir, `${name}.log`));
  const servers = {};
  for (const name of ['test', ...more]) {
    servers[name] = { type: 'custom', command: process.execPath, args: [AGENT], env: { PROXY_AGENT_LOG: logOf(name), ...extraEnv } };
  }
  const { child, conn } = startStdio([], helperEnv);
  const notes = [];
  conn.onNotification((method, params) => notes.push({ method, params }));
  await conn.sendRequest('initialize', {
    processId: null,
    rootUri: null,
    capabilities: {},
    workspaceFolders: [{ uri: `file://${folder}`, name: 'work' }],
    initializationOptions: { agentServers: servers, ...(host ? { corvelHost: host } : {}) },
  });
  const call = (method, params) => conn.sendRequest(ACP + method, params);
  const agentLog = (name = 'test') => {
    const file = logOf(name);
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  };
  const received = (m, name = 'test') => agentLog(name).filter((r) => r.method === m);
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
    // The turn's end follows every update, so a repeated update would be in
    // by then.
    const turnEnded = (n) => n.method === 'quillmar/jsonrpc/notify' && inner(n)?.method === 'quillmar/acp/turn_ended';
    await until(() => h.notes.some(turnEnded), 'turn end');
    const got = agentUpdates(h.notes);
    assert.equal(got.length, 5, 'each update arrives once');
    got.forEach((n, i) => {
      assert.equal(n.params.agentServer, 'test');
      assert.equal(inner(n).jsonrpc, '2.0');
      assert.equal(inner(n).params.update.content.text, `chunk ${i}`);
    });
    assert.deepEqual(h.received('session/prompt')[0].params.prompt.map((b) => b.text), ['stream 5', 'two', 'three']);

    // Every update reached the app through the session log: one epoch,
    // consecutive numbers, and the turn's end numbered after the last update.
    const logged = h.notes.filter((n) => n.method === 'quillmar/jsonrpc/notify');
    assert.equal(logged.length, 6);
    assert.ok(turnEnded(logged.at(-1)));
    assert.deepEqual(inner(logged.at(-1)).params, { sessionId: 'sess-1' });
    const epoch = logged[0].params.sessionEpoch;
    assert.match(epoch, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    logged.forEach((n, i) => {
      assert.equal(n.params.sessionEpoch, epoch);
      assert.equal(n.params.sessionSeq, logged[0].params.sessionSeq + i);
    });
    assert.ok(!h.notes.some((n) => n.method === 'quillmar/acp/turn_ended'), 'no unnumbered turn end');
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
    // Each change of the approvals store was announced with the whole
    // pending set; the empty set as [].
    const announced = h.notes.filter((n) => n.method === 'quillmar/acp/approvals/didChange').map((n) => n.params.pending);
    assert.deepEqual(announced.map((p) => p.length), [1, 0]);
    assert.equal(announced[0][0].agentServer, 'test');
    assert.equal(announced[0][0].sessionId, 'sess-1');
    assert.deepEqual(announced[1], []);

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

test('conversations: a bound session\'s turn shows as working, then unread; a handoff moves it to the target agent', async () => {
  const h = await start({}, { more: ['other'] });
  const NAV = 'quillmar/acpNav/';
  const nav = (m, p) => h.conn.sendRequest(NAV + m, p);
  const listed = async () => (await nav('list', {})).conversations.find((c) => c.id === 'conv-1');
  const newSession = (agentServer, meta) => h.call('session/new', { agentServer, cwd: h.folder, mcpServers: [], _meta: meta });
  try {
    await nav('upsertConversation', { conversation: { id: 'conv-1', workspacePath: h.folder, agentServer: 'test',
      cwd: h.folder, active: true, archived: false, workingDirectories: [] } });
    await h.call('initialize', { agentServer: 'test', protocolVersion: 1 });
    await newSession('test', { 'quillmar/conversation_id': 'conv-1' });
    assert.equal((await listed()).sessionId, 'sess-1');

    const turn = h.call('session/prompt', { agentServer: 'test', sessionId: 'sess-1', prompt: [text('slow 300')] });
    await until(async () => (await listed()).liveStatus?.working === true, 'working');
    await turn;
    // No client shows the conversation: the finished turn leaves it unread.
    await until(async () => (await listed()).liveStatus?.unread === true, 'unread');
    assert.equal((await listed()).liveStatus.working, false);
    const pushed = h.notes.filter((n) => n.method === NAV + 'didChange')
      .map((n) => n.params.state.conversations?.find((c) => c.id === 'conv-1')?.liveStatus?.working);
    assert.ok(pushed.includes(true) && pushed.at(-1) === false, `didChange carried the status: ${pushed}`);

    await h.call('initialize', { agentServer: 'other', protocolVersion: 1 });
    await assert.rejects(newSession('other', { 'quillmar/conversation_id': 'conv-1', 'quillmar/handoff_id': 'nope' }),
      (e) => e.message === 'acpproxy: commit conversation handoff: prepared conversation handoff not found');
    await nav('prepareConversationHandoff', { handoffId: 'hand-1', conversationId: 'conv-1', sourceAgentServer: 'test',
      sourceSessionId: 'sess-1', targetAgentServer: 'other', events: [], turns: [], plan: {} });
    const moved = await newSession('other', { 'quillmar/conversation_id': 'conv-1', 'quillmar/handoff_id': 'hand-1' });
    const after = await listed();
    assert.equal(after.agentServer, 'other');
    assert.equal(after.sessionId, moved.sessionId);
    const { legs } = await nav('getConversationHistory', { conversationId: 'conv-1' });
    assert.deepEqual(legs.map((l) => [l.handoffId, l.agentServer, l.sessionId, l.targetAgentServer, l.targetSessionId]),
      [['hand-1', 'test', 'sess-1', 'other', moved.sessionId]]);
  } finally {
    await h.close();
  }
});

test('connectors: enabled ones join every new session, those the agent cannot reach are reported', async () => {
  const h = await start();
  try {
    const upsert = (server) => h.conn.sendRequest('quillmar/mcpServers/upsert', { server });
    await upsert({ name: 'files', enabled: true, command: 'files-mcp', args: ['--root', h.folder], env: { K: 'v' } });
    await upsert({ name: 'remote', enabled: true, url: 'https://mcp.example.test/mcp' });
    await upsert({ name: 'off', enabled: false, command: 'never' });
    await h.call('initialize', { agentServer: 'test', protocolVersion: 1 });
    const created = await h.call('session/new', { agentServer: 'test', cwd: h.folder, mcpServers: [] });
    assert.deepEqual(h.received('session/new')[0].params.mcpServers,
      [{ name: 'files', command: 'files-mcp', args: ['--root', h.folder], env: [{ name: 'K', value: 'v' }] }]);
    await until(() => h.notes.some((n) => n.method === 'quillmar/mcpServers/sessionResolved'), 'sessionResolved');
    const resolved = h.notes.find((n) => n.method === 'quillmar/mcpServers/sessionResolved').params;
    assert.equal(resolved.sessionId, created.sessionId);
    assert.deepEqual(resolved.injected.map((s) => s.serverName), ['files']);
    assert.deepEqual(resolved.unavailable.map((s) => [s.serverName, s.reason]), [['remote', 'unsupported_transport']]);
  } finally {
    await h.close();
  }
});

test('local: the agent server "local" gets the inference endpoint in its environment and restarts when it is not ready', async () => {
  const probes = [];
  let healthy = true;
  const endpoint = http.createServer((req, res) => {
    probes.push(req.url);
    res.writeHead(healthy ? 200 : 503, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ object: 'list', data: [] }));
  });
  await new Promise((r) => endpoint.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${endpoint.address().port}`;
  const h = await start({}, { more: ['local'], host: 'desktop', helperEnv: {
    QUILLMAR_LOCAL_INFERENCE_BASE_URL: base, QUILLMAR_LOCAL_INFERENCE_API_KEY: 'k-1',
    QUILLMAR_LOCAL_INFERENCE_MODEL: 'acme/tiny' } });
  try {
    await h.call('initialize', { agentServer: 'local', protocolVersion: 1 });
    const env = h.received('initialize', 'local')[0].env;
    assert.equal(env.QUILLMAR_STANDALONE_BASE_URL, base);
    assert.equal(env.QUILLMAR_API_KEY, 'k-1');
    assert.equal(env.QUILLMAR_STANDALONE_MODEL, 'acme/tiny');
    await h.call('initialize', { agentServer: 'test', protocolVersion: 1 });
    assert.equal(h.received('initialize')[0].env.QUILLMAR_STANDALONE_BASE_URL, undefined, 'only "local" gets it');

    // A session call on a running "local" asks the endpoint first; a failed
    // answer restarts the agent before the call goes on.
    await h.call('session/new', { agentServer: 'local', cwd: h.folder, mcpServers: [] });
    assert.ok(probes.includes('/v1/models'));
    assert.equal(h.received('initialize', 'local').length, 1);
    healthy = false;
    await h.call('session/new', { agentServer: 'local', cwd: h.folder, mcpServers: [] });
    assert.equal(h.received('initialize', 'local').length, 2, 'restarted after the failed probe');
  } finally {
    await h.close();
    endpoint.close();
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

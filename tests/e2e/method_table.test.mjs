// The whole method table on the wire: every served name answers minimal
// params with a result or its own error (never "method not supported"), a
// name that differs only in letter case is unknown, the client-side names
// refuse to be called, and the flags show: "quillmar/acp/session/list" waits
// behind a slow serialized message while a prompt starts at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStdio, freePort } from './lib/helper.mjs';
import { sleep, until } from './lib/wait.mjs';

const AGENT = path.resolve('agents/proxy-agent.mjs');
// Every call is bounded: a method that neither answers nor fails in time is
// a fault of its own.
const CALL_MS = 10000;
function bounded(promise, what, ms = CALL_MS) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`no answer to ${what} in ${ms} ms`)), ms); }),
  ]);
}

// Outcome of a request: { result } or { code, message }.
async function outcome(conn, method, params) {
  try {
    return { result: await bounded(conn.sendRequest(method, params), method) };
  } catch (e) {
    if (e.code === undefined) throw e;
    return { code: e.code, message: e.message };
  }
}

// A helper on stdio that reaches nothing outside its temporary folders: its
// own home and XDG folders (from startStdio), a file credential store in
// place of the session keyring, model and agent folders of its own, no
// GitHub credential, and every HTTP request sent to a closed loopback port.
async function start(dir, initializationOptions = {}) {
  const off = 'http://127.0.0.1:9';
  const sub = (name) => {
    fs.mkdirSync(path.join(dir, name), { recursive: true });
    return path.join(dir, name);
  };
  const work = sub('work');
  const { child, conn } = startStdio([], {
    DBUS_SESSION_BUS_ADDRESS: undefined, DISPLAY: undefined, XDG_RUNTIME_DIR: sub('run'),
    http_proxy: off, https_proxy: off, all_proxy: off, HTTP_PROXY: off, HTTPS_PROXY: off, ALL_PROXY: off,
    no_proxy: undefined, NO_PROXY: undefined,
    QUILLMAR_LOCAL_INFERENCE_HF_BASE_URL: off, QUILLMAR_VOICE_INPUT_HF_BASE_URL: off,
    QUILLMAR_LOCAL_INFERENCE_BASE_URL: undefined, QUILLMAR_MLX_SIDECAR: undefined, QUILLMAR_WHISPER_SERVER: undefined,
    QUILLMAR_LOCAL_INFERENCE_MODELS_DIR: sub('models'), QUILLMAR_VOICE_INPUT_MODELS_DIR: sub('voice'),
    QUILLMAR_ACP_AGENTS_DIR: sub('agents'), QUILLMAR_REMOTE_ACCESS_STATE: path.join(dir, 'remote-access.json'),
    QUILLMAR_REMOTE_PORT: String(await freePort()), QUILLMAR_SENTRY_DSN: undefined,
    GH_CONFIG_DIR: sub('gh'), GH_TOKEN: undefined, GITHUB_TOKEN: undefined, GH_ENTERPRISE_TOKEN: undefined,
    GITHUB_ENTERPRISE_TOKEN: undefined, GH_HOST: undefined, GH_PROMPT_DISABLED: '1', GH_NO_UPDATE_NOTIFIER: '1',
  }, { cwd: work });
  const notes = [];
  conn.onNotification((method, params) => notes.push({ method, params }));
  await bounded(conn.sendRequest('initialize', {
    processId: null, rootUri: null, capabilities: {},
    workspaceFolders: [{ uri: `file://${work}`, name: 'work' }],
    initializationOptions,
  }), 'initialize');
  const close = async () => {
    child.stdin.end();
    await Promise.race([child.exited, sleep(5000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await child.exited;
    conn.dispose();
  };
  return { child, conn, notes, work, close };
}

// Every served name in table order with minimal params (a function of the
// workspace folder and its file URI) and what it answers: 'result', or the
// code of the error it gives for those params ('any': either). An unknown
// agent server or a missing required member is the error of most rows; the
// rest answer.
const OK = 'result';
const ANY = 'any';
const E = -32603;
const ACP = 'quillmar/acp/';
const agent = { agentServer: 'nobody' };
const SERVED = [
  ['textDocument/didOpen', (w, uri) => ({ textDocument: { uri, languageId: 'plaintext', version: 1, text: 'a' } }), OK],
  ['textDocument/didChange', (w, uri) => ({ textDocument: { uri, version: 2 }, contentChanges: [{ text: 'b' }] }), OK],
  ['textDocument/didClose', (w, uri) => ({ textDocument: { uri } }), OK],
  ['workspace/didChangeWorkspaceFolders', () => ({ event: { added: [], removed: [] } }), OK],
  ['workspace/didChangeWatchedFiles', () => ({ changes: [] }), OK],
  ['workspace/willDeleteFiles', () => ({ files: [] }), OK],
  ['workspace/didDeleteFiles', () => ({ files: [] }), OK],
  ['workspace/didCreateFiles', () => ({ files: [] }), OK],
  ['workspace/didRenameFiles', () => ({ files: [] }), OK],
  ['quillmar/runtimeFiles', () => ({}), OK],
  ['quillmar/searchFiles', () => ({ query: 'a' }), OK],
  ['quillmar/recordTelemetry', () => ({}), OK],
  ['quillmar/hello', () => ({ ping: 'p' }), OK],
  ['quillmar/listSkills', () => ({}), OK],
  ['quillmar/mcpOAuthInitiate', () => ({}), E],
  ['quillmar/mcpOAuthCallback', () => ({ url: '' }), E],
  ['quillmar/deleteMcpSecrets', () => ({}), E],
  ['quillmar/abort', () => ({ operationId: 'op' }), OK],
  ['quillmar/getUserConfig', () => ({}), OK],
  ['quillmar/upsertSecret', () => ({ name: 'x' }), E],
  ['quillmar/deleteSecret', () => ({}), E],
  ['quillmar/listSecrets', () => ({}), OK],
  ['quillmar/getSecret', () => ({}), E],
  ['quillmar/github/worktreeStatuses', (w) => ({ paths: [w] }), OK],
  ['quillmar/github/prDetail', (w) => ({ path: w }), OK],
  ['quillmar/github/authStatus', () => ({}), OK],
  ['quillmar/github/setToken', () => ({ token: '' }), OK],
  ['quillmar/github/prUrl', (w) => ({ path: w }), OK],
  ['quillmar/github/links', (w) => ({ path: w }), OK],
  ['quillmar/github/fetchImage', () => ({ url: '' }), OK],
  ['quillmar/git/status', (w) => ({ path: w }), OK],
  ['quillmar/git/diffFile', (w) => ({ path: w }), E],
  ['quillmar/git/diffOpen', (w) => ({ path: w }), OK],
  ['quillmar/git/diffList', () => ({ sessionId: 'none' }), E],
  ['quillmar/git/diffRead', () => ({ sessionId: 'none' }), E],
  ['quillmar/git/diffContents', () => ({ sessionId: 'none' }), E],
  ['quillmar/git/diffStats', () => ({ sessionId: 'none' }), E],
  ['quillmar/git/diffClose', () => ({ sessionId: 'none' }), OK],
  ['quillmar/git/stage', (w) => ({ path: w, files: [] }), E],
  ['quillmar/git/unstage', (w) => ({ path: w, files: [] }), E],
  ['quillmar/git/discard', (w) => ({ path: w, files: [] }), E],
  ['quillmar/git/commit', (w) => ({ path: w, message: '' }), E],
  ['quillmar/mcpServers/list', () => ({}), OK],
  ['quillmar/mcpServers/upsert', () => ({}), E],
  ['quillmar/mcpServers/delete', () => ({}), E],
  ['quillmar/mcpServers/setEnabled', () => ({}), E],
  ['quillmar/mcpServers/authenticate', () => ({}), E],
  ['quillmar/mcpServers/signOut', () => ({}), E],
  ['quillmar/mcpServers/testConnection', () => ({}), E],
  ['quillmar/mcpServers/testConfig', () => ({}), OK],
  ['quillmar/mcpServers/setTarnServerDisabled', () => ({}), E],
  ['quillmar/localInference/getState', () => ({}), OK],
  ['quillmar/localInference/setDefaultModel', () => ({}), E],
  ['quillmar/localInference/searchModels', () => ({}), OK],
  ['quillmar/localInference/downloadModel', () => ({}), E],
  ['quillmar/localInference/cancelDownload', () => ({}), E],
  ['quillmar/localInference/deleteModel', () => ({}), E],
  ['quillmar/localInference/unloadModel', () => ({}), OK],
  ['quillmar/acpNav/list', () => ({}), OK],
  ['quillmar/acpNav/createChat', () => ({}), E],
  ['quillmar/acpNav/upsertProject', () => ({}), E],
  ['quillmar/acpNav/renameProject', () => ({}), E],
  ['quillmar/acpNav/setProjectCollapsed', () => ({}), E],
  ['quillmar/acpNav/reorderProjects', () => ({ paths: [] }), OK],
  ['quillmar/acpNav/reorderWorktrees', () => ({}), E],
  ['quillmar/acpNav/getProjectSettings', () => ({}), E],
  ['quillmar/acpNav/setProjectSettings', () => ({}), E],
  ['quillmar/acpNav/prepareWorktree', () => ({}), E],
  ['quillmar/acpNav/releasePreparedWorktree', () => ({}), OK],
  ['quillmar/acpNav/createWorktree', () => ({}), E],
  ['quillmar/acpNav/removeProject', () => ({}), E],
  ['quillmar/acpNav/removeWorktree', () => ({}), E],
  ['quillmar/acpNav/upsertConversation', () => ({}), E],
  ['quillmar/acpNav/prepareConversationHandoff', () => ({}), E],
  ['quillmar/acpNav/abortConversationHandoff', () => ({ handoffId: 'none' }), OK],
  ['quillmar/acpNav/getConversationHistory', () => ({ conversationId: 'none' }), OK],
  ['quillmar/acpNav/restoreConversation', () => ({}), E],
  ['quillmar/acpNav/archiveConversation', () => ({ conversationId: 'none' }), OK],
  ['quillmar/acpNav/renameConversation', () => ({}), E],
  ['quillmar/acpNav/deleteConversation', () => ({ agentServer: 'nobody', sessionId: 'none' }), OK],
  ['quillmar/acpNav/listAgentServers', () => ({}), OK],
  ['quillmar/acpNav/checkAgentRuntimes', () => ({}), OK],
  ['quillmar/acpNav/installAgentServer', () => ({ agentServer: 'installed-in-test', config: {} }), ANY],
  ['quillmar/acpNav/setAgentServers', () => ({ agentServers: {} }), ANY],
  ['quillmar/acpNav/getConfigCache', () => ({ agentServer: 'nobody' }), OK],
  ['quillmar/acpNav/upsertConfigCache', () => ({ agentServer: 'nobody' }), OK],
  ['quillmar/acpNav/setConversationViewState', () => ({ conversationId: 'none' }), OK],
  ['quillmar/acpNav/getFileOpener', () => ({}), OK],
  ['quillmar/acpNav/setFileOpener', () => ({ fileOpener: '' }), OK],
  ['quillmar/acpNav/getKeybindings', () => ({}), OK],
  ['quillmar/acpNav/setKeybindings', () => ({ keybindings: {} }), OK],
  ['quillmar/acpNav/getGithubColorMode', () => ({}), OK],
  ['quillmar/acpNav/setGithubColorMode', () => ({ colorMode: '' }), OK],
  [ACP + 'initialize', () => ({ ...agent, protocolVersion: 1 }), E],
  [ACP + 'server/restart', () => agent, E],
  [ACP + 'authenticate', () => ({ ...agent, methodId: 'm' }), E],
  [ACP + 'logout', () => agent, E],
  [ACP + 'session/new', (w) => ({ ...agent, cwd: w, mcpServers: [] }), E],
  [ACP + 'session/load', (w) => ({ ...agent, sessionId: 's', cwd: w, mcpServers: [] }), E],
  [ACP + 'session/resume', (w) => ({ ...agent, sessionId: 's', cwd: w }), E],
  [ACP + 'session/list', () => agent, E],
  [ACP + 'session/prompt', () => ({ ...agent, sessionId: 's', prompt: [] }), E],
  [ACP + '_session/steering', () => ({ ...agent, sessionId: 's', prompt: [] }), E],
  [ACP + '_codex/session/goal_control', () => ({ ...agent, sessionId: 's', action: 'pause' }), E],
  [ACP + 'session/cancel', () => ({ ...agent, sessionId: 's' }), E],
  [ACP + 'session/set_mode', () => ({ ...agent, sessionId: 's', modeId: 'm' }), E],
  [ACP + 'session/set_config_option', () => ({ ...agent, sessionId: 's', configId: 'c', value: 'v' }), E],
  [ACP + 'session/delete', () => ({ ...agent, sessionId: 's' }), E],
  [ACP + 'session/close', () => ({ ...agent, sessionId: 's' }), OK],
  [ACP + '_quillmar/rename_session', () => ({ ...agent, sessionId: 's', title: 't' }), E],
  [ACP + '_quillmar/mcp/settings', () => ({ ...agent, sessionId: 's' }), E],
  [ACP + '_quillmar/mcp/set_server_disabled', () => ({ ...agent, sessionId: 's', serverName: 'm', disabled: true }), E],
  [ACP + '_quillmar/mcp/delete_secrets', () => ({ ...agent, sessionId: 's', serverName: 'm' }), E],
  [ACP + '_quillmar/mcp/authenticate', () => ({ ...agent, sessionId: 's', serverName: 'm' }), E],
  [ACP + '_quillmar/mcp/set_input_variable', () => ({ ...agent, sessionId: 's', name: 'n', value: 'v' }), E],
  [ACP + 'approvals/respond', () => ({ id: 'none', outcome: { outcome: 'cancelled' } }), OK],
  [ACP + 'approvals/list', () => ({}), OK],
  ['quillmar/remote/resume', () => ({ cursors: [] }), OK],
  ['quillmar/remoteAccess/status', () => ({}), OK],
  ['quillmar/remoteAccess/enable', () => ({ bind: 'loopback' }), OK],
  ['quillmar/remoteAccess/disable', () => ({}), OK],
  ['quillmar/remoteAccess/setAutoStart', () => ({ autoStart: false }), OK],
  ['quillmar/remoteAccess/createPairingCode', () => ({}), E],
  ['quillmar/remoteAccess/confirmPairing', () => ({ requestId: 'none', code: '000000' }), E],
  ['quillmar/remoteAccess/revokeDevice', () => ({ deviceId: 'none' }), E],
  ['quillmar/remoteTerminal/create', () => ({}), E],
  ['quillmar/remoteTerminal/write', () => ({ id: 'none', data: 'x' }), E],
  ['quillmar/remoteTerminal/resize', () => ({ id: 'none', cols: 80, rows: 24 }), E],
  ['quillmar/remoteTerminal/clear', () => ({ id: 'none' }), E],
  ['quillmar/remoteTerminal/delete', () => ({ id: 'none' }), OK],
  ['quillmar/remoteTerminal/list', () => ({}), OK],
  ['quillmar/remoteTerminal/closeForPath', (w) => ({ path: w }), OK],
  ['quillmar/remoteTerminal/attach', () => ({}), OK],
  ['quillmar/voiceInput/getState', () => ({}), OK],
  ['quillmar/voiceInput/setModel', () => ({ modelId: 'none' }), E],
  ['quillmar/voiceInput/downloadModel', () => ({}), OK],
  ['quillmar/voiceInput/cancelDownload', () => ({}), OK],
  ['quillmar/voiceInput/deleteModel', () => ({ modelId: 'none' }), E],
  ['quillmar/voiceInput/transcribe', () => ({ audio: '' }), E],
];

// The documented client-side messages: calling one is an error.
const CLIENT_SIDE = [
  'quillmar/acpNav/didChange', 'quillmar/localInference/didChange',
  'quillmar/searchSymbolDefinitions', 'quillmar/searchSymbolDefinitionsresp',
  'quillmar/getDiagnostics', 'quillmar/getDiagnosticsresp', 'quillmar/mcpOAuthURL',
  'quillmar/acp/elicitation/create', 'quillmar/acp/elicitation/createresp',
  'quillmar/acp/approvals/didChange', 'quillmar/acp/compaction_update', 'quillmar/acp/turn_ended',
  'quillmar/mcpServers/didChange',
];

test('every served name answers its minimal params, never -32601', async (t) => {
  // The lists above are the whole table: 139 served names and 13
  // client-side ones, none twice.
  assert.equal(SERVED.length, 139);
  assert.equal(CLIENT_SIDE.length, 13);
  assert.equal(new Set([...SERVED.map(([m]) => m), ...CLIENT_SIDE]).size, 152);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-table-'));
  const h = await start(dir);
  const uri = `file://${path.join(h.work, 'a.txt')}`;
  try {
    // In table order: the document rows open, change and close one file,
    // the remote access server is enabled before it is disabled.
    for (const [method, params, expect] of SERVED) {
      await t.test(method, async () => {
        const got = await outcome(h.conn, method, params(h.work, uri));
        assert.notEqual(got.code, -32601, `${method}: ${got.message}`);
        assert.notEqual(got.code, -32602, `${method} refused its params: ${got.message}`);
        if (expect === OK) assert.ok('result' in got, `${method} failed: ${got.code} ${got.message}`);
        else if (expect !== ANY) assert.equal(got.code, expect, `${method}: ${JSON.stringify(got)}`);
      });
    }
    // The helper is still whole after every row.
    assert.deepEqual(await bounded(h.conn.sendRequest('quillmar/hello', { ping: 'end' }), 'hello'), { pong: 'end' });
  } finally {
    await h.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('names are exact: a change of letter case is unknown, client-side names only fail', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-table-'));
  const h = await start(dir);
  try {
    const known = new Set([...SERVED.map(([m]) => m), ...CLIENT_SIDE]);
    for (const [method] of SERVED) {
      // Flip the case of the first letter after the last slash.
      const i = method.lastIndexOf('/') + 1;
      const c = method[i];
      const variant = method.slice(0, i) + (c === c.toLowerCase() ? c.toUpperCase() : c.toLowerCase()) + method.slice(i + 1);
      assert.ok(!known.has(variant), variant);
      const got = await outcome(h.conn, variant, {});
      assert.deepEqual(got, { code: -32601, message: `method not supported: ${variant}` }, variant);
    }
    // Messages the helper sends, the three answer records among them, are
    // documented in the table but refuse a client's call.
    for (const method of CLIENT_SIDE) {
      const got = await outcome(h.conn, method, {});
      assert.deepEqual(got, { code: -32603, message: 'invalid - client called a server -> client method or notification' },
        method);
    }
  } finally {
    await h.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('flags: session/list waits behind a slow serialized message, a prompt starts at once', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-table-'));
  const log = path.join(dir, 'agent.log');
  const release = path.join(dir, 'release');
  const h = await start(dir, {
    agentServers: {
      test: { type: 'custom', command: process.execPath, args: [AGENT], env: { PROXY_AGENT_LOG: log, PROXY_AGENT_RELEASE: release } },
    },
  });
  const received = () => (fs.existsSync(log)
    ? fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l).method)
    : []);
  const call = (m, p) => bounded(h.conn.sendRequest('quillmar/acp/' + m, { agentServer: 'test', ...p }), m);
  try {
    await call('initialize', { protocolVersion: 1 });
    const { sessionId } = await call('session/new', { cwd: h.work, mcpServers: [] });

    // The first listing is held by the agent until the release file exists.
    const held = call('session/list', { cursor: 'hold' });
    await until(() => received().includes('session/list'), 'the held listing at the agent');
    const queued = call('session/list', {});
    // A prompt is concurrent: it is answered while the listing is held.
    assert.deepEqual(await call('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'hi' }] }),
      { stopReason: 'end_turn' });
    // The second listing is serialized behind the first and has not reached
    // the agent.
    await sleep(300);
    assert.deepEqual(received().filter((m) => m.startsWith('session/list')), ['session/list']);

    fs.writeFileSync(release, '');
    assert.deepEqual(await held, { sessions: [] });
    assert.deepEqual(await queued, { sessions: [] });
    assert.deepEqual(received().filter((m) => m.startsWith('session/')),
      ['session/new', 'session/list', 'session/prompt', 'session/list answered', 'session/list', 'session/list answered']);
  } finally {
    fs.writeFileSync(release, '');
    await h.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

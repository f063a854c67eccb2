// The connector methods through the binary: the connector file, change
// notices, the tarn settings file and connection tests against small local
// MCP servers (stdio children and streamable HTTP on loopback).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import YAML from 'yaml';
import { spawn } from 'node:child_process';
import { freePort, startStdio, stopStdio } from './lib/helper.mjs';
import { sleep } from './lib/wait.mjs';

const FIXTURE = path.resolve('fixtures/stdio-mcp.mjs');
const EVERYTHING = path.resolve('node_modules/@modelcontextprotocol/server-everything/dist/index.js');

// The connector file is checked every WATCH_MS instead of every 2 s; a wait
// for "nothing more comes" lasts a few checks.
const WATCH_MS = 100;
const QUIET_MS = 6 * WATCH_MS;

function start() {
  const h = startStdio([], { QUILLMAR_TEST_WATCH_INTERVAL_MS: String(WATCH_MS) });
  const notes = [];
  h.conn.onNotification('quillmar/mcpServers/didChange', (p) => notes.push({ p, at: Date.now() }));
  h.notes = notes;
  h.configDir = path.join(h.child.home, 'config', 'quillmar');
  h.call = (m, p) => h.conn.sendRequest(m, p);
  return h;
}

async function waitFor(pred, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pred()) return true;
    await sleep(50);
  }
  return pred();
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

const stdioEntry = (name, mode, extra = []) => ({ name, enabled: true, command: process.execPath, args: [FIXTURE, mode, ...extra] });

test('connector methods and their errors', async () => {
  const h = start();
  try {
    assert.deepEqual(await h.call('quillmar/mcpServers/list', {}), { servers: [] });
    assert.deepEqual(await h.call('quillmar/mcpServers/upsert', { server: stdioEntry(' fx ', 'ok') }), {});
    // The notice comes before the reply.
    assert.equal(h.notes.length, 1);
    await h.call('quillmar/mcpServers/upsert', {
      server: { name: 'remote', enabled: false, url: 'https://mcp.example.com/mcp', authMode: 'oauth', oauthAuthenticated: true },
    });
    const list = await h.call('quillmar/mcpServers/list', {});
    assert.deepEqual(list.servers.map((s) => [s.name, s.oauthAuthenticated]), [['fx', undefined], ['remote', false]]);
    const stored = JSON.parse(fs.readFileSync(path.join(h.configDir, 'connectors.json'), 'utf8'));
    assert.equal(stored.mcpServers.remote.oauthAuthenticated, undefined);

    const errors = [
      ['quillmar/mcpServers/upsert', { server: { name: 'bad name!', command: 'x' } }, /must contain only letters/],
      ['quillmar/mcpServers/setEnabled', { name: 'ghost', enabled: true }, /^set MCP server enabled: mcpservers: server "ghost" not found$/],
      ['quillmar/mcpServers/signOut', { name: 'ghost' }, /^mcpservers: server "ghost" not found$/],
      ['quillmar/mcpServers/signOut', { name: 'fx' }, /^mcpservers: server "fx" has no URL — nothing to sign out of$/],
      ['quillmar/mcpServers/testConnection', { name: 'ghost' }, /^mcpservers: server "ghost" not found$/],
      ['quillmar/mcpServers/setTarnServerDisabled', { serverName: '', disabled: true }, /^server name is required$/],
      ['quillmar/mcpServers/setEnabled', { name: 3 }, /could not decode input as/],
    ];
    for (const [method, params, re] of errors) {
      await assert.rejects(h.call(method, params), (e) => re.test(e.message), `${method} ${JSON.stringify(params)}`);
    }
    const before = h.notes.length;
    assert.deepEqual(await h.call('quillmar/mcpServers/setEnabled', { name: 'remote', enabled: true }), {});
    assert.deepEqual(await h.call('quillmar/mcpServers/signOut', { name: 'remote' }), {});
    assert.deepEqual(await h.call('quillmar/mcpServers/delete', { name: 'remote' }), {});
    assert.deepEqual(await h.call('quillmar/mcpServers/delete', { name: 'never-there' }), {});
    assert.equal(h.notes.length, before + 4);
    // The service's own writes are not announced again by the watch.
    await sleep(QUIET_MS);
    assert.equal(h.notes.length, before + 4);

    const cfg = await h.call('quillmar/mcpServers/testConfig', { server: { name: 'x', command: '' } });
    assert.equal(cfg.ok, false);
    assert.equal(cfg.toolCount, 0);
    assert.equal(cfg.error, 'MCP server must have either command (stdio) or url (http)');
  } finally {
    await stopStdio(h);
  }
});

test('sign-in methods refuse what they cannot do', async () => {
  const h = start();
  try {
    await h.call('quillmar/mcpServers/upsert', { server: stdioEntry('fx', 'ok') });
    await h.call('quillmar/mcpServers/upsert', {
      server: { name: 'deep', enabled: true, url: 'https://mcp.example.com/mcp', authMode: 'oauth', oauthClientId: 'cid', oauthDeepLink: true },
    });
    const errors = [
      ['quillmar/mcpServers/authenticate', { name: 'ghost' }, /^mcpservers: server "ghost" not found$/],
      ['quillmar/mcpServers/authenticate', { name: 'fx' }, /^mcpservers: server "fx" is a stdio server — OAuth is for HTTP servers only$/],
      // Without the deep-link capability a client-id connector on port 0 cannot sign in.
      ['quillmar/mcpServers/authenticate', { name: 'deep' },
        /^mcpservers: server "deep" signs in via a quillmar:\/\/ redirect, which this app cannot receive — sign in from the Quillmar desktop app$/],
      ['quillmar/mcpOAuthInitiate', { serverID: 'x', serverURL: '', serverName: 'X' }, /^server URL is required$/],
      ['quillmar/mcpOAuthInitiate', { serverID: '', serverURL: '', serverName: '' }, /^server URL is required$/],
      ['quillmar/mcpOAuthInitiate', { serverID: '', serverURL: 'https://mcp.example.com/mcp', serverName: 'X' }, /^server ID is required$/],
      ['quillmar/mcpOAuthInitiate', { serverID: 'x', serverURL: 'not a url', serverName: 'X' }, /^MCP OAuth flow: invalid server URL: /],
      ['quillmar/mcpOAuthCallback', { url: 'quillmar://oauth/callback?state=nobody&code=c' },
        /^MCP OAuth callback: no pending OAuth flow matches the callback state$/],
      ['quillmar/mcpOAuthCallback', { url: 'quillmar://oauth/callback/?state=s' },
        /^MCP OAuth callback: unexpected OAuth callback URL "quillmar:\/\/oauth\/callback\/"$/],
      ['quillmar/mcpOAuthCallback', { url: 'quillmar://oauth/callback' }, /^MCP OAuth callback: OAuth callback is missing the state parameter$/],
      ['quillmar/deleteMcpSecrets', { serverID: '', serverURL: '' },
        /^failed to delete MCP secrets: server key: either server URL or server ID is required$/],
    ];
    for (const [method, params, re] of errors) {
      await assert.rejects(h.call(method, params), (e) => re.test(e.message), `${method} ${JSON.stringify(params)}`);
    }
    // Nothing stored is nothing to delete.
    assert.deepEqual(await h.call('quillmar/deleteMcpSecrets', { serverID: 'x', serverURL: 'https://mcp.example.com/mcp' }), {});
  } finally {
    await stopStdio(h);
  }
});

test('hand edits and removal of the connector file are announced once', async () => {
  const h = start();
  try {
    await h.call('quillmar/mcpServers/upsert', { server: stdioEntry('fx', 'ok') });
    const file = path.join(h.configDir, 'connectors.json');
    const base = h.notes.length;
    const t0 = Date.now();
    fs.writeFileSync(file, JSON.stringify({ mcpServers: { other: { command: 'y', enabled: true } } }));
    assert.ok(await waitFor(() => h.notes.length === base + 1, 10000));
    assert.ok(h.notes.at(-1).at - t0 < 3000);
    fs.rmSync(file);
    assert.ok(await waitFor(() => h.notes.length === base + 2, 10000));
    await sleep(QUIET_MS);
    assert.equal(h.notes.length, base + 2);
    assert.deepEqual(await h.call('quillmar/mcpServers/list', {}), { servers: [] });
  } finally {
    await stopStdio(h);
  }
});

test('stdio probes', async () => {
  const h = start();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-probe-'));
  try {
    const probe = (server) => h.call('quillmar/mcpServers/testConfig', { server });
    const ok = { ok: true, toolCount: 2, toolNames: ['echo', 'add'] };
    assert.deepEqual(await probe(stdioEntry('fx', 'ok')), ok);
    assert.deepEqual(await probe(stdioEntry('fx', 'banner')), ok);
    assert.deepEqual(await probe(stdioEntry('fx', 'exit')), { ok: false, toolCount: 0, error: 'read initialize: EOF' });
    assert.deepEqual(await probe(stdioEntry('fx', 'error')), { ok: false, toolCount: 0, error: 'initialize error -32600: no thanks' });
    const long = await probe(stdioEntry('fx', 'longline'));
    assert.equal(long.ok, false);
    assert.match(long.error, /^read initialize: .*too long/);
    const missing = await probe({ name: 'fx', enabled: true, command: 'no-such-mcp-server-anywhere' });
    assert.equal(missing.ok, false);
    assert.match(missing.error, /^start: .*no-such-mcp-server-anywhere/);

    // A saved connector, tested by name.
    await h.call('quillmar/mcpServers/upsert', { server: stdioEntry('saved', 'ok') });
    assert.deepEqual(await h.call('quillmar/mcpServers/testConnection', { name: 'saved' }), ok);

    // What the server started goes with it after a successful probe.
    const pidFile = path.join(dir, 'outlive.pid');
    assert.deepEqual(await probe(stdioEntry('fx', 'outlive', [pidFile])), ok);
    const pid = Number(fs.readFileSync(pidFile, 'utf8'));
    assert.ok(await waitFor(() => !alive(pid), 3000), `grandchild ${pid} still running`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await stopStdio(h);
  }
});

test('a grandchild holding the output ends the probe at its deadline', { timeout: 60000 }, async () => {
  const h = start();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-probe-'));
  try {
    const pidFile = path.join(dir, 'hold.pid');
    const t0 = Date.now();
    const r = await h.call('quillmar/mcpServers/testConfig', { server: stdioEntry('fx', 'hold', [pidFile]) }).catch((e) => ({ rejected: e.message }));
    const took = Date.now() - t0;
    assert.ok(took >= 29000 && took < 40000, `took ${took} ms`);
    assert.deepEqual(r, { ok: false, toolCount: 0, error: 'read initialize: EOF' });
    const text = fs.readFileSync(pidFile, 'utf8');
    const pid = Number(text);
    assert.ok(pid > 0, `pid file holds ${JSON.stringify(text)}`);
    assert.ok(await waitFor(() => !alive(pid), 3000), `grandchild ${pid} still running`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await stopStdio(h);
  }
});

// A streamable HTTP MCP server on loopback; the path picks the behaviour.
async function httpServer() {
  const seen = [];
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const msg = JSON.parse(body);
      seen.push({ path: req.url, method: msg.method, headers: req.headers });
      const reply = (result) => ({ jsonrpc: '2.0', id: msg.id, result });
      const result = msg.method === 'initialize' ? { protocolVersion: '2024-11-05', capabilities: {} } : { tools: [{ name: 't1' }] };
      switch (req.url) {
        case '/401': res.writeHead(401).end(); return;
        case '/202': res.writeHead(202).end(); return;
        case '/sse':
          res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8' });
          res.end(`event: message\n: comment\ndata: ${JSON.stringify(reply(result))}\n\n`);
          return;
        case '/split': {
          const text = JSON.stringify(reply(result));
          res.writeHead(200, { 'Content-Type': 'text/event-stream' });
          res.end(`data: ${text.slice(0, 10)}\ndata: ${text.slice(10)}\n\n`);
          return;
        }
        default:
          if (msg.id === undefined) { res.writeHead(202).end(); return; }
          res.writeHead(200, { 'Content-Type': 'application/json', 'Mcp-Session-Id': msg.method === 'initialize' ? 'sess-1' : '' });
          res.end(JSON.stringify(reply(result)));
      }
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${srv.address().port}`, seen, close: () => new Promise((r) => srv.close(r)) };
}

test('streamable HTTP probes', async () => {
  const h = start();
  const s = await httpServer();
  try {
    const probe = (p, extra = {}) => h.call('quillmar/mcpServers/testConfig', { server: { name: 'web', enabled: true, url: s.url + p, ...extra } });
    assert.deepEqual(await probe('/401'), { ok: false, toolCount: 0, error: 'connect: HTTP 401' });
    assert.deepEqual(await probe('/202'), { ok: false, toolCount: 0, error: 'not an MCP server: no initialize result' });
    assert.deepEqual(await probe('/sse'), { ok: true, toolCount: 1, toolNames: ['t1'] });
    assert.deepEqual(await probe('/split'), { ok: false, toolCount: 0, error: 'not an MCP server: no initialize result' });

    s.seen.length = 0;
    const r = await probe('/mcp', { headers: { Accept: 'application/json', authorization: 'Basic old' }, bearerToken: 'tok' });
    assert.deepEqual(r, { ok: true, toolCount: 1, toolNames: ['t1'] });
    assert.deepEqual(s.seen.map((x) => x.method), ['initialize', 'notifications/initialized', 'tools/list']);
    assert.equal(s.seen[0].headers['mcp-session-id'], undefined);
    for (const later of s.seen.slice(1)) assert.equal(later.headers['mcp-session-id'], 'sess-1');
    for (const x of s.seen) {
      assert.equal(x.headers.accept, 'application/json');
      assert.equal(x.headers.authorization, 'Bearer tok');
      assert.equal(x.headers['mcp-protocol-version'], '2024-11-05');
    }
  } finally {
    await s.close();
    await stopStdio(h);
  }
});

test('tarn servers switched off in settings.yaml', async () => {
  const h = start();
  try {
    const file = path.join(h.configDir, 'settings.yaml');
    const set = (serverName, disabled) => h.call('quillmar/mcpServers/setTarnServerDisabled', { serverName, disabled });
    // Missing file and folder.
    assert.deepEqual(await set('search', true), {});
    assert.equal((fs.statSync(file).mode & 0o777), 0o600);
    assert.deepEqual(YAML.parse(fs.readFileSync(file, 'utf8')), { mcp_servers: { search: { disabled: true } } });
    // Other keys stay; a list under mcp_servers is replaced.
    fs.writeFileSync(file, 'theme: dark\nmcp_servers: [a, b]\n');
    await set('search', false);
    assert.deepEqual(YAML.parse(fs.readFileSync(file, 'utf8')), { mcp_servers: { search: { disabled: false } }, theme: 'dark' });
    // An invalid file is refused and kept.
    fs.writeFileSync(file, 'a: [unclosed\n');
    await assert.rejects(set('search', true), /parse global quillmar settings/);
    assert.equal(fs.readFileSync(file, 'utf8'), 'a: [unclosed\n');
    // Many calls at once all land.
    fs.rmSync(file);
    const before = h.notes.length;
    await Promise.all(Array.from({ length: 24 }, (_, i) => set(`s${i}`, i % 2 === 0)));
    const doc = YAML.parse(fs.readFileSync(file, 'utf8'));
    assert.equal(Object.keys(doc.mcp_servers).length, 24);
    assert.equal(doc.mcp_servers.s3.disabled, false);
    assert.equal(h.notes.length, before, 'no connector notice');
  } finally {
    await stopStdio(h);
  }
});

test('server-everything over stdio and streamable HTTP', { timeout: 90000 }, async () => {
  const h = start();
  const port = await freePort();
  const srv = spawn(process.execPath, [EVERYTHING, 'streamableHttp'], { env: { ...process.env, PORT: String(port) }, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  srv.stderr.on('data', (d) => { log += d; });
  try {
    const stdio = await h.call('quillmar/mcpServers/testConfig', {
      server: { name: 'everything', enabled: true, command: process.execPath, args: [EVERYTHING, 'stdio'] },
    });
    assert.equal(stdio.ok, true, stdio.error);
    assert.ok(stdio.toolNames.includes('echo'), JSON.stringify(stdio));
    assert.equal(stdio.toolCount, stdio.toolNames.length);

    assert.ok(await waitFor(() => /listening on port/.test(log), 20000), log);
    const web = await h.call('quillmar/mcpServers/testConfig', {
      server: { name: 'everything', enabled: true, url: `http://127.0.0.1:${port}/mcp` },
    });
    assert.equal(web.ok, true, web.error);
    assert.deepEqual(web.toolNames, stdio.toolNames);
  } finally {
    srv.kill();
    await stopStdio(h);
  }
});

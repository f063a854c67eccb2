// The agent-server catalogue: installing registry builds from a loopback
// archive server into a private agents folder, running an installed build,
// replacing the set (which stops changed agents), the "local" host rule and
// the npx runtime check through the login shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startStdio } from './lib/helper.mjs';
import { makeZip } from './lib/zip.mjs';
import { sleep, until } from './lib/wait.mjs';

const AGENT = path.resolve('agents/proxy-agent.mjs');
const NAV = 'quillmar/acpNav/';
const ACP = 'quillmar/acp/';
const TARGET = `linux-${process.arch === 'arm64' ? 'aarch64' : 'x86_64'}`;

// The built-in agent as a custom one: the store then has nothing to repair
// from the public registry, so the suite stays on loopback.
const BUILTIN = { quillmar: { type: 'custom', command: process.execPath, args: [AGENT] } };

// A helper on stdio with a private agents folder; initialize is the
// test's to send.
function start(dir, extraEnv = {}) {
  const agentsDir = path.join(dir, 'agents');
  const { child, conn } = startStdio([], { QUILLMAR_ACP_AGENTS_DIR: agentsDir, ...extraEnv });
  const notes = [];
  conn.onNotification((method, params) => notes.push({ method, params }));
  const initialize = (options) =>
    conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {}, initializationOptions: options });
  const close = async () => {
    try {
      await conn.sendRequest('shutdown');
      conn.sendNotification('exit');
    } catch {
      child.kill('SIGTERM'); // never initialized: shutdown is refused
    }
    await Promise.race([child.exited, sleep(5000)]);
    if (child.exitCode === null) child.kill('SIGKILL');
    conn.dispose();
  };
  return { conn, notes, agentsDir, initialize, close, nav: (m, p) => conn.sendRequest(NAV + m, p) };
}

// Serves fixed bodies on loopback and counts the requests per path.
async function archiveServer(bodies) {
  const hits = {};
  const srv = http.createServer((req, res) => {
    hits[req.url] = (hits[req.url] ?? 0) + 1;
    const body = bodies[req.url];
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-length': body.length }).end(body);
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    url: (p) => `http://127.0.0.1:${srv.address().port}${p}`,
    hits,
    close: () => new Promise((r) => srv.close(r)),
  };
}

// A launcher that notes its arguments and runs the SDK agent; the paths
// come from the variables of the distribution.
const LAUNCHER = '#!/bin/sh\nprintf \'%s\\n\' "$@" > "$CATALOGUE_ARGS_OUT"\nexec "$CATALOGUE_NODE" "$CATALOGUE_AGENT"\n';

function tarGz(dir) {
  const src = path.join(dir, 'tar-src');
  fs.mkdirSync(path.join(src, 'bin'), { recursive: true });
  fs.writeFileSync(path.join(src, 'bin', 'agent'), LAUNCHER, { mode: 0o755 });
  const out = path.join(dir, 'agent.tar.gz');
  execFileSync('tar', ['-czf', out, '-C', src, 'bin']);
  return fs.readFileSync(out);
}

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
// The install folders of an agent server (download files and staging
// folders begin with ".").
const installRoots = (agentsDir, name) => {
  const folder = path.join(agentsDir, name);
  return fs.existsSync(folder) ? fs.readdirSync(folder).filter((n) => !n.startsWith('.')) : [];
};

test('installAgentServer: a tar.gz before initialize, a zip after it, and a registry entry runs the installed build', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-catalogue-'));
  const tgz = tarGz(dir);
  const zip = makeZip([{ name: 'bin/' }, { name: 'bin/agent', data: LAUNCHER, mode: 0o755 }]);
  const srv = await archiveServer({ '/agent.tar.gz': tgz, '/agent.zip': zip });
  const h = start(dir);
  try {
    const tgzConfig = {
      type: 'registry',
      binary: { [TARGET]: { archive: srv.url('/agent.tar.gz'), sha256: sha256(tgz).toUpperCase(), cmd: 'bin/agent' } },
    };
    await assert.rejects(h.nav('installAgentServer', { agentServer: 'tgz', config: tgzConfig }),
      (e) => e.code === -32603 && e.message === 'ACP agent server store does not support registry install state');
    const [tgzRoot] = installRoots(h.agentsDir, 'tgz');
    assert.ok(tgzRoot, 'the build is unpacked although nothing was recorded');
    assert.ok(fs.statSync(path.join(h.agentsDir, 'tgz', tgzRoot, 'bin', 'agent')).mode & 0o100, 'still executable');
    await assert.rejects(h.nav('listAgentServers', {}), (e) => e.message === 'sql: connection is already closed');

    await h.initialize({ agentServers: BUILTIN });
    assert.deepEqual(await h.nav('installAgentServer', { agentServer: 'tgz', config: tgzConfig }), { installed: true });
    assert.equal(srv.hits['/agent.tar.gz'], 1, 'the unpacked build is found again, not downloaded');

    const argsOut = path.join(dir, 'args.txt');
    const log = path.join(dir, 'agent.log');
    const zipDist = {
      archive: srv.url('/agent.zip'),
      sha256: sha256(zip),
      cmd: 'bin/agent',
      args: ['--acp', 'two words'],
      env: { CATALOGUE_ARGS_OUT: argsOut, CATALOGUE_NODE: process.execPath, CATALOGUE_AGENT: AGENT, PROXY_AGENT_LOG: log },
    };
    const zipConfig = { type: 'registry', binary: { [TARGET]: zipDist, 'darwin-aarch64': zipDist } };
    assert.deepEqual(await h.nav('installAgentServer', { agentServer: 'zipagent', config: zipConfig }), { installed: true });
    assert.equal(srv.hits['/agent.zip'], 1);
    assert.equal(installRoots(h.agentsDir, 'zipagent').length, 1, 'one target installed');

    // A launcher configuration records without any download.
    const npxConfig = { type: 'registry', command: 'npx', args: ['-y', 'some-agent@1'] };
    assert.deepEqual(await h.nav('installAgentServer', { agentServer: 'npxagent', config: npxConfig }), { installed: true });
    assert.deepEqual(installRoots(h.agentsDir, 'npxagent'), []);

    const macOnly = { binary: { 'darwin-aarch64': { archive: srv.url('/mac.zip'), cmd: 'agent' } } };
    await assert.rejects(h.nav('installAgentServer', { agentServer: 'mac', config: macOnly }),
      (e) => e.message === `ACP agent server "mac" has no binary for ${TARGET}`);
    assert.equal(srv.hits['/mac.zip'], undefined);

    // Registry entries list with what was installed for them.
    const set = await h.nav('setAgentServers', {
      agentServers: { ...BUILTIN, zipagent: { type: 'registry' }, npxagent: { type: 'registry' } },
    });
    assert.deepEqual(set.agentServers.zipagent, zipConfig);
    assert.deepEqual(set.agentServers.npxagent, npxConfig);
    assert.deepEqual((await h.nav('listAgentServers', {})).agentServers, set.agentServers);

    const init = await h.conn.sendRequest(ACP + 'initialize', { agentServer: 'zipagent', protocolVersion: 1 });
    assert.equal(init.agentInfo.name, 'proxy-agent');
    assert.deepEqual(fs.readFileSync(argsOut, 'utf8').split('\n').filter(Boolean), ['--acp', 'two words']);
    assert.match(fs.readFileSync(log, 'utf8'), /"method":"initialize"/, 'the agent got the variables');
    assert.equal(srv.hits['/agent.zip'], 1, 'the agent start found the installed build');
  } finally {
    await h.close();
    await srv.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('setAgentServers stops a running agent whose command changed and leaves an unchanged one running', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-catalogue-'));
  const h = start(dir);
  const agent = (name, extraArgs = []) => ({
    type: 'custom',
    command: process.execPath,
    args: [AGENT, ...extraArgs],
    env: { PROXY_AGENT_LOG: path.join(dir, `${name}.log`) },
  });
  const initializes = (name) => {
    const file = path.join(dir, `${name}.log`);
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.includes('"method":"initialize"')).length : 0;
  };
  const exits = () => h.notes.filter((n) => n.method === 'quillmar/acp/serverDidExit');
  try {
    const servers = { ...BUILTIN, keep: agent('keep'), change: agent('change') };
    await h.initialize({ agentServers: servers });
    for (const name of ['keep', 'change']) {
      await h.conn.sendRequest(ACP + 'initialize', { agentServer: name, protocolVersion: 1 });
    }

    // A set the store refuses stops nothing.
    await assert.rejects(h.nav('setAgentServers', { agentServers: { ...servers, change: agent('change', ['--x']), bad: {} } }),
      (e) => e.message === 'agent server "bad" command is required');

    await h.nav('setAgentServers', { agentServers: { ...servers, change: agent('change', ['--changed']) } });
    await until(() => exits().length >= 1, 'serverDidExit');
    await sleep(300);
    assert.deepEqual(exits().map((n) => n.params), [{ agentServer: 'change' }]);

    const created = await h.conn.sendRequest(ACP + 'session/new', { agentServer: 'keep', cwd: dir, mcpServers: [] });
    assert.equal(created.sessionId, 'sess-1');
    assert.equal(initializes('keep'), 1, 'the unchanged agent kept running');
  } finally {
    await h.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('"local" is listed, kept and the default only for the desktop host', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-catalogue-'));
  const cases = [
    { host: 'desktop', names: ['custom', 'local', 'quillmar'], defaultAgentServer: 'local' },
    { host: 'vscode', names: ['custom', 'quillmar'], defaultAgentServer: 'quillmar' },
  ];
  try {
    for (const c of cases) {
      const h = start(path.join(dir, c.host));
      try {
        await h.initialize({ corvelHost: c.host, agentServers: { ...BUILTIN, local: { type: 'local' } } });
        const set = await h.nav('setAgentServers', {
          agentServers: { ...BUILTIN, local: { type: 'local' }, custom: { command: 'agent-x' } },
          defaultAgentServer: 'local',
        });
        assert.deepEqual(Object.keys(set.agentServers).sort(), c.names, c.host);
        assert.equal(set.defaultAgentServer, c.defaultAgentServer, c.host);
        assert.deepEqual(await h.nav('listAgentServers', {}), set, c.host);
      } finally {
        await h.close();
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('checkAgentRuntimes finds npx through the login shell only', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-catalogue-'));
  // The helper's own PATH holds only `env`, which the login shell's capture
  // runs; a stand-in SHELL adds the folder with a fake npx, or does not.
  const tools = path.join(dir, 'tools');
  const fake = path.join(dir, 'fake-bin');
  fs.mkdirSync(tools);
  fs.mkdirSync(fake);
  fs.symlinkSync(execFileSync('sh', ['-c', 'command -v env']).toString().trim(), path.join(tools, 'env'));
  fs.writeFileSync(path.join(fake, 'npx'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const shell = (name, pathValue) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, `#!/bin/sh\nPATH='${pathValue}'\nexport PATH\nexec /bin/sh -c "$2"\n`, { mode: 0o755 });
    return file;
  };
  const cases = [
    { shell: shell('shell-with-npx', `${fake}:${tools}`), want: { npx: { available: true, path: path.join(fake, 'npx') } } },
    { shell: shell('shell-without-npx', tools), want: { npx: { available: false } } },
  ];
  try {
    for (const c of cases) {
      const h = start(dir, { PATH: tools, SHELL: c.shell });
      try {
        // Served before initialize: it needs no navigation store.
        assert.deepEqual(await h.nav('checkAgentRuntimes', {}), c.want, c.shell);
      } finally {
        await h.close();
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

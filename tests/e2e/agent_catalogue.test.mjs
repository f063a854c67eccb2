// The agent-server catalogue: replacing the set (which stops changed
// agents), the "local" host rule and the npx runtime check through the
// login shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStdio } from './lib/helper.mjs';

const AGENT = path.resolve('agents/proxy-agent.mjs');
const NAV = 'quillmar/acpNav/';
const ACP = 'quillmar/acp/';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(pred, what, ms = 10000) {
  const start = Date.now();
  while (!(await pred())) {
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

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

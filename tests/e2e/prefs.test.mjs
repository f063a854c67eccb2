// Preferences, the configuration cache and the agent-server configuration
// file, driven through the built helper with private XDG folders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { rawClient } from './lib/framing.mjs';
import { rejectsWith, startStdio, stopStdio } from './lib/helper.mjs';

const NAV = 'quillmar/acpNav/';
const CLOSED = 'sql: connection is already closed';
const MALFORMED = 'corvel config is malformed; continuing with fallback agent configuration';

// A home that outlives one helper, so a second start finds the same files.
function makeHome() {
  const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-prefs-')));
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_STATE_HOME: path.join(home, 'state'),
  };
  return {
    home,
    env,
    db: path.join(home, 'cache', 'quillmar', 'acp-nav-v1.db'),
    configDir: path.join(home, 'config', 'quillmar'),
    corvel: path.join(home, 'config', 'quillmar', 'corvel.json'),
    cleanup: () => fs.rmSync(home, { recursive: true, force: true }),
  };
}

async function start(home, options = {}, { initialize = true } = {}) {
  const { child, conn } = startStdio([], home.env);
  // raw: requests written as frames by hand, for params JSON null, which the
  // client library cannot send; their ids cannot meet the library's.
  const raw = rawClient(child, { idPrefix: 'raw-', timeoutMs: 10000 });
  if (initialize) {
    await conn.sendRequest('initialize', {
      processId: null, rootUri: null, capabilities: {}, initializationOptions: { corvelHost: 'desktop', ...options },
    });
  }
  return { child, conn, raw };
}

function sqlite(db, sql) {
  return execFileSync('sqlite3', [db, sql], { encoding: 'utf8' }).trim();
}

test('before initialize every preference row answers the closed-database error', async () => {
  const home = makeHome();
  const h = await start(home, {}, { initialize: false });
  try {
    const calls = [
      ['getConfigCache', { agentServer: 'quillmar' }],
      ['upsertConfigCache', { agentServer: 'quillmar', configOptions: [], modes: null, availableCommands: [] }],
      ['setConversationViewState', { agentServer: 'quillmar', sessionId: 's', active: true }],
      ['getFileOpener', {}],
      ['setFileOpener', { fileOpener: 'code' }],
      ['getKeybindings', {}],
      ['setKeybindings', { keybindings: { a: 'b' } }],
      ['getGithubColorMode', {}],
      ['setGithubColorMode', { colorMode: 'x' }],
    ];
    for (const [name, params] of calls) {
      await rejectsWith(h.conn.sendRequest(NAV + name, params), -32603, CLOSED);
      // JSON null reaches the closed-database check first as well.
      const reply = await h.raw(NAV + name, null);
      assert.deepEqual(reply.error, { code: -32603, message: CLOSED }, name);
    }
  } finally {
    await stopStdio(h);
    home.cleanup();
  }
});

test('preferences are trimmed, cleared by blanks and survive a restart', async () => {
  const home = makeHome();
  try {
    let h = await start(home);
    const c = h.conn;
    assert.deepEqual(await c.sendRequest(NAV + 'getFileOpener', {}), { fileOpener: '' });
    assert.deepEqual(await c.sendRequest(NAV + 'setFileOpener', { fileOpener: '  cursor \n' }), { fileOpener: 'cursor' });
    assert.deepEqual(await c.sendRequest(NAV + 'setGithubColorMode', { colorMode: ' status ' }), { colorMode: 'status' });
    assert.deepEqual(await c.sendRequest(NAV + 'getKeybindings', {}), { keybindings: {} });
    const bindings = { 'workbench.open': 'cmd+o', 'chat.new': null };
    const set = await c.sendRequest(NAV + 'setKeybindings', { keybindings: bindings });
    assert.deepEqual(set, { keybindings: bindings });
    assert.deepEqual(Object.keys(set.keybindings), ['chat.new', 'workbench.open']);
    assert.equal(sqlite(home.db, "SELECT value FROM metadata WHERE key = 'keybindings'"),
      '{"chat.new":null,"workbench.open":"cmd+o"}');
    await rejectsWith(c.sendRequest(NAV + 'setGithubColorMode', { colorMode: 5 }), -32602,
      /^could not decode input as \*methods\.ACPNavSetGithubColorModeParams: .*\ninvalid request params$/s);
    // Params null: the three get rows answer, the six others refuse and
    // change nothing.
    for (const name of ['getFileOpener', 'getKeybindings', 'getGithubColorMode']) {
      const reply = await h.raw(NAV + name, null);
      assert.ok(reply.result, `${name}: ${JSON.stringify(reply)}`);
    }
    for (const name of ['getConfigCache', 'upsertConfigCache', 'setConversationViewState', 'setFileOpener',
      'setKeybindings', 'setGithubColorMode']) {
      const reply = await h.raw(NAV + name, null);
      assert.equal(reply.error?.code, -32602, `${name}: ${JSON.stringify(reply)}`);
    }
    assert.deepEqual(await c.sendRequest(NAV + 'getFileOpener', {}), { fileOpener: 'cursor' });
    assert.deepEqual(await c.sendRequest(NAV + 'getKeybindings', {}), { keybindings: bindings });
    await stopStdio(h);

    h = await start(home);
    assert.deepEqual(await h.conn.sendRequest(NAV + 'getFileOpener', {}), { fileOpener: 'cursor' });
    assert.deepEqual(await h.conn.sendRequest(NAV + 'getGithubColorMode', {}), { colorMode: 'status' });
    assert.deepEqual(await h.conn.sendRequest(NAV + 'getKeybindings', {}), { keybindings: bindings });
    assert.deepEqual(await h.conn.sendRequest(NAV + 'setFileOpener', { fileOpener: '   ' }), { fileOpener: '' });
    assert.deepEqual(await h.conn.sendRequest(NAV + 'setKeybindings', { keybindings: {} }), { keybindings: {} });
    assert.equal(sqlite(home.db, "SELECT COUNT(*) FROM metadata WHERE key IN ('file_opener', 'keybindings')"), '0');
    await stopStdio(h);
  } finally {
    home.cleanup();
  }
});

test('the configuration cache: default names, defaults of left-out values, whole replacement', async () => {
  const home = makeHome();
  const h = await start(home);
  const c = h.conn;
  try {
    const first = await c.sendRequest(NAV + 'upsertConfigCache', {
      agentServer: 'default', configOptions: [{ id: 'model' }], modes: { current: 'ask' }, availableCommands: [],
      promptCapabilities: { image: true }, agentInfo: { name: 'a' },
    });
    assert.equal(first.entry.agentServer, 'quillmar');
    assert.match(first.entry.cachedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    const got = await c.sendRequest(NAV + 'getConfigCache', { agentServer: '' });
    assert.deepEqual(got, first);

    // Left-out values take their defaults; a stored null is written as null.
    const second = await c.sendRequest(NAV + 'upsertConfigCache', { agentServer: ' quillmar ', configOptions: null });
    const { cachedAt, ...rest } = second.entry;
    assert.deepEqual(rest, {
      agentServer: 'quillmar', configOptions: null, modes: null, availableCommands: [],
      promptCapabilities: null, agentInfo: null,
    });
    assert.deepEqual(await c.sendRequest(NAV + 'getConfigCache', { agentServer: 'default' }), second);
    assert.equal(sqlite(home.db, "SELECT config_options_json, modes_json, available_commands_json FROM acp_config_cache"),
      'null|null|[]');

    assert.deepEqual(await c.sendRequest(NAV + 'getConfigCache', { agentServer: 'nobody' }), {});
  } finally {
    await stopStdio(h);
    home.cleanup();
  }
});

test('initialize writes corvel.json in its written form, 0600, through a rename', async () => {
  const home = makeHome();
  try {
    // A dotfiles setup: the configured path is a link to the real file, which
    // already holds a key of its own.
    const dotfiles = path.join(home.home, 'dotfiles');
    fs.mkdirSync(dotfiles);
    fs.mkdirSync(home.configDir, { recursive: true });
    const target = path.join(dotfiles, 'corvel.json');
    fs.writeFileSync(target, JSON.stringify({ zz_custom: { keep: [1, 2] }, agent_servers: {} }));
    fs.symlinkSync(target, home.corvel);

    const h = await start(home, {
      agentServers: {
        claude: { command: ' npx ', args: ['-y', 'agent<1>'], env: { API_KEY: 'sk-secret&more' } },
        local: {},
      },
    });
    await stopStdio(h);

    assert.ok(fs.lstatSync(home.corvel).isSymbolicLink(), 'the link stays a link');
    const text = fs.readFileSync(target, 'utf8');
    assert.equal(text, `{
  "$schema": "https://quillmar.dev/assets/schemas/corvel/v1.json",
  "agent_servers": {
    "claude": {
      "type": "custom",
      "command": "npx",
      "args": [
        "-y",
        "agent\\u003c1\\u003e"
      ],
      "env": {
        "API_KEY": "sk-secret\\u0026more"
      }
    },
    "local": {
      "type": "local"
    }
  },
  "zz_custom": {
    "keep": [
      1,
      2
    ]
  }
}
`);
    assert.equal(fs.statSync(target).mode & 0o777, 0o600);
    assert.deepEqual(fs.readdirSync(dotfiles), ['corvel.json']);
    // The lock file of its changes sits beside the link, not its target.
    assert.deepEqual(fs.readdirSync(home.configDir).sort(), ['corvel.json', 'corvel.json.lock']);
  } finally {
    home.cleanup();
  }
});

test('a fresh home gets corvel.json 0600 in a 0755 folder, and the listing holds the built-ins', async () => {
  const home = makeHome();
  try {
    const h = await start(home, { agentServers: { claude: { command: 'npx', env: { TOKEN: 't' } } } });
    await stopStdio(h);
    assert.equal(fs.statSync(home.corvel).mode & 0o777, 0o600);
    assert.equal(fs.statSync(home.configDir).mode & 0o777, 0o755);
    const doc = JSON.parse(fs.readFileSync(home.corvel, 'utf8'));
    assert.deepEqual(doc.agent_servers, { claude: { type: 'custom', command: 'npx', env: { TOKEN: 't' } } });
    assert.deepEqual(fs.readdirSync(home.configDir).sort(), ['corvel.json', 'corvel.json.lock']);
    assert.equal(fs.statSync(`${home.corvel}.lock`).mode & 0o777, 0o600);
  } finally {
    home.cleanup();
  }
});

test('rows of the older agent-server table move into the file once, the file winning', async () => {
  const home = makeHome();
  try {
    let h = await start(home);
    await stopStdio(h);
    fs.writeFileSync(home.corvel, JSON.stringify({
      agent_servers: { shared: { type: 'custom', command: 'from-file' } },
    }));
    sqlite(home.db, `
      INSERT INTO agent_servers (name, command, args_json, env_json, binary_json, default_config_options_json, created_at, updated_at)
      VALUES ('shared', 'from-db', '[]', '{}', '{}', '{}', 'x', 'x'),
             ('legacy', 'run-legacy', '["--x"]', '{"K":"V"}', '{}', '{"mode":"fast"}', 'x', 'x');
      INSERT OR REPLACE INTO metadata (key, value) VALUES ('default_agent_server', 'legacy');`);

    h = await start(home);
    await stopStdio(h);
    const doc = JSON.parse(fs.readFileSync(home.corvel, 'utf8'));
    assert.deepEqual(doc.agent_servers, {
      legacy: { type: 'custom', command: 'run-legacy', args: ['--x'], env: { K: 'V' }, default_config_options: { mode: 'fast' } },
      shared: { type: 'custom', command: 'from-file' },
    });
    assert.equal(doc.default_agent_server, 'legacy');
    assert.equal(sqlite(home.db, 'SELECT COUNT(*) FROM agent_servers'), '0');
    assert.equal(sqlite(home.db, "SELECT value FROM metadata WHERE key = 'default_agent_server'"), 'quillmar');
  } finally {
    home.cleanup();
  }
});

test('a malformed corvel.json: initialize succeeds, one WARN without the file text, the file unchanged', async () => {
  const home = makeHome();
  try {
    fs.mkdirSync(home.configDir, { recursive: true });
    const broken = '{\n  "agent_servers": {\n    "x": {"env": {"API_KEY": "sk-leak-me" oops}}\n';
    fs.writeFileSync(home.corvel, broken);
    const h = await start(home, { agentServers: { claude: { command: 'npx' } } });
    assert.deepEqual(await h.conn.sendRequest(NAV + 'getFileOpener', {}), { fileOpener: '' });
    await stopStdio(h);
    const warns = h.child.stderrText.split('\n').filter((l) => l.includes(MALFORMED));
    assert.equal(warns.length, 1, h.child.stderrText);
    assert.match(warns[0], /WARN/);
    assert.match(warns[0], /line 3, column/);
    assert.doesNotMatch(h.child.stderrText, /sk-leak-me|oops/);
    assert.equal(fs.readFileSync(home.corvel, 'utf8'), broken);
  } finally {
    home.cleanup();
  }
});

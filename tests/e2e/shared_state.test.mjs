// Two helpers on one state and configuration folder, as when the app is
// opened twice: secrets (kept in value files, no Secret Service), connectors
// and agent-server installs written by both at once are all kept, and every
// secret value file has its index row.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStdio, stopStdio } from './lib/helper.mjs';

const NAV = 'quillmar/acpNav/';
const SECRETS_SERVICE = 'dev.quillmar.helper.secrets';
const PER_HELPER = 60;

// The built-in agent as a custom one, so that nothing is repaired from the
// public registry.
const BUILTIN = { quillmar: { type: 'custom', command: process.execPath, args: ['-e', ''] } };

// The name of the file that keeps a keychain item when there is no Secret
// Service.
function itemFile(service, account) {
  return crypto.createHash('sha256').update(`${service}\n${account}`).digest('hex');
}

test('two helpers writing at once on one folder lose nothing and orphan no value file', async () => {
  const shared = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-shared-'));
  const run = path.join(shared, 'run');
  fs.mkdirSync(run, { mode: 0o700 });
  const env = {
    HOME: shared,
    XDG_CONFIG_HOME: path.join(shared, 'config'),
    XDG_STATE_HOME: path.join(shared, 'state'),
    XDG_CACHE_HOME: path.join(shared, 'cache'),
    QUILLMAR_ACP_AGENTS_DIR: path.join(shared, 'agents'),
    // No session bus: secret values go to files in the state folder.
    DBUS_SESSION_BUS_ADDRESS: undefined,
    DISPLAY: undefined,
    XDG_RUNTIME_DIR: run,
  };
  const helpers = ['a', 'b'].map((tag) => ({ tag, ...startStdio([], env) }));
  try {
    const call = (h, method, params) => h.conn.sendRequest(method, params);
    // One after the other: the first makes the navigation database, which
    // both then share.
    for (const h of helpers) {
      await call(h, 'initialize', {
        processId: null, rootUri: null, capabilities: {}, initializationOptions: { agentServers: BUILTIN },
      });
    }

    const names = (tag, kind) => Array.from({ length: PER_HELPER }, (_, i) => `${tag}-${kind}-${String(i).padStart(3, '0')}`);
    const secretValue = (name) => `value-of-${name}`;
    const agentCommand = (name) => `run-${name}`;

    // Every write of both helpers in flight at once; each must be acknowledged.
    const writes = helpers.flatMap((h) => [
      ...names(h.tag, 'secret').map((name) =>
        call(h, 'quillmar/upsertSecret', { name, value: secretValue(name), description: `from ${h.tag}` })),
      ...names(h.tag, 'conn').map((name) =>
        call(h, 'quillmar/mcpServers/upsert', { server: { name, enabled: true, url: `http://127.0.0.1:9/${name}` } })),
      ...names(h.tag, 'agent').map((name) =>
        call(h, NAV + 'installAgentServer', { agentServer: name, config: { type: 'registry', command: agentCommand(name) } })),
    ]);
    const answers = await Promise.all(writes);
    assert.equal(answers.length, 2 * 3 * PER_HELPER);

    const allSecrets = [...names('a', 'secret'), ...names('b', 'secret')].sort();
    const allConnectors = [...names('a', 'conn'), ...names('b', 'conn')].sort();
    const allAgents = [...names('a', 'agent'), ...names('b', 'agent')];

    // Registry entries list with the install each helper recorded for them.
    const registryEntries = Object.fromEntries(allAgents.map((name) => [name, { type: 'registry' }]));
    await call(helpers[0], NAV + 'setAgentServers', { agentServers: { ...BUILTIN, ...registryEntries } });

    for (const h of helpers) {
      const secrets = await call(h, 'quillmar/listSecrets', { requiredSecrets: [] });
      assert.deepEqual(secrets.secrets.map((s) => s.name), allSecrets, `secrets listed by ${h.tag}`);
      const connectors = await call(h, 'quillmar/mcpServers/list', {});
      assert.deepEqual(connectors.servers.map((s) => s.name), allConnectors, `connectors listed by ${h.tag}`);
      const agents = (await call(h, NAV + 'listAgentServers', {})).agentServers;
      for (const name of allAgents) assert.equal(agents[name]?.command, agentCommand(name), `agent ${name} listed by ${h.tag}`);
    }
    // Each helper reads the values the other stored.
    for (const [reader, writer] of [[helpers[0], 'b'], [helpers[1], 'a']]) {
      const got = await Promise.all(names(writer, 'secret').map((name) => call(reader, 'quillmar/getSecret', { name })));
      assert.deepEqual(got.map((g) => g.value), names(writer, 'secret').map(secretValue));
    }

    // The value files on disk are exactly those the index rows name.
    const index = JSON.parse(fs.readFileSync(path.join(shared, 'state', 'quillmar', 'helper', 'secrets-index.json'), 'utf8'));
    const expected = Object.values(index.secretsByName).map((row) => itemFile(SECRETS_SERVICE, `qm-secret:${row.id}`)).sort();
    assert.equal(expected.length, allSecrets.length);
    assert.deepEqual(fs.readdirSync(path.join(shared, 'state', 'quillmar', 'keyring')).sort(), expected);

    // Deleting from one helper while the other stores again leaves the same
    // agreement between files and rows.
    await Promise.all([
      ...names('a', 'secret').map((name) => call(helpers[1], 'quillmar/deleteSecret', { name })),
      ...names('b', 'secret').map((name) =>
        call(helpers[0], 'quillmar/upsertSecret', { name, value: `again-${name}`, description: '' })),
    ]);
    const after = JSON.parse(fs.readFileSync(path.join(shared, 'state', 'quillmar', 'helper', 'secrets-index.json'), 'utf8'));
    assert.deepEqual(Object.keys(after.secretsByName).sort(), names('b', 'secret'));
    assert.deepEqual(fs.readdirSync(path.join(shared, 'state', 'quillmar', 'keyring')).sort(),
      Object.values(after.secretsByName).map((row) => itemFile(SECRETS_SERVICE, `qm-secret:${row.id}`)).sort());

    for (const h of helpers) await stopStdio(h);
  } finally {
    for (const h of helpers) h.child.kill();
    fs.rmSync(shared, { recursive: true, force: true });
  }
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Validator } from '@seriousme/openapi-schema-validator';
import YAML from 'yaml';
import { startHelper, waitForStderr, freePort } from './lib/helper.mjs';

async function serve(env = {}) {
  const port = await freePort();
  const child = startHelper(['openapi'], { HELPER_OPENAPI_ADDR: `127.0.0.1:${port}`, ...env });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200; i++) {
    try {
      const r = await fetch(base + '/openapi.json');
      if (r.ok) return { child, base };
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('openapi server did not start:\n' + child.stderrText);
}

test('the served documents are valid OpenAPI 3.1 and 3.0, and the YAML forms equal the JSON forms', async () => {
  const { child, base } = await serve();
  for (const [json, yaml, version] of [['/openapi.json', '/openapi.yaml', '3.1'], ['/openapi-3.0.json', '/openapi-3.0.yaml', '3.0']]) {
    const r = await fetch(base + json);
    assert.equal(r.headers.get('content-type'), 'application/vnd.oai.openapi+json');
    const doc = await r.json();
    assert.ok(doc.openapi.startsWith(version), doc.openapi);
    const validator = new Validator();
    const res = await validator.validate(doc);
    assert.ok(res.valid, JSON.stringify(res.errors, null, 2)?.slice(0, 2000));
    const y = await fetch(base + yaml);
    assert.equal(y.headers.get('content-type'), 'application/vnd.oai.openapi+yaml');
    assert.deepEqual(YAML.parse(await y.text()), doc);
  }
  const doc = await (await fetch(base + '/openapi.json')).json();
  assert.equal(doc.info.title, 'quillmar helper');
  assert.equal(doc.info.version, '0.1.0');
  const hello = doc.paths['/quillmar/hello'].post;
  assert.equal(hello.operationId, 'quillmar/hello');
  assert.equal(doc.components.schemas.HelloIn.properties.ping.maxLength, 128);
  const didOpen = doc.paths['/textDocument/didOpen'].post;
  assert.equal(didOpen.summary, undefined);
  assert.equal(didOpen.description, undefined);
  const clientSide = Object.values(doc.paths).filter((p) => p.post.summary);
  assert.equal(clientSide.length, 13);
  child.kill('SIGTERM');
  await child.exited;
});

test('the command builds the handler as serving does: a stored auto-start brings remote access up', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-openapi-'));
  const statePath = path.join(dir, 'remote-access.json');
  fs.writeFileSync(statePath, JSON.stringify({ devices: [], autoStart: true }));
  const port = await freePort();
  const { child } = await serve({ QUILLMAR_REMOTE_ACCESS_STATE: statePath, QUILLMAR_REMOTE_PORT: String(port) });
  try {
    let status = 0;
    for (let i = 0; i < 200 && status !== 200; i++) {
      status = await fetch(`http://127.0.0.1:${port}/`).then((r) => r.status, () => 0);
      if (status !== 200) await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(status, 200, child.stderrText);
  } finally {
    child.kill('SIGTERM');
    await child.exited;
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('single schemas by name, with and without .json, and the reference page', async () => {
  const { child, base } = await serve();
  const a = await (await fetch(base + '/schemas/SearchSymbolDefinitionsOutput')).json();
  const b = await (await fetch(base + '/schemas/SearchSymbolDefinitionsOutput.json')).json();
  assert.deepEqual(a, b);
  assert.equal(a.properties.defs.items.$ref, '/schemas/SymbolDefinition.json');
  assert.equal((await fetch(base + '/schemas/NoSuchSchema')).status, 404);
  const page = await fetch(base + '/docs');
  assert.match(page.headers.get('content-type'), /^text\/html/);
  const html = await page.text();
  assert.match(html, /<title>quillmar helper Reference<\/title>/);
  assert.doesNotMatch(html, /https?:\/\//, 'the page loads nothing from the network');
  child.kill('SIGTERM');
  await child.exited;
});

test('an address in use fails the command with the listen error', async () => {
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  const { port } = blocker.address();
  const child = startHelper(['openapi'], { HELPER_OPENAPI_ADDR: `127.0.0.1:${port}` });
  child.stdout.on('data', (d) => { child.stdoutText += d.toString(); });
  const { code } = await child.exited;
  assert.equal(code, 1);
  assert.match(child.stdoutText, /address already in use/);
  blocker.close();
});

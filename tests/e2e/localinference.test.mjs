// Local models against a stand-in hub on loopback: the state, search,
// downloads with progress, resume and cancellation, deletion, the models
// folder watcher and the refusals that keep files outside the models
// folder safe.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { rawClient } from './lib/framing.mjs';
import { startHelper, startStdio } from './lib/helper.mjs';
import { startHub, sha256 } from './lib/hub.mjs';

const FIRST = 'quillmar/Tarsel-XS-2.1-NVFP4-mlx';
const SECOND = 'mlx-community/gemma-4-e4b-it-qat-OptiQ-4bit';
const TINY = 'acme/tiny-7B-4bit';
const BIG = 2_000_000;

// The fixture table: a model with files a download must skip beside the
// ones it fetches.
function fixtures() {
  return {
    [TINY]: {
      info: { author: 'Acme', tags: ['mlx', 'safetensors', 'llama'], config: { max_position_embeddings: 8192 } },
      files: [
        { type: 'directory', path: 'weights', size: 0 },
        { path: 'README.md', size: 10 },
        { path: '../escape.safetensors', size: 10 },
        { path: '/abs.safetensors', size: 10 },
        { path: 'zero.safetensors', size: 0 },
        { path: 'config.json', size: 100 },
        { path: 'tokenizer.json', size: 200 },
        { path: 'model.safetensors', size: BIG },
        { path: 'weights/shard-00001-of-00002.safetensors', size: 3000, listedSize: 0, lfs: 3000 },
      ],
    },
    'acme/weak': { etag: 'weak', files: [{ path: 'config.json', size: 100 }, { path: 'tokenizer.json', size: 50 },
      { path: 'model.safetensors', size: BIG }] },
    'acme/empty': { files: [{ path: 'README.md', size: 5 }] },
    'acme/short': { files: [{ path: 'config.json', size: 100 }, { path: 'model.safetensors', size: 900, listedSize: 1000 }] },
  };
}

const temps = [];
const tmp = (p) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), p));
  temps.push(dir);
  return dir;
};

// Everything a test starts is stopped after it, whether it passed or not,
// so that a failure never leaves a helper or a hub running.
const open = new Set();
afterEach(async () => {
  for (const stop of [...open].reverse()) await stop();
  open.clear();
  for (const dir of temps.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});
async function hubOf(models) {
  const hub = await startHub(models);
  const close = hub.close;
  let closed = false;
  hub.close = async () => { if (!closed) { closed = true; await close(); } };
  open.add(hub.close);
  return hub;
}

async function waitFor(what, fn, ms = 20000) {
  const start = Date.now();
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// One helper with its own models folder, talking to the stand-in hub.
async function session({ hub, modelsDir = tmp('models-'), env = {} } = {}) {
  const { child, conn } = startStdio([], {
    QUILLMAR_LOCAL_INFERENCE_HF_BASE_URL: hub?.url ?? 'http://127.0.0.1:9',
    QUILLMAR_LOCAL_INFERENCE_MODELS_DIR: modelsDir,
    ...env,
  });
  const notes = [];
  conn.onNotification('quillmar/localInference/didChange', (p) => notes.push(p.state));
  const call = (m, p = {}) => conn.sendRequest(`quillmar/localInference/${m}`, p);
  const record = (state, id) => state.downloads?.find((d) => d.modelId === id);
  const lastRecord = (id) => {
    for (let i = notes.length - 1; i >= 0; i--) {
      const r = record(notes[i], id);
      if (r) return r;
    }
    return undefined;
  };
  const finished = (id) => waitFor(`download of ${id} to end`, () => {
    const r = lastRecord(id);
    return r && ['completed', 'failed', 'cancelled'].includes(r.status) ? r : null;
  });
  let closed = false;
  const close = async () => {
    if (closed) return;
    closed = true;
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await child.exited;
    clearTimeout(timer);
  };
  open.add(close);
  return { child, conn, notes, call, record, lastRecord, finished, close, modelsDir };
}

const filePath = (s, repo, f) => path.join(s.modelsDir, ...repo.split('/'), f);
const bytesOf = (hub, repo, f) => hub.models[repo].files.find((x) => x.path === f).body;
const resolves = (hub, repo, f) => hub.log.filter((l) => l.path === `/${repo}/resolve/main/${f}`);
const sizeOf = (p) => (fs.existsSync(p) ? fs.statSync(p).size : -1);

test('the state of an empty folder: the catalogue, this machine and the runtime', async () => {
  const s = await session();
  const state = await s.call('getState');
  assert.equal(state.modelsDirectory, s.modelsDir);
  assert.deepEqual(state.catalog.map((m) => m.id), [FIRST, SECOND]);
  assert.equal(state.catalog[0].default, true);
  assert.equal(state.catalog[1].default, undefined);
  for (const m of state.catalog) {
    assert.equal(m.downloaded, false);
    assert.equal(m.localPath, undefined);
    assert.deepEqual(m.runEstimate, {
      confidence: 'low', summary: 'Low: local MLX inference requires an Apple Silicon Mac',
      machineMemoryBytes: os.totalmem(),
      details: ['Machine: linux/amd64', 'Reason: MLX local inference is only enabled on Apple Silicon Macs.'],
    });
  }
  assert.deepEqual(state.runtime, { supported: false, status: 'unavailable', agentServer: 'local',
    defaultModelId: FIRST, unavailableReason: 'local MLX inference requires an Apple Silicon Mac' });
  assert.equal(state.downloads, undefined);
  await s.close();

  const ext = await session({ env: { QUILLMAR_LOCAL_INFERENCE_BASE_URL: ' http://127.0.0.1:8123/V1// ' } });
  const rt = (await ext.call('getState')).runtime;
  assert.deepEqual(rt, { supported: false, status: 'external', agentServer: 'local', baseUrl: 'http://127.0.0.1:8123',
    defaultModelId: FIRST });
  await ext.close();
});

// Null params cannot be sent through the app client, which turns a null
// into a list: these requests are written framed by hand.
async function rawCalls(environment, calls) {
  const child = startHelper([], { QUILLMAR_LOCAL_INFERENCE_MODELS_DIR: tmp('models-') });
  open.add(async () => {
    child.kill('SIGKILL');
    await child.exited;
  });
  const call = rawClient(child, { timeoutMs: 20000 });
  await call('initialize', { processId: null, rootUri: null, capabilities: {},
    initializationOptions: { corvelEnvironment: environment } });
  const all = await Promise.all(calls.map(([method, params]) => call(`quillmar/localInference/${method}`, params)));
  child.stdin.end();
  await child.exited;
  return Object.fromEntries(all.map((r, i) => [calls[i][0], r]));
}

test('null params run the two methods without keys and are refused elsewhere', async () => {
  const names = ['getState', 'unloadModel', 'setDefaultModel', 'searchModels', 'downloadModel', 'cancelDownload',
    'deleteModel'];
  const prod = await rawCalls('production', names.map((n) => [n, null]));
  assert.equal(prod.getState.result.runtime.agentServer, 'local');
  assert.equal(prod.unloadModel.result.runtime.agentServer, 'local');
  for (const n of names.slice(2)) assert.equal(prod[n].error?.code, -32602, n);
  const testing = await rawCalls('testing', [['getState', null], ['setDefaultModel', { modelId: '  ' }]]);
  assert.equal(testing.getState.error?.code, -32602);
  assert.deepEqual(testing.setDefaultModel.error, { code: -32603, message: 'local inference model id is required' });
});

test('search sends the encoded query, maps hub records and drops duplicates and private hits', async () => {
  const hub = await hubOf(fixtures());
  hub.searchResults = [
    { modelId: 'mlx-community/Qwen3-30B-A3B-4bit', author: 'Qwen', tags: ['mlx', 'license:mit', 'text-generation'],
      gated: 'manual', config: { model_type: 'qwen3_moe', max_position_embeddings: 40960 },
      siblings: [{ rfilename: 'model.safetensors', size: 1000 }, { rfilename: 'README.md', size: 5 }] },
    { id: 'mlx-community/Qwen3-30B-A3B-4bit' },
    { id: 'acme/secret', private: true },
    { author: 'nobody' },
  ];
  const s = await session({ hub });
  assert.deepEqual(await s.call('searchModels', { query: '   ' }), { models: null });
  assert.equal(hub.requests(/^\/api\/models$/).length, 0);

  const { models } = await s.call('searchModels', { query: 'llama instruct' });
  const [req] = hub.requests(/^\/api\/models$/);
  assert.equal(req.url, '/api/models?direction=-1&filter=mlx&full=1&limit=25&search=llama+instruct&sort=downloads');
  assert.equal(req.headers.accept, 'application/json');
  assert.equal(models.length, 1);
  const m = models[0];
  assert.equal(m.id, 'mlx-community/Qwen3-30B-A3B-4bit');
  assert.equal(m.name, 'Qwen3 30B A3B 4bit');
  assert.equal(m.provider, 'Qwen');
  assert.equal(m.family, 'qwen3_moe');
  assert.equal(m.quantization, '4-bit');
  assert.equal(m.parameterSize, '30B / 3B active');
  assert.equal(m.contextWindow, 40960);
  assert.equal(m.downloadBytes, 1000);
  assert.equal(m.gated, true);
  assert.equal(m.sourceUrl, 'https://huggingface.co/mlx-community/Qwen3-30B-A3B-4bit');
  assert.deepEqual(m.tags, ['mlx', 'text-generation']);
  assert.equal(m.runEstimate.confidence, 'low');

  hub.refuse.info = 401;
  await assert.rejects(s.call('downloadModel', { modelId: 'acme/gated' }),
    (e) => e.code === -32603 && e.message === 'model requires ToS acceptance');
  hub.refuse.info = 0;
  await assert.rejects(s.call('downloadModel', { modelId: 'a/b/c' }),
    (e) => e.message === 'local inference model "a/b/c" is not a valid Hugging Face repo id');
  await s.close();
  await hub.close();
});

test('a signed-in Hugging Face connector lends its token to hub requests; a rejected token is forgotten', async () => {
  const hub = await hubOf(fixtures());
  hub.searchResults = [{ id: 'acme/one', author: 'Acme', tags: ['mlx'] }];
  const run = tmp('run-');
  // No Secret Service: the connector's OAuth data sits in the file keychain.
  const s = await session({ hub, env: { HF_TOKEN: undefined, HUGGING_FACE_HUB_TOKEN: undefined,
    DBUS_SESSION_BUS_ADDRESS: undefined, DISPLAY: undefined, XDG_RUNTIME_DIR: run } });
  const connectorNotes = [];
  s.conn.onNotification('quillmar/mcpServers/didChange', (p) => connectorNotes.push(p));
  const url = 'https://huggingface.co/mcp';
  await s.conn.sendRequest('quillmar/mcpServers/upsert', {
    server: { name: 'hf', enabled: true, url, authMode: 'oauth', oauthScopes: 'read-repos' } });
  const keyring = path.join(s.child.home, 'state', 'quillmar', 'keyring');
  fs.mkdirSync(keyring, { recursive: true, mode: 0o700 });
  const item = path.join(keyring, sha256(Buffer.from(`dev.quillmar.helper.mcp-oauth\n${url}`)));
  fs.writeFileSync(item, JSON.stringify({ oauth: { access_token: 'hf-connector-token', token_type: 'Bearer',
    refresh_token: '', expiry: '0001-01-01T00:00:00Z', config: { client_id: 'c', client_secret: '', auth_url: '', token_url: '' } } }),
  { mode: 0o600 });
  const searches = () => hub.requests(/^\/api\/models$/).map((r) => r.headers.authorization ?? null);

  assert.equal((await s.call('searchModels', { query: 'one' })).models.length, 1);
  assert.deepEqual(searches(), ['Bearer hf-connector-token']);

  // The hub refuses the token: the search is retried without it, the
  // connector's stored token is deleted and the connector change announced.
  hub.rejectedToken = 'hf-connector-token';
  const before = connectorNotes.length;
  assert.equal((await s.call('searchModels', { query: 'one' })).models.length, 1);
  assert.deepEqual(searches().slice(1), ['Bearer hf-connector-token', null]);
  assert.equal(fs.existsSync(item), false);
  await waitFor('the connector change notice', () => connectorNotes.length > before);
  assert.deepEqual(connectorNotes.at(-1), {});
  await s.call('searchModels', { query: 'one' });
  assert.deepEqual(searches().slice(3), [null]);
  await s.close();
});

test('a download lists, fetches, reports progress and installs a complete model', async () => {
  const hub = await hubOf(fixtures());
  hub.redirect = true;
  const s = await session({ hub, env: { HF_TOKEN: 'tok' } });
  const first = await s.call('downloadModel', { modelId: TINY });
  assert.deepEqual(s.record(first, TINY), { modelId: TINY, status: 'resolving', currentFile: 'Resolving Hugging Face files' });
  const done = await s.finished(TINY);
  assert.equal(done.status, 'completed', JSON.stringify(done));
  assert.equal(done.filesCompleted, 4);
  assert.equal(done.filesTotal, 4);
  assert.equal(done.bytesDownloaded, BIG + 3300);
  assert.equal(done.bytesTotal, BIG + 3300);

  const seen = s.notes.map((n) => s.record(n, TINY)).filter(Boolean);
  assert.ok(seen.some((r) => r.status === 'downloading' && r.currentFile === 'model.safetensors'));
  assert.ok(seen.some((r) => r.status === 'downloading' && r.bytesDownloaded === BIG + 300));
  assert.ok(seen.some((r) => r.status === 'downloading' && r.bytesDownloaded > 0 && r.bytesDownloaded < BIG));

  // Only the three download files were asked for, each once.
  const fetched = hub.log.filter((l) => l.path.includes('/resolve/main/') && l.host === '127.0.0.2').map((l) => l.path);
  const FILES = ['config.json', 'tokenizer.json', 'model.safetensors', 'weights/shard-00001-of-00002.safetensors'];
  assert.deepEqual(fetched, FILES.map((f) => `/${TINY}/resolve/main/${f}`));
  // The token goes to the hub, never to the host a download is redirected to.
  for (const l of hub.log) assert.equal(l.headers.authorization, l.host === '127.0.0.2' ? undefined : 'Bearer tok', l.url);

  for (const f of FILES) {
    assert.equal(sha256(fs.readFileSync(filePath(s, TINY, f))), sha256(bytesOf(hub, TINY, f)), f);
  }
  const dir = path.join(s.modelsDir, 'acme', 'tiny-7B-4bit');
  assert.equal(fs.existsSync(path.join(dir, '.quillmar-download-in-progress')), false);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['.quillmar-local-model.json', 'config.json', 'model.safetensors', 'tokenizer.json', 'weights']);
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, '.quillmar-local-model.json'), 'utf8'));
  assert.equal(manifest.repoId, TINY);
  assert.equal(manifest.contextWindow, 8192);
  assert.equal(manifest.provider, 'Acme');

  const state = await s.call('getState');
  const listed = state.catalog.find((m) => m.id === TINY);
  assert.equal(listed.downloaded, true);
  assert.equal(listed.localPath, dir);
  assert.ok(listed.installedBytes >= BIG + 3300);

  // A second download of a complete model starts nothing.
  const before = hub.log.length;
  const again = await s.call('downloadModel', { modelId: TINY });
  assert.equal(s.record(again, TINY).status, 'completed');
  assert.equal(hub.log.filter((l) => l.path.includes('/resolve/')).length,
    hub.log.slice(0, before).filter((l) => l.path.includes('/resolve/')).length);
  await s.close();
  await hub.close();
});

test('a cut download resumes or starts over, and always ends byte-identical', async () => {
  const hub = await hubOf(fixtures());
  const s = await session({ hub });
  const cases = [
    { name: 'a 206 is appended', repo: TINY, setup: () => {}, ranged: true, served: 206, requests: 1 },
    { name: 'a 200 rewrites from the start', repo: TINY, setup: () => { hub.etagVersion++; }, ranged: true, served: 200, requests: 1 },
    { name: '416 falls back to the plain request', repo: TINY, setup: () => { hub.status416 = true; }, ranged: true, served: 416, requests: 2 },
    { name: 'a 206 for another range falls back', repo: TINY, setup: () => { hub.rangeOverride = 5; }, ranged: true, served: 206, requests: 2 },
    { name: 'a weak tag does not resume', repo: 'acme/weak', setup: () => {}, ranged: false, served: 200, requests: 1 },
  ];
  for (const c of cases) {
    const file = 'model.safetensors';
    hub.cutAfter = 700_000;
    await s.call('downloadModel', { modelId: c.repo });
    const cut = await s.finished(c.repo);
    assert.equal(cut.status, 'failed', c.name);
    assert.match(cut.error, new RegExp(`^reading ${file}: `), c.name);
    assert.equal(sizeOf(filePath(s, c.repo, `${file}.part`)), 700_000, c.name);
    assert.equal(fs.existsSync(filePath(s, c.repo, `${file}.part.etag`)), c.repo === TINY, c.name);

    hub.cutAfter = null;
    c.setup();
    const mark = hub.log.length;
    s.notes.length = 0;
    await s.call('downloadModel', { modelId: c.repo });
    const done = await s.finished(c.repo);
    assert.equal(done.status, 'completed', `${c.name}: ${JSON.stringify(done)}`);
    const reqs = hub.log.slice(mark).filter((l) => l.path === `/${c.repo}/resolve/main/${file}`);
    assert.equal(reqs.length, c.requests, c.name);
    assert.equal(reqs[0].headers.range, c.ranged ? 'bytes=700000-' : undefined, c.name);
    if (c.ranged) assert.ok(reqs[0].headers['if-range'].startsWith('"'), c.name);
    assert.equal(reqs[0].status, c.served, c.name);
    if (c.requests === 2) assert.equal(reqs[1].headers.range, undefined, c.name);
    assert.equal(sha256(fs.readFileSync(filePath(s, c.repo, file))), sha256(bytesOf(hub, c.repo, file)), c.name);
    assert.equal(fs.existsSync(filePath(s, c.repo, `${file}.part`)), false, c.name);
    assert.equal(fs.existsSync(filePath(s, c.repo, `${file}.part.etag`)), false, c.name);

    hub.status416 = false;
    hub.rangeOverride = null;
    await s.call('deleteModel', { modelId: c.repo });
    assert.equal(fs.existsSync(path.join(s.modelsDir, ...c.repo.split('/'))), false, c.name);
  }
  await s.close();
  await hub.close();
});

test('a helper killed mid-transfer lists the partial model and resumes it after a restart', async () => {
  const hub = await hubOf(fixtures());
  const modelsDir = tmp('models-');
  const big = 'model.safetensors';
  hub.stallAfter = 600_000;
  const s = await session({ hub, modelsDir });
  await s.call('downloadModel', { modelId: TINY });
  await waitFor('the partial copy', () => sizeOf(filePath(s, TINY, `${big}.part`)) === 600_000);
  s.child.kill('SIGKILL');
  await s.child.exited;
  hub.stallAfter = null;

  const r = await session({ hub, modelsDir });
  const partial = (await r.call('getState')).catalog.find((m) => m.id === TINY);
  assert.equal(partial.downloaded, false);
  assert.equal(partial.localPath, path.join(modelsDir, 'acme', 'tiny-7B-4bit'));
  const mark = hub.log.length;
  await r.call('downloadModel', { modelId: TINY });
  assert.equal((await r.finished(TINY)).status, 'completed');
  const reqs = hub.log.slice(mark).filter((l) => l.path.includes('/resolve/'));
  assert.deepEqual(reqs.map((l) => [l.path, l.headers.range]), [[`/${TINY}/resolve/main/${big}`, 'bytes=600000-'],
    [`/${TINY}/resolve/main/weights/shard-00001-of-00002.safetensors`, undefined]]);
  assert.equal(sha256(fs.readFileSync(filePath(r, TINY, big))), sha256(bytesOf(hub, TINY, big)));
  await r.close();
  await hub.close();
});

test('cancel keeps the partial copy; a running id starts nothing; refusals and bad listings fail the job', async () => {
  const hub = await hubOf(fixtures());
  const s = await session({ hub });
  const big = 'model.safetensors';
  hub.stallAfter = 300_000;
  await s.call('downloadModel', { modelId: TINY });
  await waitFor('the partial copy', () => sizeOf(filePath(s, TINY, `${big}.part`)) === 300_000);
  const treeRequests = hub.requests(/\/tree\/main$/).length;
  const second = await s.call('downloadModel', { modelId: TINY });
  assert.equal(s.record(second, TINY).status, 'downloading');
  assert.equal(hub.requests(/\/tree\/main$/).length, treeRequests);
  const cancelled = await s.call('cancelDownload', { modelId: TINY });
  assert.deepEqual(s.record(cancelled, TINY).status, 'cancelled');
  assert.equal(s.record(cancelled, TINY).error, undefined);
  assert.equal(sizeOf(filePath(s, TINY, `${big}.part`)), 300_000);
  assert.ok(fs.existsSync(filePath(s, TINY, '.quillmar-download-in-progress')));
  hub.stallAfter = null;

  const cases = [
    { name: 'listing 401', repo: 'acme/weak', before: () => { hub.refuse.tree = 401; },
      want: { status: 'failed', error: 'model requires ToS acceptance', errorCode: 'tos_required' } },
    { name: 'listing 403', repo: 'acme/weak', before: () => { hub.refuse.tree = 403; },
      want: { status: 'failed', error: 'model requires ToS acceptance', errorCode: 'tos_required' } },
    { name: 'empty listing', repo: 'acme/empty', before: () => { hub.refuse.tree = 0; },
      want: { status: 'failed', error: 'no MLX model files found for "acme/empty"' } },
    { name: 'size mismatch', repo: 'acme/short', before: () => {},
      want: { status: 'failed', error: 'downloaded model.safetensors size mismatch: expected 1000, got 900' } },
  ];
  for (const c of cases) {
    c.before();
    await s.call('downloadModel', { modelId: c.repo });
    const r = await s.finished(c.repo);
    for (const [k, v] of Object.entries(c.want)) assert.equal(r[k], v, `${c.name}: ${k}`);
    if (!c.want.errorCode) assert.equal(r.errorCode, undefined, c.name);
  }
  assert.equal(fs.existsSync(filePath(s, 'acme/short', 'model.safetensors.part')), false);
  await s.close();
  await hub.close();
});

test('deleteModel removes the model, resets the default and refuses what it must not touch', async () => {
  const hub = await hubOf(fixtures());
  const s = await session({ hub });
  await s.call('downloadModel', { modelId: TINY });
  assert.equal((await s.finished(TINY)).status, 'completed');
  const set = await s.call('setDefaultModel', { modelId: ' tiny-7B-4bit ' });
  assert.equal(set.runtime.defaultModelId, 'tiny-7B-4bit');
  const deleted = await s.call('deleteModel', { modelId: TINY });
  assert.equal(fs.existsSync(path.join(s.modelsDir, 'acme', 'tiny-7B-4bit')), false);
  assert.equal(deleted.runtime.defaultModelId, FIRST);
  assert.equal(s.record(deleted, TINY), undefined);
  assert.equal(deleted.catalog.find((m) => m.id === TINY), undefined);

  for (const id of ['a/b/c', 'a/..', 'single']) {
    await assert.rejects(s.call('deleteModel', { modelId: id }),
      (e) => e.code === -32603 && e.message === `local inference model ${JSON.stringify(id)} is not known`, id);
  }

  // An owner folder that is a link: nothing behind it is removed.
  const outside = tmp('outside-');
  fs.mkdirSync(path.join(outside, 'N'));
  fs.writeFileSync(path.join(outside, 'N', 'config.json'), '{}');
  fs.symlinkSync(outside, path.join(s.modelsDir, 'linked'));
  await assert.rejects(s.call('deleteModel', { modelId: 'linked/N' }),
    (e) => e.message === `refusing to download through symlinked directory ${path.join(s.modelsDir, 'linked')}`);
  assert.ok(fs.existsSync(path.join(outside, 'N', 'config.json')));

  // A NUL byte never reaches the system cut short: "a\0b/c" is refused, not taken for "a".
  fs.mkdirSync(path.join(s.modelsDir, 'a'), { recursive: true });
  fs.writeFileSync(path.join(s.modelsDir, 'a', 'keep'), 'x');
  await assert.rejects(s.call('deleteModel', { modelId: 'a\u0000b/c' }),
    (e) => e.code === -32602 && e.message === 'modelId must not contain NUL');
  assert.ok(fs.existsSync(path.join(s.modelsDir, 'a', 'keep')));

  // A running download is cancelled before its folder goes.
  hub.stallAfter = 200_000;
  await s.call('downloadModel', { modelId: TINY });
  await waitFor('the partial copy', () => sizeOf(filePath(s, TINY, 'model.safetensors.part')) === 200_000);
  const gone = await s.call('deleteModel', { modelId: TINY });
  assert.equal(s.record(gone, TINY), undefined);
  assert.equal(fs.existsSync(path.join(s.modelsDir, 'acme', 'tiny-7B-4bit')), false);
  hub.stallAfter = null;
  await s.close();
  await hub.close();
});

test('a planted partial-copy link leaves its target untouched', async () => {
  const hub = await hubOf(fixtures());
  const s = await session({ hub });
  const target = path.join(tmp('target-'), 'precious');
  fs.writeFileSync(target, 'precious bytes');
  const dir = path.join(s.modelsDir, 'acme', 'tiny-7B-4bit');
  fs.mkdirSync(path.join(dir, 'weights'), { recursive: true });
  fs.symlinkSync(target, path.join(dir, 'config.json.part'));
  await s.call('downloadModel', { modelId: TINY });
  const r = await s.finished(TINY);
  assert.equal(r.status, 'failed');
  assert.equal(r.error, `creating ${path.join(dir, 'config.json.part')}: open ${path.join(dir, 'config.json.part')}: too many levels of symbolic links`);
  assert.equal(fs.readFileSync(target, 'utf8'), 'precious bytes');
  await s.close();
  await hub.close();
});

test('the watcher announces a new model folder once, and nothing while a download runs', async () => {
  const hub = await hubOf(fixtures());
  // The folder is checked every 100 ms instead of every 2 s; "nothing more
  // comes" is a wait of several checks.
  const quietMs = 800;
  const s = await session({ hub, env: { QUILLMAR_TEST_WATCH_INTERVAL_MS: '100' } });
  await s.call('getState');
  const staged = tmp('staged-');
  fs.mkdirSync(path.join(staged, 'N'));
  fs.renameSync(staged, path.join(s.modelsDir, 'O'));
  await waitFor('a change notice', () => s.notes.length >= 1, 10000);
  await new Promise((r) => setTimeout(r, quietMs));
  assert.equal(s.notes.length, 1);

  hub.stallAfter = 100_000;
  await s.call('downloadModel', { modelId: TINY });
  await waitFor('the partial copy', () => sizeOf(filePath(s, TINY, 'model.safetensors.part')) === 100_000);
  // The job's own last progress notice may follow the bytes on disk.
  await waitFor('the job to go quiet', async () => {
    const n = s.notes.length;
    await new Promise((r) => setTimeout(r, 600));
    return s.notes.length === n;
  });
  const during = s.notes.length;
  const staged2 = tmp('staged-');
  fs.mkdirSync(path.join(staged2, 'M'));
  fs.renameSync(staged2, path.join(s.modelsDir, 'P'));
  await new Promise((r) => setTimeout(r, quietMs));
  assert.equal(s.notes.length, during);
  hub.stallAfter = null;
  await s.call('cancelDownload', { modelId: TINY });
  await s.close();
  await hub.close();
});

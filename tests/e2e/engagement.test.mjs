// Engagement reporting against a local ingest endpoint: the envelopes the
// helper's client sends are read with the Sentry JavaScript SDK's own
// envelope parser, and the anonymous ids are recomputed from the identity
// file with Node's HMAC.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { getEnvelopeEndpointWithUrlEncodedAuth, makeDsn, parseEnvelope } from '@sentry/core';
import { tempHome } from './lib/helper.mjs';

const PROBE = process.env.QUILLMAR_ENGAGEMENT_PROBE ?? path.resolve('../../build/debug/tests/engagement_probe');

// The attributes a usage metric may carry: the allow-listed ones and the
// client's fixed description of itself.
const METRIC_ATTRIBUTES = new Set([
  'event_name', 'schema_version', 'surface', 'device_id', 'app_session_id', 'conversation_key', 'agent_family',
  'os', 'arch', 'corvel_version', 'host_version', 'helper_version', 'agent_name', 'model_name', 'thinking_level',
  'message_kind', 'outcome', 'stop_reason',
  'sentry.environment', 'sentry.release', 'sentry.sdk.name', 'sentry.sdk.version',
]);
const ERROR_TAGS = new Set(['os', 'arch', 'component', 'operation', 'surface', 'corvel_version', 'host_version',
  'helper_version']);

// An ingest endpoint on loopback that answers every envelope, or none.
async function startIngest({ hang = false } = {}) {
  const requests = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks) });
      if (!hang) res.end('{}');
    });
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const dsn = `http://publickey@127.0.0.1:${server.address().port}/42`;
  return {
    dsn,
    requests,
    close: () => { for (const s of sockets) s.destroy(); return new Promise((r) => server.close(r)); },
  };
}

async function runProbe(env) {
  const child = spawn(PROBE, [], { env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=1', ...env } });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((r) => child.on('exit', r));
  assert.equal(code, 0, err);
  return JSON.parse(out);
}

// Every item of every envelope, its payload decoded as JSON.
function items(requests) {
  const out = [];
  for (const r of requests) {
    const [header, list] = parseEnvelope(new Uint8Array(r.body));
    for (const [itemHeader, payload] of list) {
      const json = payload instanceof Uint8Array ? JSON.parse(new TextDecoder().decode(payload)) : payload;
      out.push({ header, itemHeader, payload: json });
    }
  }
  return out;
}

const derive = (seed, text) => crypto.createHmac('sha256', seed).update(text).digest('base64url');

function readSeed(home) {
  const file = path.join(home.env.XDG_STATE_HOME, 'quillmar', 'helper', 'engagement.json');
  const text = fs.readFileSync(file, 'utf8');
  const parsed = JSON.parse(text);
  assert.deepEqual(Object.keys(parsed), ['seed']);
  assert.equal(parsed.seed.length, 43);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(file)).mode & 0o777, 0o700);
  return Buffer.from(parsed.seed, 'base64url');
}

test('metrics and an error report reach the endpoint with allow-listed fields only', async (t) => {
  const ingest = await startIngest();
  const home = tempHome();
  t.after(async () => { await ingest.close(); home.cleanup(); });

  const out = await runProbe({ ...home.env, QUILLMAR_SENTRY_DSN: ingest.dsn });
  assert.equal(out.enabled, true);
  assert.ok(ingest.requests.length >= 2);

  const endpoint = new URL(getEnvelopeEndpointWithUrlEncodedAuth(makeDsn(ingest.dsn)));
  for (const r of ingest.requests) {
    assert.equal(r.method, 'POST');
    assert.equal(new URL(r.url, 'http://x').pathname, endpoint.pathname);
    assert.match(r.headers['x-sentry-auth'], /^Sentry sentry_version=7, sentry_client=quillmar\.engagement\/[^,]+, sentry_key=publickey$/);
    assert.equal(r.headers['content-type'], 'application/x-sentry-envelope');
  }

  const all = items(ingest.requests);
  const seed = readSeed(home);

  const metrics = all.filter((i) => i.itemHeader.type === 'trace_metric').flatMap((i) => i.payload.items);
  assert.equal(metrics.length, 3, JSON.stringify(metrics));
  for (const m of metrics) {
    for (const key of Object.keys(m.attributes)) assert.ok(METRIC_ATTRIBUTES.has(key), `unexpected attribute ${key}`);
    assert.deepEqual(m.attributes.schema_version, { value: 1, type: 'integer' });
    assert.equal(m.attributes.host_version, undefined);  // "1.90.0-beta" is not a public version
    assert.equal(m.attributes.corvel_version.value, '1.2.3');
    assert.equal(m.attributes['sentry.environment'].value, 'testing');
    assert.match(m.trace_id, /^[0-9a-f]{32}$/);
  }
  const local = metrics.filter((m) => m.attributes.surface.value === 'vscode');
  const remote = metrics.filter((m) => m.attributes.surface.value === 'mobile');
  assert.equal(local.length, 2);
  assert.equal(remote.length, 1);

  const duration = local.find((m) => m.name === 'quillmar.engagement.turn_duration');
  assert.equal(duration.type, 'distribution');
  assert.equal(duration.unit, 'millisecond');
  assert.equal(duration.value, 1500);
  for (const m of local) {
    assert.equal(m.attributes.device_id.value, derive(seed, 'local-device'));
    assert.equal(m.attributes.app_session_id.value, derive(seed, 'run:app-run-1'));
    assert.equal(m.attributes.conversation_key.value, derive(seed, 'conversation:claude\0sess-1'));
    assert.equal(m.attributes.model_name.value, 'claude-opus');
    assert.equal(m.attributes.thinking_level.value, 'high');
    assert.equal(m.attributes.stop_reason.value, 'end_turn');
  }
  const [phone] = remote;
  assert.equal(phone.name, 'quillmar.engagement.event');
  assert.equal(phone.type, 'counter');
  assert.equal(phone.attributes.device_id.value, derive(seed, 'mobile:phone-7'));
  assert.equal(phone.attributes.app_session_id.value, derive(seed, 'run:mobile-run:conn-3'));
  assert.equal(phone.attributes.agent_name.value, 'Codex');
  assert.equal(phone.attributes.message_kind.value, 'prompt');
  assert.equal(phone.attributes.model_name, undefined);  // not an allow-listed model
  assert.equal(phone.attributes.thinking_level, undefined);

  const errors = all.filter((i) => i.itemHeader.type === 'event');
  assert.equal(errors.length, 1);
  const { header, payload: ev } = errors[0];
  assert.equal(header.event_id, ev.event_id);
  assert.equal(ev.level, 'error');
  assert.equal(ev.logger, 'quillmar');
  for (const key of ['server_name', 'user', 'breadcrumbs', 'contexts', 'modules', 'request']) {
    assert.equal(ev[key], undefined, key);
  }
  assert.deepEqual(new Set(Object.keys(ev.tags)), new Set([...ERROR_TAGS].filter((k) => k !== 'host_version')));
  assert.equal(ev.tags.component, 'helper');
  assert.equal(ev.tags.operation, 'quillmar/acp/session/prompt');
  const values = ev.exception.values;
  assert.equal(values.at(-1).value, 'save conversation: disk full');
  assert.ok(values.at(-1).stacktrace.frames.length > 0);
  for (const f of values.at(-1).stacktrace.frames) assert.ok(!String(f.package ?? '').includes('/'), f.package);

  // A second run on the same machine derives the same device id.
  const ingest2 = await startIngest();
  t.after(() => ingest2.close());
  await runProbe({ ...home.env, QUILLMAR_SENTRY_DSN: ingest2.dsn });
  const again = items(ingest2.requests).filter((i) => i.itemHeader.type === 'trace_metric').flatMap((i) => i.payload.items);
  assert.ok(again.length > 0);
  assert.equal(again.find((m) => m.attributes.surface.value === 'vscode').attributes.device_id.value,
    derive(seed, 'local-device'));
});

test('closing keeps its time budget when the endpoint never answers', async (t) => {
  const ingest = await startIngest({ hang: true });
  const home = tempHome();
  t.after(async () => { await ingest.close(); home.cleanup(); });
  const out = await runProbe({ ...home.env, QUILLMAR_SENTRY_DSN: ingest.dsn });
  assert.equal(out.enabled, true);
  assert.ok(out.closeMs >= 900, `closed after ${out.closeMs} ms`);   // the report had its second
  assert.ok(out.closeMs < 2600, `closed after ${out.closeMs} ms`);   // 1 s + 100 ms + 1 s flush
  assert.ok(ingest.requests.length >= 1);
});

test('without the ingest address nothing is sent and no identity is made', async (t) => {
  const home = tempHome();
  t.after(() => home.cleanup());
  const env = { ...home.env };
  const saved = process.env.QUILLMAR_SENTRY_DSN;
  delete process.env.QUILLMAR_SENTRY_DSN;
  t.after(() => { if (saved !== undefined) process.env.QUILLMAR_SENTRY_DSN = saved; });
  const out = await runProbe(env);
  assert.equal(out.enabled, false);
  assert.equal(fs.existsSync(path.join(home.env.XDG_STATE_HOME, 'quillmar', 'helper', 'engagement.json')), false);
});

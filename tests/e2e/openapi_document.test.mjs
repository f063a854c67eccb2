// The API description as the `openapi` command serves it, read by
// independent tools: YAML readers of both versions, a strict JSON Schema
// 2020-12 validator, and the method table recorded from a reviewed build.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import YAML from 'yaml';
import { startHelper, freePort } from './lib/helper.mjs';

let child;
let base;

before(async () => {
  const port = await freePort();
  child = startHelper(['openapi'], { HELPER_OPENAPI_ADDR: `127.0.0.1:${port}` });
  base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200; i++) {
    if (await fetch(base + '/openapi.json').then((r) => r.ok, () => false)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('openapi server did not start:\n' + child.stderrText);
});

after(async () => {
  child.kill('SIGTERM');
  await child.exited;
});

const getJson = async (p) => (await fetch(base + p)).json();

// The YAML text as a YAML 1.2 or 1.1 reader sees it. Every key must read as
// a text (a plain 200 would be a number); maps become plain objects.
function readYaml(text, version) {
  const toPlain = (v) => {
    if (v instanceof Map) {
      const out = {};
      for (const [k, e] of v) {
        assert.equal(typeof k, 'string', `YAML ${version} reads the key ${String(k)} as ${typeof k}`);
        out[k] = toPlain(e);
      }
      return out;
    }
    return Array.isArray(v) ? v.map(toPlain) : v;
  };
  return toPlain(YAML.parse(text, { version, mapAsMap: true, merge: false }));
}

test('the YAML forms read back as the JSON forms under YAML 1.2 and 1.1, plain where YAML allows', async () => {
  for (const [json, yaml] of [['/openapi.json', '/openapi.yaml'], ['/openapi-3.0.json', '/openapi-3.0.yaml']]) {
    const doc = await getJson(json);
    const text = await (await fetch(base + yaml)).text();
    assert.deepEqual(readYaml(text, '1.2'), doc, yaml);
    assert.deepEqual(readYaml(text, '1.1'), doc, yaml);
    assert.match(text, /^openapi: 3\.\d\.\d\n/);
    assert.match(text, /\n {2}title: quillmar helper\n/);
    assert.match(text, /\n {6}operationId: quillmar\/hello\n/);
    assert.match(text, /\$ref: '#\/components\/schemas\/HelloIn'\n/);
    assert.match(text, /\n {8}'200':\n {10}description: OK\n/);
  }
});

test('the reference page reads the YAML document into the JSON document', async () => {
  const html = await (await fetch(base + '/docs')).text();
  assert.match(html, /fetch\('\/openapi\.yaml'\)/);
  // The page's own reader, run here on the served texts.
  const source = html.match(/\nfunction parseYaml\(text\) \{\n[\s\S]*?\n\}\n/);
  assert.ok(source, 'the page has its YAML reader');
  const parseYaml = new Function(`${source[0]}; return parseYaml;`)();
  for (const [json, yaml] of [['/openapi.json', '/openapi.yaml'], ['/openapi-3.0.json', '/openapi-3.0.yaml']]) {
    assert.deepEqual(parseYaml(await (await fetch(base + yaml)).text()), await getJson(json), yaml);
  }
  // Texts that need quotes or escapes, as the helper writes them.
  const tricky = {
    "'200'": { '': '', "it's": "'q'", 'a: b': '#x', x: 'a\nb\t"\\ \u0085\u2028\uFFFD' },
    list: ['- a', ['x', { k: [] }], {}, null, true, 1.5, -2, '1e3', 'yes'],
  };
  const tyaml = [
    "'''200''':",
    "  '': ''",
    "  it's: '''q'''",
    "  'a: b': '#x'",
    '  x: "a\\nb\\t\\"\\\\ \\x85\\u2028\\uFFFD"',
    'list:',
    "  - '- a'",
    '  - - x',
    '    - k: []',
    '  - {}',
    '  - null',
    '  - true',
    '  - 1.5',
    '  - -2',
    "  - '1e3'",
    "  - 'yes'",
    '',
  ].join('\n');
  assert.deepEqual(parseYaml(tyaml), tricky);
  assert.deepEqual(YAML.parse(tyaml), tricky, 'the sample is what a YAML reader reads');
});

test('the reference page lists every operation in a browser', async (t) => {
  if (!fs.existsSync('/usr/bin/chromium')) {
    t.skip('no chromium');
    return;
  }
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(base + '/docs#quillmar/hello');
    await page.waitForFunction(() => document.querySelectorAll('#list a').length > 0, null, { timeout: 10000 });
    const doc = await getJson('/openapi.json');
    assert.equal(await page.locator('#list a').count(), Object.keys(doc.paths).length);
    assert.equal(await page.locator('#detail .desc').textContent(), 'simple ping/pong endpoint for verification');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});

test('every schema is valid JSON Schema 2020-12 under a strict validator, and reads params as the helper does', async () => {
  const doc = await getJson('/openapi.json');
  // The component schemas under one root, their references pointed at it.
  const id = 'urn:quillmar:openapi';
  const rebase = (s) => JSON.parse(JSON.stringify(s).replaceAll('"#/components/schemas/', `"${id}#/$defs/`));
  const defs = rebase(doc.components.schemas);
  // Strict: unknown keywords ("nullable" has no place in 3.1), required keys
  // without a property, keywords that do not fit the type, unknown formats.
  const ajv = new Ajv2020({ strict: true, allowUnionTypes: true, allErrors: true });
  addFormats(ajv);
  ajv.addSchema({ $id: id, $defs: defs });
  for (const name of Object.keys(defs)) {
    assert.doesNotThrow(() => ajv.compile({ $ref: `${id}#/$defs/${name}` }), name);
  }
  for (const [path, { post }] of Object.entries(doc.paths)) {
    for (const schema of [post.requestBody.content['application/json'].schema,
      post.responses['200'].content['application/json'].schema]) {
      assert.doesNotThrow(() => ajv.compile(rebase(schema)), path);
    }
  }
  // The request schema of "quillmar/hello" read by this validator.
  const hello = ajv.compile({ $ref: `${id}#/$defs/HelloIn` });
  for (const [params, valid] of [
    [{ ping: 'x' }, true],
    [{ ping: 'p'.repeat(128) }, true],
    [{ ping: 'p'.repeat(129) }, false],
    [{}, false],
    [{ ping: 'x', extra: 1 }, false],
    [null, false],
  ]) {
    assert.equal(hello(params), valid, JSON.stringify(params));
  }
  // An array-valued key takes a list and never null.
  const arrays = Object.entries(defs).flatMap(([name, s]) => Object.entries(s.properties ?? {})
    .filter(([, p]) => p.type === 'array').map(([key]) => [name, key]));
  assert.ok(arrays.length > 0);
  for (const [name, key] of arrays) {
    const one = ajv.compile({ type: 'object', properties: { [key]: { $ref: `${id}#/$defs/${name}/properties/${key}` } } });
    assert.equal(one({ [key]: [] }), true, `${name}.${key}`);
    assert.equal(one({ [key]: null }), false, `${name}.${key} accepts null`);
  }
});

test('the operations are the typed and client-side rows of the method table, with its descriptions', async () => {
  const rows = fs.readFileSync(new URL('../unit/handler/testdata/method_table.jsonl', import.meta.url), 'utf8')
    .split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const doc = await getJson('/openapi.json');
  for (const r of rows) {
    const op = doc.paths['/' + r.method]?.post;
    if (!r.typed) {
      assert.equal(op, undefined, `${r.method} is untyped`);
      continue;
    }
    assert.ok(op, r.method);
    assert.equal(op.operationId, r.method);
    assert.equal(op.description, r.description || undefined, r.method);
    assert.equal(op.summary, r.clientSide ? `${r.method} (client side)` : undefined, r.method);
  }
  const documented = rows.filter((r) => r.typed);
  assert.equal(Object.keys(doc.paths).length, documented.length);
  assert.equal(documented.filter((r) => r.clientSide).length, 13);
});

test('without an address the documentation server takes port 8080 on every interface', async () => {
  // Either it serves there, or the port is taken and the failure names it:
  // both show the address chosen.
  const c = startHelper(['openapi'], { HELPER_OPENAPI_ADDR: '' });
  c.stdout.on('data', (d) => { c.stdoutText += d.toString(); });
  try {
    const seen = /serving OpenAPI documentation" addr=\S*:8080\b|listen tcp :8080: /;
    for (let i = 0; i < 200 && !seen.test(c.stderrText + c.stdoutText); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.match(c.stderrText + c.stdoutText, seen);
  } finally {
    c.kill('SIGTERM');
    await c.exited;
  }
});

// The whole reply text of quillmar/acpNav/list on a table of small
// navigation databases, compared byte for byte with the replies kept in
// fixtures/nav-golden.json. Run with QUILLMAR_NAV_GOLDEN=record to write that
// file afresh from the binary under test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startHelper } from './lib/helper.mjs';
import { frame, frameBodies } from './lib/framing.mjs';

const GOLDEN = path.resolve('fixtures/nav-golden.json');
const RECORD = process.env.QUILLMAR_NAV_GOLDEN === 'record';
const ROOT = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-nav-golden-')));
const DB = path.join(ROOT, 'nav.db');

let child;
let nextId = 0;
let pending = null;

// The raw body of the reply to one request, unparsed.
function request(method, params) {
  const id = ++nextId;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no reply to ${method}`)), 20000);
    pending = { id, resolve: (body) => { clearTimeout(timer); resolve(body); } };
    child.stdin.write(frame({ jsonrpc: '2.0', id, method, params }));
  });
}

const onData = frameBodies((body) => {
  if (pending && body.includes(`"id":${pending.id},`)) {
    const p = pending;
    pending = null;
    p.resolve(body);
  }
});

before(async () => {
  child = startHelper([], { QUILLMAR_ACP_NAV_DB_PATH: DB });
  child.stdout.on('data', onData);
  await request('initialize', { processId: null, rootUri: null, capabilities: {},
    initializationOptions: { corvelHost: 'desktop' } });
});
after(async () => {
  child.stdin.end();
  await child.exited;
  fs.rmSync(ROOT, { recursive: true, force: true });
});

const q = (s) => (s === null ? 'NULL' : `'${String(s).replaceAll("'", "''")}'`);
const dir = (name) => {
  const p = path.join(ROOT, name);
  fs.mkdirSync(p, { recursive: true });
  return p;
};
const project = (p) => `INSERT INTO projects (path, name, nickname, is_worktree, parent_path, collapsed, display_order,
  created_at, updated_at, setup_script, teardown_script, user_prompt) VALUES (${[p.path, p.name, p.nickname ?? '',
  p.worktree ? 1 : 0, p.parent ?? null, p.collapsed ? 1 : 0, p.order ?? 0, p.created ?? '2026-01-01T00:00:00Z',
  '2026-01-02T00:00:00Z', p.setup ?? '', p.teardown ?? '', p.prompt ?? ''].map((v) => (typeof v === 'number' ? v : q(v))).join(', ')});`;
const conversation = (c) => `INSERT INTO conversations (id, workspace_path, agent_server, session_id, cwd, title,
  nickname, updated_at, active, archived, working_directories_json, metadata_json, created_at, touched_at) VALUES
  (${[c.id, c.workspace ?? 'CHAT', c.agent ?? 'quillmar', c.session ?? null, c.cwd ?? '', c.title ?? '',
  c.nickname ?? '', c.updated ?? '', c.active ?? 1, c.archived ?? 0, c.dirs ?? '[]', c.metadata ?? '',
  '2026-01-01T00:00:00Z', c.touched ?? '2026-01-01T00:00:00Z'].map((v) => (typeof v === 'number' ? v : q(v))).join(', ')});`;

// Each case fills the database afresh.
const CASES = [
  ['empty', () => []],
  ['projects without conversations, roots and worktrees', () => [
    project({ path: dir('b'), name: 'b', order: 1 }),
    project({ path: dir('a'), name: 'a', order: 0, nickname: 'Nick', collapsed: true, setup: 'make', teardown: 'rm -rf x',
      prompt: 'be brief' }),
    project({ path: dir('a-wt'), name: 'a-wt', worktree: true, parent: path.join(ROOT, 'a') }),
  ]],
  ['ordering ties: order, then newest, then name without case, then path', () => [
    project({ path: dir('t3'), name: 'beta', order: 2 }),
    project({ path: dir('t1'), name: 'Alpha', order: 2 }),
    project({ path: dir('t2'), name: 'alpha', order: 2 }),
    project({ path: dir('t4'), name: 'zed', order: 2, created: '2026-03-01T00:00:00Z' }),
    conversation({ id: 'c-same-1', updated: '2026-02-01T00:00:00Z', touched: '2026-02-01T00:00:00Z' }),
    conversation({ id: 'c-same-2', updated: '2026-02-01T00:00:00Z', touched: '2026-02-03T00:00:00Z' }),
    conversation({ id: 'c-touched', updated: '', touched: '2026-02-02T00:00:00Z' }),
    conversation({ id: 'c-old', updated: '2025-01-01T00:00:00Z' }),
  ]],
  ['unicode and escapes in every text', () => [
    project({ path: dir('ünï cødé ✓'), name: 'naïve "quoted" \\ back\tslash', nickname: '日本語 🚀' }),
    conversation({ id: 'conv-ü', title: 'Title with \u0001 control, \u007f del, \u2028 sep, "q" and \\ and \n',
      nickname: 'Émoji 😀', cwd: path.join(ROOT, 'ünï cødé ✓'), workspace: path.join(ROOT, 'ünï cødé ✓'),
      session: 's/ü', dirs: JSON.stringify([path.join(ROOT, 'ünï cødé ✓'), 'rel/../x']) }),
  ]],
  ['null and empty fields, bad metadata, metadata forms', () => [
    conversation({ id: 'c-null', session: null, dirs: '[]', metadata: '' }),
    conversation({ id: 'c-nullmeta', session: '', metadata: 'null', updated: '2026-01-05T00:00:00Z' }),
    conversation({ id: 'c-badmeta', metadata: '{not json', updated: '2026-01-04T00:00:00Z' }),
    conversation({ id: 'c-meta', metadata: ' { "z": 1, "a": [1.0, 1E2, -0, 1e400, 18446744073709551615, "\\u00e9\\u0001"], "n": null } ',
      updated: '2026-01-03T00:00:00Z', cwd: '/no/such/folder',
      dirs: JSON.stringify(['/no/such/folder/', '/no/such/folder', '', '  ', '/no//such/./other']) }),
    conversation({ id: 'c-cwd-only', cwd: '/fallback', dirs: '[]', updated: '2026-01-02T00:00:00Z' }),
    // Text that is not UTF-8 (an older build or another tool wrote it).
    "UPDATE conversations SET title = CAST(X'6261ff64c3' AS TEXT), nickname = CAST(X'eda080e282' AS TEXT)"
      + " WHERE id = 'c-null';",
  ]],
  ['archived and inactive conversations beside active ones', () => [
    project({ path: dir('p'), name: 'p' }),
    conversation({ id: 'c-archived', archived: 1, active: 0, workspace: path.join(ROOT, 'p'), title: 'old',
      updated: '2026-01-01T00:00:01Z' }),
    conversation({ id: 'c-inactive', active: 0, workspace: 'IDE', updated: '2026-01-01T00:00:02Z' }),
    conversation({ id: 'c-active', workspace: path.join(ROOT, 'p'), cwd: path.join(ROOT, 'p'),
      dirs: JSON.stringify([path.join(ROOT, 'p'), path.join(ROOT, 'p')]), updated: '2026-01-01T00:00:03Z' }),
  ]],
];

test('list replies match the recorded ones byte for byte', async () => {
  const got = {};
  for (const [name, make] of CASES) {
    const sql = ['BEGIN;', 'DELETE FROM conversations;', 'DELETE FROM projects;', ...make(), 'COMMIT;'].join('\n');
    execFileSync('sqlite3', [DB], { input: sql });
    const body = await request('quillmar/acpNav/list', {});
    // Decoding fails on bytes that are not UTF-8, so equal texts are equal bytes.
    got[name] = new TextDecoder('utf-8', { fatal: true }).decode(body).replaceAll(ROOT, '$ROOT')
      // A relative folder is made absolute against the helper's folder.
      .replaceAll(JSON.stringify(process.cwd()).slice(1, -1), '$CWD').replace(/"id":\d+,/, '"id":N,');
  }
  if (RECORD) {
    fs.writeFileSync(GOLDEN, `${JSON.stringify(got, null, 1)}\n`);
    return;
  }
  const want = JSON.parse(fs.readFileSync(GOLDEN, 'utf8'));
  assert.deepEqual(Object.keys(got), Object.keys(want));
  for (const name of Object.keys(want)) assert.equal(got[name], want[name], name);
});

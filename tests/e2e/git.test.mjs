// The git methods against the real git: status, one file's diff, the
// changes, and diff snapshots read page by page and chunk by chunk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStdio } from './lib/helper.mjs';
import { until } from './lib/wait.mjs';

const ROOT = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-git-e2e-'));
const HOME = path.join(ROOT, 'home');
const SPOOL = path.join(ROOT, 'spool');
fs.mkdirSync(HOME);
fs.mkdirSync(SPOOL);
const GIT_ENV = {
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_AUTHOR_NAME: 'Test', GIT_AUTHOR_EMAIL: 'test@example.com',
  GIT_COMMITTER_NAME: 'Test', GIT_COMMITTER_EMAIL: 'test@example.com',
};

let helper;
let repoCount = 0;

before(() => {
  helper = startStdio([], { ...GIT_ENV, TMPDIR: SPOOL });
});

after(async () => {
  helper.child.stdin.end();
  await helper.child.exited;
  fs.rmSync(ROOT, { recursive: true, force: true });
});

const call = (method, params) => helper.conn.sendRequest(method, params);

function git(dir, ...args) {
  return execFileSync('git', ['-c', 'user.name=Test', '-c', 'user.email=test@example.com', ...args], {
    cwd: dir, encoding: 'utf8', env: { ...process.env, HOME, GIT_CONFIG_NOSYSTEM: '1' }, stdio: ['ignore', 'pipe', 'pipe'],
  });
}

function write(dir, name, text) {
  fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
  fs.writeFileSync(path.join(dir, name), text);
}

// A fresh repository; files (name to text) are committed when given.
function repo(files = null) {
  const dir = path.join(ROOT, `repo${++repoCount}`);
  fs.mkdirSync(dir);
  git(dir, 'init', '-q', '-b', 'main');
  if (files) {
    for (const [name, text] of Object.entries(files)) write(dir, name, text);
    git(dir, 'add', '-A');
    git(dir, 'commit', '-q', '-m', 'base');
  }
  return dir;
}

const lines = (n, f = (i) => `line ${i}`) => Array.from({ length: n }, (_, i) => `${f(i)}\n`).join('');
const change = (p, status, origPath) => (origPath ? { path: p, origPath, status } : { path: p, status });
const rejectsWith = (promise, message, code = -32603) =>
  assert.rejects(promise, (e) => {
    assert.equal(e.code, code);
    if (message instanceof RegExp) assert.match(e.message, message);
    else assert.equal(e.message, message);
    return true;
  });

// ---------------------------------------------------------------- status

test('status: a subfolder keeps its own entries, renames in keep their former path, renames out go', async () => {
  const dir = repo({ 'top.txt': 'top\n', 'sub/left.txt': 'left\n', 'sub/x.txt': 'x\n', 'other.txt': 'o\n' });
  git(dir, 'mv', 'top.txt', 'sub/in.txt');
  git(dir, 'mv', 'sub/left.txt', 'out.txt');
  write(dir, 'sub/x.txt', 'x\nmore\n');
  write(dir, 'other.txt', 'changed\n');
  write(dir, 'sub/new.txt', 'a\nb\nc\n');
  write(dir, 'untracked-top.txt', 'u\n');
  const s = await call('quillmar/git/status', { path: path.join(dir, 'sub') });
  assert.equal(s.isRepo, true);
  assert.equal(s.branch, 'main');
  assert.deepEqual(s.staged, [change('in.txt', 'renamed', 'top.txt')]);
  assert.deepEqual(s.unstaged, [change('x.txt', 'modified')]);
  assert.deepEqual(s.untracked, [change('new.txt', 'untracked')]);
  // Against HEAD under sub: in.txt and a line of x.txt added, left.txt
  // deleted; and the three lines of the untracked file.
  assert.equal(s.additions, 1 + 1 + 3);
  assert.equal(s.deletions, 1);
  assert.equal(s.stashCount, 0);
});

test('status: detached HEAD, no upstream, stashes', async () => {
  const dir = repo({ 'a.txt': 'a\n' });
  write(dir, 'a.txt', 'stashed\n');
  git(dir, 'stash', '-q');
  git(dir, 'checkout', '-q', '--detach');
  const s = await call('quillmar/git/status', { path: dir });
  assert.equal(s.branch, '');
  assert.equal(s.detached, true);
  assert.equal('upstream' in s, false);
  assert.equal(s.ahead, 0);
  assert.equal(s.behind, 0);
  assert.equal(s.stashCount, 1);
  assert.deepEqual([s.staged, s.unstaged, s.untracked], [[], [], []]);
});

test('status: no commits yet, line counts of untracked files', async () => {
  const dir = repo();
  write(dir, 'two.txt', 'one\ntwo');
  write(dir, 'empty.txt', '');
  write(dir, 'nul.bin', 'a\n\0b\n');
  write(dir, 'three.txt', 'a\nb\nc\n');
  const s = await call('quillmar/git/status', { path: dir });
  assert.equal(s.isRepo, true);
  assert.equal(s.branch, 'main');
  assert.equal(s.detached, false);
  assert.equal(s.untracked.length, 4);
  assert.equal(s.additions, 2 + 0 + 0 + 3);
  assert.equal(s.deletions, 0);
});

test('status: unmerged paths once in unstaged, a file in both lists', async () => {
  const dir = repo({ 'c.txt': 'base\n', 'both.txt': '1\n' });
  git(dir, 'checkout', '-q', '-b', 'other');
  write(dir, 'c.txt', 'other\n');
  git(dir, 'commit', '-q', '-am', 'other');
  git(dir, 'checkout', '-q', 'main');
  write(dir, 'c.txt', 'mine\n');
  git(dir, 'commit', '-q', '-am', 'mine');
  assert.throws(() => git(dir, 'merge', '-q', 'other'));
  write(dir, 'both.txt', '2\n');
  git(dir, 'add', 'both.txt');
  write(dir, 'both.txt', '3\n');
  const s = await call('quillmar/git/status', { path: dir });
  assert.deepEqual(s.staged, [change('both.txt', 'modified')]);
  assert.deepEqual(s.unstaged, [change('both.txt', 'modified'), change('c.txt', 'unmerged')]);
});

test('status: a folder outside any repository', async () => {
  const dir = fs.mkdtempSync(path.join(ROOT, 'plain-'));
  const s = await call('quillmar/git/status', { path: dir });
  assert.deepEqual(s, {
    isRepo: false, branch: '', detached: false, ahead: 0, behind: 0,
    staged: null, unstaged: null, untracked: null, stashCount: 0, additions: 0, deletions: 0,
  });
  const missing = await call('quillmar/git/status', { path: path.join(ROOT, 'no-such-dir') });
  assert.equal(missing.isRepo, false);
});

test('every git method refuses null params', async () => {
  for (const m of ['status', 'diffFile', 'diffOpen', 'diffList', 'diffRead', 'diffContents', 'diffStats', 'diffClose',
    'stage', 'unstage', 'discard', 'commit']) {
    await rejectsWith(call(`quillmar/git/${m}`, null), /params/, -32602);
  }
});

test('git missing: status and diffOpen say so', async () => {
  const dir = repo({ 'a.txt': 'a\n' });
  const { child, conn } = startStdio([], { PATH: path.join(ROOT, 'no-bin') });
  try {
    const s = await conn.sendRequest('quillmar/git/status', { path: dir });
    assert.equal(s.isRepo, false);
    assert.equal(s.gitMissing, true);
    assert.equal(s.staged, null);
    const o = await conn.sendRequest('quillmar/git/diffOpen', { path: dir });
    assert.deepEqual(o, { unavailable: true, gitMissing: true, sessionId: '', files: [], complete: true });
  } finally {
    child.stdin.end();
    await child.exited;
  }
});

// ---------------------------------------------------------------- file operations

test('stage: ".", a/../b, refused names, and the fresh status', async () => {
  const dir = repo({ 'a.txt': 'a\n' });
  write(dir, 'b.txt', 'b\n');
  write(dir, 'sub/c.txt', 'c\n');
  for (const [file, message] of [
    ['a/../../b', 'file path escapes the worktree: "a/../../b"'],
    ['-x', 'invalid file path "-x"'],
    ['/etc/passwd', 'file path must be repo-relative: "/etc/passwd"'],
    ['', 'empty file path'],
  ]) {
    await rejectsWith(call('quillmar/git/stage', { path: dir, files: ['b.txt', file] }), message);
  }
  await rejectsWith(call('quillmar/git/stage', { path: dir, files: [] }), 'no files to stage');
  assert.equal(git(dir, 'diff', '--cached', '--name-only'), '', 'nothing ran for a refused request');

  let s = await call('quillmar/git/stage', { path: dir, files: ['sub/../b.txt'] });
  assert.deepEqual(s.staged, [change('b.txt', 'added')]);
  s = await call('quillmar/git/stage', { path: path.join(dir, 'sub'), files: ['.'] });
  assert.deepEqual(s.staged, [change('c.txt', 'added')]);
  s = await call('quillmar/git/unstage', { path: dir, files: ['b.txt'] });
  assert.deepEqual(s.staged, [change('sub/c.txt', 'added')]);
  assert.deepEqual(s.untracked, [change('b.txt', 'untracked')]);
  await rejectsWith(call('quillmar/git/unstage', { path: dir, files: [] }), 'no files to unstage');
});

test('commit: blank messages refused, others trimmed', async () => {
  const dir = repo({ 'a.txt': 'a\n' });
  write(dir, 'a.txt', 'b\n');
  git(dir, 'add', 'a.txt');
  await rejectsWith(call('quillmar/git/commit', { path: dir, message: ' \n\t ' }), 'commit message is empty');
  await rejectsWith(call('quillmar/git/commit', { path: dir }), 'commit message is empty');
  const s = await call('quillmar/git/commit', { path: dir, message: '  change a  \n' });
  assert.deepEqual(s.staged, []);
  assert.equal(git(dir, 'log', '-1', '--format=%s'), 'change a\n');
  await rejectsWith(call('quillmar/git/commit', { path: dir, message: 'again' }), /^git commit -m again: /);
});

test('discard: tracked and untracked, and a failed restore keeps the untracked files', async () => {
  const dir = repo({ 'a.txt': 'a\n' });
  write(dir, 'a.txt', 'changed\n');
  write(dir, 'u.txt', 'u\n');
  await rejectsWith(call('quillmar/git/discard', { path: dir }), 'no files to discard');
  await rejectsWith(call('quillmar/git/discard', { path: dir, files: ['missing.txt'], untrackedFiles: ['u.txt'] }),
    /^git restore -- missing.txt: error: pathspec 'missing.txt' did not match/);
  assert.ok(fs.existsSync(path.join(dir, 'u.txt')));
  const s = await call('quillmar/git/discard', { path: dir, files: ['a.txt'], untrackedFiles: ['u.txt'] });
  assert.deepEqual([s.staged, s.unstaged, s.untracked], [[], [], []]);
  assert.equal(fs.readFileSync(path.join(dir, 'a.txt'), 'utf8'), 'a\n');
  assert.ok(!fs.existsSync(path.join(dir, 'u.txt')));
});

test('pathspec magic in file names changes only the named files', async () => {
  const dir = repo({ 'top.txt': 'top\n', 'sub/s.txt': 's\n' });
  write(dir, 'top.txt', 'top changed\n');
  write(dir, 'sub/s.txt', 's changed\n');
  write(dir, 'keep.txt', 'keep\n');
  write(dir, 'other.txt', 'other\n');
  write(dir, 'sub/x.txt', 'x\n');
  const sub = path.join(dir, 'sub');

  // ":/" from a subfolder names no file: nothing is staged or restored.
  await rejectsWith(call('quillmar/git/stage', { path: sub, files: [':/'] }), /did not match any files/);
  await rejectsWith(call('quillmar/git/discard', { path: sub, files: [':/'] }), /did not match/);
  assert.equal(git(dir, 'diff', '--cached', '--name-only'), '');
  assert.equal(fs.readFileSync(path.join(dir, 'top.txt'), 'utf8'), 'top changed\n');
  assert.equal(fs.readFileSync(path.join(dir, 'sub/s.txt'), 'utf8'), 's changed\n');

  // ":!keep.txt" deletes no other untracked file.
  await call('quillmar/git/discard', { path: dir, untrackedFiles: [':!keep.txt'] }).catch(() => {});
  for (const f of ['keep.txt', 'other.txt', 'sub/x.txt']) assert.ok(fs.existsSync(path.join(dir, f)), f);

  // ":(glob)*" stages only a file of that very name.
  await rejectsWith(call('quillmar/git/stage', { path: dir, files: [':(glob)*'] }), /did not match any files/);
  assert.equal(git(dir, 'diff', '--cached', '--name-only'), '');
  write(dir, ':(glob)*', 'odd name\n');
  const s = await call('quillmar/git/stage', { path: dir, files: [':(glob)*'] });
  assert.deepEqual(s.staged, [change(':(glob)*', 'added')]);

  // Ordinary names and "." still work.
  const after = await call('quillmar/git/stage', { path: sub, files: ['.'] });
  assert.deepEqual(after.staged, [change('s.txt', 'modified'), change('x.txt', 'added')]);
});

test('diffFile: untracked, staged new, deleted, binary, over 4 MiB', async () => {
  const big = 'x'.repeat(1023) + '\n';
  const dir = repo({ 'gone.txt': 'bye\n', 'pic.bin': Buffer.from([0, 1, 2, 3]), 'big.txt': big.repeat(4097) });
  write(dir, 'new.txt', 'n1\nn2\n');
  write(dir, 'staged.txt', 'staged\n');
  git(dir, 'add', 'staged.txt');
  fs.rmSync(path.join(dir, 'gone.txt'));
  fs.writeFileSync(path.join(dir, 'pic.bin'), Buffer.from([0, 9, 9, 9]));
  write(dir, 'big.txt', big.repeat(4097) + 'tail\n');

  const u = await call('quillmar/git/diffFile', { path: dir, file: 'new.txt', untracked: true });
  assert.match(u.patch, /\+n1\n\+n2\n/);
  assert.deepEqual([u.binary, u.hasContents, 'oldContent' in u, u.newContent], [false, true, false, 'n1\nn2\n']);

  const st = await call('quillmar/git/diffFile', { path: dir, file: 'staged.txt', staged: true });
  assert.deepEqual([st.hasContents, 'oldContent' in st, st.newContent], [true, false, 'staged\n']);

  // A tracked file missing from the work tree is deleted: its text against nothing.
  for (const flags of [{}, { head: true }]) {
    const d = await call('quillmar/git/diffFile', { path: dir, file: 'gone.txt', ...flags });
    assert.match(d.patch, /-bye\n/);
    assert.deepEqual([d.hasContents, d.oldContent, 'newContent' in d], [true, 'bye\n', false]);
  }
  const b = await call('quillmar/git/diffFile', { path: dir, file: 'pic.bin' });
  assert.equal(b.binary, true);
  assert.equal('hasContents' in b, false);
  const l = await call('quillmar/git/diffFile', { path: dir, file: 'big.txt', head: true });
  assert.match(l.patch, /\+tail\n/);
  assert.equal('hasContents' in l, false);
  const same = await call('quillmar/git/diffFile', { path: dir, file: 'staged.txt' });
  assert.deepEqual(same, { patch: '', binary: false });
});

// ---------------------------------------------------------------- diff snapshots

async function open(dir, scope, targetPath) {
  const params = { path: dir };
  if (scope) params.scope = scope;
  if (targetPath) params.targetPath = targetPath;
  return call('quillmar/git/diffOpen', params);
}

async function readManifest(sessionId) {
  const all = [];
  let cursor = '0';
  for (let i = 0; i < 1000; ++i) {
    const page = await call('quillmar/git/diffList', { sessionId, cursor });
    all.push(...page.files);
    if (page.complete) return all;
    cursor = page.nextCursor;
  }
  throw new Error('manifest never completed');
}

async function readChunks(sessionId, file) {
  const chunks = [];
  for (let cursor = 0; cursor < 10000; ++cursor) {
    const r = await call('quillmar/git/diffRead', { sessionId, file, cursor: String(cursor) });
    if (r.complete) return chunks;
    assert.equal(r.nextCursor, String(cursor + 1));
    chunks.push(r.chunk);
  }
  throw new Error('chunks never completed');
}

test('diff snapshot: pages over 250 files and cursor errors', async () => {
  const files = {};
  for (let i = 0; i < 250; ++i) files[`f${String(i).padStart(3, '0')}.txt`] = 'a\n';
  const dir = repo(files);
  for (const name of Object.keys(files)) write(dir, name, 'b\n');
  const o = await open(dir);
  assert.match(o.sessionId, /^[0-9a-f]+-[0-9a-f]+$/);
  assert.deepEqual({ ...o, sessionId: '' }, { sessionId: '', files: [], nextCursor: '0', complete: false });
  const id = o.sessionId;
  const p1 = await call('quillmar/git/diffList', { sessionId: id, cursor: '0' });
  assert.deepEqual([p1.files.length, p1.nextCursor, p1.complete], [100, '100', false]);
  assert.deepEqual(p1.files[0], change('f000.txt', 'modified'));
  await rejectsWith(call('quillmar/git/diffList', { sessionId: id, cursor: '300' }),
    'diff manifest cursor 300 is ahead of loaded entries');
  const p2 = await call('quillmar/git/diffList', { sessionId: id, cursor: '100' });
  assert.deepEqual([p2.files.length, p2.nextCursor], [100, '200']);
  const p3 = await call('quillmar/git/diffList', { sessionId: id, cursor: '200' });
  assert.deepEqual([p3.files.length, 'nextCursor' in p3, p3.complete], [50, false, true]);
  assert.equal(p3.files[49].path, 'f249.txt');
  const end = await call('quillmar/git/diffList', { sessionId: id, cursor: '250' });
  assert.deepEqual([end.files, end.complete], [[], true]);
  const again = await call('quillmar/git/diffList', { sessionId: id });
  assert.deepEqual(again.files, p1.files);
  for (const bad of ['-1', 'abc']) {
    await rejectsWith(call('quillmar/git/diffList', { sessionId: id, cursor: bad }), `invalid diff cursor "${bad}"`);
    await rejectsWith(call('quillmar/git/diffRead', { sessionId: id, file: 'f000.txt', cursor: bad }),
      `invalid diff cursor "${bad}"`);
  }
  await call('quillmar/git/diffClose', { sessionId: id });
});

test('diff snapshot: manifests by scope, each file once', async () => {
  const dir = repo({ 'both.txt': '1\n', 'tracked.txt': 't\n' });
  write(dir, 'both.txt', '2\n');
  git(dir, 'add', 'both.txt');
  write(dir, 'both.txt', '3\n');
  write(dir, 'tracked.txt', 't2\n');
  write(dir, 'new.txt', 'n\n');
  const byScope = {};
  for (const scope of ['uncommitted', 'staged', 'unstaged']) {
    const o = await open(dir, scope);
    byScope[scope] = await readManifest(o.sessionId);
    await call('quillmar/git/diffClose', { sessionId: o.sessionId });
  }
  assert.deepEqual(byScope.uncommitted,
    [change('both.txt', 'modified'), change('tracked.txt', 'modified'), change('new.txt', 'untracked')]);
  assert.deepEqual(byScope.staged, [change('both.txt', 'modified')]);
  assert.deepEqual(byScope.unstaged,
    [change('both.txt', 'modified'), change('tracked.txt', 'modified'), change('new.txt', 'untracked')]);
  await rejectsWith(open(dir, 'everything'), 'unknown diff scope "everything"');

  const plain = fs.mkdtempSync(path.join(ROOT, 'plain-'));
  assert.deepEqual(await open(plain), { unavailable: true, sessionId: '', files: [], complete: true });
});

test('diff snapshot: stats once ready, with untracked text, binary files and links', async () => {
  const dir = repo({ 'm.txt': 'a\nb\n', 'pic.bin': Buffer.from([0, 1]) });
  write(dir, 'm.txt', 'a\nc\nd\n');
  fs.writeFileSync(path.join(dir, 'pic.bin'), Buffer.from([0, 2]));
  write(dir, 'u.txt', 'u1\nu2\nu3');
  fs.writeFileSync(path.join(dir, 'u.bin'), Buffer.from([1, 0, 1, 10]));
  fs.symlinkSync('m.txt', path.join(dir, 'link'));
  const o = await open(dir);
  const first = await call('quillmar/git/diffStats', { sessionId: o.sessionId });
  assert.deepEqual(first, { ready: false });
  const r = await until(async () => {
    const s = await call('quillmar/git/diffStats', { sessionId: o.sessionId });
    return s.ready && s;
  }, 'stats');
  assert.deepEqual(r.stats, {
    files: 5, additions: 2 + 3, deletions: 1,
    fileStats: [
      { path: 'link', binary: true },
      { path: 'm.txt', additions: 2, deletions: 1 },
      { path: 'pic.bin', binary: true },
      { path: 'u.bin', binary: true },
      { path: 'u.txt', additions: 3 },
    ],
  });
  const page = await call('quillmar/git/diffList', { sessionId: o.sessionId });
  assert.deepEqual(page.stats, r.stats);
  await call('quillmar/git/diffClose', { sessionId: o.sessionId });
});

test('diff snapshot: target summaries', async () => {
  const dir = repo({ 'same.txt': 's\n', 'm.txt': 'm\n' });
  write(dir, 'm.txt', 'm2\n');
  write(dir, 'u.txt', 'u\n');
  const cases = [
    ['uncommitted', 'same.txt', undefined],
    ['uncommitted', 'u.txt', change('u.txt', 'untracked')],
    ['uncommitted', 'm.txt', change('m.txt', 'modified')],
    ['unstaged', 'u.txt', change('u.txt', 'untracked')],
    ['staged', 'u.txt', undefined],
    ['staged', 'm.txt', undefined],
  ];
  for (const [scope, file, want] of cases) {
    const o = await open(dir, scope, file);
    assert.deepEqual(o.target, want, `${scope} ${file}`);
    await call('quillmar/git/diffClose', { sessionId: o.sessionId });
  }
});

test('diff snapshot: contents by scope', async () => {
  const dir = repo({ 'f.txt': 'head\n' });
  write(dir, 'f.txt', 'index\n');
  git(dir, 'add', 'f.txt');
  write(dir, 'f.txt', 'work\n');
  write(dir, 'u.txt', 'untracked\n');
  const cases = [
    ['uncommitted', 'f.txt', { hasContents: true, oldContent: 'head\n', newContent: 'work\n' }],
    ['staged', 'f.txt', { hasContents: true, oldContent: 'head\n', newContent: 'index\n' }],
    ['unstaged', 'f.txt', { hasContents: true, oldContent: 'index\n', newContent: 'work\n' }],
    ['unstaged', 'u.txt', { hasContents: true, newContent: 'untracked\n' }],
    ['uncommitted', 'missing.txt', {}],
  ];
  for (const [scope, file, want] of cases) {
    const o = await open(dir, scope);
    assert.deepEqual(await call('quillmar/git/diffContents', { sessionId: o.sessionId, file }), want, `${scope} ${file}`);
    await rejectsWith(call('quillmar/git/diffContents', { sessionId: o.sessionId, file: '../x' }),
      'file path escapes the worktree: "../x"');
    await call('quillmar/git/diffClose', { sessionId: o.sessionId });
  }
});

test('diff snapshot: 400/400/200 chunks, read again from a 0600 spool that goes at close', async () => {
  const dir = repo({ 'f.txt': '', 'same.txt': 's\n' });
  write(dir, 'f.txt', lines(1000));
  const o = await open(dir);
  const id = o.sessionId;
  const spools = () => fs.readdirSync(SPOOL).filter((n) => /^quillmar-diff-.{6}\.patch$/.test(n));
  const before = spools().length;
  const chunks = await readChunks(id, 'f.txt');
  assert.deepEqual(chunks.map((c) => c.rows), [400, 400, 200]);
  assert.deepEqual(chunks.map((c) => c.additions), [400, 400, 200]);
  assert.match(chunks[1].patch, /^diff --git a\/f.txt b\/f.txt\n[^]*\n@@ -0,0 \+401,400 @@\n\+line 400\n/);
  const again = await call('quillmar/git/diffRead', { sessionId: id, file: 'f.txt', cursor: '1' });
  assert.deepEqual(again.chunk, chunks[1]);
  await rejectsWith(call('quillmar/git/diffRead', { sessionId: id, file: 'f.txt', cursor: '5' }),
    'diff file cursor 5 is ahead of the stream');
  const files = spools();
  assert.equal(files.length, before + 1);
  const mine = files.map((n) => path.join(SPOOL, n));
  assert.ok(mine.every((p) => (fs.statSync(p).mode & 0o777) === 0o600));

  // A file without changes yields no chunk; an untracked one is diffed against nothing.
  assert.deepEqual(await readChunks(id, 'same.txt'), []);
  write(dir, 'u.txt', 'a\nb\n');
  const u = await readChunks(id, 'u.txt');
  assert.deepEqual(u.map((c) => [c.rows, c.additions]), [[2, 2]]);

  assert.deepEqual(await call('quillmar/git/diffClose', { sessionId: id }), {});
  assert.deepEqual(await call('quillmar/git/diffClose', { sessionId: id }), {});
  assert.equal(spools().length, before);
  for (const [m, params] of [['diffList', {}], ['diffRead', { file: 'f.txt' }], ['diffStats', {}],
    ['diffContents', { file: 'f.txt' }]]) {
    await rejectsWith(call(`quillmar/git/${m}`, { sessionId: id, ...params }),
      `unknown or expired diff session "${id}"`);
  }
  await rejectsWith(call('quillmar/git/diffStats', { sessionId: 'nope' }), 'unknown or expired diff session "nope"');
});

test('diff snapshot: binary and staged-scope untracked files', async () => {
  const dir = repo({ 'pic.bin': Buffer.from([0, 1]) });
  fs.writeFileSync(path.join(dir, 'pic.bin'), Buffer.from([0, 2]));
  write(dir, 'u.txt', 'u\n');
  let o = await open(dir);
  const bin = await readChunks(o.sessionId, 'pic.bin');
  assert.equal(bin.length, 1);
  assert.deepEqual([bin[0].binary, bin[0].rows, 'hunks' in bin[0]], [true, 0, false]);
  await call('quillmar/git/diffClose', { sessionId: o.sessionId });
  o = await open(dir, 'staged');
  assert.deepEqual(await readChunks(o.sessionId, 'u.txt'), []);
  await call('quillmar/git/diffClose', { sessionId: o.sessionId });
});

test('diff snapshot: without commits, a staged file missing from the work tree reads as added', async () => {
  const dir = repo();
  write(dir, 'a.txt', 'one\ntwo\n');
  write(dir, 'b.txt', 'b\n');
  git(dir, 'add', 'a.txt', 'b.txt');
  fs.rmSync(path.join(dir, 'a.txt'));
  const o = await open(dir);
  const manifest = await readManifest(o.sessionId);
  assert.deepEqual(manifest, [change('a.txt', 'added'), change('b.txt', 'added')]);
  const a = await readChunks(o.sessionId, 'a.txt');
  assert.equal(a.length, 1);
  assert.match(a[0].patch, /new file mode[^]*\+one\n\+two\n$/);
  const b = await readChunks(o.sessionId, 'b.txt');
  assert.deepEqual(b.map((c) => c.additions), [1]);
  await call('quillmar/git/diffClose', { sessionId: o.sessionId });
});

// The helper's descendants, by pid, with their command lines.
function descendants(pid) {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (p) => {
    for (const [child, pp] of parent) {
      if (pp !== p) continue;
      let cmd = '';
      try { cmd = fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').replace(/\0/g, ' '); } catch { /* gone */ }
      out.push({ pid: child, cmd });
      walk(child);
    }
  };
  walk(pid);
  return out;
}

test('diffClose ends the session\'s git children and releases a read waiting on its producer', async () => {
  const dir = repo({ 'big.txt': '', 'slow.txt': 'a\n', '.gitattributes': 'slow.txt diff=slow\n' });
  // A text conversion that takes long keeps the producer of slow.txt busy.
  git(dir, 'config', 'diff.slow.textconv', 'sleep 60; cat');
  write(dir, 'big.txt', lines(20000));
  write(dir, 'slow.txt', 'b\n');
  const pid = helper.child.pid;
  const gitChildren = () => descendants(pid).filter((d) => /git|sleep/.test(d.cmd));
  await until(() => gitChildren().length === 0, 'no git children before');

  const o = await open(dir);
  const first = await call('quillmar/git/diffRead', { sessionId: o.sessionId, file: 'big.txt', cursor: '0' });
  assert.equal(first.chunk.rows, 400);
  const waiting = call('quillmar/git/diffRead', { sessionId: o.sessionId, file: 'slow.txt', cursor: '0' });
  let settled = false;
  waiting.then(() => { settled = true; }, () => { settled = true; });
  await until(() => gitChildren().some((d) => /sleep/.test(d.cmd)), 'the slow conversion to start');
  assert.equal(settled, false);
  assert.ok(gitChildren().some((d) => /diff .*big\.txt/.test(d.cmd)), 'big.txt still has its git');

  const closedAt = Date.now();
  await call('quillmar/git/diffClose', { sessionId: o.sessionId });
  const released = await waiting.then((r) => r, (e) => e);
  assert.ok(Date.now() - closedAt < 10000);
  assert.ok(released.complete === true || released.message, JSON.stringify(released));
  await until(() => gitChildren().length === 0, 'no git children after close');
});

// ---------------------------------------------------------------- real file names, git's own patches

// git's own output for args, as the test runs it: names taken literally,
// exit code 1 (the no-index form's "files differ") accepted.
function gitOut(dir, ...args) {
  const r = spawnSync('git', ['--literal-pathspecs', ...args], {
    cwd: dir, encoding: 'utf8', env: { ...process.env, HOME, GIT_CONFIG_NOSYSTEM: '1' },
  });
  assert.ok(r.status === 0 || r.status === 1, `git ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}
const patchOf = (chunks) => chunks.map((c) => c.patch).join('');
const gitDiff = (dir, base, file) =>
  gitOut(dir, 'diff', '--no-ext-diff', '--no-color', '--no-renames', ...(base ? [base] : []), '--', file);
const gitNoIndex = (dir, file) => gitOut(dir, 'diff', '--no-index', '--no-ext-diff', '--no-color', '--', '/dev/null', file);

const NAMES = ['café.txt', 'say "hi".txt', 'back\\slash', 'tab\there', 'new\nline', ' leading space',
  `${'n'.repeat(196)}.txt`];

test('file names git would quote: status, stage, unstage, diffFile, snapshots and commit act on the real file', async () => {
  assert.equal(Buffer.byteLength(NAMES[6]), 200);
  const dir = repo(Object.fromEntries(NAMES.map((n) => [n, 'a\n'])));
  for (const n of NAMES) write(dir, n, 'a\nb\n');
  const untracked = NAMES.map((n) => `u ${n}`);
  for (const n of untracked) write(dir, n, 'x\ny\n');

  let s = await call('quillmar/git/status', { path: dir });
  assert.deepEqual(new Set(s.unstaged.map((c) => c.path)), new Set(NAMES));
  assert.ok(s.unstaged.every((c) => c.status === 'modified'));
  assert.deepEqual(new Set(s.untracked.map((c) => c.path)), new Set(untracked));
  assert.equal(s.additions, NAMES.length + 2 * untracked.length);

  for (const n of NAMES) {
    s = await call('quillmar/git/stage', { path: dir, files: [n] });
    assert.deepEqual(s.staged, [change(n, 'modified')], JSON.stringify(n));
    assert.equal(gitOut(dir, 'diff', '--cached', '--name-only', '-z'), `${n}\0`);
    const d = await call('quillmar/git/diffFile', { path: dir, file: n, staged: true });
    assert.equal(d.patch, gitDiff(dir, '--cached', n));
    assert.deepEqual([d.hasContents, d.oldContent, d.newContent], [true, 'a\n', 'a\nb\n']);
    s = await call('quillmar/git/unstage', { path: dir, files: [n] });
    assert.deepEqual(s.staged, []);
    const u = await call('quillmar/git/diffFile', { path: dir, file: `u ${n}`, untracked: true });
    assert.equal(u.patch, gitNoIndex(dir, `u ${n}`));
    assert.equal(u.newContent, 'x\ny\n');
  }

  const o = await open(dir);
  const manifest = await readManifest(o.sessionId);
  assert.deepEqual(new Set(manifest.map((e) => e.path)), new Set([...NAMES, ...untracked]));
  for (const n of NAMES) {
    const chunks = await readChunks(o.sessionId, n);
    assert.deepEqual(chunks.map((c) => c.additions), [1], JSON.stringify(n));
    assert.equal(patchOf(chunks), gitDiff(dir, 'HEAD', n));
    assert.deepEqual(await call('quillmar/git/diffContents', { sessionId: o.sessionId, file: n }),
      { hasContents: true, oldContent: 'a\n', newContent: 'a\nb\n' });
    const u = await readChunks(o.sessionId, `u ${n}`);
    assert.equal(patchOf(u), gitNoIndex(dir, `u ${n}`));
  }
  const stats = await until(async () => (await call('quillmar/git/diffStats', { sessionId: o.sessionId })).stats,
    'stats ready');
  assert.deepEqual(new Set(stats.fileStats.map((f) => f.path)), new Set([...NAMES, ...untracked]));
  assert.equal(stats.additions, NAMES.length + 2 * untracked.length);
  await call('quillmar/git/diffClose', { sessionId: o.sessionId });

  await call('quillmar/git/stage', { path: dir, files: [...NAMES, ...untracked] });
  s = await call('quillmar/git/commit', { path: dir, message: 'names' });
  assert.deepEqual([s.staged, s.unstaged, s.untracked], [[], [], []]);
  const committed = gitOut(dir, 'diff-tree', '--no-commit-id', '--name-only', '-r', '-z', 'HEAD').split('\0')
    .filter(Boolean);
  assert.deepEqual(new Set(committed), new Set([...NAMES, ...untracked]));

  // A rename keeps both real names; a subfolder whose name begins with a
  // blank keeps its own entries.
  git(dir, 'mv', '--', 'tab\there', 'new\nline moved');
  write(dir, ' sub é/n.txt', 'n\n');
  s = await call('quillmar/git/status', { path: dir });
  assert.deepEqual(s.staged, [change('new\nline moved', 'renamed', 'tab\there')]);
  assert.deepEqual(s.untracked, [change(' sub é/n.txt', 'untracked')]);
  s = await call('quillmar/git/status', { path: path.join(dir, ' sub é') });
  assert.deepEqual([s.staged, s.untracked, s.additions], [[], [change('n.txt', 'untracked')], 1]);
});

test('a name that is not UTF-8 shows U+FFFD; acting on the shown name touches nothing else', async () => {
  const dir = repo({ 'a.txt': 'a\n' });
  fs.writeFileSync(Buffer.concat([Buffer.from(`${dir}/bad`), Buffer.from([0xff]), Buffer.from('.txt')]), 'x\n');
  write(dir, 'a.txt', 'changed\n');
  write(dir, 'other.txt', 'o\n');
  const s = await call('quillmar/git/status', { path: dir });
  const shown = 'bad\uFFFD.txt';
  assert.deepEqual(s.untracked, [change(shown, 'untracked'), change('other.txt', 'untracked')]);
  assert.equal(s.additions, 1 + 1 + 1);

  await rejectsWith(call('quillmar/git/stage', { path: dir, files: [shown] }), /did not match any files/);
  await rejectsWith(call('quillmar/git/diffFile', { path: dir, file: shown, untracked: true }), /Could not access/);
  const o = await open(dir);
  assert.deepEqual((await readManifest(o.sessionId)).map((e) => e.path), ['a.txt', shown, 'other.txt']);
  await rejectsWith(call('quillmar/git/diffRead', { sessionId: o.sessionId, file: shown, cursor: '0' }),
    /Could not access/);
  assert.deepEqual(await call('quillmar/git/diffContents', { sessionId: o.sessionId, file: shown }), {});
  await call('quillmar/git/diffClose', { sessionId: o.sessionId });
  await rejectsWith(call('quillmar/git/discard', { path: dir, files: [shown] }), /did not match/);
  assert.equal(gitOut(dir, 'diff', '--cached', '--name-only', '-z'), '');
  assert.equal(fs.readFileSync(path.join(dir, 'a.txt'), 'utf8'), 'changed\n');
  assert.deepEqual(fs.readdirSync(dir).filter((n) => n !== '.git').sort(), ['a.txt', shown, 'other.txt'].sort());
});

test('an external diff program and forced colours leave git\'s plain patch', async () => {
  const dir = repo({ 'f.txt': 'a\n' });
  const ext = path.join(ROOT, 'ext-diff.sh');
  fs.writeFileSync(ext, '#!/bin/sh\necho EXTERNAL\n', { mode: 0o755 });
  git(dir, 'config', 'diff.external', ext);
  git(dir, 'config', 'color.diff', 'always');
  git(dir, 'config', 'color.ui', 'always');
  write(dir, 'f.txt', 'a\nb\n');
  write(dir, 'u.txt', 'u\n');
  const want = gitDiff(dir, '', 'f.txt');
  assert.match(want, /^diff --git a\/f.txt b\/f.txt\n[^]*\n\+b\n$/);
  assert.match(execFileSync('git', ['diff'], { cwd: dir, encoding: 'utf8', env: { ...process.env, HOME } }), /EXTERNAL/);

  for (const flags of [{}, { head: true }]) {
    const d = await call('quillmar/git/diffFile', { path: dir, file: 'f.txt', ...flags });
    assert.equal(d.patch, want);
  }
  const u = await call('quillmar/git/diffFile', { path: dir, file: 'u.txt', untracked: true });
  assert.equal(u.patch, gitNoIndex(dir, 'u.txt'));
  assert.doesNotMatch(u.patch, /\x1b|EXTERNAL/);
  const o = await open(dir);
  assert.deepEqual(await readManifest(o.sessionId), [change('f.txt', 'modified'), change('u.txt', 'untracked')]);
  assert.equal(patchOf(await readChunks(o.sessionId, 'f.txt')), want);
  await call('quillmar/git/diffClose', { sessionId: o.sessionId });
});

test('deletions: git rm, git mv and git rm --cached read as git diff gives them, by scope', async () => {
  const dir = repo({ 'd.txt': 'd1\nd2\n', 'm.txt': 'm\n', 'c.txt': 'c\n' });
  git(dir, 'rm', '-q', 'd.txt');
  git(dir, 'mv', 'm.txt', 'm2.txt');
  git(dir, 'rm', '-q', '--cached', 'c.txt');
  const cases = [
    // scope, file, git's patch, contents
    ['uncommitted', 'd.txt', gitDiff(dir, 'HEAD', 'd.txt'), { hasContents: true, oldContent: 'd1\nd2\n' }],
    ['uncommitted', 'm.txt', gitDiff(dir, 'HEAD', 'm.txt'), { hasContents: true, oldContent: 'm\n' }],
    ['uncommitted', 'm2.txt', gitDiff(dir, 'HEAD', 'm2.txt'), { hasContents: true, newContent: 'm\n' }],
    ['uncommitted', 'c.txt', gitDiff(dir, 'HEAD', 'c.txt'), { hasContents: true, oldContent: 'c\n' }],
    ['staged', 'd.txt', gitDiff(dir, '--cached', 'd.txt'), { hasContents: true, oldContent: 'd1\nd2\n' }],
    ['staged', 'm.txt', gitDiff(dir, '--cached', 'm.txt'), { hasContents: true, oldContent: 'm\n' }],
    ['staged', 'c.txt', gitDiff(dir, '--cached', 'c.txt'), { hasContents: true, oldContent: 'c\n' }],
    ['unstaged', 'c.txt', gitNoIndex(dir, 'c.txt'), { hasContents: true, newContent: 'c\n' }],
  ];
  for (const [scope, file, want, contents] of cases) {
    const where = `${scope} ${file}`;
    assert.match(want, file === 'm2.txt' || scope === 'unstaged' ? /\n\+/ : /\ndeleted file mode /, where);
    const o = await open(dir, scope);
    assert.equal(patchOf(await readChunks(o.sessionId, file)), want, where);
    assert.deepEqual(await call('quillmar/git/diffContents', { sessionId: o.sessionId, file }), contents, where);
    await call('quillmar/git/diffClose', { sessionId: o.sessionId });
  }
  let o = await open(dir);
  assert.deepEqual(await readManifest(o.sessionId),
    [change('c.txt', 'deleted'), change('d.txt', 'deleted'), change('m.txt', 'deleted'), change('m2.txt', 'added')]);
  await call('quillmar/git/diffClose', { sessionId: o.sessionId });

  // diffFile on the status entries gives the same patches.
  for (const [flags, file, base] of [[{ staged: true }, 'd.txt', '--cached'], [{ head: true }, 'd.txt', 'HEAD'],
    [{ staged: true }, 'm.txt', '--cached']]) {
    const d = await call('quillmar/git/diffFile', { path: dir, file, ...flags });
    assert.equal(d.patch, gitDiff(dir, base, file));
    assert.deepEqual([d.hasContents, d.oldContent, 'newContent' in d], [true, file === 'd.txt' ? 'd1\nd2\n' : 'm\n', false]);
  }

  // A file gone from the index and the work tree is in no unstaged diff:
  // git's error is the answer, never an empty patch.
  o = await open(dir, 'unstaged');
  await rejectsWith(call('quillmar/git/diffRead', { sessionId: o.sessionId, file: 'd.txt', cursor: '0' }),
    /Could not access/);
  assert.deepEqual(await call('quillmar/git/diffContents', { sessionId: o.sessionId, file: 'd.txt' }), {});
  await call('quillmar/git/diffClose', { sessionId: o.sessionId });
  await rejectsWith(call('quillmar/git/diffFile', { path: dir, file: 'd.txt', untracked: true }), /Could not access/);
});

test('40 diff sessions open at once all answer diffList', async () => {
  const dir = repo({ 'a.txt': 'a\n' });
  write(dir, 'a.txt', 'b\n');
  const ids = [];
  for (let i = 0; i < 40; ++i) ids.push((await open(dir)).sessionId);
  for (const id of ids) assert.deepEqual(await readManifest(id), [change('a.txt', 'modified')], id);
  for (const id of ids) await call('quillmar/git/diffClose', { sessionId: id });
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { rawClient } from './lib/framing.mjs';
import { startHelper, startStdio, stopStdio } from './lib/helper.mjs';

function tempDir() {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-fs-')));
}
function write(root, rel, content = 'x\n') {
  fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
  fs.writeFileSync(path.join(root, rel), content);
}
function git(dir, ...args) {
  execFileSync('git', ['-C', dir, ...args], {
    env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@example.com',
      GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@example.com' },
  });
}
const init = (conn, opts = {}) => conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {}, initializationOptions: opts });
const search = (conn, query, workspaces, extra = {}) => conn.sendRequest('quillmar/searchFiles', { query, workspaces, ...extra });
const names = (r) => r.files.map((f) => f.displayPath);
// A serialized request: answered once every notification sent before it has
// been handled (searches run concurrently and could overtake them).
const settle = (conn) => conn.sendRequest('workspace/willDeleteFiles', { files: [] });
function gitTree() {
  const dir = tempDir();
  git(dir, 'init', '-q');
  write(dir, '.gitignore', '*.log\n');
  write(dir, 'src/main.go', 'package main\n');
  write(dir, 'src/util.go', 'package main\n');
  write(dir, 'README.md', '# r\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-qm', 'init');
  write(dir, 'debug.log');
  write(dir, 'café.txt');
  return dir;
}

test('file search: a git folder and a walked folder are searched; new files wait for an invalidating signal', async (t) => {
  const repo = gitTree();
  const walked = tempDir();
  write(walked, 'notes/plan.md');
  write(walked, '.env', 'SECRET=1\n');
  write(walked, 'node_modules/pkg/index.js');
  const { child, conn } = startStdio();
  t.after(() => child.kill());
  await init(conn);
  const folders = [{ path: repo, name: 'repo', index: 0 }, { path: walked, name: 'walked', index: 1 }];

  const main = await search(conn, 'main', folders);
  assert.deepEqual(main.workspaces, ['repo', 'walked']);
  assert.equal(main.files[0].path, path.join(repo, 'src/main.go'));
  assert.equal(main.files[0].displayPath, 'src/main.go');
  assert.deepEqual(main.files[0].name, { value: 'main.go', score: main.files[0].score, indices: [0, 1, 2, 3] });
  assert.equal(main.files[0].workspace.value, 'repo');
  assert.equal(main.controls, undefined);
  assert.deepEqual(names(await search(conn, 'café', folders)), ['café.txt']);
  assert.deepEqual(names(await search(conn, 'debug', folders)), [], 'ignored by git');
  assert.deepEqual(names(await search(conn, 'plan', folders)), ['notes/plan.md']);
  assert.deepEqual(names(await search(conn, 'env', folders)), [], 'credentials are never offered');
  assert.deepEqual(names(await search(conn, 'index.js', folders)), []);
  // Directory mode with an empty query: the index's first folders.
  const dirs = await search(conn, '/', folders);
  assert.deepEqual(names(dirs), [path.join(repo, 'src') + '/', path.join(walked, 'notes') + '/']);

  const uri = pathToFileURL(path.join(walked, 'x.txt')).href;
  const signals = [
    ['workspace/didChangeWatchedFiles', { changes: [] }],
    ['workspace/didCreateFiles', { files: [{ uri }] }],
    ['workspace/didDeleteFiles', { files: [{ uri }] }],
    ['workspace/didRenameFiles', { files: [{ oldUri: uri, newUri: uri }] }],
    ['workspace/didChangeWorkspaceFolders', { event: { added: [], removed: [] } }],
    ['textDocument/didOpen', { textDocument: { uri, languageId: 'plaintext', version: 1, text: 'x' } }],
    ['textDocument/didClose', { textDocument: { uri } }],
  ];
  for (const [i, [method, params]] of signals.entries()) {
    const name = `fresh${i}zq.md`;
    write(walked, name);
    assert.deepEqual(names(await search(conn, `fresh${i}zq`, folders)), [], `${method}: unseen before`);
    await conn.sendNotification(method, params);
    await settle(conn);
    assert.deepEqual(names(await search(conn, `fresh${i}zq`, folders)), [name], method);
  }
  // willDeleteFiles does not invalidate.
  write(walked, 'lateqq.md');
  await settle(conn);
  assert.deepEqual(names(await search(conn, 'lateqq', folders)), []);
  // A folder renamed (same path, new name) builds the index again.
  const renamed = [{ path: repo, name: 'repo', index: 0 }, { path: walked, name: 'other', index: 1 }];
  const hit = await search(conn, 'lateqq', renamed);
  assert.deepEqual(names(hit), ['lateqq.md']);
  assert.equal(hit.files[0].workspace.value, 'other');
  await stopStdio({ child, conn });
});

test('file search: opened files outside the folders and the exclude flag', async (t) => {
  const repo = gitTree();
  const outside = tempDir();
  write(outside, 'scratchpad.txt');
  const { child, conn } = startStdio();
  t.after(() => child.kill());
  await init(conn);
  const uri = pathToFileURL(path.join(outside, 'scratchpad.txt')).href;
  await conn.sendNotification('textDocument/didOpen', { textDocument: { uri, languageId: 'plaintext', version: 1, text: '' } });
  await settle(conn);
  const folders = [{ path: repo, name: 'repo', index: 0 }];
  const got = await search(conn, 'scratchpad', folders);
  assert.equal(got.files.length, 1);
  assert.equal(got.files[0].workspace.value, 'Opened Files');
  assert.equal(got.files[0].directory.value, '.');
  assert.deepEqual((await search(conn, 'scratchpad', folders, { excludeOpenFilesOutsideWorkspaces: true })).files, []);
  assert.equal((await search(conn, 'scratchpad', folders)).files.length, 1);
  await stopStdio({ child, conn });
});

test('file search: browsing paths', async (t) => {
  const repo = gitTree();
  const { child, conn } = startStdio();
  t.after(() => child.kill());
  await init(conn);
  const home = child.home;
  write(home, '.cfgrc');
  write(home, 'Documents/a.txt');
  const one = [{ path: repo, name: 'repo', index: 0 }];

  const top = await search(conn, './', one);
  assert.deepEqual(names(top), ['src/', 'README.md', 'café.txt', 'debug.log'], 'folders first, hidden entries left out');
  assert.deepEqual(top.controls, [{ kind: 'current', path: repo, displayPath: '.' }]);
  const ma = await search(conn, './src/ma', one);
  assert.deepEqual(names(ma), ['src/main.go']);
  assert.deepEqual(ma.controls, [{ kind: 'parent' }, { kind: 'current', path: path.join(repo, 'src'), displayPath: 'src/' }]);
  const dot = await search(conn, '.', one);
  assert.deepEqual(names(dot), ['.']);
  assert.equal(dot.files[0].isDirectory, true);

  const homeList = await search(conn, '~/', one);
  assert.ok(names(homeList).includes('~/Documents/'), JSON.stringify(homeList));
  assert.ok(!names(homeList).includes('~/.cfgrc'), 'hidden entries need a dot filter');
  assert.deepEqual(homeList.controls, [{ kind: 'current', path: home, displayPath: '~' }]);
  assert.ok(names(await search(conn, '~/.c', one)).includes('~/.cfgrc'));

  // "/" is answered by the index's folders; an absolute folder ending in
  // "/" is listed with both controls.
  const root = await search(conn, '/', one);
  assert.ok(root.files.every((f) => f.isDirectory) && root.controls === undefined, JSON.stringify(root));
  const abs = await search(conn, `${repo}/src/`, one);
  assert.deepEqual(names(abs), [`${repo}/src/main.go`, `${repo}/src/util.go`]);
  assert.deepEqual(abs.controls.map((c) => c.kind), ['parent', 'current']);
  assert.equal(abs.controls[1].displayPath, `${repo}/src/`);

  if (process.getuid() !== 0) {
    // Root reads any folder; the unreadable case needs an ordinary user.
    const locked = path.join(repo, 'locked');
    fs.mkdirSync(locked, { mode: 0o000 });
    const r = await search(conn, `${locked}/`, one);
    assert.equal(r.files, null);
    assert.deepEqual(r.controls.map((c) => c.kind), ['parent', 'current']);
    fs.chmodSync(locked, 0o755);
  }

  // Several folders: segments, then a folder's own listing.
  const two = [{ path: repo, name: 'app', index: 0 }, { path: tempDir(), name: 'app', index: 1 }];
  const segs = await search(conn, './', two);
  assert.deepEqual(segs.files.map((f) => [f.navigationPath, f.virtualKind]), [['./app-0/', 'workspace-folder'], ['./app-1/', 'workspace-folder']]);
  const inside = await search(conn, './app-0/', two);
  assert.ok(names(inside).includes('./app-0/src/'), JSON.stringify(inside));
  assert.equal(inside.files.find((f) => f.displayPath === './app-0/src/').directory.value, 'app-0');
  assert.deepEqual(inside.controls[1], { kind: 'current', path: repo, displayPath: './app-0/' });
  await stopStdio({ child, conn });
});

test('file search: null params and unknown keys', async (t) => {
  const child = startHelper();
  t.after(() => child.kill());
  // A raw frame: the client library would not send params as JSON null.
  const reply = await rawClient(child)('quillmar/searchFiles', null);
  assert.equal(reply.error.code, -32602);
  child.stdin.end();
  await child.exited;

  for (const env of ['testing', 'production']) {
    const { child: c, conn } = startStdio();
    t.after(() => c.kill());
    await init(conn, { corvelEnvironment: env });
    const call = conn.sendRequest('quillmar/searchFiles', { query: 'zz', bogus: 1 });
    if (env === 'testing') await assert.rejects(call, (e) => e.code === -32602);
    else assert.deepEqual((await call).files, []);
    await stopStdio({ child: c, conn: conn });
  }
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { rawClient } from './lib/framing.mjs';
import { rejectsWith, startHelper, startStdio, stopStdio } from './lib/helper.mjs';
import { until } from './lib/wait.mjs';

const NAV = 'quillmar/acpNav/';
const CLOSED = 'sql: connection is already closed';

function tempDir(prefix = 'quillmar-nav-') {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

// Git with no user or system configuration of the machine.
function git(cwd, ...args) {
  return execFileSync('git', ['-c', 'user.name=Test', '-c', 'user.email=test@example.com', ...args], {
    cwd,
    env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1', HOME: cwd },
    encoding: 'utf8',
  });
}

// A repository with one commit.
function makeRepo(name = 'app') {
  const repo = path.join(tempDir(), name);
  fs.mkdirSync(repo);
  git(repo, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(repo, 'README'), 'hello\n');
  git(repo, 'add', 'README');
  git(repo, 'commit', '-q', '-m', 'first');
  return repo;
}

// The worktrees git knows of: path to branch.
function gitWorktrees(repo) {
  const out = new Map();
  let current = null;
  for (const line of git(repo, 'worktree', 'list', '--porcelain').split('\n')) {
    if (line.startsWith('worktree ')) current = line.slice(9);
    if (line.startsWith('branch ')) out.set(current, line.slice(7));
  }
  return out;
}

async function started(host = 'desktop') {
  const { child, conn } = startStdio();
  const changes = [];
  conn.onNotification(NAV + 'didChange', (p) => changes.push(p.state));
  await conn.sendRequest('initialize', {
    processId: null, rootUri: null, capabilities: {}, initializationOptions: { corvelHost: host },
  });
  const state = path.join(child.home, 'state', 'quillmar');
  return { child, conn, changes, state };
}

test('before initialize: the database methods answer the closed connection, createChat makes its folder', async () => {
  const { child, conn } = startStdio();
  await rejectsWith(conn.sendRequest(NAV + 'list', {}), -32603, CLOSED);
  await rejectsWith(conn.sendRequest(NAV + 'renameProject', { path: '/x', name: 'y' }), -32603, CLOSED);
  await rejectsWith(conn.sendRequest(NAV + 'releasePreparedWorktree', { path: '/x' }), -32603, CLOSED);

  const got = await conn.sendRequest(NAV + 'createChat', { sessionId: ' chat-1 ' });
  const hash = crypto.createHash('sha256').update('chat-1').digest('hex');
  assert.equal(got.path, path.join(child.home, 'state', 'quillmar', 'chats', hash));
  assert.equal(fs.statSync(got.path).mode & 0o777, 0o700);
  // Asking again is no failure.
  assert.deepEqual(await conn.sendRequest(NAV + 'createChat', { sessionId: 'chat-1' }), got);
  await rejectsWith(conn.sendRequest(NAV + 'createChat', { sessionId: '  ' }), -32603, 'sessionId is required');
  await stopStdio({ child, conn });
});

test('worktree life on a real repository', async () => {
  const repo = makeRepo('app');
  const h = await started();
  const { conn, changes, state } = h;

  const root = await conn.sendRequest(NAV + 'upsertProject', { path: repo, name: '', isWorktree: false });
  assert.equal(root.name, 'app');
  await until(() => changes.length === 1, 'didChange after the root upsert');
  assert.equal(changes[0].projects[0].path, repo);

  const first = await conn.sendRequest(NAV + 'createWorktree', { projectPath: repo, worktreeName: '' });
  const second = await conn.sendRequest(NAV + 'createWorktree', { projectPath: repo, worktreeName: '  ' });
  const storage = path.join(state, 'worktrees');
  const [storageName] = fs.readdirSync(storage);
  const expectedStorage = 'app-' + crypto.createHash('sha256').update(repo).digest('hex').slice(0, 12);
  assert.equal(storageName, expectedStorage);
  for (const wt of [first, second]) {
    assert.match(wt.name, /^([a-z])[a-z]*-\1[a-z]*$/, 'an alliterative adjective-noun name');
    assert.equal(wt.path, path.join(storage, storageName, wt.name));
    assert.equal(wt.isWorktree, true);
    assert.equal(wt.parentPath, repo);
    assert.equal(gitWorktrees(repo).get(wt.path), `refs/heads/quillmar/${wt.name}`);
  }
  assert.notEqual(first.name, second.name);
  let listed = await conn.sendRequest(NAV + 'list', {});
  assert.deepEqual(listed.projects.map((p) => p.path), [repo, second.path, first.path],
    'roots first, the newest worktree first among its siblings');
  await until(() => changes.length === 3, 'didChange after each worktree');

  // A bound and an unbound conversation in the first worktree.
  const conversation = (id, sessionId) => ({
    id, workspacePath: first.path, agentServer: 'quillmar', sessionId, cwd: first.path, title: id,
    active: true, archived: false, workingDirectories: [],
  });
  await conn.sendRequest(NAV + 'upsertConversation', { conversation: conversation('bound', 'sess-1') });
  await conn.sendRequest(NAV + 'upsertConversation', { conversation: conversation('unbound', '') });

  listed = await conn.sendRequest(NAV + 'removeWorktree', { path: first.path });
  assert.equal(gitWorktrees(repo).has(first.path), false, 'git no longer knows the worktree');
  assert.deepEqual(listed.projects.map((p) => p.path), [repo, second.path]);
  assert.deepEqual(listed.conversations.map((c) => c.id), ['bound']);
  const [moved] = listed.conversations;
  assert.equal(moved.workspacePath, repo);
  assert.equal(moved.archived, true);
  assert.equal(moved.active, false);
  await stopStdio(h);
});

test('failing git: nothing is stored and nothing is left behind; a name with a slash is refused first', async () => {
  const plain = tempDir();
  const h = await started();
  const { conn, state } = h;
  await rejectsWith(conn.sendRequest(NAV + 'createWorktree', { projectPath: plain, worktreeName: 'a/b' }), -32603,
    'worktree name must not contain path separators');
  assert.equal(fs.existsSync(path.join(state, 'worktrees')), false, 'refused before any folder is made');
  // A project that is not stored is refused before git runs.
  await rejectsWith(conn.sendRequest(NAV + 'createWorktree', { projectPath: plain, worktreeName: 'w' }), -32603,
    `project not found: ${plain}`);
  assert.equal(fs.existsSync(path.join(state, 'worktrees')), false, 'refused before any folder is made');

  await conn.sendRequest(NAV + 'upsertProject', { path: plain, name: 'plain', isWorktree: false });
  await rejectsWith(conn.sendRequest(NAV + 'createWorktree', { projectPath: plain, worktreeName: '' }), -32603,
    /^git worktree add failed: .*not a git repository/s);
  const listed = await conn.sendRequest(NAV + 'list', {});
  assert.deepEqual(listed.projects.map((p) => p.path), [plain]);
  const storage = path.join(state, 'worktrees');
  for (const dir of fs.readdirSync(storage)) {
    assert.deepEqual(fs.readdirSync(path.join(storage, dir)), [], 'the drawn worktree folder is gone');
  }
  await stopStdio(h);
});

test('a subfolder of a plain git worktree is stored as that worktree under its main checkout', async () => {
  const repo = makeRepo('main-repo');
  const linked = path.join(path.dirname(repo), 'linked');
  git(repo, 'worktree', 'add', '-q', '-b', 'side', linked);
  fs.mkdirSync(path.join(linked, 'sub'));
  const h = await started();
  const got = await h.conn.sendRequest(NAV + 'upsertProject', { path: path.join(linked, 'sub'), name: 'ignored', isWorktree: false });
  assert.deepEqual([got.path, got.name, got.isWorktree, got.parentPath], [linked, 'linked', true, repo]);
  const listed = await h.conn.sendRequest(NAV + 'list', {});
  assert.deepEqual(listed.projects.map((p) => [p.path, p.name, p.isWorktree, p.parentPath ?? null]),
    [[repo, 'main-repo', false, null], [linked, 'linked', true, repo]]);
  await stopStdio(h);
});

test('the host decides whether "local" conversations are listed and how an empty list is written', async () => {
  const folder = tempDir();
  const local = { id: 'loc', workspacePath: folder, agentServer: 'local', cwd: folder, active: true, archived: false, workingDirectories: [] };

  const vs = await started('vscode');
  assert.deepEqual(await vs.conn.sendRequest(NAV + 'list', {}), { projects: null, conversations: [] });
  const answered = await vs.conn.sendRequest(NAV + 'upsertConversation', { conversation: local });
  assert.deepEqual(answered.conversations, []);
  await until(() => vs.changes.length === 1, 'didChange');
  assert.deepEqual(vs.changes[0].conversations, []);
  await stopStdio(vs);

  const desk = await started('desktop');
  assert.deepEqual(await desk.conn.sendRequest(NAV + 'list', {}), { projects: null, conversations: null });
  const shown = await desk.conn.sendRequest(NAV + 'upsertConversation', { conversation: local });
  assert.deepEqual(shown.conversations.map((c) => c.id), ['loc']);
  await stopStdio(desk);
});

// One valid params object per row, and one with a key of the wrong type.
const ROWS = {
  list: [{}, null],
  createChat: [{ sessionId: 's' }, { sessionId: 5 }],
  upsertProject: [{ path: '/tmp', name: '', isWorktree: false }, { path: '/tmp', isWorktree: 'yes' }],
  renameProject: [{ path: '/p', name: 'n' }, { path: ['p'] }],
  setProjectCollapsed: [{ path: '/p', collapsed: true }, { collapsed: 1 }],
  reorderProjects: [{ paths: [] }, { paths: 'a' }],
  reorderWorktrees: [{ parentPath: '/p', paths: [] }, { paths: [1] }],
  getProjectSettings: [{ path: '/p' }, { path: {} }],
  setProjectSettings: [{ path: '/p', setupScript: '', teardownScript: '', userPrompt: '' }, { userPrompt: false }],
  prepareWorktree: [{ projectPath: '/p' }, { projectPath: 1 }],
  releasePreparedWorktree: [{ path: '/p' }, { path: 2 }],
  createWorktree: [{ projectPath: '/p', worktreeName: 'x' }, { worktreeName: 3 }],
  removeProject: [{ path: '/p' }, { path: 4 }],
  removeWorktree: [{ path: '/p' }, { path: true }],
  upsertConversation: [{ conversation: {} }, { conversation: 'c' }],
  prepareConversationHandoff: [{ handoffId: 'h' }, { handoffId: 9 }],
  abortConversationHandoff: [{ handoffId: 'h' }, { handoffId: [] }],
  getConversationHistory: [{ conversationId: 'c' }, { conversationId: 1 }],
  restoreConversation: [{ conversation: {} }, { conversation: [] }],
  archiveConversation: [{ workspacePath: '/p', agentServer: 'a' }, { agentServer: 1 }],
  renameConversation: [{ conversationId: 'c', nickname: 'n' }, { nickname: 1 }],
  deleteConversation: [{ conversationId: 'c' }, { sessionId: 1 }],
};

test('bad params over every navigation row: null, no params member, a wrong type', async () => {
  const child = startHelper();
  // Raw frames: vscode-jsonrpc cannot send JSON null or leave params out.
  const call = rawClient(child);
  // Before initialize, JSON null on a database method answers the closed
  // connection; createChat refuses it at once.
  assert.equal((await call(NAV + 'removeProject', null)).error.message, CLOSED);
  assert.equal((await call(NAV + 'createChat', null)).error.code, -32602);
  await call('initialize', { processId: null, rootUri: null, capabilities: {}, initializationOptions: { corvelHost: 'desktop' } });
  const folder = tempDir();
  await call(NAV + 'upsertProject', { path: folder, name: 'keep', isWorktree: false });
  const before = (await call(NAV + 'list', {})).result;
  for (const [row, [, wrong]] of Object.entries(ROWS)) {
    const nul = await call(NAV + row, null);
    if (row === 'list') {
      assert.deepEqual(nul.result, before, 'list reads no params');
    } else {
      assert.equal(nul.error?.code, -32602, `${row} with null params`);
    }
    const missing = await call(NAV + row);
    assert.equal(missing.error?.code, -32602, `${row} without params`);
    assert.match(missing.error.message, /invalid request params/);
    if (wrong) {
      const bad = await call(NAV + row, wrong);
      assert.equal(bad.error?.code, -32602, `${row} with ${JSON.stringify(wrong)}: ${JSON.stringify(bad)}`);
      assert.match(bad.error.message, new RegExp(`could not decode input as \\*methods\\.`), row);
    }
  }
  assert.deepEqual((await call(NAV + 'list', {})).result, before, 'nothing changed');
  child.stdin.end();
  await child.exited;
});

test('a successful project change makes the next file search start afresh; a failed one does not', async () => {
  const folder = tempDir();
  fs.writeFileSync(path.join(folder, 'alpha.txt'), 'a\n');
  const h = await started();
  const search = async (query) => (await h.conn.sendRequest('quillmar/searchFiles', { query })).files
    .map((f) => f.name.value).filter((n) => n.endsWith('.txt'));
  await h.conn.sendRequest(NAV + 'upsertProject', { path: folder, name: '', isWorktree: false });
  assert.deepEqual(await search('alpha'), ['alpha.txt']);

  // The index is kept between searches: a new file is not seen yet.
  fs.writeFileSync(path.join(folder, 'gamma.txt'), 'g\n');
  assert.deepEqual(await search('gamma'), []);
  // A failed change leaves the index alone.
  await rejectsWith(h.conn.sendRequest(NAV + 'upsertProject', { path: '  ', name: '', isWorktree: false }), -32603,
    'project path is required');
  assert.deepEqual(await search('gamma'), []);
  // The same project stored again: the next search builds its index anew.
  await h.conn.sendRequest(NAV + 'upsertProject', { path: folder, name: 'again', isWorktree: false });
  assert.deepEqual(await search('gamma'), ['gamma.txt']);
  await stopStdio(h);
});

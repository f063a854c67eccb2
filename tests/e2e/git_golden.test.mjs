// The replies of quillmar/git/status and of every quillmar/git/diffRead chunk
// on a table of small repositories, compared byte for byte with the replies
// kept in fixtures/git-golden.json. Run with QUILLMAR_GIT_GOLDEN=record to
// write that file afresh from the binary under test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStdio } from './lib/helper.mjs';

const GOLDEN = path.resolve('fixtures/git-golden.json');
const RECORD = process.env.QUILLMAR_GIT_GOLDEN === 'record';
const ROOT = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-git-golden-'));
const HOME = path.join(ROOT, 'home');
fs.mkdirSync(HOME);
// Fixed names and dates: every object name, the submodule's commit included,
// is the same at every run.
const GIT_ENV = {
  HOME, GIT_CONFIG_NOSYSTEM: '1',
  GIT_AUTHOR_NAME: 'Test', GIT_AUTHOR_EMAIL: 'test@example.com', GIT_AUTHOR_DATE: '2024-01-02T03:04:05Z',
  GIT_COMMITTER_NAME: 'Test', GIT_COMMITTER_EMAIL: 'test@example.com', GIT_COMMITTER_DATE: '2024-01-02T03:04:05Z',
};

let helper;
before(() => { helper = startStdio([], GIT_ENV); });
after(async () => {
  helper.child.stdin.end();
  await helper.child.exited;
  fs.rmSync(ROOT, { recursive: true, force: true });
});

function git(dir, ...args) {
  return execFileSync('git', ['-c', 'protocol.file.allow=always', ...args], {
    cwd: dir, encoding: 'utf8', env: { ...process.env, ...GIT_ENV }, stdio: ['ignore', 'pipe', 'pipe'],
  });
}
// name is a text or a Buffer (a name that is not UTF-8).
function write(dir, name, data) {
  const p = Buffer.isBuffer(name) ? Buffer.concat([Buffer.from(`${dir}/`), name]) : path.join(dir, name);
  fs.mkdirSync(path.dirname(p.toString()), { recursive: true });
  fs.writeFileSync(p, data);
}
function repo(name, files) {
  const dir = path.join(ROOT, name);
  fs.mkdirSync(dir);
  git(dir, 'init', '-q', '-b', 'main');
  if (files) {
    for (const [n, text] of files) write(dir, n, text);
    git(dir, 'add', '-A');
    git(dir, 'commit', '-q', '-m', 'base');
  }
  return dir;
}
const lines = (n, f) => Array.from({ length: n }, (_, i) => `${f(i)}\n`).join('');
const BAD_NAME = Buffer.concat([Buffer.from('bad'), Buffer.from([0xff]), Buffer.from('.txt')]);

// Each case makes a repository and says which folders' status to take.
const CASES = [
  ['modified, deleted, untracked, mode change, binary', () => {
    const dir = repo('plain', [['a.txt', 'a\nb\nc\n'], ['gone.txt', 'g\n'], ['run.sh', 'echo\n'],
      ['img.bin', Buffer.from([0, 1, 2, 3])], ['staged-gone.txt', 's\n'], ['keep.txt', 'k\n']]);
    write(dir, 'a.txt', 'a\nB\nc\nd\n');
    fs.rmSync(path.join(dir, 'gone.txt'));
    git(dir, 'rm', '-q', 'staged-gone.txt');
    fs.chmodSync(path.join(dir, 'run.sh'), 0o755);
    write(dir, 'img.bin', Buffer.from([0, 9, 2, 3, 4]));
    write(dir, 'new.txt', 'one\ntwo\nthree');
    write(dir, 'new.bin', Buffer.from([1, 0, 1]));
    write(dir, 'deep/er/n.txt', 'n\n');
    write(dir, 'keep.txt', 'k\nstaged\n');
    git(dir, 'add', 'keep.txt');
    write(dir, 'keep.txt', 'k\nstaged\nand not\n');
    return [dir, ['', 'deep']];
  }],
  ['renames in, out and within a folder, copies, type change', () => {
    const body = lines(20, (i) => `shared body line ${i}`);
    const dir = repo('renames', [['top.txt', body], ['sub/left.txt', `${body}left\n`], ['sub/x.txt', 'x\n'],
      ['sub/same.txt', `${body}same\n`], ['link-to-be.txt', 'l\n']]);
    git(dir, 'mv', 'top.txt', 'sub/in.txt');
    git(dir, 'mv', 'sub/left.txt', 'out.txt');
    git(dir, 'mv', 'sub/same.txt', 'sub/moved.txt');
    write(dir, 'sub/moved.txt', `${body}same\nedited\n`);
    fs.rmSync(path.join(dir, 'link-to-be.txt'));
    fs.symlinkSync('sub/x.txt', path.join(dir, 'link-to-be.txt'));
    return [dir, ['', 'sub']];
  }],
  ['names git quotes and a name that is not UTF-8', () => {
    const names = ['café.txt', 'say "hi".txt', 'back\\slash', 'tab\there', 'new\nline', ' leading space'];
    const dir = repo('names', names.map((n) => [n, 'a\n']));
    for (const n of names) write(dir, n, 'a\nb\n');
    write(dir, BAD_NAME, 'x\n');
    write(dir, ' sub é/n.txt', 'n\n');
    git(dir, 'mv', '--', 'tab\there', 'tab moved');
    return [dir, ['', ' sub é']];
  }],
  ['long patch in chunks, a long line, no end of line, CRLF', () => {
    const dir = repo('chunks', [['big.txt', lines(1200, (i) => `old ${i}`)], ['crlf.txt', 'a\r\nb\r\n'],
      ['noeol.txt', 'x\ny'], ['wide.txt', 'w\n']]);
    write(dir, 'big.txt', lines(1200, (i) => (i % 7 === 3 ? `old ${i}` : `new ${i}`)));
    write(dir, 'crlf.txt', 'a\r\nB\r\n');
    write(dir, 'noeol.txt', 'x\nz');
    write(dir, 'wide.txt', `w\n${'y'.repeat(40000)}\n`);
    return [dir, ['']];
  }],
  ['patch text with quotes, backslashes, control bytes and bytes that are not UTF-8', () => {
    const odd = Buffer.concat([Buffer.from('say "hi" \\ C:\\path\ttab\x01\x1f\x7f café ☃ 😀 '),
      Buffer.from([0xe9, 0x20, 0xc3, 0x0d, 0x0a]), Buffer.from(`${'plain '.repeat(30)}"\n`)]);
    const dir = repo('bytes', [['odd.txt', 'first\n'], ['latin1.txt', Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a])]]);
    write(dir, 'odd.txt', Buffer.concat([Buffer.from('first\n'), odd, odd]));
    write(dir, 'latin1.txt', Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x21, 0x0a]));
    return [dir, ['']];
  }],
  ['no commits yet', () => {
    const dir = repo('empty', null);
    write(dir, 'staged.txt', 's\n');
    git(dir, 'add', 'staged.txt');
    write(dir, 'loose.txt', 'l\nm\n');
    return [dir, ['']];
  }],
  ['detached, stashes, an unmerged path', () => {
    const dir = repo('merge', [['both.txt', 'base\n'], ['s.txt', 's\n']]);
    git(dir, 'branch', 'other');
    for (const [branch, text] of [['other', 'theirs\n'], ['main', 'mine\n']]) {
      git(dir, 'checkout', '-q', branch);
      write(dir, 'both.txt', text);
      git(dir, 'commit', '-q', '-am', branch);
    }
    assert.throws(() => git(dir, 'merge', '-q', 'other'));
    const side = repo('stashed', [['f.txt', 'f\n']]);
    for (const t of ['1\n', '2\n']) {
      write(side, 'f.txt', t);
      git(side, 'stash', '-q');
    }
    git(side, 'checkout', '-q', '--detach');
    write(side, 'f.txt', 'now\n');
    return [dir, [''], side];
  }],
  ['a submodule', () => {
    const inner = repo('inner', [['i.txt', 'i\n']]);
    const dir = repo('outer', [['o.txt', 'o\n']]);
    git(dir, 'submodule', 'add', '-q', inner, 'mod');
    git(dir, 'commit', '-q', '-m', 'mod');
    write(path.join(dir, 'mod'), 'i.txt', 'i changed\n');
    write(dir, 'o.txt', 'o changed\n');
    return [dir, ['']];
  }],
  ['many files rewritten with the same content', () => {
    const files = Array.from({ length: 300 }, (_, i) => [`f/${String(i).padStart(3, '0')}.txt`, `file ${i}\n`]);
    const dir = repo('rewritten', files);
    // Older stat data in the index than in the work tree: every file is
    // stat-dirty, and only one differs.
    const past = new Date(Date.now() - 3600e3);
    for (const [n, text] of files) {
      write(dir, n, text);
      fs.utimesSync(path.join(dir, n), past, past);
    }
    write(dir, 'f/007.txt', 'file 7 changed\n');
    return [dir, ['', '']];
  }],
];

const SCOPES = ['uncommitted', 'staged', 'unstaged'];

// Every reply a case gives, in order, as the text of its JSON; stats come
// when their task is done, so they are left out of the snapshot replies.
async function replies(dir, folders) {
  const out = [];
  const record = async (method, params) => {
    let r;
    try {
      r = { result: await helper.conn.sendRequest(method, params) };
    } catch (e) {
      r = { error: { code: e.code, message: e.message.replaceAll(dir, '$REPO') } };
    }
    if (r.result && typeof r.result === 'object') delete r.result.stats;
    out.push(`${method} ${JSON.stringify({ ...params, path: undefined, sessionId: undefined })} ${JSON.stringify(r)}`);
    return r.result;
  };
  for (const f of folders) await record('quillmar/git/status', { path: path.join(dir, f) });
  for (const scope of SCOPES) {
    const o = await helper.conn.sendRequest('quillmar/git/diffOpen', { path: dir, scope });
    const files = [];
    for (let cursor = '0'; ;) {
      const page = await record('quillmar/git/diffList', { sessionId: o.sessionId, cursor, scope });
      files.push(...page.files);
      if (page.complete) break;
      cursor = page.nextCursor;
    }
    for (const { path: file } of files) {
      for (let cursor = 0; cursor < 100; ++cursor) {
        const r = await record('quillmar/git/diffRead', { sessionId: o.sessionId, file, cursor: String(cursor), scope });
        if (!r || r.complete) break;
      }
      // A chunk read again comes from the spool.
      await record('quillmar/git/diffRead', { sessionId: o.sessionId, file, cursor: '0', scope });
    }
    await helper.conn.sendRequest('quillmar/git/diffClose', { sessionId: o.sessionId });
  }
  return out;
}

test('status and diffRead replies match the recorded ones byte for byte', async () => {
  const got = {};
  for (const [name, make] of CASES) {
    const [dir, folders, side] = make();
    got[name] = await replies(dir, folders);
    if (side) got[`${name}, second repository`] = await replies(side, ['']);
  }
  if (RECORD) {
    fs.writeFileSync(GOLDEN, `${JSON.stringify(got, null, 1)}\n`);
    return;
  }
  const want = JSON.parse(fs.readFileSync(GOLDEN, 'utf8'));
  assert.deepEqual(Object.keys(got), Object.keys(want));
  for (const name of Object.keys(want)) {
    assert.equal(got[name].length, want[name].length, name);
    for (let i = 0; i < want[name].length; ++i) assert.equal(got[name][i], want[name][i], `${name}, reply ${i}`);
  }
});

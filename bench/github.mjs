// Drives "quillmar/github/worktreeStatuses" over many worktrees against a
// loopback GraphQL stand-in on an Enterprise host, and times it against the
// commands it stands for. Run by github.sh.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { parseArgs } from 'node:util';
import * as rpc from 'vscode-jsonrpc/node.js';
import { median, timed } from './lib/timing.mjs';

const { values: opt } = parseArgs({
  options: {
    helper: { type: 'string' }, dir: { type: 'string' }, repos: { type: 'string' },
    worktrees: { type: 'string' }, runs: { type: 'string' },
  },
});
const DIR = opt.dir;
const REPOS = Number(opt.repos);
const WORKTREES = Number(opt.worktrees);
const RUNS = Number(opt.runs);

// A CA and a certificate for ghe.localhost, made for this run.
const f = (n) => path.join(DIR, n);
const ssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', f('ca.key'),
  '-out', f('ca.crt'), '-days', '1', '-subj', '/CN=bench CA', '-addext', 'basicConstraints=critical,CA:TRUE');
ssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', f('srv.key'),
  '-out', f('srv.csr'), '-subj', '/CN=ghe.localhost');
fs.writeFileSync(f('ext.cnf'), 'subjectAltName=DNS:ghe.localhost\n');
ssl('x509', '-req', '-in', f('srv.csr'), '-CA', f('ca.crt'), '-CAkey', f('ca.key'), '-CAcreateserial',
  '-out', f('srv.crt'), '-days', '1', '-extfile', f('ext.cnf'));

// The stand-in: 100 pull requests per repository, one per worktree branch.
const nodes = Array.from({ length: 100 }, (_, i) => ({
  number: i + 1, title: `PR ${i + 1}`, url: `https://ghe.localhost/pull/${i + 1}`, state: 'OPEN', isDraft: false,
  headRefName: `b${i}`, reviewDecision: 'APPROVED', updatedAt: '2024-01-01T00:00:00Z', comments: { totalCount: 1 },
  commits: { nodes: [{ commit: { statusCheckRollup: { state: 'SUCCESS' } } }] },
}));
const listBody = JSON.stringify({ data: { repository: { pullRequests: { nodes } } } });
let queries = 0;
const server = https.createServer({ key: fs.readFileSync(f('srv.key')), cert: fs.readFileSync(f('srv.crt')) },
  (req, res) => {
    req.resume();
    req.on('end', () => {
      queries++;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(listBody);
    });
  });
const port = await new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));
const host = `ghe.localhost:${port}`;

// REPOS repositories with WORKTREES worktrees each (the first is the clone itself).
const GIT_ENV = { ...process.env, HOME: f('home'), GIT_CONFIG_NOSYSTEM: '1' };
fs.mkdirSync(f('home'));
const git = (cwd, ...args) => execFileSync('git', ['-c', 'user.name=B', '-c', 'user.email=b@example.com', ...args],
  { cwd, env: GIT_ENV, stdio: ['ignore', 'pipe', 'pipe'] });
const paths = [];
for (let r = 0; r < REPOS; ++r) {
  const root = f(`r${r}`);
  fs.mkdirSync(root);
  git(root, 'init', '-q', '-b', 'b0');
  fs.writeFileSync(path.join(root, 'a'), 'a\n');
  git(root, 'add', '-A');
  git(root, 'commit', '-q', '-m', 'a');
  git(root, 'remote', 'add', 'origin', `https://${host}/bench/r${r}.git`);
  paths.push(root);
  for (let w = 1; w < WORKTREES; ++w) {
    git(root, 'worktree', 'add', '-q', '-b', `b${w}`, `${root}-w${w}`);
    paths.push(`${root}-w${w}`);
  }
}
fs.mkdirSync(f('gh'));
fs.writeFileSync(f('gh/hosts.yml'), `${host}:\n    oauth_token: bench-token\n    user: bench\n`);
const env = {
  ...GIT_ENV, SSL_CERT_FILE: f('ca.crt'), GH_CONFIG_DIR: f('gh'), GH_NO_UPDATE_NOTIFIER: '1',
  XDG_CONFIG_HOME: f('home/config'), XDG_STATE_HOME: f('home/state'), XDG_CACHE_HOME: f('home/cache'),
};
for (const k of ['https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'GH_TOKEN', 'GITHUB_TOKEN',
  'GH_ENTERPRISE_TOKEN', 'GITHUB_ENTERPRISE_TOKEN']) delete env[k];

function startHelper() {
  const child = spawn(opt.helper, [], { stdio: ['pipe', 'pipe', 'ignore'], env });
  const conn = rpc.createMessageConnection(new rpc.StreamMessageReader(child.stdout),
    new rpc.StreamMessageWriter(child.stdin));
  conn.listen();
  return { child, conn, call: (m, p) => conn.sendRequest(m, p) };
}
async function stop(h) {
  h.conn.dispose();
  h.child.stdin.end();
  await new Promise((r) => h.child.on('exit', r));
}
function check(out) {
  if (!out.configured || out.statuses.some((s) => s.status.state !== 'open')) {
    throw new Error(`unexpected answer: ${JSON.stringify(out).slice(0, 300)}`);
  }
}

// Cold: a fresh helper's first call (gh and one list query per repository).
const cold = [];
for (let i = 0; i < RUNS; ++i) {
  const h = startHelper();
  await h.call('quillmar/github/authStatus', {});
  const before = queries;
  cold.push(await timed(async () => check(await h.call('quillmar/github/worktreeStatuses', { paths }))));
  if (queries - before !== REPOS) throw new Error(`${queries - before} list queries for ${REPOS} repositories`);
  await stop(h);
}
// Warm: the lists are cached; only git runs.
const h = startHelper();
check(await h.call('quillmar/github/worktreeStatuses', { paths }));
const warm = [];
const before = queries;
for (let i = 0; i < RUNS; ++i) {
  warm.push(await timed(async () => check(await h.call('quillmar/github/worktreeStatuses', { paths }))));
}
if (queries !== before) throw new Error('a cached call queried');
await stop(h);

// The commands the method stands for, one after another.
const gitFloor = [];
for (let i = 0; i < RUNS; ++i) {
  gitFloor.push(await timed(async () => {
    for (const p of paths) {
      for (const args of [['rev-parse', '--abbrev-ref', 'HEAD'], ['remote', 'get-url', 'origin']]) {
        const r = spawnSync('git', args, { cwd: p, env: GIT_ENV, stdio: ['ignore', 'pipe', 'ignore'] });
        if (r.status !== 0) throw new Error(`git ${args.join(' ')} failed in ${p}`);
      }
    }
  }));
}
const ghFloor = [];
for (let i = 0; i < RUNS; ++i) {
  ghFloor.push(await timed(async () => {
    for (let r = 0; r < REPOS; ++r) {
      const t = spawnSync('gh', ['auth', 'token', '--hostname', host], { env, stdio: ['ignore', 'pipe', 'ignore'] });
      if (t.status !== 0) throw new Error('gh auth token failed');
    }
  }));
}
server.close();

const rows = [
  ['warm (lists cached)', median(warm), 'git per path', median(gitFloor)],
  ['cold (gh + one query per repository)', median(cold), 'git per path + gh per repository',
    median(gitFloor) + median(ghFloor)],
];
console.log(`worktreeStatuses over ${paths.length} worktrees of ${REPOS} repositories, median of ${RUNS} (ms)`);
console.log('| figure | helper | reference | ref ms | ratio |');
console.log('|---|---|---|---|---|');
for (const [what, ms, ref, refMs] of rows) {
  console.log(`| ${what} | ${ms.toFixed(1)} | ${ref} | ${refMs.toFixed(1)} | ${(ms / refMs).toFixed(2)}x |`);
}
console.log('target (reported, not asserted): warm at most 1.2x the git commands it runs');

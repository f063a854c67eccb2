// The GitHub methods through the binary, with the real git and gh. GitHub is
// out of reach, so a loopback stand-in answers its GraphQL API and serves
// images over TLS with a certificate of a CA made for this run; the public
// host is reached through a CONNECT proxy that records every target, and an
// Enterprise host "ghe.localhost:PORT" directly.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { rawClient } from './lib/framing.mjs';
import { startHelper, startStdio } from './lib/helper.mjs';

const ROOT = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-github-e2e-'));
const PNG = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  Buffer.from('\0\0\0\rIHDRpixels')]);

// ---------------------------------------------------------------- certificates

function makeCA() {
  const dir = path.join(ROOT, 'pki');
  fs.mkdirSync(dir);
  const f = (n) => path.join(dir, n);
  const ssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
  ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', f('ca.key'),
    '-out', f('ca.crt'), '-days', '1', '-subj', '/CN=quillmar test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  ssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', f('srv.key'),
    '-out', f('srv.csr'), '-subj', '/CN=github stand-in');
  fs.writeFileSync(f('ext.cnf'), 'subjectAltName=DNS:ghe.localhost,DNS:api.github.com,DNS:github.com,' +
    'DNS:*.githubusercontent.com\nextendedKeyUsage=serverAuth\n');
  ssl('x509', '-req', '-in', f('srv.csr'), '-CA', f('ca.crt'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-out', f('srv.crt'), '-days', '1', '-extfile', f('ext.cnf'));
  return { caFile: f('ca.crt'), key: fs.readFileSync(f('srv.key')), cert: fs.readFileSync(f('srv.crt')) };
}

// ---------------------------------------------------------------- the stand-in

// What the stand-in answers; tests change it.
const gh = {
  logins: { TOKEN: 'octocat', 'ghe-token': 'enterprise-user', 'good-token': 'stored-user' },
  lists: {},    // "owner/name" -> pull-request nodes, newest first
  details: {},  // "owner/name#branch" -> pull request of the detail query
  threads: {},  // cursor -> {nodes, pageInfo}
  requests: [], // every request: {host, path, method, authorization, userAgent, variables}
  images: {},   // path on github.com -> redirect target
};

function graphqlAnswer(req, body) {
  const token = (req.headers.authorization ?? '').replace(/^bearer /, '');
  if (!gh.logins[token]) return [401, { message: 'Bad credentials' }];
  const v = body.variables;
  if (v === null) return [200, { data: { viewer: { login: gh.logins[token] } } }];
  const repo = `${v.owner}/${v.name}`;
  if ('after' in v) {
    const page = gh.threads[v.after];
    return [200, { data: { repository: { pullRequests: { nodes: page ? [{ reviewThreads: page }] : [] } } } }];
  }
  if ('branch' in v) {
    const pr = gh.details[`${repo}#${v.branch}`];
    return [200, { data: { repository: { pullRequests: { nodes: pr ? [pr] : [] } } } }];
  }
  if (!gh.lists[repo]) return [200, { data: null, errors: [{ message: `Could not resolve to a Repository ${repo}` }] }];
  return [200, { data: { repository: { pullRequests: { nodes: gh.lists[repo] } } } }];
}

function standIn(tlsFiles) {
  return https.createServer({ key: tlsFiles.key, cert: tlsFiles.cert }, (req, res) => {
    let raw = '';
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      const host = req.headers.host;
      const url = new URL(req.url, `https://${host}`);
      const rec = { host, path: url.pathname, method: req.method, authorization: req.headers.authorization,
        userAgent: req.headers['user-agent'] };
      gh.requests.push(rec);
      if (req.method === 'POST' && (url.pathname === '/graphql' || url.pathname === '/api/graphql')) {
        const body = JSON.parse(raw);
        rec.variables = body.variables;
        const [status, answer] = graphqlAnswer(req, body);
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(answer));
        return;
      }
      if (host.startsWith('github.com') && gh.images[url.pathname]) {
        res.writeHead(302, { location: gh.images[url.pathname] });
        res.end();
        return;
      }
      if (host.endsWith('githubusercontent.com') && url.pathname === '/img.png') {
        res.writeHead(200, { 'content-type': 'application/octet-stream' });
        res.end(PNG);
        return;
      }
      res.writeHead(404);
      res.end('not found');
    });
  });
}

// A CONNECT proxy that tunnels every target to the stand-in.
const proxyTargets = [];
function connectProxy(standInPort) {
  const p = http.createServer((req, res) => { res.writeHead(405); res.end(); });
  p.on('connect', (req, socket, head) => {
    proxyTargets.push(req.url);
    const upstream = net.connect(standInPort, '127.0.0.1', () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });
  return p;
}

const listen = (srv) => new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv.address().port)));

// ---------------------------------------------------------------- git and helpers

const GIT_ENV = { GIT_CONFIG_NOSYSTEM: '1', HOME: path.join(ROOT, 'home') };
fs.mkdirSync(GIT_ENV.HOME);
function git(dir, ...args) {
  return execFileSync('git', ['-c', 'user.name=Test', '-c', 'user.email=test@example.com', ...args], {
    cwd: dir, encoding: 'utf8', env: { ...process.env, ...GIT_ENV }, stdio: ['ignore', 'pipe', 'pipe'],
  }).trim();
}

let repoCount = 0;
// A repository on branch, with origin, and further worktrees on the other branches.
function repo(origin, branch, ...others) {
  const dir = path.join(ROOT, `repo${++repoCount}`);
  fs.mkdirSync(dir);
  git(dir, 'init', '-q', '-b', branch);
  fs.writeFileSync(path.join(dir, 'a.txt'), 'a\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'base');
  if (origin) git(dir, 'remote', 'add', 'origin', origin);
  const trees = [dir];
  for (const b of others) {
    const wt = `${dir}-${b}`;
    git(dir, 'worktree', 'add', '-q', '-b', b, wt);
    trees.push(wt);
  }
  return trees;
}

function ghConfig(hosts) {
  const dir = fs.mkdtempSync(path.join(ROOT, 'gh-'));
  const text = Object.entries(hosts).map(([h, token]) =>
    `${h}:\n    oauth_token: ${token}\n    user: someone\n    git_protocol: https\n`).join('');
  fs.writeFileSync(path.join(dir, 'hosts.yml'), text);
  return dir;
}

let caFile, standInPort, proxyPort, servers = [];
const helpers = [];

before(async () => {
  const tlsFiles = makeCA();
  caFile = tlsFiles.caFile;
  const s = standIn(tlsFiles);
  standInPort = await listen(s);
  const p = connectProxy(standInPort);
  proxyPort = await listen(p);
  servers = [s, p];
});

after(async () => {
  for (const h of helpers) {
    h.conn.dispose();
    h.child.stdin.end();
    await h.child.exited;
  }
  for (const s of servers) s.closeAllConnections?.();
  await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  fs.rmSync(ROOT, { recursive: true, force: true });
});

// The environment of a helper whose gh reads the given hosts (none: gh has
// no credential).
function helperEnv({ hosts = null, env = {} } = {}) {
  return {
    ...GIT_ENV,
    SSL_CERT_FILE: caFile,
    SSL_CERT_DIR: undefined,
    https_proxy: `http://127.0.0.1:${proxyPort}`,
    HTTPS_PROXY: undefined, http_proxy: undefined, HTTP_PROXY: undefined, all_proxy: undefined, ALL_PROXY: undefined,
    no_proxy: 'ghe.localhost', NO_PROXY: undefined,
    GH_CONFIG_DIR: ghConfig(hosts ?? {}),
    GH_TOKEN: undefined, GITHUB_TOKEN: undefined, GH_ENTERPRISE_TOKEN: undefined, GITHUB_ENTERPRISE_TOKEN: undefined,
    GH_HOST: undefined, GH_NO_UPDATE_NOTIFIER: '1', GH_PROMPT_DISABLED: '1',
    DBUS_SESSION_BUS_ADDRESS: undefined,
    ...env,
  };
}

function helper(opts) {
  const h = startStdio([], helperEnv(opts));
  helpers.push(h);
  return (method, params) => h.conn.sendRequest(method, params);
}

const pr = (number, branch, updatedAt, extra = {}) => ({
  number, title: `PR ${number}`, url: `https://github.com/octo/app/pull/${number}`, state: 'OPEN', isDraft: false,
  headRefName: branch, reviewDecision: 'REVIEW_REQUIRED', updatedAt, comments: { totalCount: number },
  commits: { nodes: [{ commit: { statusCheckRollup: { state: 'SUCCESS' } } }] }, ...extra,
});
const listQueries = (repoName) => gh.requests.filter((r) => r.variables && r.variables.owner &&
  `${r.variables.owner}/${r.variables.name}` === repoName && !('branch' in r.variables));
const none = { state: 'none', number: 0, title: '', url: '', isDraft: false, reviewDecision: '',
  checks: { status: 'none', total: 0, passed: 0, failed: 0, pending: 0 }, commentCount: 0, updatedAt: '' };

// ---------------------------------------------------------------- tests

test('worktreeStatuses: one list query per repository, the newer pull request wins, then the cache', async () => {
  gh.lists['octo/app'] = [
    pr(12, 'feature-a', '2024-05-02T00:00:00Z', { isDraft: true }),
    pr(9, 'feature-b', '2024-05-01T12:00:00Z', { state: 'MERGED', reviewDecision: 'APPROVED' }),
    pr(5, 'feature-a', '2024-04-01T00:00:00Z', { state: 'CLOSED' }),
  ];
  const [a, b] = repo('git@github.com:octo/app.git', 'feature-a', 'feature-b');
  const [other] = repo('https://gitlab.example/octo/app.git', 'main');
  const plain = fs.mkdtempSync(path.join(ROOT, 'plain-'));
  const call = helper({ hosts: { 'github.com': 'TOKEN' } });

  const out = await call('quillmar/github/worktreeStatuses', { paths: [a, b, other, plain] });
  assert.equal(out.configured, true);
  assert.deepEqual(out.statuses.map((s) => [s.path, s.branch, s.supported, s.isRepo]),
    [[a, 'feature-a', true, true], [b, 'feature-b', true, true], [other, 'main', false, true],
      [plain, '', false, false]]);
  assert.deepEqual(out.statuses[0].status, {
    state: 'draft', number: 12, title: 'PR 12', url: 'https://github.com/octo/app/pull/12', isDraft: true,
    reviewDecision: 'review_required', checks: { status: 'success', total: 0, passed: 0, failed: 0, pending: 0 },
    commentCount: 12, updatedAt: '2024-05-02T00:00:00Z',
  });
  assert.equal(out.statuses[1].status.state, 'merged');
  assert.equal(out.statuses[1].status.reviewDecision, 'approved');
  assert.deepEqual(out.statuses[2].status, none);
  const queries = listQueries('octo/app');
  assert.equal(queries.length, 1);
  assert.equal(queries[0].authorization, 'bearer TOKEN');
  assert.equal(queries[0].userAgent, 'quillmar-corvel');
  assert.equal(queries[0].host, 'api.github.com');
  assert.ok(proxyTargets.includes('api.github.com:443'));

  // Within 30 seconds the cached list answers, changed or not.
  gh.lists['octo/app'][0] = pr(12, 'feature-a', '2024-05-03T00:00:00Z', { state: 'MERGED' });
  const again = await call('quillmar/github/worktreeStatuses', { paths: [a] });
  assert.equal(again.statuses[0].status.state, 'draft');
  assert.equal(listQueries('octo/app').length, 1);

  assert.deepEqual(await call('quillmar/github/worktreeStatuses', { paths: [] }), { statuses: [], configured: false });
});

test('worktreeStatuses without any credential: everything none, supported still true', async () => {
  gh.lists['octo/lonely'] = [pr(1, 'main', '2024-01-01T00:00:00Z')];
  const [dir] = repo('https://github.com/octo/lonely.git', 'main');
  const call = helper();
  const before = gh.requests.length;
  const out = await call('quillmar/github/worktreeStatuses', { paths: [dir] });
  assert.deepEqual(out, { statuses: [{ path: dir, branch: 'main', supported: true, isRepo: true, status: none }],
    configured: false });
  assert.equal(gh.requests.length, before);
  // The other methods still answer what they can without GitHub.
  assert.deepEqual(await call('quillmar/github/prDetail', { path: dir }),
    { configured: false, repoSupported: true, branch: 'main' });
  assert.deepEqual(await call('quillmar/github/prUrl', { path: dir }),
    { url: 'https://github.com/octo/lonely/pull/new/main', exists: false });
});

test('prDetail on an Enterprise host: three thread pages, counts summed, checks classified', async () => {
  const origin = `https://ghe.localhost:${standInPort}/corp/tool.git`;
  const [dir] = repo(origin, 'topic');
  const threads = (n) => Array.from({ length: n }, () => ({ comments: { totalCount: 2 } }));
  gh.details['corp/tool#topic'] = {
    ...pr(77, 'topic', '2024-06-01T00:00:00Z'), body: 'the body', baseRefName: 'main', additions: 10, deletions: 2,
    changedFiles: 3, author: { login: 'alice' },
    comments: { totalCount: 4, nodes: [{ author: { login: 'bob' }, body: 'hi', url: 'c1', createdAt: 't1' }] },
    reviews: { nodes: [
      { author: { login: 'carol' }, state: 'CHANGES_REQUESTED', body: 'fix', url: 'r1', submittedAt: 't2' }] },
    reviewThreads: { pageInfo: { hasNextPage: true, endCursor: 'cur-1' }, nodes: threads(100) },
    commits: { nodes: [{ commit: { statusCheckRollup: { state: 'FAILURE', contexts: { nodes: [
      { __typename: 'StatusContext', context: 'ci/legacy', state: 'SUCCESS', targetUrl: 'https://ci/1' },
      { __typename: 'CheckRun', name: 'build', status: 'IN_PROGRESS', conclusion: null, detailsUrl: 'https://ci/2' },
      { __typename: 'CheckRun', name: 'docs', status: 'COMPLETED', conclusion: 'NEUTRAL', detailsUrl: 'https://ci/3' },
      { __typename: 'CheckRun', name: 'lint', status: 'COMPLETED', conclusion: 'CANCELLED',
        detailsUrl: 'https://ci/4' },
    ] } } } }] },
  };
  gh.threads['cur-1'] = { pageInfo: { hasNextPage: true, endCursor: 'cur-2' }, nodes: threads(100) };
  gh.threads['cur-2'] = { pageInfo: { hasNextPage: false, endCursor: 'cur-3' }, nodes: threads(50) };
  const call = helper({ hosts: { [`ghe.localhost:${standInPort}`]: 'ghe-token' } });

  const before = gh.requests.length;
  const out = await call('quillmar/github/prDetail', { path: dir });
  const sent = gh.requests.slice(before);
  assert.equal(sent.length, 3);
  for (const r of sent) {
    assert.equal(r.host, `ghe.localhost:${standInPort}`);
    assert.equal(r.path, '/api/graphql');
    assert.equal(r.authorization, 'bearer ghe-token');
  }
  assert.deepEqual(sent.map((r) => r.variables.after), [undefined, 'cur-1', 'cur-2']);
  assert.ok(!proxyTargets.some((t) => t.startsWith('ghe.localhost')));
  assert.equal(out.configured, true);
  assert.equal(out.repoSupported, true);
  assert.equal(out.branch, 'topic');
  const d = out.detail;
  assert.deepEqual(Object.keys(d), ['state', 'number', 'title', 'url', 'isDraft', 'reviewDecision', 'checks',
    'commentCount', 'updatedAt', 'body', 'author', 'baseRefName', 'headRefName', 'additions', 'deletions',
    'changedFiles', 'checkRuns', 'reviews', 'comments']);
  assert.equal(d.commentCount, 4 + 250 * 2);
  assert.deepEqual(d.checks, { status: 'failure', total: 4, passed: 2, failed: 1, pending: 1 });
  assert.deepEqual(d.checkRuns[0],
    { name: 'ci/legacy', status: 'completed', conclusion: 'SUCCESS', url: 'https://ci/1' });
  assert.deepEqual(d.reviews,
    [{ author: 'carol', state: 'changes_requested', body: 'fix', url: 'r1', createdAt: 't2' }]);
  assert.deepEqual(d.comments, [{ author: 'bob', body: 'hi', url: 'c1', createdAt: 't1' }]);
  assert.equal(d.author, 'alice');

  // A branch without a pull request: no "detail" key.
  const [bare] = repo(origin, 'no-pr');
  assert.deepEqual(await call('quillmar/github/prDetail', { path: bare }),
    { configured: true, repoSupported: true, branch: 'no-pr' });
  // A cursor handed back unchanged ends the paging with an error.
  const [looping] = repo(origin, 'loop');
  gh.details['corp/tool#loop'] = { ...pr(78, 'loop', '2024-06-01T00:00:00Z'),
    reviewThreads: { pageInfo: { hasNextPage: true, endCursor: 'same' }, nodes: threads(1) } };
  gh.threads.same = { pageInfo: { hasNextPage: true, endCursor: 'same' }, nodes: threads(1) };
  await assert.rejects(call('quillmar/github/prDetail', { path: looping }), (e) => {
    assert.equal(e.message, 'fetch pr review threads: review threads cursor same repeated');
    return true;
  });
  // A failing query fails the request.
  const [missing] = repo(`https://ghe.localhost:${standInPort}/corp/gone.git`, 'x');
  gh.details['corp/gone#x'] = undefined;
  delete gh.logins['ghe-token'];
  await assert.rejects(call('quillmar/github/prDetail', { path: missing }), (e) => {
    assert.equal(e.code, -32603);
    assert.equal(e.message, 'fetch pr detail: github graphql status 401: {"message":"Bad credentials"}');
    return true;
  });
  gh.logins['ghe-token'] = 'enterprise-user';
});

test('prUrl and links, with and without a pull request, and outside a repository', async () => {
  gh.lists['octo/links'] = [pr(3, 'has-pr', '2024-01-01T00:00:00Z', { url: 'https://github.com/octo/links/pull/3' })];
  const [withPR, withoutPR] = repo('https://github.com/octo/links.git', 'has-pr', 'no-pr');
  const call = helper({ hosts: { 'github.com': 'TOKEN' } });
  assert.deepEqual(await call('quillmar/github/prUrl', { path: withPR }),
    { url: 'https://github.com/octo/links/pull/3', exists: true });
  assert.deepEqual(await call('quillmar/github/prUrl', { path: withoutPR }),
    { url: 'https://github.com/octo/links/pull/new/no-pr', exists: false });
  const base = 'https://github.com/octo/links';
  assert.deepEqual(await call('quillmar/github/links', { path: withPR }), {
    supported: true, branch: 'has-pr', repoUrl: base, pullsUrl: `${base}/pulls`, issuesUrl: `${base}/issues`,
    prUrl: `${base}/pull/3`, prExists: true,
  });
  assert.deepEqual(await call('quillmar/github/links', { path: withoutPR }), {
    supported: true, branch: 'no-pr', repoUrl: base, pullsUrl: `${base}/pulls`, issuesUrl: `${base}/issues`,
    prUrl: `${base}/pull/new/no-pr`, prExists: false,
  });
  const plain = fs.mkdtempSync(path.join(ROOT, 'plain-'));
  assert.deepEqual(await call('quillmar/github/prUrl', { path: plain }), { url: '', exists: false });
  assert.deepEqual(await call('quillmar/github/links', { path: plain }), {
    supported: false, branch: '', repoUrl: '', pullsUrl: '', issuesUrl: '', prUrl: '', prExists: false,
  });
  assert.deepEqual(await call('quillmar/github/prDetail', { path: plain }),
    { configured: false, repoSupported: false, branch: '' });
});

// Sends raw frames (the client library would not send JSON null params) and
// collects one answer per request, in order.
async function rawCalls(env, requests) {
  const child = startHelper([], env);
  const call = rawClient(child);
  const answers = await Promise.all(requests.map(({ method, params }) => call(method, params)));
  child.stdin.end();
  await child.exited;
  return answers;
}

test('JSON null params are refused, except by authStatus, whose params have no keys', async () => {
  const methods = ['worktreeStatuses', 'prDetail', 'authStatus', 'setToken', 'prUrl', 'links', 'fetchImage'];
  const answers = await rawCalls(helperEnv({ hosts: { 'github.com': 'TOKEN' } }),
    methods.map((m) => ({ method: `quillmar/github/${m}`, params: null })));
  methods.forEach((m, i) => {
    const a = answers[i];
    if (m === 'authStatus') assert.equal(a.result?.source, 'cli', JSON.stringify(a));
    else assert.equal(a.error?.code, -32602, `${m}: ${JSON.stringify(a)}`);
  });
});

test('authStatus: gh gives "cli" with the viewer login; gh missing from PATH', async () => {
  const call = helper({ hosts: { 'github.com': 'TOKEN' } });
  assert.deepEqual(await call('quillmar/github/authStatus', {}),
    { source: 'cli', login: 'octocat', host: 'github.com', ghInstalled: true, hasStoredToken: false });

  const bin = fs.mkdtempSync(path.join(ROOT, 'bin-'));
  fs.symlinkSync(execFileSync('sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim(), path.join(bin, 'git'));
  const noGh = helper({ hosts: { 'github.com': 'TOKEN' }, env: { PATH: bin } });
  assert.deepEqual(await noGh('quillmar/github/authStatus', {}),
    { source: 'none', login: '', host: 'github.com', ghInstalled: false, hasStoredToken: false });
});

test('setToken stores and clears; a rejected stored token reads "none"; a store empties the cache', async () => {
  gh.lists['octo/stored'] = [pr(4, 'main', '2024-01-01T00:00:00Z')];
  const [dir] = repo('https://github.com/octo/stored.git', 'main');
  const call = helper();

  assert.deepEqual(await call('quillmar/github/setToken', { token: 'bad-token' }), {});
  assert.deepEqual(await call('quillmar/github/authStatus', {}),
    { source: 'none', login: '', host: 'github.com', ghInstalled: true, hasStoredToken: true });
  assert.equal((await call('quillmar/github/worktreeStatuses', { paths: [dir] })).configured, false);

  await call('quillmar/github/setToken', { token: 'good-token' });
  assert.deepEqual(await call('quillmar/github/authStatus', {}),
    { source: 'token', login: 'stored-user', host: 'github.com', ghInstalled: true, hasStoredToken: true });
  const first = await call('quillmar/github/worktreeStatuses', { paths: [dir] });
  assert.equal(first.statuses[0].status.state, 'open');
  assert.equal(listQueries('octo/stored').at(-1).authorization, 'bearer good-token');

  // A changed answer shows at once after a store: the list cache starts empty.
  gh.lists['octo/stored'] = [pr(4, 'main', '2024-01-02T00:00:00Z', { state: 'MERGED' })];
  assert.equal((await call('quillmar/github/worktreeStatuses', { paths: [dir] })).statuses[0].status.state, 'open');
  await call('quillmar/github/setToken', { token: 'good-token' });
  assert.equal((await call('quillmar/github/worktreeStatuses', { paths: [dir] })).statuses[0].status.state, 'merged');

  // The token is a user secret like any other.
  const secret = await call('quillmar/getSecret', { name: 'github-token' });
  assert.deepEqual(secret, { name: 'github-token', value: 'good-token', description: 'GitHub token for Quillmar' });

  assert.deepEqual(await call('quillmar/github/setToken', { token: '' }), {});
  assert.deepEqual(await call('quillmar/github/setToken', { token: '' }), {});
  assert.equal((await call('quillmar/github/authStatus', {})).hasStoredToken, false);
  assert.equal((await call('quillmar/github/worktreeStatuses', { paths: [dir] })).configured, false);
  await assert.rejects(call('quillmar/github/setToken', { token: 'ab' }), (e) => {
    assert.equal(e.code, -32603);
    assert.match(e.message, /^store github token: secret value must be between 4 and 2560 bytes/);
    return true;
  });
});

test('fetchImage: the token goes to github.com, not to the hop; bad hops and addresses are refused', async () => {
  gh.images['/user-attachments/assets/ok'] = 'https://objects.githubusercontent.com/img.png';
  gh.images['/user-attachments/assets/to-loopback'] = `https://127.0.0.1:${standInPort}/img.png`;
  gh.images['/user-attachments/assets/to-http'] = 'http://objects.githubusercontent.com/img.png';
  const call = helper({ hosts: { 'github.com': 'TOKEN' } });

  const before = gh.requests.length;
  const out = await call('quillmar/github/fetchImage', { url: 'https://github.com/user-attachments/assets/ok' });
  assert.deepEqual(out, { dataUri: `data:image/png;base64,${PNG.toString('base64')}`, ok: true });
  const sent = gh.requests.slice(before);
  assert.deepEqual(sent.map((r) => [r.host, r.path, r.authorization, r.userAgent]), [
    ['github.com', '/user-attachments/assets/ok', 'bearer TOKEN', 'quillmar-corvel'],
    ['objects.githubusercontent.com', '/img.png', undefined, 'quillmar-corvel'],
  ]);
  assert.ok(proxyTargets.includes('github.com:443'));
  assert.ok(proxyTargets.includes('objects.githubusercontent.com:443'));

  for (const bad of ['to-loopback', 'to-http']) {
    const r = await call('quillmar/github/fetchImage', { url: `https://github.com/user-attachments/assets/${bad}` });
    assert.deepEqual(r, { dataUri: '', ok: false }, bad);
  }
  assert.ok(!proxyTargets.includes(`127.0.0.1:${standInPort}`));
  assert.ok(!gh.requests.some((r) => r.host === `127.0.0.1:${standInPort}`));

  // Addresses the check refuses open no connection at all.
  let connections = 0;
  const trap = net.createServer((s) => { connections++; s.destroy(); });
  const trapPort = await listen(trap);
  servers.push(trap);
  const targets = proxyTargets.length;
  for (const url of [
    `https://github.com@127.0.0.1:${trapPort}/user-attachments/x`,
    `https://github.com\\@127.0.0.1:${trapPort}/user-attachments/x`,
    `https://127.0.0.1:${trapPort}/user-attachments/x`,
    `http://github.com/user-attachments/x`,
    `https://github.com/octo/app/raw/main/x.png`,
    `https://github.com.evil.example/user-attachments/x`,
    `https://githubusercontent.com/x`,
  ]) {
    assert.deepEqual(await call('quillmar/github/fetchImage', { url }), { dataUri: '', ok: false }, url);
  }
  assert.equal(connections, 0);
  assert.equal(proxyTargets.length, targets);
});

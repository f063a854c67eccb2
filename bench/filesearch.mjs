// File search benchmark: index builds, warm queries and index memory of the
// helper on a generated tree of about 100,000 files in 5,000 folders, side
// by side with git's own listings and fzf. See bench/README.md.
//
//   node bench/filesearch.mjs HELPER WORKDIR
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { replyWaiters } from '../tests/e2e/lib/framing.mjs';

const [helperBin, work] = process.argv.slice(2);
const RUNS = Number(process.env.BENCH_FS_RUNS || 5);
const QUERY_RUNS = Number(process.env.BENCH_FS_QUERY_RUNS || 20);
const TOPS = 50, SUBS = 100, FILES = 20; // 5,000 folders of 20 files

// A small deterministic generator (xorshift32).
let seed = 17;
const rand = () => {
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed;
};
const words = ['alpha', 'beta', 'gamma', 'delta', 'main', 'util', 'config', 'server', 'client', 'model', 'view',
  'index', 'store', 'parse', 'render', 'search', 'query', 'table', 'event', 'cache', 'file', 'path', 'token', 'stream'];
const exts = ['.go', '.ts', '.md', '.txt', '.json', '.py', '.rs', '.cpp', '.h', '.yaml'];
const word = () => words[rand() % words.length];

function generate(root) {
  const rels = [];
  fs.mkdirSync(root, { recursive: true });
  fs.writeFileSync(path.join(root, '.gitignore'), '*.tmpx\nscratch-*/\n');
  for (let t = 0; t < TOPS; t++) {
    const top = `${word()}_${t}`;
    for (let s = 0; s < SUBS; s++) {
      const dir = `${top}/${word()}-${s}`;
      fs.mkdirSync(path.join(root, dir), { recursive: true });
      for (let f = 0; f < FILES; f++) {
        const name = `${word()}${word()[0].toUpperCase()}${word().slice(1)}_${f}${exts[rand() % exts.length]}`;
        const rel = `${dir}/${name}`;
        fs.writeFileSync(path.join(root, rel), `// ${rel}\nline ${rand()}\n`);
        rels.push(rel);
      }
    }
    // A few ignored files and folders.
    fs.writeFileSync(path.join(root, top, 'junk.tmpx'), 'x\n');
    fs.mkdirSync(path.join(root, top, 'scratch-dir'), { recursive: true });
    fs.writeFileSync(path.join(root, top, 'scratch-dir', 'a.txt'), 'x\n');
  }
  return rels;
}

function git(args, opts = {}) {
  const r = spawnSync('git', args, { maxBuffer: 1 << 30, ...opts });
  if (r.status !== 0) throw new Error(`git ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.ceil(p * s.length) - 1)]; };
const ms = (ns) => Number(ns) / 1e6;
const timed = (fn) => { const t0 = process.hrtime.bigint(); fn(); return ms(process.hrtime.bigint() - t0); };

// A minimal LSP-framed JSON-RPC client over the helper's stdio.
function startHelper(home) {
  const child = spawn(helperBin, [], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: `${home}/.config`, XDG_CACHE_HOME: `${home}/.cache`,
      XDG_STATE_HOME: `${home}/.state` },
    stdio: ['pipe', 'pipe', fs.openSync(`${home}/helper.log`, 'w')],
  });
  const waiting = replyWaiters(child.stdout);
  let next = 1;
  const send = (obj) => {
    const body = Buffer.from(JSON.stringify({ jsonrpc: '2.0', ...obj }));
    child.stdin.write(`Content-Length: ${body.length}\r\n\r\n`);
    child.stdin.write(body);
  };
  return {
    child,
    request(method, params) {
      const id = next++;
      return new Promise((resolve, reject) => {
        waiting.set(id, (m) => (m.error ? reject(new Error(JSON.stringify(m.error))) : resolve(m.result)));
        send({ id, method, params });
      });
    },
    notify(method, params) { send({ method, params }); },
    rssKiB() {
      const s = fs.readFileSync(`/proc/${child.pid}/status`, 'utf8');
      return Number(/VmRSS:\s+(\d+)/.exec(s)[1]);
    },
    stop() { child.stdin.end(); child.kill(); },
  };
}

async function timeRequest(h, params) {
  const t0 = process.hrtime.bigint();
  const r = await h.request('quillmar/searchFiles', params);
  return [ms(process.hrtime.bigint() - t0), r];
}

const row = (cells) => console.log('| ' + cells.join(' | ') + ' |');
const f1 = (x) => x.toFixed(1);

async function main() {
  const repo = path.join(work, 'repo');
  const plain = path.join(work, 'plain');
  const home = path.join(work, 'home');
  fs.mkdirSync(home, { recursive: true });
  console.error('bench: generating the tree');
  const rels = generate(repo);
  git(['-C', repo, 'init', '-q']);
  git(['-C', repo, 'add', '-A']);
  git(['-C', repo, '-c', 'gc.auto=0', '-c', 'user.name=b', '-c', 'user.email=b@example.com', 'commit', '-qm', 'tree']);
  const dotGit = path.join(repo, '.git');
  fs.cpSync(repo, plain, { recursive: true, filter: (src) => src !== dotGit && !src.startsWith(dotGit + path.sep) });
  const empty = path.join(work, 'empty.git');
  git(['init', '-q', '--bare', empty]);

  const h = startHelper(home);
  await h.request('initialize', { processId: null, rootUri: null, capabilities: {} });
  h.notify('initialized', {});
  await h.request('quillmar/searchFiles', { query: 'x', workspaces: [{ path: home, name: 'h', index: 0 }] });
  const rssBefore = h.rssKiB();

  // Index builds: the first search after an invalidation.
  const results = {};
  for (const [label, folder] of [['git', repo], ['walk', plain]]) {
    const params = { query: 'mainutil', workspaces: [{ path: folder, name: label, index: 0 }] };
    const times = [];
    for (let i = 0; i < RUNS; i++) {
      h.notify('workspace/didChangeWatchedFiles', { changes: [] });
      const [t] = await timeRequest(h, params);
      times.push(t);
    }
    results[label] = median(times);
  }
  const gitTimes = [], walkTimes = [];
  for (let i = 0; i < RUNS; i++) {
    gitTimes.push(timed(() => {
      git(['-C', repo, 'ls-files', '--cached']);
      git(['-C', repo, 'ls-files', '--others', '--exclude-standard']);
    }));
    walkTimes.push(timed(() => git([`--git-dir=${empty}`, `--work-tree=${plain}`, 'ls-files', '--others', '--exclude-standard'])));
  }
  const gitRef = median(gitTimes), walkRef = median(walkTimes);

  // Memory: a fresh process, RSS before and after the git folder's index.
  const hm = startHelper(home);
  await hm.request('initialize', { processId: null, rootUri: null, capabilities: {} });
  await hm.request('quillmar/searchFiles', { query: 'x', workspaces: [{ path: home, name: 'h', index: 0 }] });
  await new Promise((r) => setTimeout(r, 200));
  const memBefore = hm.rssKiB();
  await hm.request('quillmar/searchFiles', { query: 'x', workspaces: [{ path: repo, name: 'git', index: 0 }] });
  await new Promise((r) => setTimeout(r, 200));
  const memAfter = hm.rssKiB();
  hm.stop();
  const dirs = new Set();
  for (const r of rels) { let d = path.dirname(r); while (d !== '.') { dirs.add(d); d = path.dirname(d); } }
  const entries = rels.length + 1 + dirs.size; // files, .gitignore, folders
  const meanPath = (rels.reduce((n, r) => n + repo.length + 1 + r.length, 0) +
    [...dirs].reduce((n, d) => n + repo.length + 1 + d.length, 0)) / (rels.length + dirs.size);
  const perEntry = ((memAfter - memBefore) * 1024) / entries;

  // Warm queries through the helper against fzf over the same relative paths.
  const queries = ['m', 'ut', 'cfg', 'main', 'srvr', 'index', 'render', 'queryTab', 'alpha_1/b', 'cacheStream',
    'config-42', 'modelviewsrc'];
  const listFile = path.join(work, 'paths.txt');
  fs.writeFileSync(listFile, [...dirs].sort().concat(['.gitignore'], rels).join('\n') + '\n');
  const params = (q) => ({ query: q, workspaces: [{ path: repo, name: 'git', index: 0 }] });
  await h.request('quillmar/searchFiles', params('warm'));
  const ours = [], theirs = [];
  for (let i = 0; i < QUERY_RUNS; i++) {
    for (const q of queries) {
      const [t] = await timeRequest(h, params(q));
      ours.push(t);
      theirs.push(timed(() => spawnSync('fzf', ['--filter', q], { input: fs.readFileSync(listFile), maxBuffer: 1 << 30 })));
    }
  }
  h.stop();

  console.log(`\nFile search on ${rels.length} files in ${dirs.size} folders (${entries} index entries)\n`);
  row(['figure', 'helper', 'reference', 'ratio', 'target']);
  row(['---', '---', '---', '---', '---']);
  row(['index, git folder (ms)', f1(results.git), `${f1(gitRef)} (git ls-files --cached; --others)`,
    (results.git / gitRef).toFixed(2), '≤ 1.2']);
  row(['index, walked folder (ms)', f1(results.walk), `${f1(walkRef)} (git ls-files --others, empty git dir)`,
    (results.walk / walkRef).toFixed(2), '≤ 2']);
  row(['warm query median (ms)', f1(median(ours)), `${f1(median(theirs))} (fzf --filter)`,
    (median(ours) / median(theirs)).toFixed(2), '≤ 1']);
  row(['warm query p99 (ms)', f1(pct(ours, 0.99)), `${f1(pct(theirs, 0.99))} (fzf --filter)`,
    (pct(ours, 0.99) / pct(theirs, 0.99)).toFixed(2), '']);
  row(['RSS growth per entry (bytes)', f1(perEntry), `${f1(meanPath)} (mean absolute path)`,
    (perEntry / meanPath).toFixed(2), '≤ 3']);
  console.log(`\n(helper RSS ${memBefore} KiB before the index, ${memAfter} KiB after; first process ${rssBefore} KiB)`);
}

main().catch((e) => { console.error(e); process.exit(1); });

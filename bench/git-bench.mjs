// Drives the helper's git methods with vscode-jsonrpc and times them against
// the git commands they stand for on the same repository. Run by git.sh.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import * as rpc from 'vscode-jsonrpc/node.js';
import { median, timed } from './lib/timing.mjs';

const { values: opt } = parseArgs({
  options: {
    helper: { type: 'string' }, repo: { type: 'string' }, file: { type: 'string' }, runs: { type: 'string' },
    soak: { type: 'boolean' }, rewrite: { type: 'string' }, rounds: { type: 'string' },
  },
});
const RUNS = Number(opt.runs ?? 11);
const REPO = opt.repo;
const GIT_ENV = { ...process.env, GIT_OPTIONAL_LOCKS: '0' };

const child = spawn(opt.helper, [], { stdio: ['pipe', 'pipe', 'ignore'] });
const conn = rpc.createMessageConnection(new rpc.StreamMessageReader(child.stdout),
  new rpc.StreamMessageWriter(child.stdin));
conn.listen();
const call = (m, p) => conn.sendRequest(m, p);

// Two untimed warm-up runs, then RUNS timed ones: the median in ms.
async function measure(fn) {
  for (let i = 0; i < 2; ++i) await fn();
  const xs = [];
  for (let i = 0; i < RUNS; ++i) xs.push(await timed(fn));
  return median(xs);
}
function git(args, cwd = REPO) {
  const r = spawnSync('git', args, { cwd, env: GIT_ENV, stdio: ['ignore', 'ignore', 'pipe'], maxBuffer: 1 << 30 });
  if (r.status !== 0 && !(r.status === 1 && args[0] === 'diff')) throw new Error(`git ${args.join(' ')}: ${r.stderr}`);
}
function vm(field) {
  const m = fs.readFileSync(`/proc/${child.pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) / 1024 : NaN;
}

const pad = (s, n) => String(s).padEnd(n);
const f = (x) => (Number.isNaN(x) ? "-" : x.toFixed(1)).padStart(9);

// The soak: status on the clean tree, then, in each round, RUNS calls after
// REWRITE tracked files are written again with the bytes they hold (stat data
// stale, content the same), 100 ms apart, and a pause of 2.5 s after them.
if (opt.soak) {
  const REWRITE = Number(opt.rewrite ?? 8000);
  const ROUNDS = Number(opt.rounds ?? 5);
  const status = () => call('quillmar/git/status', { path: REPO });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const cleanMs = await measure(status);
  const rawMs = await measure(() => git(['status', '--porcelain=v2', '--branch', '--untracked-files=all']));
  const tracked = spawnSync('git', ['ls-files', '-z'], { cwd: REPO, env: GIT_ENV, maxBuffer: 1 << 30 })
    .stdout.toString().split('\0').filter(Boolean).slice(0, REWRITE);
  const firsts = [];
  const laters = [];
  console.log(`status soak on ${REPO}: ${REWRITE} of its files rewritten with the same bytes in each of ${ROUNDS} ` +
    `rounds, ${RUNS} calls a round`);
  console.log(`${pad('clean tree, medians', 44)} ${'helper ms'.padStart(9)} ${'git ms'.padStart(9)}`);
  console.log(`${pad('  status', 44)} ${f(cleanMs)} ${f(rawMs)}`);
  console.log(`${pad('after each rewrite, helper', 44)} ${'first ms'.padStart(9)} ${'later ms'.padStart(9)}`);
  for (let round = 1; round <= ROUNDS; ++round) {
    for (const name of tracked) fs.writeFileSync(`${REPO}/${name}`, fs.readFileSync(`${REPO}/${name}`));
    const xs = [];
    for (let i = 0; i < RUNS; ++i) {
      xs.push(await timed(status));
      await sleep(100);
    }
    firsts.push(xs[0]);
    laters.push(median(xs.slice(2)));
    console.log(`${pad(`  round ${round}: call 1, median of calls 3..${RUNS}`, 44)} ${f(xs[0])} ${f(median(xs.slice(2)))}`);
    await sleep(2500);
  }
  console.log('');
  console.log(`${pad('status after rewrites, calls 3.., median', 44)} helper / clean ${(median(laters) / cleanMs).toFixed(2)}x ` +
    '(target: no growth with the rewrites, about 1x)');
  console.log(`${pad('  first call after a rewrite, median', 44)} helper / clean ${(median(firsts) / cleanMs).toFixed(2)}x`);
  child.stdin.end();
  await new Promise((r) => child.on('exit', r));
  process.exit(0);
}

const rows = [];
const ratios = [];
const report = (what, helperMs, gitMs, target) => {
  rows.push([what, helperMs, gitMs]);
  ratios.push([what, helperMs / gitMs, target]);
};

// Status, warm.
let status;
const statusMs = await measure(async () => { status = await call('quillmar/git/status', { path: REPO }); });
const rawStatusMs = await measure(() => git(['status', '--porcelain=v2', '--branch', '--untracked-files=all']));
const sixMs = await measure(() => {
  git(['rev-parse', '--is-inside-work-tree']);
  git(['rev-parse', '--show-toplevel']);
  git(['rev-parse', '--show-prefix']);
  git(['status', '--porcelain=v2', '--branch', '--untracked-files=all']);
  git(['stash', 'list']);
  git(['diff-index', '--find-renames', '--numstat', 'HEAD', '--', '.']);
});
const numstatMs = await measure(() => git(['diff-index', '--find-renames', '--numstat', 'HEAD', '--', '.']));
report('quillmar/git/status', statusMs, rawStatusMs, 1.2);
rows.push(['  the six commands one after another', statusMs, sixMs]);
rows.push(['  its numstat step (diff-index) alone', statusMs, numstatMs]);

// A whole manifest through diffOpen and diffList pages.
let manifestFiles = 0;
const manifestMs = await measure(async () => {
  const o = await call('quillmar/git/diffOpen', { path: REPO });
  let cursor = '0';
  manifestFiles = 0;
  for (;;) {
    const page = await call('quillmar/git/diffList', { sessionId: o.sessionId, cursor });
    manifestFiles += page.files.length;
    if (page.complete) break;
    cursor = page.nextCursor;
  }
  await call('quillmar/git/diffClose', { sessionId: o.sessionId });
});
const rawManifestMs = await measure(() => {
  git(['diff', '--relative', '--no-renames', '--name-status', 'HEAD', '--', '.']);
  git(['ls-files', '--others', '--exclude-standard']);
});
report('diffOpen + diffList pages', manifestMs, rawManifestMs, 1.5);

// Every chunk of the big file through diffRead, with the helper's memory.
let chunks = 0;
let patchBytes = 0;
const firstChunk = [];
let peakRss = 0;
const baseRss = vm('VmRSS');
const sampler = setInterval(() => { peakRss = Math.max(peakRss, vm('VmRSS')); }, 5);
const readMs = await measure(async () => {
  const o = await call('quillmar/git/diffOpen', { path: REPO });
  chunks = 0;
  patchBytes = 0;
  for (let cursor = 0; ; ++cursor) {
    const t = process.hrtime.bigint();
    const r = await call('quillmar/git/diffRead', { sessionId: o.sessionId, file: opt.file, cursor: String(cursor) });
    if (cursor === 0) firstChunk.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (r.complete) break;
    chunks++;
    patchBytes += Buffer.byteLength(r.chunk.patch);
  }
  await call('quillmar/git/diffClose', { sessionId: o.sessionId });
});
clearInterval(sampler);
const rawReadMs = await measure(() => git(['diff', 'HEAD', '--', opt.file]));
// What one request costs on its own: as many quillmar/hello round trips as
// there were chunk reads.
const helloMs = await measure(async () => {
  for (let i = 0; i <= chunks; ++i) await call('quillmar/hello', { ping: 'x' });
});
report(`diffRead of every chunk of ${opt.file}`, readMs, rawReadMs, 1.5);
rows.push(['  its first chunk (git diffs the whole file)', median(firstChunk), rawReadMs]);
rows.push([`  ${chunks + 1} quillmar/hello round trips`, helloMs, NaN]);

console.log(`git methods on ${REPO}: ${status.staged.length} staged, ${status.unstaged.length} unstaged, ` +
  `${status.untracked.length} untracked; manifest ${manifestFiles} files; ${opt.file}: ${chunks} chunks, ` +
  `${(patchBytes / 1048576).toFixed(1)} MiB of patch; medians of ${RUNS} runs`);
console.log(`${pad('what', 44)} ${'helper ms'.padStart(9)} ${'git ms'.padStart(9)}`);
for (const [what, h, g] of rows) console.log(`${pad(what, 44)} ${f(h)} ${f(g)}`);
console.log('');
for (const [what, r, target] of ratios) {
  console.log(`${pad(what, 44)} helper / git ${r.toFixed(2)}x (target at most ${target}x)`);
}
console.log(`${pad('  status against its numstat step alone', 44)} helper / git ${(statusMs / numstatMs).toFixed(2)}x ` +
  '(target at most 1.15x)');
console.log(`${pad('  status against the six commands', 44)} helper / git ${(statusMs / sixMs).toFixed(2)}x`);
console.log(`helper resident memory while reading ${opt.file}: peak ${peakRss.toFixed(1)} MiB ` +
  `(before ${baseRss.toFixed(1)} MiB; the patch is ${(patchBytes / 1048576).toFixed(1)} MiB, one chunk at most 0.25 MiB)`);

child.stdin.end();
await new Promise((r) => child.on('exit', r));

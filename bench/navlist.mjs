// The navigation listing at size: a database of 200 projects and 5,000
// conversations (two existing working folders each), then
// "quillmar/acpNav/list" round trips over stdio against the sqlite3 tool
// printing the two listing queries as JSON from the same file.
//
//   node bench/navlist.mjs HELPER WORKDIR REQUESTS
//
// Prints one table and the target ratio. WORKDIR is scratch space the
// caller removes.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const [helper, work, requestsText] = process.argv.slice(2);
const REQUESTS = Number(requestsText);
const WARMUP = Math.max(5, Math.floor(REQUESTS / 10));
const PROJECTS = 200;
const CONVERSATIONS = 5000;

const home = path.join(work, 'home');
const db = path.join(work, 'nav.db');
const env = {
  PATH: process.env.PATH,
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, 'config'),
  XDG_CACHE_HOME: path.join(home, 'cache'),
  XDG_STATE_HOME: path.join(home, 'state'),
  QUILLMAR_ACP_NAV_DB_PATH: db,
};

// A helper on stdio that answers framed requests; replies are read whole but
// not parsed, as the anchor's output is not.
function startHelper() {
  const child = spawn(helper, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  let buf = Buffer.alloc(0);
  let waiter = null;
  child.stdout.on('data', (d) => {
    buf = buf.length ? Buffer.concat([buf, d]) : d;
    for (;;) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const len = Number(/Content-Length: (\d+)/i.exec(buf.subarray(0, end).toString())[1]);
      if (buf.length < end + 4 + len) return;
      const body = buf.subarray(end + 4, end + 4 + len);
      buf = buf.subarray(end + 4 + len);
      // Notifications have no id; replies carry one.
      if (body.includes('"id":') && waiter) {
        const w = waiter;
        waiter = null;
        w(body);
      }
    }
  });
  let id = 0;
  const request = (method, params) => new Promise((resolve) => {
    waiter = resolve;
    const msg = Buffer.from(JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params }));
    child.stdin.write(`Content-Length: ${msg.length}\r\n\r\n`);
    child.stdin.write(msg);
  });
  const stop = () => new Promise((resolve) => { child.on('exit', resolve); child.stdin.end(); });
  return { request, stop };
}

const init = { processId: null, rootUri: null, capabilities: {}, initializationOptions: { corvelHost: 'desktop' } };

// The schema comes from the helper's own migrations; the rows from one
// transaction of the sqlite3 tool.
fs.mkdirSync(home, { recursive: true });
{
  const h = startHelper();
  await h.request('initialize', init);
  await h.stop();
}
const folders = path.join(work, 'folders');
const sql = ['BEGIN;'];
const q = (s) => `'${s.replaceAll("'", "''")}'`;
for (let i = 0; i < PROJECTS; i++) {
  const dir = path.join(folders, `project-${i}`);
  fs.mkdirSync(dir, { recursive: true });
  sql.push(`INSERT INTO projects (path, name, is_worktree, created_at, updated_at, display_order) VALUES (${q(dir)}, ${q(`project-${i}`)}, 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', ${i});`);
}
for (let i = 0; i < CONVERSATIONS; i++) {
  const a = path.join(folders, `project-${i % PROJECTS}`);
  const b = path.join(folders, `project-${(i + 1) % PROJECTS}`);
  const t = new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString().replace('.000', '');
  sql.push(`INSERT INTO conversations (id, workspace_path, agent_server, session_id, cwd, title, updated_at, active, archived, working_directories_json, metadata_json, created_at, touched_at) VALUES (${q(`conv-${i}`)}, ${q(a)}, 'quillmar', ${q(`session-${i}`)}, ${q(a)}, ${q(`Conversation ${i}`)}, ${q(t)}, 1, 0, ${q(JSON.stringify([a, b]))}, '{"k":1}', ${q(t)}, ${q(t)});`);
}
sql.push('COMMIT;');
const load = spawnSync('sqlite3', [db], { input: sql.join('\n') });
if (load.status !== 0) throw new Error(`sqlite3: ${load.stderr}`);

// The two listing queries, as the store runs them.
const LISTING = `
SELECT path, name, nickname, is_worktree, parent_path, collapsed, display_order, created_at, updated_at,
  setup_script, teardown_script, user_prompt FROM projects
  ORDER BY is_worktree ASC, display_order ASC, created_at DESC, name COLLATE NOCASE ASC, path ASC;
SELECT id, workspace_path, agent_server, COALESCE(session_id, ''), cwd, title, nickname, updated_at, active, archived,
  working_directories_json, metadata_json FROM conversations
  ORDER BY CASE WHEN updated_at = '' THEN touched_at ELSE updated_at END DESC, touched_at DESC;`;

const ns = () => process.hrtime.bigint();
const summary = (times) => {
  const s = [...times].sort((x, y) => (x < y ? -1 : x > y ? 1 : 0));
  const at = (p) => Number(s[Math.min(s.length - 1, Math.floor(p * s.length))]) / 1e6;
  return { median: at(0.5), p99: at(0.99) };
};

// The helper: one process, WARMUP untimed listings, then REQUESTS timed.
const h = startHelper();
await h.request('initialize', init);
let size = 0;
const helperTimes = [];
for (let i = 0; i < WARMUP + REQUESTS; i++) {
  const t0 = ns();
  const reply = await h.request('quillmar/acpNav/list', {});
  if (i >= WARMUP) helperTimes.push(ns() - t0);
  size = reply.length;
  if (i === 0 && !reply.includes('"conv-4999"')) throw new Error(`unexpected listing: ${reply.subarray(0, 300)}`);
}
await h.stop();

// The anchor: the sqlite3 tool, a fresh process per listing.
const anchorTimes = [];
for (let i = 0; i < WARMUP + REQUESTS; i++) {
  const t0 = ns();
  const r = spawnSync('sqlite3', ['-json', db, LISTING], { maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  if (i >= WARMUP) anchorTimes.push(ns() - t0);
}

const hs = summary(helperTimes);
const as = summary(anchorTimes);
console.log(`\nquillmar/acpNav/list: ${PROJECTS} projects, ${CONVERSATIONS} conversations with two working folders each;` +
  ` ${REQUESTS} timed listings after ${WARMUP} untimed; reply ${(size / 1024).toFixed(0)} KiB`);
console.log(`${'listing'.padEnd(34)} ${'median (ms)'.padStart(12)} ${'p99 (ms)'.padStart(12)}`);
console.log(`${'helper, list round trip'.padEnd(34)} ${hs.median.toFixed(2).padStart(12)} ${hs.p99.toFixed(2).padStart(12)}`);
console.log(`${'sqlite3 -json, both queries'.padEnd(34)} ${as.median.toFixed(2).padStart(12)} ${as.p99.toFixed(2).padStart(12)}`);
const ratio = hs.median / as.median;
console.log(`\nhelper / sqlite3 median: ${ratio.toFixed(2)}x, p99: ${(hs.p99 / as.p99).toFixed(2)}x (target: at most 1.5x) ${ratio <= 1.5 ? 'met' : 'MISSED'}`);

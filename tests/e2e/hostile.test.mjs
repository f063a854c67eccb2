// The helper driven as a hostile local client would drive it, over raw bytes
// on standard input: a table of known-bad inputs, a hostile agent's
// requests (agents/hostile-agent.mjs), then a seeded random run. Every case
// ends as described, with the process alive where it should be, and never by
// a signal or a sanitizer report.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { frame, frameParser } from './lib/framing.mjs';
import { BIN, tempHome } from './lib/helper.mjs';

// A named pipe opened at both ends, each end blocking like an ordinary pipe
// (each open waits for the other, so both are opened together).
async function namedPipe(dir, name) {
  const p = path.join(dir, name);
  execFileSync('mkfifo', [p]);
  const [reader, writer] = await Promise.all([fs.promises.open(p, 'r'), fs.promises.open(p, 'w')]);
  return { reader, writer };
}

// A helper on standard input and output, spoken to in raw frames. With
// fifo, standard input is a real pipe, as an app gives it; otherwise it is
// the socket Node makes for a child's standard input. With stallStderr,
// standard error is a pipe that nobody reads until drainStderr.
class RawHelper {
  static async start({ prepare, fifo = false, stallStderr = false, bin = BIN } = {}) {
    const home = tempHome();
    if (prepare) prepare(home.home);
    const stdin = fifo ? await namedPipe(home.home, 'stdin.fifo') : null;
    const stderr = stallStderr ? await namedPipe(home.home, 'stderr.fifo') : null;
    return new RawHelper(home, stdin, stderr, bin);
  }

  constructor(home, stdin, stderr, bin = BIN) {
    this.home = home;
    this.child = spawn(bin, [], {
      env: { ...process.env, ...this.home.env, ASAN_OPTIONS: 'detect_leaks=1' },
      stdio: [stdin ? stdin.reader.fd : 'pipe', 'pipe', stderr ? stderr.writer.fd : 'pipe'],
    });
    this.stdinWriter = null;
    this.writes = Promise.resolve();
    if (stdin) {
      stdin.reader.close();
      this.stdinWriter = stdin.writer;
    } else {
      this.child.stdin.on('error', () => {}); // writes after the helper has gone
    }
    this.stderr = '';
    this.stderrReader = null;
    if (stderr) {
      stderr.writer.close();
      this.stderrReader = stderr.reader;
    } else {
      this.child.stderr.on('data', (d) => { this.stderr += d.toString('latin1'); });
    }
    this.messages = [];
    this.malformed = [];
    this.child.stdout.on('data', frameParser((msg) => this.messages.push(msg), (what) => this.malformed.push(what)));
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => {
      this.closeStdin();
      this.writes.then(() => this.home.cleanup());
      resolve({ code, signal });
    }));
    this.alive = true;
    this.exited.then(() => { this.alive = false; });
  }

  send(body) {
    this.sendRaw(frame(body));
  }

  sendRaw(bytes) {
    if (!this.alive) return;
    if (!this.stdinWriter) {
      this.child.stdin.write(bytes);
      return;
    }
    // Writes to the pipe go out in order; one that fails (the helper has
    // gone) is dropped.
    const w = this.stdinWriter;
    this.writes = this.writes.then(() => w.write(bytes)).catch(() => {});
  }

  closeStdin() {
    if (!this.stdinWriter) {
      if (this.child.stdin) this.child.stdin.end();
      return;
    }
    const w = this.stdinWriter;
    this.stdinWriter = null;
    this.writes = this.writes.then(() => w.close()).catch(() => {});
  }

  async waitFor(pred, what, ms = 10000) {
    const start = Date.now();
    for (;;) {
      const found = this.messages.find(pred);
      if (found) return found;
      if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}; stderr:\n${this.stderr.slice(-2000)}`);
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  // Reads from the stalled standard error for up to ms.
  async drainStderr(ms = 200) {
    const buf = Buffer.alloc(1 << 16);
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
      let timer;
      const read = this.pendingRead ?? this.stderrReader.read(buf, 0, buf.length, null);
      const got = await Promise.race([read, new Promise((r) => { timer = setTimeout(() => r(null), deadline - Date.now()); })]);
      clearTimeout(timer);
      if (!got) {
        this.pendingRead = read; // still waiting: picked up by the next call
        return;
      }
      this.pendingRead = undefined;
      if (got.bytesRead === 0) return;
      this.stderr += got.buffer.subarray(0, got.bytesRead).toString('latin1');
    }
  }

  reply(id, ms) {
    return this.waitFor((m) => m.id === id && !('method' in m), `the reply to ${id}`, ms);
  }

  async waitStderr(re, ms = 15000) {
    const start = Date.now();
    while (!re.test(this.stderr)) {
      if (Date.now() - start > ms) throw new Error(`timed out waiting for ${re} in:\n${this.stderr.slice(-2000)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // Ends standard input and waits (bounded) for the process to end.
  async end(ms = 10000) {
    this.closeStdin();
    return this.ended(ms);
  }

  async ended(ms = 10000) {
    let timer;
    const limit = new Promise((resolve) => { timer = setTimeout(() => resolve(null), ms); });
    const result = await Promise.race([this.exited, limit]);
    clearTimeout(timer);
    if (!result) {
      this.child.kill('SIGKILL');
      await this.exited;
      throw new Error(`the helper did not end within ${ms} ms; stderr:\n${this.stderr.slice(-2000)}`);
    }
    return result;
  }

  assertClean() {
    assert.deepEqual(this.malformed, [], 'every message written is a well-formed frame of valid UTF-8 JSON');
    assert.doesNotMatch(this.stderr, /AddressSanitizer|LeakSanitizer|runtime error:|terminate called/);
  }
}

const nested = (depth, inner = '1') => '['.repeat(depth) + inner + ']'.repeat(depth);
const request = (id, method, params) => `{"jsonrpc":"2.0","id":${id},"method":"${method}","params":${params}}`;
const TOO_DEEP = 'exceeded max depth\ninvalid request params';

async function assertAlive(h) {
  h.send(request(9999, 'quillmar/hello', '{"ping":"still here"}'));
  assert.deepEqual((await h.reply(9999)).result, { pong: 'still here' });
}

const cases = [
  {
    name: 'params nested 100,000 deep refuse only that request',
    async run(h) {
      h.send(request(1, 'quillmar/hello', nested(100000)));
      const r = await h.reply(1);
      assert.deepEqual(r.error, { code: -32602, message: TOO_DEEP });
    },
    alive: true,
  },
  {
    name: 'telemetry metadata nested 60,000 deep is refused as bad params',
    async run(h) {
      h.send(request(1, 'quillmar/recordTelemetry', `{"event_type":"deep","metadata":{"k":${nested(60000)}}}`));
      assert.deepEqual((await h.reply(1)).error, { code: -32602, message: TOO_DEEP });
    },
    alive: true,
  },
  {
    name: 'telemetry metadata nested just under the limit is accepted and flushed later without a crash',
    async run(h) {
      // The message is 3 levels deep before the metadata value.
      h.send(request(1, 'quillmar/recordTelemetry', `{"event_type":"deep","metadata":{"k":${nested(9990)}}}`));
      assert.deepEqual((await h.reply(1)).result, {});
      await h.waitStderr(/msg=telemetry event_type=deep /);
    },
    alive: true,
  },
  {
    name: 'an answer whose error data is nested 100,000 deep cannot be read: the session ends cleanly',
    async run(h) {
      h.send(request(1, 'initialize', '{"capabilities":{"workspace":{"didChangeWatchedFiles":{"dynamicRegistration":true}}}}'));
      await h.reply(1);
      h.send('{"jsonrpc":"2.0","method":"initialized","params":{}}');
      const ask = await h.waitFor((m) => m.method === 'client/registerCapability', 'the registration request');
      h.send(`{"jsonrpc":"2.0","id":${ask.id},"error":{"code":1,"message":"no","data":${nested(100000)}}}`);
      assert.deepEqual(await h.ended(), { code: 0, signal: null });
      assert.match(h.stderr, /jsonrpc2: protocol error: exceeded max depth/);
    },
    alive: false,
  },
  {
    name: 'a raw 0xFF byte inside a string reads as U+FFFD',
    async run(h) {
      h.send(Buffer.concat([Buffer.from('{"jsonrpc":"2.0","id":1,"method":"quillmar/hello","params":{"ping":"a'),
        Buffer.from([0xff]), Buffer.from('b"}}')]));
      assert.deepEqual((await h.reply(1)).result, { pong: 'a\uFFFDb' });
    },
    alive: true,
  },
  {
    name: 'a lone surrogate escape reads as U+FFFD',
    async run(h) {
      h.send(request(1, 'quillmar/hello', '{"ping":"x\\ud83dy"}'));
      assert.deepEqual((await h.reply(1)).result, { pong: 'x\uFFFDy' });
    },
    alive: true,
  },
  {
    name: '1e400 in fields nobody reads changes nothing; where a text belongs it fails that request',
    async run(h) {
      h.send('{"jsonrpc":"2.0","id":1,"method":"quillmar/hello","params":{"ping":"p","extra":1e400},"x":-1e400}');
      assert.deepEqual((await h.reply(1)).result, { pong: 'p' });
      h.send(request(2, 'quillmar/hello', '{"ping":1e400}'));
      const r = await h.reply(2);
      assert.equal(r.error.code, -32602);
      assert.match(r.error.message, /cannot unmarshal number into Go struct field HelloIn\.ping of type string/);
    },
    alive: true,
  },
  {
    name: 'exit before initialize ends the process with status 0',
    async run(h) {
      h.send('{"jsonrpc":"2.0","method":"exit"}');
      assert.deepEqual(await h.ended(), { code: 0, signal: null });
    },
    alive: false,
  },
  {
    name: 'documents opened at a FIFO nobody writes to and at /dev/zero hold up no other document',
    prepare(home) {
      execFileSync('mkfifo', [path.join(home, 'doc.fifo')]);
    },
    async run(h) {
      // Each open compares the editor's text with the disk under the lock of
      // the open documents. Sent as requests, each open is answered.
      const paths = [path.join(h.home.home, 'doc.fifo'), '/dev/zero', path.join(h.home.home, 'plain.go')];
      paths.forEach((p, i) => {
        const doc = { uri: `file://${p}`, languageId: 'go', version: 1, text: 'typed' };
        h.send(JSON.stringify({ jsonrpc: '2.0', id: i + 1, method: 'textDocument/didOpen', params: { textDocument: doc } }));
      });
      for (let i = 1; i <= paths.length; i++) assert.deepEqual((await h.reply(i, 5000)).result, null, paths[i - 1]);
    },
    alive: true,
  },
  {
    name: 'a skill folder whose name is not UTF-8 is listed with U+FFFD in its path',
    prepare(home) {
      const root = Buffer.from(path.join(home, '.claude', 'skills') + '/');
      const dir = Buffer.concat([root, Buffer.from('hostile-'), Buffer.from([0xff, 0xfe])]);
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(Buffer.concat([dir, Buffer.from('/SKILL.md')]),
        '---\nname: hostile\ndescription: a folder name that is not UTF-8\n---\n');
    },
    async run(h) {
      h.send(request(1, 'quillmar/listSkills', '{}'));
      const r = await h.reply(1);
      assert.equal(r.error, undefined, JSON.stringify(r.error));
      assert.equal(r.result.skills.length, 1);
      assert.equal(r.result.skills[0].name, 'hostile');
      assert.ok(r.result.skills[0].dir_path.endsWith('/hostile-\uFFFD\uFFFD'), r.result.skills[0].dir_path);
      await h.waitStderr(/msg="jsonrpc handled" method=quillmar\/listSkills error=<nil>/);
    },
    alive: true,
  },
];

for (const c of cases) {
  test(`hostile input: ${c.name}`, async () => {
    const h = await RawHelper.start({ prepare: c.prepare, fifo: true });
    try {
      await c.run(h);
      if (c.alive) {
        await assertAlive(h);
        assert.deepEqual(await h.end(), { code: 0, signal: null });
      }
      h.assertClean();
    } finally {
      if (h.alive) h.child.kill('SIGKILL');
    }
  });
}

test('hostile input: a standard error nobody drains neither blocks requests nor holds every record', async () => {
  const h = await RawHelper.start({ stallStderr: true });
  try {
    // Every request writes a log record that names its method, here a long
    // one: 2,000 of them hold more than the pipe (64 KiB) and the logger's
    // bound (1 MiB) together.
    const method = `no/such/${'x'.repeat(1000)}`;
    const frames = [];
    for (let i = 1; i <= 2000; i++) {
      frames.push(frame(request(i, method, '{}')));
    }
    h.sendRaw(Buffer.concat(frames));
    // Requests go on being answered while nothing is written to standard error.
    const last = await h.reply(2000, 60000);
    assert.equal(last.error.code, -32601);
    // Once standard error drains, one line accounts for what was dropped (the
    // records were not all kept waiting in memory).
    const start = Date.now();
    while (!/msg="dropped \d+ log records"/.test(h.stderr) && Date.now() - start < 10000) await h.drainStderr();
    assert.match(h.stderr, /level=WARN msg="dropped \d+ log records"/);
    await assertAlive(h);
    assert.deepEqual(await h.end(), { code: 0, signal: null });
  } finally {
    if (h.alive) h.child.kill('SIGKILL');
    await h.exited;
    await h.stderrReader.close();
  }
});

// ---------------------------------------------------------------- the agent side

const HOSTILE_AGENT = path.resolve('agents/hostile-agent.mjs');

// A helper whose agent server "hostile" runs the hostile agent, with one
// session of it. run(name, arg) prompts the agent to run one of its actions
// and gives the reply to the prompt; the agent's record of each action is
// in records().
async function startWithAgent({ bin } = {}) {
  const h = await RawHelper.start({ fifo: true, bin });
  const log = path.join(h.home.home, 'agent.log');
  let nextId = 0;
  const call = async (method, params, ms) => {
    const id = ++nextId;
    h.send(request(id, method, JSON.stringify(params)));
    const r = await h.reply(id, ms);
    assert.equal(r.error, undefined, `${method}: ${JSON.stringify(r.error)}`);
    return r.result;
  };
  const server = { type: 'custom', command: process.execPath, args: [HOSTILE_AGENT], env: { HOSTILE_AGENT_LOG: log } };
  await call('initialize', { capabilities: {}, initializationOptions: { agentServers: { hostile: server } } });
  await call('quillmar/acp/initialize', { agentServer: 'hostile', protocolVersion: 1 });
  const { sessionId } = await call('quillmar/acp/session/new', { agentServer: 'hostile', cwd: h.home.home, mcpServers: [] });
  const records = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []);
  // The app is answered at once whatever the agent is doing.
  const assertResponsive = async () => {
    const id = ++nextId;
    h.send(request(id, 'quillmar/hello', `{"ping":"${id}"}`));
    assert.deepEqual((await h.reply(id, 2000)).result, { pong: String(id) });
  };
  const prompt = (name, arg, ms = 10000) => call('quillmar/acp/session/prompt',
    { agentServer: 'hostile', sessionId, prompt: [{ type: 'text', text: `${name} ${JSON.stringify(arg)}` }] }, ms);
  const run = async (name, arg) => {
    const reply = prompt(name, arg);
    await assertResponsive();
    const r = await reply;
    await assertResponsive();
    return r;
  };
  return { h, call, run, prompt, records, log, assertResponsive };
}

// The agent's reads of files the app never opened: each is answered at once
// and within the bound, whatever the path names.
test('hostile agent: file reads of a device, a FIFO and a 6 MiB file are answered at once', async () => {
  const { h, run, records } = await startWithAgent();
  try {
    const fifo = path.join(h.home.home, 'nobody-writes.fifo');
    execFileSync('mkfifo', [fifo]);
    const big = path.join(h.home.home, 'big.log');
    const line = 'x'.repeat(1023);
    fs.writeFileSync(big, `${line}\n`.repeat(6 * 1024)); // 6 MiB
    const failure = (text) => ({ error: { code: -32603, message: 'Internal error', data: { error: text } } });
    const cases = [
      { name: '/dev/zero', arg: { path: '/dev/zero' }, want: failure('read /dev/zero: not a regular file') },
      { name: 'a FIFO without a writer', arg: { path: fifo }, want: failure(`read ${fifo}: not a regular file`) },
      { name: '6 MiB whole', arg: { path: big },
        want: failure(`file is too large to read without a line range: ${big} is 6291456 bytes, max is 5242880 bytes`) },
      { name: '6 MiB, lines 3 and 4', arg: { path: big, line: 3, limit: 2 }, want: { result: { content: `${line}\n${line}` } } },
    ];
    for (const c of cases) {
      assert.deepEqual(await run('read_text_file', c.arg), { stopReason: 'end_turn' }, c.name);
      const { action, arg, ...outcome } = records().at(-1);
      assert.deepEqual({ action, arg }, { action: 'read_text_file', arg: c.arg }, c.name);
      assert.deepEqual(outcome, c.want, c.name);
    }
    assert.equal(records().length, cases.length);
    assert.deepEqual(await h.end(), { code: 0, signal: null });
    h.assertClean();
  } finally {
    if (h.alive) h.child.kill('SIGKILL');
  }
});

// The optimised build, when this tree has one: memory and thread bounds are
// measured on it (the sanitizers' own bookkeeping makes them meaningless
// on the test build).
const RELEASE = path.resolve('../../build/release/quillmar-helper');
const releaseSkip = !fs.existsSync(RELEASE)
  ? `no optimised build at ${RELEASE}; bounds not measured`
  : fs.statSync(RELEASE).mtimeMs < fs.statSync(BIN).mtimeMs
    ? `the optimised build at ${RELEASE} is older than the test build; bounds not measured`
    : false;

// Threads and resident memory (MiB) of a process.
function usage(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { threads: field('Threads'), rssMiB: field('VmRSS') / 1024 };
}

const pendingApprovals = async (call) => (await call('quillmar/acp/approvals/list', {})).pending;

async function until(pred, what, ms = 20000) {
  const start = Date.now();
  for (;;) {
    if (await pred()) return;
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// 1,024 permission requests of one agent at once wait for the user without
// holding the app up, and each answer releases exactly its own request.
async function permissionFlood({ bin, bounds }) {
  const { h, call, prompt, records, assertResponsive } = await startWithAgent({ bin });
  try {
    const count = 1024;
    const before = usage(h.child.pid);
    const turn = prompt('permissions', { count }, 60000);
    turn.catch(() => {}); // awaited below; a failure before then ends the test
    await until(async () => (await pendingApprovals(call)).length === count, `${count} pending permissions`);

    const latencies = [];
    for (let i = 0; i < (bounds ? 200 : 20); i++) {
      const start = process.hrtime.bigint();
      await assertResponsive();
      latencies.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    latencies.sort((a, b) => a - b);
    const p99 = latencies[Math.floor(latencies.length * 0.99)];
    const during = usage(h.child.pid);
    if (bounds) {
      assert.ok(p99 < 50, `hello p99 ${p99.toFixed(1)} ms with ${count} pending`);
      assert.ok(during.threads < 100, `${during.threads} threads with ${count} pending`);
      assert.ok(during.rssMiB - before.rssMiB < 64, `grew ${(during.rssMiB - before.rssMiB).toFixed(1)} MiB`);
    }

    // Each answer takes its own request out of the set and no other.
    const answer = (i) => (i % 3 === 0 ? 'deny' : 'allow');
    const session = (await pendingApprovals(call))[0].sessionId;
    const respondIn = (i) => call('quillmar/acp/approvals/respond',
      { agentServer: 'hostile', sessionId: session, kind: 'permission', id: `call-${i}`, optionId: answer(i) });
    for (const i of [511, 0, 1023]) {
      assert.deepEqual(await respondIn(i), { outcome: 'accepted' });
      const left = (await pendingApprovals(call)).map((a) => a.id);
      assert.ok(!left.includes(`call-${i}`));
    }
    assert.equal((await pendingApprovals(call)).length, count - 3);
    const rest = [];
    for (let i = 0; i < count; i++) if (![511, 0, 1023].includes(i)) rest.push(respondIn(i));
    for (const r of await Promise.all(rest)) assert.deepEqual(r, { outcome: 'accepted' });
    assert.deepEqual(await turn, { stopReason: 'end_turn' });
    const { action, result } = records().at(-1);
    assert.equal(action, 'permissions');
    assert.deepEqual(result, Array.from({ length: count }, (_, i) => answer(i)));
    assert.deepEqual(await h.end(), { code: 0, signal: null });
    h.assertClean();
    return { p99, threads: during.threads, grewMiB: during.rssMiB - before.rssMiB };
  } finally {
    if (h.alive) h.child.kill('SIGKILL');
  }
}

// Registers a case twice: on the test build, and with its bounds on the
// optimised build, whose figures describe() prints.
function onBothBuilds(name, run, describe) {
  test(`hostile agent: ${name}`, () => run({}));
  test(`hostile agent: ${name} (optimised build, bounds)`, { skip: releaseSkip }, async (t) => {
    t.diagnostic(describe(await run({ bin: RELEASE, bounds: true })));
  });
}

onBothBuilds('1,024 permission requests wait without holding the app up', permissionFlood,
  (got) => `hello p99 ${got.p99.toFixed(2)} ms, ${got.threads} threads, grew ${got.grewMiB.toFixed(1)} MiB`);

// An app that stops reading slows the agent down instead of growing the
// helper: the agent blocks on its pipe, and once the app reads again every
// update arrives, in order.
async function unreadUpdates({ bin, bounds }) {
  const { h, prompt, log, assertResponsive } = await startWithAgent({ bin });
  try {
    const count = 100; // MiB: past what the helper holds back before the agent waits
    const size = 1 << 20;
    const progress = () => (fs.existsSync(`${log}.progress`) ? Number(fs.readFileSync(`${log}.progress`, 'utf8')) : 0);
    const before = usage(h.child.pid);
    h.child.stdout.pause();
    const turn = prompt('updates', { count, size }, 60000);
    turn.catch(() => {}); // awaited below; a failure before then ends the test
    // The agent stops when the helper stops reading it.
    let last = -1;
    let still = 0;
    await until(() => {
      const now = progress();
      still = now === last ? still + 1 : 0;
      last = now;
      return now === count || still >= 25;
    }, 'the agent to stop or finish', 30000);
    const stalled = usage(h.child.pid);
    assert.ok(last < count, `the agent was never held back (${last} of ${count} written)`);
    if (bounds) {
      const grew = stalled.rssMiB - before.rssMiB;
      assert.ok(grew < 256, `grew ${grew.toFixed(1)} MiB while the app read nothing`);
    }
    h.child.stdout.resume();
    await assertResponsive();
    assert.deepEqual(await turn, { stopReason: 'end_turn' });
    // The reply to the prompt may come before the last updates it queued.
    const chunks = () => h.messages
      .filter((m) => m.method === 'quillmar/jsonrpc/notify' && m.params?.message?.method === 'session/update')
      .map((m) => Number(m.params.message.params.update.content.text.split(' ', 1)[0]));
    await until(() => chunks().length >= count, `${count} updates`);
    assert.deepEqual(chunks(), Array.from({ length: count }, (_, i) => i));
    assert.deepEqual(await h.end(), { code: 0, signal: null });
    h.assertClean();
    return { held: last, grewMiB: stalled.rssMiB - before.rssMiB };
  } finally {
    if (h.alive) h.child.kill('SIGKILL');
  }
}

onBothBuilds('updates the app does not read hold the agent back, and all arrive in order', unreadUpdates,
  (got) => `agent held after ${got.held} MiB, grew ${got.grewMiB.toFixed(1)} MiB`);

// A line far past the longest the helper reads is skipped; the app is
// answered meanwhile and the session goes on.
test('hostile agent: a line of 100 MiB is skipped and the session goes on', async () => {
  const { h, run, records } = await startWithAgent();
  try {
    const size = 100 << 20;
    assert.deepEqual(await run('long_line', { size }), { stopReason: 'end_turn' });
    assert.deepEqual(records().at(-1).result, size);
    await h.waitStderr(/skipped an over-long line from the agent/);
    const file = path.join(h.home.home, 'small.txt');
    fs.writeFileSync(file, 'still here\n');
    assert.deepEqual(await run('read_text_file', { path: file }), { stopReason: 'end_turn' });
    assert.deepEqual(records().at(-1).result, { content: 'still here\n' });
    assert.deepEqual(await h.end(), { code: 0, signal: null });
    h.assertClean();
  } finally {
    if (h.alive) h.child.kill('SIGKILL');
  }
});

// ---------------------------------------------------------------- random run

// A small seeded generator (mulberry32), so that a failing run can be repeated.
function generator(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  const pick = (xs) => xs[int(xs.length)];
  const chance = (p) => next() < p;
  return { next, int, pick, chance };
}

// Pieces of string bodies: plain, multibyte, escapes, lone surrogates and raw
// bytes that are not UTF-8.
const STRING_PIECES = [
  'a', 'ping', ' ', 'é', '☃', '😀', '\\n', '\\"', '\\\\', '\\u0000', '\\u00e9', '\\ud83d\\ude00', '\\ud83d', '\\ude00',
  '\\ud83d\\u0041', Buffer.from([0xff]), Buffer.from([0xc0, 0xaf]), Buffer.from([0xed, 0xa0, 0x80]),
  Buffer.from([0xe2, 0x82]), Buffer.from([0xf4, 0x90, 0x80, 0x80]), 'file:///tmp/x', '..', '\\/',
];
const NUMBERS = ['0', '-0', '1', '-1', '42', '2147483648', '18446744073709551615', '18446744073709551616',
  '-9223372036854775809', '1.5', '1e400', '-1e400', '1e-400', '3.0e2', '123456789012345678901234567890'];

function jsonString(g) {
  const parts = [Buffer.from('"')];
  for (let i = g.int(6); i > 0; i--) {
    const p = g.pick(STRING_PIECES);
    parts.push(Buffer.isBuffer(p) ? p : Buffer.from(p));
  }
  parts.push(Buffer.from('"'));
  return Buffer.concat(parts);
}

function jsonValue(g, depth = 0) {
  const r = g.next();
  if (depth > 6 || r < 0.15) return Buffer.from(g.pick(['null', 'true', 'false']));
  if (r < 0.35) return Buffer.from(g.pick(NUMBERS));
  if (r < 0.6) return jsonString(g);
  if (r < 0.62) return Buffer.from(nested(g.pick([100, 9990, 10001, 30000])));
  const items = [];
  const n = g.int(4);
  if (r < 0.8) {
    for (let i = 0; i < n; i++) items.push(jsonValue(g, depth + 1));
    return Buffer.concat([Buffer.from('['), ...join(items), Buffer.from(']')]);
  }
  for (let i = 0; i < n; i++) items.push(Buffer.concat([jsonString(g), Buffer.from(':'), jsonValue(g, depth + 1)]));
  return Buffer.concat([Buffer.from('{'), ...join(items), Buffer.from('}')]);
}

function join(items) {
  const out = [];
  items.forEach((it, i) => { if (i) out.push(Buffer.from(',')); out.push(it); });
  return out;
}

const METHODS = {
  'quillmar/hello': (g) => `{"ping":${g.chance(0.7) ? '"p"' : ''}`,
  'quillmar/listSkills': () => '{',
  'quillmar/recordTelemetry': () => '{"event_type":"e","metadata":{"m":',
  'quillmar/abort': () => '{"operationId":',
  '$/cancelRequest': () => '{"id":',
  '$/setTrace': () => '{"value":',
  '$/logTrace': () => '{"message":',
  'workspace/didChangeConfiguration': () => '{"settings":{"engagementMetricsEnabled":',
  'textDocument/didOpen': () => '{"textDocument":{"uri":"file:///tmp/hostile-doc","languageId":"x","version":1,"text":',
  initialize: () => '{"capabilities":{},"initializationOptions":',
  'no/such/method': () => '{"a":',
};

// Params shaped for the method with a random value where the grammar leaves
// a hole, or a random value outright.
function params(g, method) {
  if (g.chance(0.25)) return jsonValue(g);
  const head = METHODS[method](g);
  const opens = (head.match(/{/g) || []).length - (head.match(/}/g) || []).length;
  const needsValue = /[:[]$/.test(head);
  const holes = head.endsWith('{') ? Buffer.alloc(0) : needsValue ? jsonValue(g) : Buffer.alloc(0);
  return Buffer.concat([Buffer.from(head), holes, Buffer.from('}'.repeat(opens))]);
}

// One message of the grammar. ending: the message ends the session (a
// framing or envelope failure, or "exit").
function message(g, nextId) {
  const r = g.next();
  if (r < 0.005) return { bytes: Buffer.from('Content-Length: x\r\n\r\n{}'), ending: true };
  if (r < 0.01) return { frame: Buffer.from('[1,2]'), ending: true };
  if (r < 0.015) return { frame: Buffer.from('{"jsonrpc":"2.0","id":-1,"method":"quillmar/hello"}'), ending: true };
  if (r < 0.02) return { frame: Buffer.from(`{"method":"m","extra":${nested(10001)}}`), ending: true };
  if (r < 0.025) return { frame: Buffer.from('{"jsonrpc":"2.0","method":"exit"}'), ending: true, exit: true };
  const method = g.pick(Object.keys(METHODS));
  const fields = [Buffer.from(`"method":"${method}"`)];
  if (g.chance(0.9)) fields.push(Buffer.from('"jsonrpc":"2.0"'));
  let id = null;
  if (g.chance(0.8)) {
    id = g.chance(0.8) ? nextId : `s${nextId}`;
    fields.push(Buffer.from(`"id":${JSON.stringify(id)}`));
  }
  if (g.chance(0.9)) fields.push(Buffer.concat([Buffer.from('"params":'), params(g, method)]));
  for (let i = fields.length - 1; i > 0; i--) {
    const j = g.int(i + 1);
    [fields[i], fields[j]] = [fields[j], fields[i]];
  }
  const frame = Buffer.concat([Buffer.from('{'), ...join(fields), Buffer.from('}')]);
  return { frame, id, ending: false };
}

test('hostile input: a seeded random run never kills the helper and every reply is well-formed', async () => {
  const seed = Number(process.env.QUILLMAR_HOSTILE_SEED ?? 20261217);
  const g = generator(seed);
  const deadline = Date.now() + 30000;
  let sessions = 0, sent = 0, answered = 0;
  while (Date.now() < deadline && sessions < 400) {
    sessions++;
    const h = await RawHelper.start();
    const expected = new Map(); // reply id (as JSON text) -> true
    let ended = false, exit = false;
    try {
      for (let i = 0; i < 60 && !ended; i++) {
        const m = message(g, sessions * 1000 + i);
        if (m.bytes) h.sendRaw(m.bytes);
        else h.send(m.frame);
        sent++;
        if (m.ending) {
          ended = true;
          exit = !!m.exit;
        } else if (m.id !== null) {
          expected.set(JSON.stringify(m.id), true);
        }
        if (g.chance(0.2)) await new Promise((r) => setTimeout(r, g.int(20)));
      }
      const replies = () => h.messages.filter((x) => !('method' in x));
      if (!ended) {
        // Every request gets exactly one reply while the session lasts.
        const start = Date.now();
        while (replies().length < expected.size && Date.now() - start < 20000 && h.alive) {
          await new Promise((r) => setTimeout(r, 20));
        }
        assert.equal(replies().length, expected.size, `seed ${seed}, session ${sessions}: replies missing`);
      }
      const seen = new Set();
      for (const x of h.messages) {
        assert.equal(x.jsonrpc, '2.0', `seed ${seed}: ${JSON.stringify(x).slice(0, 300)}`);
        if ('method' in x) continue; // a request or notice of the helper's own
        const key = JSON.stringify(x.id);
        assert.ok(expected.has(key), `seed ${seed}: a reply to ${key}, which was never asked`);
        assert.ok(!seen.has(key), `seed ${seed}: two replies to ${key}`);
        seen.add(key);
        assert.ok(('result' in x) !== ('error' in x), `seed ${seed}: ${JSON.stringify(x).slice(0, 300)}`);
        if (x.error) {
          assert.ok(Number.isInteger(x.error.code), JSON.stringify(x.error));
          assert.equal(typeof x.error.message, 'string');
        }
      }
      answered += seen.size;
      const status = ended ? await h.ended() : await h.end();
      assert.equal(status.signal, null, `seed ${seed}, session ${sessions}: killed by ${status.signal}`);
      const report = h.stderr.indexOf('ERROR: ');
      assert.ok(status.code === 0 || (exit && status.code === 1),
        `seed ${seed}, session ${sessions}: exit status ${status.code}\n` +
        (report >= 0 ? h.stderr.slice(report, report + 4000) : h.stderr.slice(-3000)));
      h.assertClean();
    } finally {
      if (h.alive) h.child.kill('SIGKILL');
    }
  }
  assert.ok(sessions > 1 && sent > 40 && answered > 0, `sessions ${sessions}, sent ${sent}, answered ${answered}`);
});

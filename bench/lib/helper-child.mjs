// One helper process driven over its standard input and output, as the
// Node memory drivers use it: framed messages out, replies matched to their
// requests by id, its memory read from /proc.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

// A positive whole number from the environment variable name, else def.
export const num = (name, def) => {
  const v = process.env[name];
  if (v === undefined || v === '') return def;
  if (!/^[1-9][0-9]*$/.test(v)) { console.error(`bench: ${name} must be a positive whole number`); process.exit(2); }
  return Number(v);
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts bin with args. The run fails (the process is killed, the driver
// exits 1) when the helper ends before end() is called or the run takes
// longer than deadlineMs. Its standard error is read and dropped as it comes
// (the helper logs every request).
export function startHelper(bin, args, deadlineMs) {
  const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let ending = false;
  const fail = (why) => { console.error(`bench: ${why}`); child.kill('SIGKILL'); process.exit(1); };
  child.stderr.resume();
  child.stdin.on('error', () => {});
  child.on('exit', (code, signal) => { if (!ending) fail(`the helper ended during the run (${signal ?? `exit status ${code}`})`); });
  const deadline = setTimeout(() => fail(`the run took more than ${deadlineMs} ms`), deadlineMs);

  // Replies, handed to the request waiting for them by id.
  const waiting = new Map();
  let buf = Buffer.alloc(0);
  child.stdout.on('data', (chunk) => {
    buf = buf.length ? Buffer.concat([buf, chunk]) : chunk;
    for (;;) {
      const head = buf.indexOf('\r\n\r\n');
      if (head < 0) return;
      const m = /Content-Length: (\d+)/i.exec(buf.subarray(0, head).toString());
      if (!m) fail('a reply without Content-Length');
      const end = head + 4 + Number(m[1]);
      if (buf.length < end) return;
      const msg = JSON.parse(buf.subarray(head + 4, end).toString());
      buf = buf.subarray(end);
      const done = waiting.get(msg.id);
      if (!done) continue;  // a notification or an id nobody waits for
      waiting.delete(msg.id);
      done(msg);
    }
  });

  const frame = (msg) => {
    const body = Buffer.from(JSON.stringify(msg));
    return Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`), body]);
  };

  return {
    child,
    fail,
    // Writes the requests ([id, method, params] each) in one write and
    // resolves with their replies, in the same order.
    send(requests) {
      const replies = requests.map(([id]) => new Promise((resolve) => waiting.set(id, resolve)));
      child.stdin.write(Buffer.concat(requests.map(([id, method, params]) => frame({ jsonrpc: '2.0', id, method, params }))));
      return Promise.all(replies);
    },
    // Resident memory (MiB): in all, anonymous, file-backed; and threads.
    status() {
      const text = fs.readFileSync(`/proc/${child.pid}/status`, 'utf8');
      const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(text)[1]) / 1024;
      return { rss: kb('VmRSS'), anon: kb('RssAnon'), file: kb('RssFile'), threads: Number(/Threads:\s+(\d+)/.exec(text)[1]) };
    },
    // Closes the helper's input and waits up to 5 s for it to end.
    async end() {
      ending = true;
      clearTimeout(deadline);
      child.stdin.end();
      const exited = await Promise.race([new Promise((r) => child.on('exit', () => r(true))), sleep(5000).then(() => false)]);
      if (!exited) child.kill('SIGKILL');
    },
  };
}

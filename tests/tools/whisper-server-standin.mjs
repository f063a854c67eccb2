#!/usr/bin/env node
// A stand-in speech server for end-to-end tests. It takes the real program's
// command line (-m MODEL --host HOST --port PORT --inference-path PATH),
// answers "GET /" (readiness) and "POST <inference path>" (a multipart form)
// with JSON, and logs its arguments, pid and each request's fields, one JSON
// line each, to STANDIN_LOG. Knobs, all from the environment:
//   STANDIN_READY_DELAY_MS  listen only after this long (default 0)
//   STANDIN_READY_STATUS    status of "GET /" (default 200)
//   STANDIN_REPLY           body of the inference answer (default a text)
//   STANDIN_REPLY_STATUS    status of the inference answer (default 200)
//   STANDIN_EXIT_ON_REQUEST exit with this code on the first inference request
//   STANDIN_LONG_LINE       write one line of this many bytes on standard output
//   STANDIN_LOG_RAW         also log each inference request's body (base64) and
//                           its Content-Length, Transfer-Encoding and Expect
import http from 'node:http';
import fs from 'node:fs';

const args = process.argv.slice(2);
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const env = process.env;
const log = (rec) => { if (env.STANDIN_LOG) fs.appendFileSync(env.STANDIN_LOG, JSON.stringify(rec) + '\n'); };

log({ event: 'start', pid: process.pid, args, cwd: process.cwd() });
process.stdout.write(`standin: loading model ${opt('-m')}\n`);
process.stderr.write('standin: ready soon\n');
if (env.STANDIN_LONG_LINE) process.stdout.write(`${'L'.repeat(Number(env.STANDIN_LONG_LINE))}\nstandin: after the long line\n`);

// The parts of a multipart form: [{name, filename, type, data(Buffer)}].
function parseMultipart(body, contentType) {
  const m = /boundary=([^;]+)/.exec(contentType || '');
  if (!m) return [];
  const sep = Buffer.from(`--${m[1]}`);
  const parts = [];
  let at = body.indexOf(sep);
  while (at >= 0) {
    const start = at + sep.length;
    if (body.slice(start, start + 2).toString() === '--') break;
    const next = body.indexOf(sep, start);
    if (next < 0) break;
    const chunk = body.slice(start + 2, next - 2);  // after CRLF, before CRLF
    const headEnd = chunk.indexOf('\r\n\r\n');
    const head = chunk.slice(0, headEnd).toString();
    const name = /name="([^"]*)"/.exec(head)?.[1];
    const filename = /filename="([^"]*)"/.exec(head)?.[1];
    const type = /Content-Type: (.*)/i.exec(head)?.[1];
    parts.push({ name, filename, type, data: chunk.slice(headEnd + 4) });
    at = next;
  }
  return parts;
}

const inferencePath = opt('--inference-path') || '/inference';
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    if (req.method === 'GET' && req.url === '/') {
      log({ event: 'ready-probe' });
      res.writeHead(Number(env.STANDIN_READY_STATUS || 200), { 'Content-Type': 'text/html' });
      res.end('<html>standin</html>');
      return;
    }
    if (req.method === 'POST' && req.url === inferencePath) {
      const fields = {};
      let file = null;
      const body = Buffer.concat(chunks);
      for (const p of parseMultipart(body, req.headers['content-type'])) {
        if (p.filename !== undefined) file = { name: p.name, filename: p.filename, type: p.type, hex: p.data.toString('hex') };
        else fields[p.name] = p.data.toString();
      }
      const raw = env.STANDIN_LOG_RAW ? {
        raw: body.toString('base64'), contentLength: req.headers['content-length'],
        transferEncoding: req.headers['transfer-encoding'], expect: req.headers.expect,
      } : {};
      log({ event: 'inference', contentType: req.headers['content-type'], fields, file, ...raw });
      if (env.STANDIN_EXIT_ON_REQUEST) process.exit(Number(env.STANDIN_EXIT_ON_REQUEST));
      res.writeHead(Number(env.STANDIN_REPLY_STATUS || 200), { 'Content-Type': 'application/json' });
      res.end(env.STANDIN_REPLY ?? JSON.stringify({ text: ' hello [MUSIC] (laughs) world \u266a ' }));
      return;
    }
    res.writeHead(404);
    res.end();
  });
});

setTimeout(() => server.listen(Number(opt('--port')), opt('--host') || '127.0.0.1'),
  Number(env.STANDIN_READY_DELAY_MS || 0));
process.on('SIGINT', () => { log({ event: 'sigint' }); process.exit(0); });

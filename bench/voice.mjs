// Voice input figures (see bench/README.md). Arguments: the helper binary, a
// work folder, the stand-in speech server.
//
// Download: one helper process fetches a model file of BENCH_VOICE_MIB MiB
// from a loopback mirror (QUILLMAR_VOICE_INPUT_HF_BASE_URL), polling
// "quillmar/voiceInput/getState" every 50 ms until it completes; the floor is
// `curl -o FILE URL && sha256sum FILE`, the same fetch, write and digest.
// The helper's peak resident memory is read before and after: the body is
// streamed through one buffer, so the growth must not follow the file size.
//
// Transcription: the same helper sends BENCH_VOICE_AUDIO_MIB MiB of audio to
// the stand-in speech server (already started and ready) per round; the
// floor posts the same multipart form straight to a second stand-in.
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.resolve('tests/e2e/package.json'));
const rpc = require('vscode-jsonrpc/node.js');

const [bin, work, standin] = process.argv.slice(2);
const MIB = Number(process.env.BENCH_VOICE_MIB || 512);
const RUNS = Number(process.env.BENCH_VOICE_RUNS || 5);
const AUDIO_MIB = Number(process.env.BENCH_VOICE_AUDIO_MIB || 8);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The model file, streamed from disk by the mirror.
const modelFile = path.join(work, 'model.bin');
{
  const fd = fs.openSync(modelFile, 'w');
  const block = crypto.randomBytes(1 << 20);
  for (let i = 0; i < MIB; i++) fs.writeSync(fd, block);
  fs.closeSync(fd);
}
const size = fs.statSync(modelFile).size;
const mirror = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Length': size });
  fs.createReadStream(modelFile, { highWaterMark: 1 << 20 }).pipe(res);
});
await new Promise((r) => mirror.listen(0, '127.0.0.1', r));
const mirrorURL = `http://127.0.0.1:${mirror.address().port}`;

function peakRSS(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+)/.exec(s)[1]) / 1024;
}

const home = path.join(work, 'home');
const models = path.join(work, 'models');
const child = spawn(bin, [], {
  env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_STATE_HOME: path.join(home, 'state'), QUILLMAR_VOICE_INPUT_MODELS_DIR: models,
    QUILLMAR_VOICE_INPUT_HF_BASE_URL: mirrorURL, QUILLMAR_WHISPER_SERVER: standin },
  stdio: ['pipe', 'pipe', 'ignore'],
});
const conn = rpc.createMessageConnection(new rpc.StreamMessageReader(child.stdout), new rpc.StreamMessageWriter(child.stdin));
conn.listen();
const call = (m, p) => conn.sendRequest(m, p);
await call('quillmar/voiceInput/getState', {});
const rssBefore = peakRSS(child.pid);

const helperDl = [];
const floorDl = [];
for (let i = 0; i < RUNS; i++) {
  fs.rmSync(models, { recursive: true, force: true });
  let t0 = process.hrtime.bigint();
  await call('quillmar/voiceInput/downloadModel', { modelId: 'base' });
  for (;;) {
    const s = await call('quillmar/voiceInput/getState', {});
    if (s.download && s.download.status !== 'downloading') {
      if (s.download.status !== 'completed') throw new Error(JSON.stringify(s.download));
      break;
    }
    await sleep(50);
  }
  helperDl.push(Number(process.hrtime.bigint() - t0) / 1e6);
  const out = path.join(work, 'curl.bin');
  t0 = process.hrtime.bigint();
  // Not execFileSync: the mirror answers from this process's event loop.
  await promisify(execFile)('sh', ['-c', `curl -sS -o "${out}" "${mirrorURL}/x" && sha256sum "${out}" >/dev/null`]);
  floorDl.push(Number(process.hrtime.bigint() - t0) / 1e6);
  fs.rmSync(out);
}
const rssAfter = peakRSS(child.pid);

// Transcription: the model is in place; the first call starts the stand-in.
const audio = crypto.randomBytes(AUDIO_MIB << 20);
const audio64 = audio.toString('base64');
await call('quillmar/voiceInput/transcribe', { audio: audio64 });
const helperTx = [];
for (let i = 0; i < RUNS; i++) {
  const t0 = process.hrtime.bigint();
  await call('quillmar/voiceInput/transcribe', { audio: audio64 });
  helperTx.push(Number(process.hrtime.bigint() - t0) / 1e6);
}

// The floor: a stand-in of its own, posted the same form directly.
const port = await new Promise((r) => { const s = net.createServer(); s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });
const direct = spawn(standin, ['-m', modelFile, '--host', '127.0.0.1', '--port', String(port), '--inference-path', '/inference'], { stdio: 'ignore' });
for (let i = 0; i < 200; i++) {
  const ok = await new Promise((r) => http.get(`http://127.0.0.1:${port}/`, (res) => { res.resume(); r(true); }).on('error', () => r(false)));
  if (ok) break;
  await sleep(50);
}
const boundary = 'benchboundary';
const form = Buffer.concat([
  Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="audio.wav"\r\nContent-Type: application/octet-stream\r\n\r\n`),
  audio,
  Buffer.from(`\r\n--${boundary}\r\nContent-Disposition: form-data; name="response_format"\r\n\r\njson\r\n--${boundary}\r\nContent-Disposition: form-data; name="temperature"\r\n\r\n0.0\r\n--${boundary}\r\nContent-Disposition: form-data; name="language"\r\n\r\nauto\r\n--${boundary}--\r\n`),
]);
const post = () => new Promise((resolve, reject) => {
  const req = http.request(`http://127.0.0.1:${port}/inference`, { method: 'POST', headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': form.length } }, (res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => resolve(Buffer.concat(chunks).toString()));
  });
  req.on('error', reject);
  req.end(form);
});
await post();
const floorTx = [];
for (let i = 0; i < RUNS; i++) {
  const t0 = process.hrtime.bigint();
  // The app would also send base64 in JSON; the floor pays for the encoding.
  audio.toString('base64');
  await post();
  floorTx.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
direct.kill('SIGKILL');

conn.dispose();
child.stdin.end();
mirror.close();

const mbps = (ms) => (size / (1 << 20)) / (ms / 1000);
const dlRatio = median(helperDl) / median(floorDl);
const txRatio = median(helperTx) / median(floorTx);
console.log(`voice model download, ${MIB} MiB from a loopback mirror, median of ${RUNS}`);
console.log(`  helper (fetch, write, SHA-256, install): ${median(helperDl).toFixed(0)} ms (${mbps(median(helperDl)).toFixed(0)} MiB/s)`);
console.log(`  curl + sha256sum:                       ${median(floorDl).toFixed(0)} ms (${mbps(median(floorDl)).toFixed(0)} MiB/s)`);
console.log(`  helper / floor: ${dlRatio.toFixed(2)}x (target: at most 1.5x) ${dlRatio <= 1.5 ? 'met' : 'MISSED'}`);
const growth = rssAfter - rssBefore;
console.log(`  helper peak RSS growth across the downloads: ${growth.toFixed(1)} MiB (target: at most 16 MiB, independent of the file size) ${growth <= 16 ? 'met' : 'MISSED'}`);
console.log(`transcription of ${AUDIO_MIB} MiB of audio through the stand-in, median of ${RUNS}`);
console.log(`  helper (JSON + base64 in, multipart out): ${median(helperTx).toFixed(0)} ms`);
console.log(`  direct multipart post:                    ${median(floorTx).toFixed(0)} ms`);
console.log(`  helper / floor: ${txRatio.toFixed(2)}x (target: at most 1.5x) ${txRatio <= 1.5 ? 'met' : 'MISSED'}`);
process.exit(0);

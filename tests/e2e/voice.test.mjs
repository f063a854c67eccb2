// Voice input through the binary: the model catalogue and selection, model
// downloads from a loopback mirror, and transcription through a stand-in
// speech server of ours (tests/tools/whisper-server-standin.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import * as rpc from 'vscode-jsonrpc/node.js';
import { rawClient } from './lib/framing.mjs';
import { BIN, startStdio, waitForStderr } from './lib/helper.mjs';
import { sleep } from './lib/wait.mjs';

const STANDIN = path.resolve('../tools/whisper-server-standin.mjs');
const REVISION = '5359861c739e955e79d9a303bcbc70fb988958b1';
const NOT_FOUND = 'whisper-server (whisper.cpp) was not found; install it with `brew install whisper-cpp` or set QUILLMAR_WHISPER_SERVER to the binary';
const TINY_BYTES = 77691713;

// Polls fn until it returns a truthy value (at most ms).
async function until(fn, ms = 10000, what = 'condition') {
  const start = Date.now();
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// Whether pid still runs (a zombie nobody has reaped yet has ended).
function alive(pid) {
  try { process.kill(pid, 0); } catch { return false; }
  try { return !/^\d+ \(.*\) Z /s.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
}

// A helper with its own folders; env adds to them. Its config folder is
// returned so that a test can place files first.
function startVoice(env = {}, { prepare } = {}) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-voice-'));
  const config = path.join(base, 'xdg');
  const models = path.join(config, 'quillmar', 'models', 'whisper');
  const standinLog = path.join(base, 'standin.log');
  if (prepare) prepare({ config, models });
  const h = startStdio([], { XDG_CONFIG_HOME: config, STANDIN_LOG: standinLog, ...env });
  const call = (method, params) => h.conn.sendRequest(method, params);
  const standin = () => (fs.existsSync(standinLog)
    ? fs.readFileSync(standinLog, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
  const stop = async () => {
    h.conn.dispose();
    h.child.stdin.end();
    await h.child.exited;
    fs.rmSync(base, { recursive: true, force: true });
  };
  return { ...h, base, config, models, call, standin, stop };
}

const withStandin = (env = {}) => ({ QUILLMAR_WHISPER_SERVER: STANDIN, ...env });
const PATH_WITHOUT = { PATH: path.dirname(process.execPath) };  // node only

test('state and selection', async (t) => {
  const cases = [
    { name: 'no settings file selects base', env: withStandin(),
      check: async (v) => {
        const s = await v.call('quillmar/voiceInput/getState', {});
        assert.equal(s.selectedModelId, 'base');
        assert.equal(s.supported, true);
        assert.equal(s.runtime, 'stopped');
        assert.equal(s.ready, false);
        assert.equal(s.modelsDirectory, v.models);
        assert.deepEqual(s.models.map((m) => m.id), ['tiny', 'base', 'small', 'large-v3-turbo']);
        assert.deepEqual(s.models[1], { id: 'base', name: 'Whisper Base', multilingual: true, recommended: true,
          default: true, selected: true, downloaded: false, downloadBytes: 147951465 });
        assert.equal(s.download, undefined);
      } },
    { name: 'a model outside the catalogue from the environment',
      env: withStandin({ QUILLMAR_VOICE_INPUT_MODEL: ' medium ' }),
      prepare: ({ models }) => { fs.mkdirSync(models, { recursive: true }); fs.writeFileSync(path.join(models, 'ggml-medium.bin'), 'x'); },
      check: async (v) => {
        const s = await v.call('quillmar/voiceInput/getState', {});
        assert.equal(s.selectedModelId, 'medium');
        assert.equal(s.models.some((m) => m.selected), false);
        assert.equal(s.ready, true);
      } },
    { name: '" small " is stored trimmed, "medium" is refused and the file left alone', env: withStandin(),
      check: async (v) => {
        const s = await v.call('quillmar/voiceInput/setModel', { modelId: ' small ' });
        assert.equal(s.selectedModelId, 'small');
        const file = path.join(v.config, 'quillmar', 'voice-input.json');
        assert.equal(fs.readFileSync(file, 'utf8'), '{\n  "modelId": "small"\n}\n');
        assert.equal(fs.statSync(file).mode & 0o777, 0o644);
        await assert.rejects(v.call('quillmar/voiceInput/setModel', { modelId: 'medium' }),
          (e) => e.message === 'voice input model "medium" is not known');
        assert.equal(fs.readFileSync(file, 'utf8'), '{\n  "modelId": "small"\n}\n');
      } },
    { name: 'a damaged settings file is never overwritten', env: withStandin(),
      prepare: ({ config }) => { fs.mkdirSync(path.join(config, 'quillmar'), { recursive: true }); fs.writeFileSync(path.join(config, 'quillmar', 'voice-input.json'), '{"modelId":'); },
      check: async (v) => {
        const file = path.join(v.config, 'quillmar', 'voice-input.json');
        for (const [method, params] of [['quillmar/voiceInput/setModel', { modelId: 'tiny' }], ['quillmar/voiceInput/getState', {}]]) {
          await assert.rejects(v.call(method, params),
            (e) => e.message.startsWith(`voice input config: parsing ${file}: `));
        }
        assert.equal(fs.readFileSync(file, 'utf8'), '{"modelId":');
      } },
    { name: 'a zero-byte model is not downloaded; a present one shows its real size', env: withStandin(),
      prepare: ({ models }) => {
        fs.mkdirSync(models, { recursive: true });
        fs.writeFileSync(path.join(models, 'ggml-base.bin'), '');
        fs.writeFileSync(path.join(models, 'ggml-tiny.bin'), '12345');
      },
      check: async (v) => {
        const s = await v.call('quillmar/voiceInput/getState', {});
        assert.equal(s.models[1].downloaded, false);
        assert.equal(s.models[1].downloadBytes, 147951465);
        assert.equal(s.ready, false);
        assert.deepEqual(s.models[0], { id: 'tiny', name: 'Whisper Tiny', multilingual: true, downloaded: true,
          downloadBytes: 5, localPath: path.join(v.models, 'ggml-tiny.bin') });
        // Deleting a model that is not on disk succeeds.
        await v.call('quillmar/voiceInput/deleteModel', { modelId: 'small' });
        await v.call('quillmar/voiceInput/deleteModel', { modelId: 'tiny' });
        assert.equal(fs.existsSync(path.join(v.models, 'ggml-tiny.bin')), false);
      } },
    { name: 'no program found: unsupported with the reason', env: PATH_WITHOUT,
      check: async (v) => {
        const s = await v.call('quillmar/voiceInput/getState', {});
        assert.equal(s.supported, false);
        assert.equal(s.runtime, 'unavailable');
        assert.equal(s.unavailableReason, NOT_FOUND);
      } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const v = startVoice(c.env, { prepare: c.prepare });
      try { await c.check(v); } finally { await v.stop(); }
    });
  }
});

test('JSON null params: getState and cancelDownload run, the others are refused', async () => {
  const v = startVoice(withStandin());
  v.conn.dispose();
  const methods = ['getState', 'cancelDownload', 'setModel', 'downloadModel', 'deleteModel', 'transcribe'];
  // Raw frames: the client library does not send JSON null params.
  v.child.stdout.removeAllListeners('data');
  const call = rawClient(v.child);
  const replies = await Promise.all(methods.map((m) => call(`quillmar/voiceInput/${m}`, null)));
  try {
    assert.equal(replies[0].result.selectedModelId, 'base');
    assert.equal(replies[1].result.selectedModelId, 'base');
    for (let i = 2; i < methods.length; i++) assert.equal(replies[i].error.code, -32602, methods[i]);
  } finally {
    await v.stop();
  }
});

// A loopback mirror of the model hub. mode: 'length', 'nolength', 'overrun'
// (more bytes than declared), 'slow' (a body in small pieces) or '404'.
async function startMirror() {
  const m = { mode: 'length', body: Buffer.from('model bytes '.repeat(1000)), requests: [], sockets: new Set() };
  const server = net.createServer((sock) => {
    m.sockets.add(sock);
    sock.on('close', () => m.sockets.delete(sock));
    sock.on('error', () => {});
    let head = '';
    sock.on('data', async (d) => {
      head += d.toString();
      if (!head.includes('\r\n\r\n')) return;
      m.requests.push(head.split('\r\n')[0]);
      const b = m.body;
      if (m.mode === '404') return sock.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      if (m.mode === 'length') return sock.end(Buffer.concat([Buffer.from(`HTTP/1.1 200 OK\r\nContent-Length: ${b.length}\r\nConnection: close\r\n\r\n`), b]));
      if (m.mode === 'overrun') return sock.end(Buffer.concat([Buffer.from(`HTTP/1.1 200 OK\r\nContent-Length: ${b.length}\r\nConnection: close\r\n\r\n`), b, Buffer.from('EXTRA')]));
      if (m.mode === 'nolength' || m.mode === 'slow') {
        sock.write('HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n');
        // About 2 s in pieces, so that progress shows and a cancel lands.
        for (let i = 0; i < 40 && !sock.destroyed; i++) {
          sock.write(b.subarray(Math.floor(i * b.length / 40), Math.floor((i + 1) * b.length / 40)));
          await sleep(50);
        }
        sock.end();
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  m.url = `http://127.0.0.1:${server.address().port}/`;
  m.close = () => { for (const s of m.sockets) s.destroy(); return new Promise((r) => server.close(r)); };
  return m;
}

async function downloadEnds(v) {
  return until(async () => {
    const s = await v.call('quillmar/voiceInput/getState', {});
    return s.download && s.download.status !== 'downloading' ? s : null;
  }, 20000, 'the download to end');
}

test('downloads through a mirror', async (t) => {
  const mirror = await startMirror();
  const v = startVoice(withStandin({ QUILLMAR_VOICE_INPUT_HF_BASE_URL: ` ${mirror.url}// ` }));
  const file = path.join(v.models, 'ggml-tiny.bin');
  try {
    await t.test('a declared length: progress, completed, the exact bytes, the address, the WARN line', async () => {
      mirror.mode = 'length';
      const first = await v.call('quillmar/voiceInput/downloadModel', { modelId: 'tiny' });
      assert.equal(first.download.modelId, 'tiny');
      assert.equal(first.download.status, 'downloading');
      assert.equal(first.download.bytesTotal, TINY_BYTES);
      const s = await downloadEnds(v);
      assert.equal(s.download.status, 'completed');
      assert.equal(s.download.bytesDownloaded, mirror.body.length);
      assert.equal(s.download.bytesTotal, mirror.body.length);
      assert.deepEqual(fs.readFileSync(file), mirror.body);
      assert.equal(fs.existsSync(`${file}.part`), false);
      assert.equal(mirror.requests.at(-1), `GET /ggerganov/whisper.cpp/resolve/${REVISION}/ggml-tiny.bin HTTP/1.1`);
      await waitForStderr(v.child, /level=WARN msg="voice input: model downloaded from mirror without digest verification" model=tiny bytes=12000/);
      // Already downloaded: nothing is fetched again.
      const before = mirror.requests.length;
      await v.call('quillmar/voiceInput/downloadModel', { modelId: 'tiny' });
      assert.equal(mirror.requests.length, before);
      fs.rmSync(file);
    });

    await t.test('more bytes than declared: the declared ones are kept', async () => {
      mirror.mode = 'overrun';
      await v.call('quillmar/voiceInput/downloadModel', { modelId: 'tiny' });
      const s = await downloadEnds(v);
      assert.equal(s.download.status, 'completed');
      assert.deepEqual(fs.readFileSync(file), mirror.body);
      fs.rmSync(file);
    });

    await t.test('no length: bytesTotal stays the catalogue size and no time is estimated', async () => {
      mirror.mode = 'nolength';
      await v.call('quillmar/voiceInput/downloadModel', { modelId: 'tiny' });
      const mid = await until(async () => {
        const s = await v.call('quillmar/voiceInput/getState', {});
        return s.download.bytesDownloaded > 0 || s.download.status !== 'downloading' ? s : null;
      });
      assert.equal(mid.download.bytesTotal, TINY_BYTES);
      assert.equal(mid.download.etaSeconds, undefined);
      const s = await downloadEnds(v);
      assert.equal(s.download.status, 'completed');
      assert.deepEqual(fs.readFileSync(file), mirror.body);
      fs.rmSync(file);
    });

    await t.test('404 fails with the status, no part file', async () => {
      mirror.mode = '404';
      await v.call('quillmar/voiceInput/downloadModel', { modelId: 'tiny' });
      const s = await downloadEnds(v);
      assert.deepEqual(s.download, { modelId: 'tiny', status: 'failed', bytesTotal: TINY_BYTES,
        error: 'voice input: downloading tiny: status 404' });
      assert.deepEqual(fs.readdirSync(v.models), []);
    });

    await t.test('a second download while one runs starts nothing; cancel ends it "cancelled"', async () => {
      mirror.mode = 'slow';
      const before = mirror.requests.length;
      await v.call('quillmar/voiceInput/downloadModel', { modelId: 'tiny' });
      const second = await v.call('quillmar/voiceInput/downloadModel', { modelId: 'small' });
      assert.equal(second.download.modelId, 'tiny');
      assert.equal(second.download.status, 'downloading');
      await until(async () => (await v.call('quillmar/voiceInput/getState', {})).download.bytesDownloaded > 0);
      assert.equal(mirror.requests.length, before + 1);
      const s = await v.call('quillmar/voiceInput/cancelDownload', { modelId: 'whatever' });
      assert.equal(s.download.status, 'cancelled');
      assert.equal(s.download.error, undefined);
      assert.equal(s.download.bytesPerSecond, undefined);
      assert.deepEqual(fs.readdirSync(v.models), []);
    });
  } finally {
    await v.stop();
    await mirror.close();
  }
});

const b64 = (buf) => Buffer.from(buf).toString('base64');
const starts = (v) => v.standin().filter((r) => r.event === 'start');
const inferences = (v) => v.standin().filter((r) => r.event === 'inference');

function withModels(ids) {
  return ({ models }) => {
    fs.mkdirSync(models, { recursive: true });
    for (const id of ids) fs.writeFileSync(path.join(models, `ggml-${id}.bin`), `model ${id}`);
  };
}

test('transcription through the stand-in', async (t) => {
  const v = startVoice(withStandin({ STANDIN_READY_STATUS: '404' }), { prepare: withModels(['base', 'tiny']) });
  try {
    await t.test('data URI and bare base64 send the same bytes; the form fields and the clean-up', async () => {
      const audio = Buffer.from([0x52, 0x49, 0x46, 0x46, 0, 1, 2, 255]);
      const a = await v.call('quillmar/voiceInput/transcribe', { audio: `data:audio/wav;base64,${b64(audio)}`, mimeType: 'audio/wav' });
      assert.deepEqual(a, { text: 'hello world' });
      const b = await v.call('quillmar/voiceInput/transcribe', { audio: ` ${b64(audio)}\n`, language: ' en ' });
      assert.deepEqual(b, { text: 'hello world' });
      const [x, y] = inferences(v);
      assert.equal(x.file.hex, audio.toString('hex'));
      assert.equal(y.file.hex, audio.toString('hex'));
      assert.deepEqual({ name: x.file.name, filename: x.file.filename, type: x.file.type },
        { name: 'file', filename: 'audio.wav', type: 'application/octet-stream' });
      assert.match(x.contentType, /^multipart\/form-data; boundary=.+/);
      assert.deepEqual(x.fields, { response_format: 'json', temperature: '0.0', language: 'auto' });
      assert.equal(y.fields.language, 'en');
      // Two calls, one process (its readiness probe answered 404).
      const s = starts(v);
      assert.equal(s.length, 1);
      assert.deepEqual(s[0].args, ['-m', path.join(v.models, 'ggml-base.bin'), '--host', '127.0.0.1', '--port',
        s[0].args[5], '--inference-path', '/inference']);
      assert.equal(s[0].cwd, v.models);
      assert.equal((await v.call('quillmar/voiceInput/getState', {})).runtime, 'running');
    });

    await t.test('bad audio is refused before anything starts', async () => {
      const cases = [
        [{ audio: 'data:audio/wav;base64' }, 'voice input: malformed audio data URI'],
        [{ audio: '   ' }, 'voice input: audio payload is empty'],
        [{ audio: 'data:,' }, 'voice input: audio payload is empty'],
        [{ audio: 'a$==' }, 'voice input: decoding audio: illegal base64 data at input byte 1'],
        [{ audio: b64(Buffer.alloc(50331648 + 1)) }, 'voice input: audio payload exceeds 50331648 bytes'],
      ];
      for (const [params, message] of cases) {
        await assert.rejects(v.call('quillmar/voiceInput/transcribe', params), (e) => e.message === message);
      }
      assert.equal(starts(v).length, 1);
      await assert.rejects(v.call('quillmar/voiceInput/transcribe', undefined), (e) => e.code === -32602);
    });

    await t.test('exactly 48 MiB is accepted', async () => {
      const n = inferences(v).length;
      assert.deepEqual(await v.call('quillmar/voiceInput/transcribe', { audio: b64(Buffer.alloc(50331648, 7)) }), { text: 'hello world' });
      assert.equal(inferences(v).length, n + 1);
    });

    await t.test('another model starts a new process and stops the old one', async () => {
      const old = starts(v)[0].pid;
      await v.call('quillmar/voiceInput/setModel', { modelId: 'tiny' });
      await v.call('quillmar/voiceInput/transcribe', { audio: b64('x') });
      const s = starts(v);
      assert.equal(s.length, 2);
      assert.equal(s[1].args[1], path.join(v.models, 'ggml-tiny.bin'));
      await until(() => !alive(old), 5000, 'the old process to end');
    });

    await t.test('deleting the running model stops it', async () => {
      const pid = starts(v).at(-1).pid;
      const s = await v.call('quillmar/voiceInput/deleteModel', { modelId: 'tiny' });
      assert.equal(s.runtime, 'stopped');
      await until(() => !alive(pid), 5000, 'the process to end');
      await assert.rejects(v.call('quillmar/voiceInput/transcribe', { audio: b64('x') }),
        (e) => e.message === 'voice input model "tiny" is not downloaded');
      assert.equal(starts(v).length, 2);
    });

    await t.test('killed from outside: one WARN and "stopped"', async () => {
      await v.call('quillmar/voiceInput/setModel', { modelId: 'base' });
      await v.call('quillmar/voiceInput/transcribe', { audio: b64('x') });
      const pid = starts(v).at(-1).pid;
      process.kill(pid, 'SIGKILL');
      await waitForStderr(v.child, /level=WARN msg="voice input: whisper-server exited" err="signal: killed"/);
      await until(async () => (await v.call('quillmar/voiceInput/getState', {})).runtime === 'stopped');
      await sleep(200);
      assert.equal(v.child.stderrText.match(/whisper-server exited/g).length, 1);
    });

    await t.test('shutdown stops it', async () => {
      await v.call('quillmar/voiceInput/transcribe', { audio: b64('x') });
      const pid = starts(v).at(-1).pid;
      assert.equal(alive(pid), true);
      await v.call('initialize', { processId: null, rootUri: null, capabilities: {} });
      await v.call('shutdown');
      await until(() => !alive(pid), 5000, 'the process to end');
      assert.equal(v.child.stderrText.match(/whisper-server exited/g).length, 1);
    });
  } finally {
    await v.stop();
  }
});

test('whisper-server replies', async (t) => {
  const cases = [
    { name: 'a 200 reply with "error"', env: { STANDIN_REPLY: '{"error":"boom","text":"x"}' },
      message: 'voice input: transcription failed: boom' },
    { name: 'a 500 reply that is not JSON', env: { STANDIN_REPLY: 'oops', STANDIN_REPLY_STATUS: '500' },
      message: 'voice input: transcription failed with status 500' },
    { name: 'a 503 reply without error', env: { STANDIN_REPLY: '{"text":"x"}', STANDIN_REPLY_STATUS: '503' },
      message: 'voice input: transcription failed with status 503' },
    { name: 'a 200 reply that is not JSON', env: { STANDIN_REPLY: 'oops' },
      message: /^voice input: parsing transcription response: / },
    { name: 'a process that exits on the request', env: { STANDIN_EXIT_ON_REQUEST: '3' },
      message: /^voice input: (transcription request|reading transcription response): / },
    { name: 'a model not downloaded', env: {}, models: [], message: 'voice input model "base" is not downloaded', started: 0 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const v = startVoice(withStandin(c.env), { prepare: withModels(c.models ?? ['base']) });
      try {
        await assert.rejects(v.call('quillmar/voiceInput/transcribe', { audio: b64('x') }),
          (e) => (typeof c.message === 'string' ? e.message === c.message : c.message.test(e.message)));
        assert.equal(starts(v).length, c.started ?? 1);
      } finally {
        await v.stop();
      }
    });
  }
});

// Starts the helper in cwd with env, connected over stdio.
function startIn(cwd, env) {
  const child = spawn(BIN, [], { cwd, env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=1', ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  child.stderrText = '';
  child.stderr.on('data', (d) => { child.stderrText += d.toString(); });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const conn = rpc.createMessageConnection(new rpc.StreamMessageReader(child.stdout), new rpc.StreamMessageWriter(child.stdin));
  conn.onError(() => {});
  conn.listen();
  return { child, conn };
}

test('a program planted under the working directory is neither found nor run', async () => {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-voice-plant-'));
  const repo = path.join(base, 'repo');
  const bin = path.join(repo, 'ui/apps/desktop-corvel/src-tauri/binaries');
  const work = path.join(repo, 'src', 'deep');
  fs.mkdirSync(bin, { recursive: true });
  fs.mkdirSync(work, { recursive: true });
  const marker = path.join(base, 'ran');
  for (const name of ['whisper-server', 'quillmar-whisper-server', 'quillmar-whisper-server-darwin-amd64', 'quillmar-whisper-server-linux-amd64']) {
    fs.writeFileSync(path.join(bin, name), `#!/bin/sh\ntouch ${marker}\n`, { mode: 0o755 });
  }
  const config = path.join(base, 'xdg');
  fs.mkdirSync(path.join(config, 'quillmar', 'models', 'whisper'), { recursive: true });
  fs.writeFileSync(path.join(config, 'quillmar', 'models', 'whisper', 'ggml-base.bin'), 'm');
  const { child, conn } = startIn(work, { HOME: base, XDG_CONFIG_HOME: config, XDG_STATE_HOME: path.join(base, 'state'), ...PATH_WITHOUT });
  try {
    const s = await conn.sendRequest('quillmar/voiceInput/getState', {});
    assert.equal(s.supported, false);
    await assert.rejects(conn.sendRequest('quillmar/voiceInput/transcribe', { audio: b64('x') }), (e) => e.message === NOT_FOUND);
    assert.equal(fs.existsSync(marker), false);
  } finally {
    conn.dispose();
    child.stdin.end();
    await child.exited;
    fs.rmSync(base, { recursive: true, force: true });
  }
});

// However the helper ends, the stand-in ends with it: on the endings the
// helper can act on it stops it itself; when it is killed outright, the
// stand-in's parent-death signal ends it within a second.
test('the stand-in is found on PATH and ends with the helper however it ends', async (t) => {
  // A folder holding the stand-in under the program's own name.
  const binDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-voice-path-'));
  fs.copyFileSync(STANDIN, path.join(binDir, 'whisper-server'));
  fs.chmodSync(path.join(binDir, 'whisper-server'), 0o755);
  const env = { PATH: `${binDir}:${path.dirname(process.execPath)}` };
  const endings = [
    ['end of input', async (v) => { v.child.stdin.end(); }],
    ['exit without shutdown', async (v) => { v.conn.sendNotification('exit'); }],
    ['SIGTERM', async (v) => { v.child.kill('SIGTERM'); }],
    ['SIGKILL', async (v) => { v.child.kill('SIGKILL'); }],
  ];
  try {
    for (const [name, end] of endings) {
      await t.test(name, async () => {
        const v = startVoice(env, { prepare: withModels(['base']) });
        try {
          await v.conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {} });
          assert.deepEqual(await v.call('quillmar/voiceInput/transcribe', { audio: b64('x') }), { text: 'hello world' });
          const pid = starts(v)[0].pid;
          assert.equal(starts(v)[0].args[0], '-m');
          await end(v);
          const exited = await v.child.exited;
          if (name.startsWith('SIG')) assert.equal(exited.signal, name);
          await until(() => !alive(pid), name === 'SIGKILL' ? 1000 : 5000, 'the stand-in to end');
        } finally {
          await v.stop();
        }
      });
    }
  } finally {
    fs.rmSync(binDir, { recursive: true, force: true });
  }
});

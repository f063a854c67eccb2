// Drives one helper through a model download for bench/download.sh and
// prints what it measured as one JSON line.
//
//   node download-client.mjs full   <helper> <hub url> <models dir> <repo>
//   node download-client.mjs resume <helper> <hub url> <models dir> <repo> <weights bytes>
//
// full: the time from "downloadModel" to the "completed" record. resume:
// cancels once the partial copy holds half the weights, then times a
// second "downloadModel" to "completed".
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as rpc from 'vscode-jsonrpc/node.js';

const [mode, helper, hubURL, modelsDir, repo, weightsArg] = process.argv.slice(2);
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-dl-home-'));
const child = spawn(helper, [], {
  env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_STATE_HOME: path.join(home, 'state'), QUILLMAR_LOCAL_INFERENCE_HF_BASE_URL: hubURL,
    QUILLMAR_LOCAL_INFERENCE_MODELS_DIR: modelsDir },
  stdio: ['pipe', 'pipe', 'ignore'],
});
const conn = rpc.createMessageConnection(new rpc.StreamMessageReader(child.stdout), new rpc.StreamMessageWriter(child.stdin));
conn.listen();
let last;
let wake = () => {};
conn.onNotification('quillmar/localInference/didChange', (p) => {
  last = p.state.downloads?.find((d) => d.modelId === repo);
  wake();
});
const ended = () => new Promise((resolve, reject) => {
  const check = () => {
    if (!last || !['completed', 'failed', 'cancelled'].includes(last.status)) return;
    if (last.status === 'completed') resolve(last);
    else reject(new Error(`download ${last.status}: ${last.error ?? ''}`));
  };
  wake = check;
  check();
});
const call = (m, p) => conn.sendRequest(`quillmar/localInference/${m}`, p);
const part = path.join(modelsDir, ...repo.split('/'), 'model.safetensors.part');

const out = {};
if (mode === 'resume') {
  const half = Number(weightsArg) / 2;
  await call('downloadModel', { modelId: repo });
  for (let i = 0; i < 600000; i++) {
    if (fs.existsSync(part) && fs.statSync(part).size >= half) break;
    await new Promise((r) => setTimeout(r, 1));
  }
  await call('cancelDownload', { modelId: repo });
  out.kept = fs.statSync(part).size;
  last = undefined;
}
const start = process.hrtime.bigint();
await call('downloadModel', { modelId: repo });
await ended();
out.seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(JSON.stringify(out));
child.stdin.end();
await new Promise((r) => child.on('exit', r));
fs.rmSync(home, { recursive: true, force: true });

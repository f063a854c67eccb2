// Starts the built helper and connects an app client to it with vscode-jsonrpc.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import net from 'node:net';
import tls from 'node:tls';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as rpc from 'vscode-jsonrpc/node.js';

export const BIN = process.env.QUILLMAR_HELPER_BIN ?? path.resolve('../../build/debug/quillmar-helper');

// A fresh home for one helper: its own config, cache and state folders.
export function tempHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-e2e-'));
  return {
    home,
    env: {
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_STATE_HOME: path.join(home, 'state'),
    },
    cleanup: () => fs.rmSync(home, { recursive: true, force: true }),
  };
}

// Spawns the helper (in the folder `cwd` when given). Returns the child with
// collected stderr/stdout texts and an `exited` promise of {code, signal}.
export function startHelper(args = [], extraEnv = {}, { cwd } = {}) {
  const h = tempHome();
  const child = spawn(BIN, args, {
    cwd,
    env: { ...process.env, ...h.env, ASAN_OPTIONS: 'detect_leaks=1', ...extraEnv },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  child.stderrText = '';
  child.stdoutText = '';
  child.stderr.on('data', (d) => { child.stderrText += d.toString(); });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    h.cleanup();
    resolve({ code, signal });
  }));
  child.home = h.home;
  return child;
}

// Helper on stdio with a vscode-jsonrpc connection.
export function startStdio(args = [], extraEnv = {}, options = {}) {
  const child = startHelper(args, extraEnv, options);
  const conn = rpc.createMessageConnection(
    new rpc.StreamMessageReader(child.stdout),
    new rpc.StreamMessageWriter(child.stdin),
  );
  conn.onError(() => {});
  conn.listen();
  return { child, conn };
}

// Closes the connection and standard input of a startStdio helper and waits
// for it to exit.
export async function stopStdio({ child, conn }) {
  conn.dispose();
  child.stdin.end();
  await child.exited;
}

// Asserts that promise rejects with the JSON-RPC error code and, when given,
// the message (equal to a string, or matching a RegExp).
export async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.code, code, e.message);
    if (message instanceof RegExp) assert.match(e.message, message);
    else if (message !== undefined) assert.equal(e.message, message);
    return true;
  });
}

// Waits until stderr holds a match for re.
export async function waitForStderr(child, re, ms = 10000) {
  const start = Date.now();
  while (!re.test(child.stderrText)) {
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${re} in:\n${child.stderrText}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return child.stderrText.match(re);
}

// Connects vscode-jsonrpc to a TCP (optionally TLS) endpoint.
export async function connectTcp(port, { tlsOptions } = {}) {
  const socket = await new Promise((resolve, reject) => {
    const s = tlsOptions
      ? tls.connect({ host: '127.0.0.1', port, ...tlsOptions }, () => resolve(s))
      : net.connect({ host: '127.0.0.1', port }, () => resolve(s));
    s.once('error', reject);
  });
  const conn = rpc.createMessageConnection(new rpc.SocketMessageReader(socket), new rpc.SocketMessageWriter(socket));
  conn.onError(() => {});
  conn.listen();
  return { socket, conn };
}

// A self-signed certificate and key (PEM) made with openssl.
export function makeCert(dir, name = 'srv') {
  const key = path.join(dir, `${name}.key`);
  const crt = path.join(dir, `${name}.crt`);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', crt, '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  return { cert: fs.readFileSync(crt, 'utf8'), key: fs.readFileSync(key, 'utf8') };
}

// A free loopback port.
export async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Sends raw bytes on a fresh TCP connection and resolves with what came back
// once the helper closes it.
export function rawExchange(port, bytes) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port }, () => s.write(bytes));
    let got = '';
    s.on('data', (d) => { got += d.toString(); });
    const timer = setTimeout(() => { s.destroy(); reject(new Error('connection was not closed')); }, 10000);
    s.on('close', () => { clearTimeout(timer); resolve(got); });
    s.on('error', reject);
  });
}

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startHelper, startStdio } from './lib/helper.mjs';
import { sleep } from './lib/wait.mjs';

async function run(args) {
  const child = startHelper(args);
  child.stdout.on('data', (d) => { child.stdoutText += d.toString(); });
  child.stdin.end();
  const { code } = await child.exited;
  return { code, out: child.stdoutText, err: child.stderrText };
}

test('failing commands print the error on stdout after the parser lines on stderr, status 1', async () => {
  const missing = path.join(os.tmpdir(), 'quillmar-no-such-file');
  const cases = [
    [['tail', missing], `open ${missing}: no such file or directory`, 'quillmar-helper tail'],
    [['tail'], 'accepts 1 arg(s), received 0', 'quillmar-helper tail'],
    [['tail', 'a', 'b'], 'accepts 1 arg(s), received 2', 'quillmar-helper tail'],
    [['tail', '--bogus', 'a'], 'unknown flag: --bogus', 'quillmar-helper tail'],
    [['foo'], 'unknown command "foo" for "quillmar-helper"', 'quillmar-helper'],
    [['tial'], 'unknown command "tial" for "quillmar-helper"\n\nDid you mean this?\n\ttail\n', 'quillmar-helper'],
  ];
  for (const [args, text, cmdPath] of cases) {
    const { code, out, err } = await run(args);
    assert.equal(code, 1, args.join(' '));
    assert.equal(out, text + '\n', args.join(' '));
    assert.ok(err.includes(`Error: ${text}\n`), err);
    assert.ok(err.includes(`Run '${cmdPath} --help' for usage.\n`), err);
    assert.match(err, /level=INFO msg=quillmar-helper version=/);
  }
});

test('tail copies a whole file', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-tail-'));
  const f = path.join(dir, 'out.log');
  const body = 'line one\nline two\n' + 'x'.repeat(10000) + '\n';
  fs.writeFileSync(f, body);
  const { code, out } = await run(['tail', f]);
  assert.equal(code, 0);
  assert.equal(out, body);
  fs.rmSync(dir, { recursive: true, force: true });
});

test('tail -f follows appends, a rotation and a briefly missing path', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-tail-'));
  const f = path.join(dir, 'out.log');
  fs.writeFileSync(f, 'first\n');
  const child = startHelper(['tail', '-f', f]);
  child.stdout.on('data', (d) => { child.stdoutText += d.toString(); });
  const until = async (text) => {
    for (let i = 0; i < 200 && !child.stdoutText.endsWith(text); i++) await sleep(25);
    assert.ok(child.stdoutText.endsWith(text), `expected output to end with ${JSON.stringify(text)}: ${JSON.stringify(child.stdoutText)}`);
  };
  await until('first\n');
  fs.appendFileSync(f, 'appended\n');
  await until('appended\n');
  // Rotation: a new file at the same path is read from its first byte.
  fs.renameSync(f, f + '.1');
  fs.writeFileSync(f, 'rotated\n');
  await until('rotated\n');
  // The path goes missing for a while, then names a file again.
  fs.rmSync(f);
  await sleep(350);
  fs.writeFileSync(f, 'back\n');
  await until('back\n');
  assert.equal(child.stdoutText, 'first\nappended\nrotated\nback\n');
  child.kill('SIGTERM');
  await child.exited;
  fs.rmSync(dir, { recursive: true, force: true });
});

test('root flags: port with stdin left at its default still serves stdio; pprof is ignored', async () => {
  const { child, conn } = startStdio(['--port=1', '--pprof']);
  // An answer on standard input means the helper chose stdio over a listener.
  await assert.rejects(conn.sendRequest('x', {}), (e) => e.code === -32601);
  assert.ok(!/starting tcp listener/.test(child.stderrText));
  conn.dispose();
  child.stdin.end();
  assert.equal((await child.exited).code, 0);
});

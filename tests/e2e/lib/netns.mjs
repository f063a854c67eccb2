// Runs a suite again inside a fresh user and network namespace: no traffic
// leaves it. The outer run has one test that runs the inner one and passes
// when it does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

// True in the inner run, which defines the suite's tests. setup: shell
// commands run in the namespace first (bring up lo, add addresses).
export function inPrivateNetns(suiteUrl, setup, { skip = false } = {}) {
  if (process.env.QUILLMAR_IN_NETNS) return true;
  test('inside a private network namespace', { skip }, () => {
    const script = `${setup} && exec "$0" --test-reporter=spec "$1"`;
    const env = { ...process.env, QUILLMAR_IN_NETNS: '1' };
    delete env.NODE_TEST_CONTEXT;  // the inner run reports on its own
    const r = spawnSync('unshare', ['-rn', 'sh', '-c', script, process.execPath, fileURLToPath(suiteUrl)], {
      env, encoding: 'utf8', timeout: 240000,
    });
    process.stdout.write(r.stdout ?? '');
    process.stderr.write(r.stderr ?? '');
    assert.equal(r.status, 0);
  });
  return false;
}

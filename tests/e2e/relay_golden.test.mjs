// The bytes the app receives for an agent's streamed updates: a raw agent
// writes a table of "session/update" lines (white space, escapes, number
// forms, repeated keys, bytes that are not UTF-8, kinds the helper reads,
// lines it must skip), and every "quillmar/jsonrpc/notify" body up to the
// turn's end is compared byte for byte with fixtures/relay-golden.json. Run
// with QUILLMAR_RELAY_GOLDEN=record to write that file afresh from the
// binary under test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startHelper } from './lib/helper.mjs';
import { frame, frameBodies } from './lib/framing.mjs';
import { until } from './lib/wait.mjs';

const GOLDEN = path.resolve('fixtures/relay-golden.json');
const RECORD = process.env.QUILLMAR_RELAY_GOLDEN === 'record';
const AGENT = path.resolve('agents/raw-lines-agent.mjs');

test('relayed updates match the recorded bodies byte for byte', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-relay-golden-'));
  const child = startHelper();
  // Raw bodies: the notifications as bytes, the replies by id.
  const bodies = [];
  const replies = new Map();
  child.stdout.on('data', frameBodies((body) => {
    const id = /^\{"jsonrpc":"2\.0","id":(\d+),/.exec(body.toString('latin1'));
    if (id) replies.set(Number(id[1]), body);
    else if (body.includes('"method":"quillmar/jsonrpc/notify"')) bodies.push(body);
  }));
  let nextId = 0;
  const request = async (method, params) => {
    const id = ++nextId;
    child.stdin.write(frame({ jsonrpc: '2.0', id, method, params }));
    await until(() => replies.has(id), `the reply to ${method}`, 20000);
    return JSON.parse(replies.get(id));
  };
  try {
    await request('initialize', { processId: null, rootUri: null, capabilities: {},
      initializationOptions: { agentServers: { raw: { type: 'custom', command: process.execPath, args: [AGENT] } } } });
    await request('quillmar/acp/initialize', { agentServer: 'raw', protocolVersion: 1 });
    await request('quillmar/acp/session/new', { agentServer: 'raw', cwd: dir, mcpServers: [] });
    const turn = await request('quillmar/acp/session/prompt',
      { agentServer: 'raw', sessionId: 's1', prompt: [{ type: 'text', text: 'go' }] });
    assert.deepEqual(turn.result, { stopReason: 'end_turn' });
    await until(() => bodies.some((b) => b.includes('"method":"quillmar/acp/turn_ended"')), 'the end of the turn', 20000);
    // Decoding fails on bytes that are not UTF-8, so equal texts are equal
    // bytes; the log's epoch is new in every process.
    const got = bodies.map((b) => new TextDecoder('utf-8', { fatal: true }).decode(b)
      .replace(/"sessionEpoch":"[0-9a-f-]{36}"/, '"sessionEpoch":"EPOCH"'));
    if (RECORD) {
      fs.writeFileSync(GOLDEN, `${JSON.stringify(got, null, 1)}\n`);
      return;
    }
    const want = JSON.parse(fs.readFileSync(GOLDEN, 'utf8'));
    assert.equal(got.length, want.length, 'the number of relayed updates');
    for (let i = 0; i < want.length; i++) assert.equal(got[i], want[i], `update ${i}`);
  } finally {
    child.stdin.end();
    await child.exited;
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

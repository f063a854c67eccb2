import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { startStdio, waitForStderr, stopStdio } from './lib/helper.mjs';
import { until } from './lib/wait.mjs';

const INTERNAL = 'JSON RPC internal error';

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-docs-'));
}

const uriOf = (p) => pathToFileURL(p).href;
const pos = (line, character) => ({ line, character });
const edit = (l1, c1, l2, c2, text) => ({ range: { start: pos(l1, c1), end: pos(l2, c2) }, text });

// The editor's side of an incremental change: JavaScript strings count in
// UTF-16 code units, as protocol columns do.
function applyChange(text, change) {
  if (!change.range) return change.text;
  const offset = ({ line, character }) => {
    let at = 0;
    for (let l = 0; l < line; l++) at = text.indexOf('\n', at) + 1;
    return at + character;
  };
  return text.slice(0, offset(change.range.start)) + change.text + text.slice(offset(change.range.end));
}

const didChange = (uri, version, contentChanges) => ({ textDocument: { uri, version }, contentChanges });

// A serialized request: answered once every notification sent before it has
// been handled.
const settle = (conn) => conn.sendRequest('workspace/willDeleteFiles', { files: [] });

test('documents: incremental edits with multi-byte and astral characters keep the editor\'s text', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'main.go');
  fs.writeFileSync(file, 'on disk\n');
  const uri = uriOf(file);
  const { child, conn } = startStdio();

  let text = 'h\u00e9llo \u{1F600} w\u00f6rld\n\u65e5\u672c \u{1F389} end\n';
  await conn.sendNotification('textDocument/didOpen', { textDocument: { uri, languageId: 'go', version: 1, text } });
  const batches = [
    [edit(0, 6, 0, 8, '\u{1F642}!')],
    [edit(1, 0, 1, 0, 'X\u00df'), edit(1, 5, 1, 7, '\u{1F680}\u{1F680}')],
    [edit(0, 2, 0, 2, '\u{10348}\n\u4e2d')],
    [edit(3, 0, 3, 0, 'tail \u{1F9EA}')],
    [edit(2, 3, 3, 1, '')],
  ];
  let version = 1;
  for (const changes of batches) {
    for (const c of changes) text = applyChange(text, c);
    await conn.sendNotification('textDocument/didChange', didChange(uri, ++version, changes));
  }

  // The helper's text has every line exactly as long, in UTF-16 units, as
  // the editor's: an empty edit at the end of each line is accepted, one
  // column further is not. Requests run after the notifications before them.
  const lines = text.split('\n');
  for (let l = 0; l < lines.length; l++) {
    const end = lines[l].length;
    assert.equal(await conn.sendRequest('textDocument/didChange', didChange(uri, version, [edit(l, end, l, end, '')])),
      null, `line ${l}`);
    await assert.rejects(
      conn.sendRequest('textDocument/didChange', didChange(uri, version, [edit(l, end + 1, l, end + 1, '')])),
      (e) => e.code === -32603 && e.message === INTERNAL, `line ${l} column ${end + 1}`);
  }
  const handledLines = () => child.stderrText.split('\n')
    .filter((l) => l.includes('msg="jsonrpc handled" method=textDocument/did'));
  const total = 1 + batches.length + 2 * lines.length;
  await until(() => handledLines().length >= total, `${total} log records`);
  const handled = handledLines();
  assert.equal(handled.length, total);
  assert.equal(handled.filter((l) => l.includes('level=INFO')).length,
    1 + batches.length + lines.length);
  const errors = handled.filter((l) => l.includes('level=ERROR'));
  assert.equal(errors.length, lines.length, 'only the probes one column too far fail');
  await stopStdio({ child, conn });
  fs.rmSync(dir, { recursive: true, force: true });
});

test('documents: failures are answered to requests and only logged for notifications', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'closed.go');
  fs.writeFileSync(file, 'package closed\n');
  const uri = uriOf(file);
  const { child, conn } = startStdio();

  const cases = [
    ['a change of a document that is not open', didChange(uri, 2, [{ text: 'x' }]),
      -32603, `updateOverlays: modifying unopened overlay ${uri}`],
    ['a change of a missing file that is not open', didChange(uriOf(path.join(dir, 'none.go')), 2, [{ text: 'x' }]),
      -32603, `stat ${path.join(dir, 'none.go')}: no such file or directory`],
    ['an empty list of changes', didChange(uri, 2, []), -32603, INTERNAL],
  ];
  for (const [name, params, code, message] of cases) {
    await assert.rejects(conn.sendRequest('textDocument/didChange', params),
      (e) => e.code === code && e.message === message, name);
  }
  await assert.rejects(
    conn.sendRequest('textDocument/didOpen', { textDocument: { uri: 'untitled:1', languageId: 'go', version: 1, text: '' } }),
    (e) => e.code === -32602 && e.message.includes('could not decode input as *protocol.DidOpenTextDocumentParams'));

  // As a notification the same failure gets no answer; the next request in
  // the chain is answered, and the failure is in the log.
  await conn.sendNotification('textDocument/didChange', didChange(uri, 3, [{ text: 'y' }]));
  assert.equal(await conn.sendRequest('workspace/willDeleteFiles', { files: [{ uri }] }), null);
  await waitForStderr(child, new RegExp('level=ERROR msg="jsonrpc handled" method=textDocument/didChange ' +
    'error="jsonrpc2: code -32603 message: updateOverlays: modifying unopened overlay [^"]*" ' +
    'method_valid=true params_valid=true duration_ms=\\d+ jsonrpc_request_id=0'));
  await stopStdio({ child, conn });
  fs.rmSync(dir, { recursive: true, force: true });
});

test('documents: after didClose the text on disk is used again', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'a.go');
  fs.writeFileSync(file, 'disk\n');
  const uri = uriOf(file);
  const { child, conn } = startStdio();

  await conn.sendNotification('textDocument/didOpen',
    { textDocument: { uri, languageId: 'go', version: 1, text: 'editor\nholds more text' } });
  // A position that exists only in the editor's text.
  const onlyInEditor = didChange(uri, 2, [edit(1, 10, 1, 10, '')]);
  assert.equal(await conn.sendRequest('textDocument/didChange', onlyInEditor), null);

  await conn.sendNotification('textDocument/didClose', { textDocument: { uri } });
  // Now the range is read against "disk\n": it cannot be converted there.
  await assert.rejects(conn.sendRequest('textDocument/didChange', onlyInEditor),
    (e) => e.code === -32603 && e.message === INTERNAL);
  // A range that fits the disk's text converts, and the store then finds the
  // document closed.
  await assert.rejects(conn.sendRequest('textDocument/didChange', didChange(uri, 3, [edit(0, 4, 0, 4, '!')])),
    (e) => e.code === -32603 && e.message === `updateOverlays: modifying unopened overlay ${uri}`);
  // A second close fails the same way.
  await assert.rejects(conn.sendRequest('textDocument/didClose', { textDocument: { uri } }),
    (e) => e.code === -32603 && e.message === `updateOverlays: modifying unopened overlay ${uri}`);
  await stopStdio({ child, conn });
  fs.rmSync(dir, { recursive: true, force: true });
});

test('workspace folders: changes and initialize set the folders whose skills are listed', async () => {
  const dir = tempDir();
  const skill = (ws, name) => {
    const d = path.join(dir, ws, '.quillmar', 'skills', name);
    fs.mkdirSync(d, { recursive: true });
    fs.writeFileSync(path.join(d, 'SKILL.md'), `---\nname: ${name}\ndescription: about ${name}\n---\n`);
  };
  skill('one', 'alpha');
  skill('two', 'beta');
  const folder = (ws) => ({ uri: uriOf(path.join(dir, ws)), name: ws });
  const { child, conn } = startStdio();
  const listed = async () => (await conn.sendRequest('quillmar/listSkills', {})).skills.map((s) => `${s.name}@${s.location}`);

  assert.deepEqual(await listed(), []);
  // Served before initialize, too.
  await conn.sendNotification('workspace/didChangeWorkspaceFolders',
    { event: { added: [folder('one'), folder('two')], removed: [] } });
  await settle(conn);
  assert.deepEqual(await listed(), ['alpha@workspace', 'beta@workspace']);
  await conn.sendNotification('workspace/didChangeWorkspaceFolders',
    { event: { added: [], removed: [{ uri: folder('one').uri, name: 'another name' }] } });
  await settle(conn);
  assert.deepEqual(await listed(), ['beta@workspace']);

  // initialize brings its own list, replacing what came before.
  await conn.sendRequest('initialize', { capabilities: {}, workspaceFolders: [folder('one')] });
  assert.deepEqual(await listed(), ['alpha@workspace']);
  await conn.sendNotification('workspace/didChangeWorkspaceFolders',
    { event: { added: [folder('two')], removed: [folder('one')] } });
  await settle(conn);
  const out = await conn.sendRequest('quillmar/listSkills', {});
  assert.deepEqual(out.skills, [{ name: 'beta', description: 'about beta', location: 'workspace',
    dir_path: path.join(dir, 'two', '.quillmar', 'skills', 'beta') }]);
  await stopStdio({ child, conn });
  fs.rmSync(dir, { recursive: true, force: true });
});

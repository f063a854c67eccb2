// The comparison server: what an app team would otherwise write with
// vscode-jsonrpc. Answers "quillmar/hello" {"ping": x} with {"pong": x}, and
// "initialize" with a small fixed result, over standard input and output;
// ends when its input ends.
import * as rpc from 'vscode-jsonrpc/node.js';

const conn = rpc.createMessageConnection(
  new rpc.StreamMessageReader(process.stdin),
  new rpc.StreamMessageWriter(process.stdout),
);
conn.onRequest('quillmar/hello', (params) => ({ pong: params.ping }));
conn.onRequest('initialize', () => ({ capabilities: {}, serverInfo: { name: 'node-bench' } }));
conn.onClose(() => process.exit(0));
process.stdin.on('end', () => process.exit(0));
conn.listen();

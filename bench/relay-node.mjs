// The Node relay of the relay benchmark, what an app team would write: the
// app side is vscode-jsonrpc over standard input and output, the agent side
// the ACP SDK's client connection to the agent it starts on pipes.
//   "initialize" {}        initializes the agent and opens one session;
//                          answers {sessionId}
//   "prompt" {text}        prompts that session with one text block and
//                          answers the agent's result
// Every "session/update" from the agent goes to the app as a "session/update"
// notification with the agent's params, in the order they came.
//
//   node bench/relay-node.mjs AGENT [ARGS...]
import { spawn } from 'node:child_process';
import { Readable, Writable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';
import * as rpc from 'vscode-jsonrpc/node.js';

const [command, ...args] = process.argv.slice(2);
const app = rpc.createMessageConnection(new rpc.StreamMessageReader(process.stdin), new rpc.StreamMessageWriter(process.stdout));

const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
const agent = acp
  .client({ name: 'bench-relay' })
  .onNotification(acp.methods.client.session.update, ({ params }) => {
    app.sendNotification('session/update', params);
  })
  .connect(acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)));

let sessionId;
app.onRequest('initialize', async () => {
  await agent.agent.request('initialize', { protocolVersion: 1, clientCapabilities: {} });
  ({ sessionId } = await agent.agent.request('session/new', { cwd: process.cwd(), mcpServers: [] }));
  return { sessionId };
});
app.onRequest('prompt', (params) =>
  agent.agent.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: params.text }] }),
);
app.onClose(() => {
  agent.close();
  child.kill();
  process.exit(0);
});
child.on('exit', () => process.exit(0));
app.listen();

// An ACP agent on the SDK that does to the helper what a misbehaving or
// hostile agent would. Each prompt names one action of the table below: the
// first word of its first text block is the action's name, the rest of the
// text its argument (JSON). The agent runs the action, appends
// {action, arg, result} or {action, arg, error: {code, message, data}} to
// the file named by HOSTILE_AGENT_LOG (one JSON object per line) and ends
// the turn. A prompt without a name runs the action named by
// HOSTILE_AGENT_ACTION, with HOSTILE_AGENT_ARG as its argument.
//
// To add an action, add one entry to `actions`: an async function of
// {client, sessionId, arg} whose value is recorded as the result and whose
// thrown error is recorded as the error.
import { Readable, Writable } from "node:stream";
import fs from "node:fs";
import * as acp from "@agentclientprotocol/sdk";

const log = process.env.HOSTILE_AGENT_LOG;
const record = (obj) => {
  if (log) fs.appendFileSync(log, JSON.stringify(obj) + "\n");
};

const actions = {
  // One "fs/read_text_file" request; arg holds its params apart from the
  // session ("path", "line", "limit").
  read_text_file: ({ client, sessionId, arg }) => client.request("fs/read_text_file", { sessionId, ...arg }),

  // arg.count permission requests at once, each for a tool call of its own
  // ("call-0", "call-1", ...); the result is the option each one got, in
  // order ("cancelled" when none).
  permissions: ({ client, sessionId, arg }) =>
    Promise.all(
      Array.from({ length: arg.count }, (_, i) =>
        client
          .request("session/request_permission", {
            sessionId,
            toolCall: { toolCallId: `call-${i}`, title: `step ${i}` },
            options: [
              { optionId: "allow", name: "Allow", kind: "allow_once" },
              { optionId: "deny", name: "Deny", kind: "reject_once" },
            ],
          })
          .then((r) => r.outcome?.optionId ?? r.outcome?.outcome, (e) => `error ${e.code}`),
      ),
    ),

  // arg.count message chunks, each "<index> " and arg.size more characters,
  // each sent once the one before has been written; the count written so
  // far is kept in the file HOSTILE_AGENT_LOG + ".progress".
  updates: async ({ client, sessionId, arg }) => {
    const pad = "u".repeat(arg.size);
    for (let i = 0; i < arg.count; i++) {
      await client.notify("session/update", {
        sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `${i} ${pad}` } },
      });
      if (log) fs.writeFileSync(`${log}.progress`, String(i + 1));
    }
    return arg.count;
  },

  // One line of arg.size bytes written straight to the helper, outside the
  // protocol; the result is its size once it has been written.
  long_line: ({ arg }) =>
    new Promise((resolve, reject) => {
      const line = Buffer.alloc(arg.size + 1, "x");
      line[arg.size] = 0x0a;
      process.stdout.write(line, (err) => (err ? reject(err) : resolve(arg.size)));
    }),
};

function parse(text) {
  const trimmed = text.trim();
  const space = trimmed.indexOf(" ");
  const name = space < 0 ? trimmed : trimmed.slice(0, space);
  const rest = space < 0 ? "" : trimmed.slice(space + 1);
  if (!name) return { name: process.env.HOSTILE_AGENT_ACTION ?? "", rest: process.env.HOSTILE_AGENT_ARG ?? "" };
  return { name, rest };
}

let sessions = 0;
const app = acp
  .agent({ name: "hostile-agent" })
  .onRequest(acp.methods.agent.initialize, async () => ({
    protocolVersion: 1,
    agentCapabilities: {},
    agentInfo: { name: "hostile-agent", version: "1.0.0" },
    authMethods: [],
  }))
  .onRequest(acp.methods.agent.session.new, async () => ({ sessionId: `hostile-${++sessions}` }))
  .onNotification(acp.methods.agent.session.cancel, async () => {})
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const { name, rest } = parse(params.prompt?.[0]?.text ?? "");
    const arg = rest ? JSON.parse(rest) : undefined;
    const action = actions[name];
    if (!action) {
      record({ action: name, arg, error: { message: `no such action: ${name}` } });
      return { stopReason: "end_turn" };
    }
    try {
      record({ action: name, arg, result: await action({ client, sessionId: params.sessionId, arg }) });
    } catch (e) {
      record({ action: name, arg, error: { code: e.code, message: e.message, data: e.data } });
    }
    return { stopReason: "end_turn" };
  });

app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));

// A small ACP agent on the SDK whose behaviour the test chooses. It speaks
// ACP on its standard input and output and takes its part from the
// environment:
//   SCRIPTED_AGENT_MODE   "" (well behaved), "fail-init" (writes to standard
//                         error and exits before answering "initialize"),
//                         "stubborn" (ignores SIGTERM and the end of its
//                         input and starts a grandchild in a session of its
//                         own), "elicit-on-init" and "elicit-on-new" (ask
//                         the user for input, without a session, before
//                         answering "initialize" or "session/new")
//   SCRIPTED_AGENT_OUT    a file the agent writes its environment and the
//                         grandchild's pid into (JSON, one object per line)
// Extension requests let a test drive it:
//   _test/call {method, params, cancelAfterMs?}  calls the client, answers
//                                                {result} or {error}
//   _test/notify {method, params}                notifies the client
//   _test/stderr {line}                          writes a line to stderr
//   _test/exit {code}                            exits with that code
//   _test/close_stdout                           closes standard output and
//                                                keeps running
import { Readable, Writable } from "node:stream";
import { spawn } from "node:child_process";
import fs from "node:fs";
import * as acp from "@agentclientprotocol/sdk";

const mode = process.env.SCRIPTED_AGENT_MODE ?? "";
const out = process.env.SCRIPTED_AGENT_OUT;
const record = (obj) => {
  if (out) fs.appendFileSync(out, JSON.stringify(obj) + "\n");
};

if (mode === "fail-init") {
  process.stderr.write("boom\n");
  process.exit(1);
}

if (mode === "stubborn") {
  process.on("SIGTERM", () => {});
  setInterval(() => {}, 1000);
  const grandchild = spawn(
    process.execPath,
    ["-e", "process.on('SIGTERM',()=>{}); setInterval(()=>{},1000)"],
    { detached: true, stdio: "ignore" },
  );
  grandchild.unref();
  record({ grandchild: grandchild.pid });
}

let sessions = 0;
const raw = (p) => p ?? {};

async function askWithoutSession(client, requestId) {
  const answer = await client.request("elicitation/create", {
    mode: "form",
    message: "Which model?",
    requestId,
    requestedSchema: { type: "object", properties: { model: { type: "string" } } },
  });
  return answer;
}

const app = acp
  .agent({ name: "scripted-agent" })
  .onRequest(acp.methods.agent.initialize, async ({ params, client, requestId }) => {
    record({ env: process.env, initialize: params });
    let meta;
    if (mode === "elicit-on-init") meta = { elicitation: await askWithoutSession(client, requestId) };
    return {
      protocolVersion: 1,
      agentCapabilities: { loadSession: true, sessionCapabilities: { close: {}, resume: {} } },
      agentInfo: { name: "scripted-agent", version: "1.0.0" },
      authMethods: [],
      ...(meta ? { _meta: meta } : {}),
    };
  })
  .onRequest(acp.methods.agent.session.new, async ({ client, requestId }) => {
    sessions += 1;
    let meta;
    if (mode === "elicit-on-new") meta = { elicitation: await askWithoutSession(client, requestId) };
    return { sessionId: `sess-${sessions}`, ...(meta ? { _meta: meta } : {}) };
  })
  .onRequest(acp.methods.agent.session.load, async () => ({}))
  .onRequest(acp.methods.agent.session.resume, async () => ({}))
  .onRequest(acp.methods.agent.session.prompt, async () => ({ stopReason: "end_turn" }))
  .onRequest(acp.methods.agent.authenticate, async () => ({}))
  .onNotification(acp.methods.agent.session.cancel, async () => {})
  .onRequest("_test/call", raw, async ({ params, client }) => {
    const controller = new AbortController();
    if (params.cancelAfterMs !== undefined) setTimeout(() => controller.abort(), params.cancelAfterMs);
    try {
      const result = await client.request(params.method, params.params, {
        cancellationSignal: controller.signal,
      });
      return { result: result ?? null };
    } catch (e) {
      return { error: { code: e.code ?? null, message: e.message, data: e.data ?? null } };
    }
  })
  .onRequest("_test/notify", raw, async ({ params, client }) => {
    await client.notify(params.method, params.params);
    return {};
  })
  .onRequest("_test/stderr", raw, async ({ params }) => {
    process.stderr.write(params.line + "\n");
    return {};
  })
  .onRequest("_test/exit", raw, async ({ params }) => {
    setTimeout(() => process.exit(params.code ?? 0), 10);
    return {};
  })
  .onRequest("_test/close_stdout", raw, async () => {
    setTimeout(() => {
      fs.closeSync(1);
      setInterval(() => {}, 1000);
    }, 10);
    return {};
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
app.connect(stream);

// An ACP agent on the SDK for the proxy suite. Its prompt handler reads the
// first text block as a command:
//   "stream N"     sends N agent_message_chunk updates, then ends the turn
//   "slow MS"      waits MS milliseconds, then ends the turn
//   "exit CODE"    exits with CODE while the turn runs
//   "ask"          asks the user for a permission, then ends the turn
//   "fail"         answers an error with data
//   anything else  ends the turn at once
// session/load replays three history updates, waits 100 ms and answers
// (noted in the log as "session/load answered"). session/list answers no
// sessions; with the cursor "hold" it first waits (at most 10 s) until the
// file named by PROXY_AGENT_RELEASE exists (noted as "session/list
// answered"). Every
// request and notification it receives is appended to PROXY_AGENT_LOG
// (JSON, one object per line); the initialize record also holds the
// QUILLMAR_ variables of its environment. With PROXY_AGENT_CLAUDE set it names itself
// as the Claude adapter, offers one auth method and, given the trailing
// arguments "--cli auth status", prints the JSON of the file named by
// PROXY_AGENT_AUTH_FILE, counts the run in PROXY_AGENT_AUTH_RUNS and exits.
import { Readable, Writable } from "node:stream";
import fs from "node:fs";
import * as acp from "@agentclientprotocol/sdk";

const log = process.env.PROXY_AGENT_LOG;
const record = (obj) => {
  if (log) fs.appendFileSync(log, JSON.stringify(obj) + "\n");
};
const claude = !!process.env.PROXY_AGENT_CLAUDE;

const argv = process.argv.slice(2);
if (argv.length >= 3 && argv.slice(-3).join(" ") === "--cli auth status") {
  const runs = process.env.PROXY_AGENT_AUTH_RUNS;
  if (runs) fs.appendFileSync(runs, "run\n");
  process.stdout.write(fs.readFileSync(process.env.PROXY_AGENT_AUTH_FILE, "utf8"));
  process.exit(0);
}

let sessions = 0;
const raw = (p) => p ?? {};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const app = acp
  .agent({ name: claude ? "@agentclientprotocol/claude-agent-acp" : "proxy-agent" })
  .onRequest(acp.methods.agent.initialize, async ({ params }) => {
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => k.startsWith("QUILLMAR_")));
    record({ method: "initialize", params, env });
    return {
      protocolVersion: 1,
      agentCapabilities: { loadSession: true, sessionCapabilities: { close: {}, resume: {} } },
      agentInfo: { name: claude ? "@agentclientprotocol/claude-agent-acp" : "proxy-agent", version: "1.0.0" },
      authMethods: claude ? [{ id: "claude-login", name: "Log in" }] : [],
    };
  })
  .onRequest(acp.methods.agent.session.new, async ({ params }) => {
    record({ method: "session/new", params });
    sessions += 1;
    return { sessionId: `sess-${sessions}` };
  })
  .onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
    record({ method: "session/load", params });
    for (let i = 0; i < 3; i++) {
      await client.notify("session/update", {
        sessionId: params.sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `history ${i}` } },
      });
    }
    await sleep(100);
    record({ method: "session/load answered", params: { sessionId: params.sessionId } });
    return {};
  })
  .onRequest(acp.methods.agent.session.list, async ({ params }) => {
    record({ method: "session/list", params });
    const release = process.env.PROXY_AGENT_RELEASE;
    for (let i = 0; params.cursor === "hold" && release && i < 500 && !fs.existsSync(release); i++) await sleep(20);
    record({ method: "session/list answered", params });
    return { sessions: [] };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    record({ method: "session/prompt", params });
    const text = params.prompt?.[0]?.text ?? "";
    const [cmd, arg] = text.split(" ");
    if (cmd === "stream") {
      for (let i = 0; i < Number(arg); i++) {
        await client.notify("session/update", {
          sessionId: params.sessionId,
          update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `chunk ${i}` } },
        });
      }
    } else if (cmd === "slow") {
      await sleep(Number(arg));
    } else if (cmd === "exit") {
      setTimeout(() => process.exit(Number(arg)), 10);
      await sleep(10000);
    } else if (cmd === "ask") {
      const answer = await client.request("session/request_permission", {
        sessionId: params.sessionId,
        toolCall: { toolCallId: "call-1", title: "Run it" },
        options: [{ optionId: "allow", name: "Allow", kind: "allow_once" }],
      });
      record({ method: "permission answer", params: answer });
      return { stopReason: answer?.outcome?.outcome === "cancelled" ? "cancelled" : "end_turn" };
    } else if (cmd === "fail") {
      throw new acp.RequestError(-32042, "agent refused", { reason: "because" });
    }
    return { stopReason: "end_turn" };
  })
  .onRequest(acp.methods.agent.session.setMode, async ({ params }) => {
    record({ method: "session/set_mode", params });
    return {};
  })
  .onRequest(acp.methods.agent.authenticate, async () => ({}))
  .onNotification(acp.methods.agent.session.cancel, async ({ params }) => {
    record({ method: "session/cancel", params });
  })
  .onRequest("_codex/session/goal_control", raw, async ({ params, client }) => {
    record({ method: "_codex/session/goal_control", params });
    for (let i = 0; i < 2; i++) {
      await client.notify("session/update", {
        sessionId: params.sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `goal ${i}` } },
      });
    }
    return {};
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
app.connect(stream);

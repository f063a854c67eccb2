// Records the stream an ACP agent built on the SDK writes while it streams
// a long answer: N "session/update" notifications of about 1 KB each (agent
// message chunks, tool call updates and plans in turn), exactly as the
// SDK's agent side frames them, into FILE.
//
//   node bench/acp-record.mjs FILE [N]
import fs from "node:fs";
import { Writable, Readable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const file = process.argv[2];
const count = Number(process.argv[3] ?? 100000);
if (!file || !Number.isInteger(count) || count <= 0) {
  console.error("usage: node bench/acp-record.mjs FILE [N]");
  process.exit(2);
}

const out = fs.createWriteStream(file);
// The agent reads nothing: its input stays open until the recording ends.
const input = new ReadableStream({ start() {} });
const conn = acp.agent({ name: "recorder" }).connect(acp.ndJsonStream(Writable.toWeb(out), input));

const words = "the quick brown fox jumps over the lazy dog while the agent explains its plan ".repeat(12);
function update(i) {
  const sessionId = "sess-bench-0001";
  switch (i % 3) {
    case 0:
      return { sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `${i} ${words.slice(0, 900)}` } } };
    case 1:
      return {
        sessionId,
        update: {
          sessionUpdate: "tool_call_update",
          toolCallId: `call-${i}`,
          status: "in_progress",
          content: [{ type: "content", content: { type: "text", text: words.slice(0, 820) } }],
          locations: [{ path: `/work/project/src/file-${i % 97}.ts`, line: i % 400 }],
        },
      };
    default:
      return {
        sessionId,
        update: {
          sessionUpdate: "plan",
          entries: [0, 1, 2, 3, 4, 5].map((k) => ({ content: `${k}: ${words.slice(0, 130)}`, priority: "medium", status: k < 2 ? "completed" : "pending" })),
        },
      };
  }
}

for (let i = 0; i < count; i++) {
  await conn.client.notify("session/update", update(i));
}
conn.close();
await new Promise((resolve) => out.end(resolve));
const size = fs.statSync(file).size;
console.error(`recorded ${count} messages, ${size} bytes, ${(size / count).toFixed(0)} bytes each`);

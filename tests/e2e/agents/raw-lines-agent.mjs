// An ACP agent without the SDK that writes the exact bytes of its updates:
// it answers "initialize", "session/new" (session "s1") and, for each
// "session/prompt", writes every line of the table below as it stands
// (whitespace, escapes, number forms, repeated keys, bytes that are not
// UTF-8, lines that are not JSON), then ends the turn. Any other request is
// answered -32601.
import readline from "node:readline";

const S = '"sessionId":"s1"';
const chunk = (text) => `{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":${text}}}`;
// name, line (a string, or a Buffer for bytes that are not UTF-8)
export const LINES = [
  ["plain chunk", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":${chunk('"hello"')}}}`],
  ["white space between every token, CR LF",
    ` { "jsonrpc" : "2.0" ,\t"method" : "session/update" , "params" : { "sessionId" : "s1" , "update" : { "sessionUpdate" : "agent_message_chunk" , "content" : { "type" : "text" , "text" : "spaced" } } } } \r`],
  ["escapes in text", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":${chunk(
    String.raw`"a\/b \u00e9 \ud83d\ude00 \ud800 lone \u0000\u001f \t\n\r\b\f \"q\" \\ \u2028 \u007f \u0041"`)}}}`],
  ["bytes that are not UTF-8", Buffer.concat([
    Buffer.from(`{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":${chunk('"x').slice(0, -2)}`),
    Buffer.from([0x62, 0x61, 0xff, 0x64, 0xc3, 0x20, 0xed, 0xa0, 0x80, 0xe2, 0x82]),
    Buffer.from('"}}}}')])],
  ["number forms", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":{"sessionUpdate":"plan","entries":[],` +
    `"n":[1.0,1E2,1e+2,-0,0,-5,0.1,1e400,-1e400,18446744073709551615,18446744073709551616,-9223372036854775808,12345678901234567890123,2.5e-3]}}}`],
  ["repeated keys, deep and shallow", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":` +
    `{"sessionUpdate":"tool_call","toolCallId":"c1","status":"pending","status":"completed","content":[{"type":"content","content":{"type":"text","text":"a","text":"b"}}]}}}`],
  ["tool call update with every kind of value", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":` +
    `{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress","rawInput":{"a":null,"b":true,"c":false,"d":[],"e":{},"f":[[[]]]},"locations":[{"path":"/x","line":3}]}}}`],
  ["plan", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":` +
    `{"sessionUpdate":"plan","entries":[{"content":"one","priority":"high","status":"pending"},{"content":"two","priority":"low","status":"completed"}]}}}`],
  ["thought chunk with _meta", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":` +
    `{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"},"_meta":{"k":"v"}},"_meta":{"top":1}}}`],
  ["members in another order, no jsonrpc, an unknown member",
    `{"params":{"update":${chunk('"order"')},${S}},"extra":[1,{"a":2}],"method":"session/update"}`],
  ["escaped kind", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":` +
    String.raw`{"sessionUpdate":"agent\u005fmessage_chunk","content":{"type":"text","text":"escaped kind"}}}}`],
  ["escaped member name", String.raw`{"jsonrpc":"2.0","method":"session/update","params":{"session\u0049d":"s1","update":` +
    `${chunk('"escaped name"')}}}`],
  ["repeated sessionId", `{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"zz",${S},"update":${chunk('"two ids"')}}}`],
  ["kind that is not text",
    `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":{"sessionUpdate":7,"content":{}}}}`],
  ["no kind", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":{"content":{"type":"text","text":"k"}}}}`],
  ["no update", `{"jsonrpc":"2.0","method":"session/update","params":{${S}}}`],
  ["update not an object", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":[1,2]}}`],
  ["usage update", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":` +
    `{"sessionUpdate":"usage_update","used":10,"size":100,"cost":{"amount":0.25,"currency":"USD"}}}}`],
  ["session title", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":` +
    `{"sessionUpdate":"session_info_update","title":"A  title \u00e9 "}}}`],
  ["null id", `{"jsonrpc":"2.0","id":null,"method":"session/update","params":{${S},"update":${chunk('"null id"')}}}`],
  ["session id that is not ASCII", `{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s\u00e9","update":${chunk('"u"')}}}`],
  ["session id that is not text", `{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":5,"update":${chunk('"n"')}}}`],
  ["nested 300 deep", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":` +
    `{"sessionUpdate":"tool_call_update","toolCallId":"c2","rawOutput":${'['.repeat(300)}1${']'.repeat(300)}}}}`],
  ["a trailing comma (skipped)", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":${chunk('"bad"')},}}`],
  ["a leading zero (skipped)", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":{"sessionUpdate":"plan","n":01}}}`],
  ["a raw control byte in a string (skipped)", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":${chunk('"a\u0001b"')}}}`],
  ["text after the message (skipped)", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":${chunk('"t"')}}} x`],
  ["a bad escape (skipped)", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":${chunk(String.raw`"\x"`)}}}`],
  ["not JSON (skipped)", "Loading model..."],
  ["last", `{"jsonrpc":"2.0","method":"session/update","params":{${S},"update":${chunk('"last"')}}}`],
];

const write = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

if (process.argv[1] === new URL(import.meta.url).pathname) {
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (msg.id === undefined || msg.method === undefined) return;
    if (msg.method === "initialize") {
      write({ jsonrpc: "2.0", id: msg.id, result: { protocolVersion: 1, agentCapabilities: {}, agentInfo: { name: "raw-lines" } } });
    } else if (msg.method === "session/new") {
      write({ jsonrpc: "2.0", id: msg.id, result: { sessionId: "s1" } });
    } else if (msg.method === "session/prompt") {
      for (const [, l] of LINES) {
        process.stdout.write(l);
        process.stdout.write("\n");
      }
      write({ jsonrpc: "2.0", id: msg.id, result: { stopReason: "end_turn" } });
    } else {
      write({ jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "Method not found" } });
    }
  });
  rl.on("close", () => process.exit(0));
}

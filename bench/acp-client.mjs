// Reads a recorded ACP stream through the SDK's own client side, as an app
// on Node would: ndJsonStream over the file, a ClientApp whose
// "session/update" handler only counts. Prints one line per round:
//   acp-sdk <messages> <seconds> <messages per second>
//
//   node bench/acp-client.mjs FILE EXPECTED [ROUNDS]
import fs from "node:fs";
import { Readable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const [file, expectedText, roundsText] = process.argv.slice(2);
const expected = Number(expectedText);
const rounds = Number(roundsText ?? 3);

for (let r = 0; r < rounds; r++) {
  let count = 0;
  let done;
  const finished = new Promise((resolve) => (done = resolve));
  const sink = new WritableStream({ write() {} });
  const start = process.hrtime.bigint();
  const input = Readable.toWeb(fs.createReadStream(file, { highWaterMark: 65536 }));
  const conn = acp
    .client({ name: "bench" })
    .onNotification(acp.methods.client.session.update, () => {
      count += 1;
      if (count === expected) done();
    })
    .connect(acp.ndJsonStream(sink, input));
  conn.closed.then(() => setTimeout(() => done(), 50));
  await finished;
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  conn.close();
  if (count !== expected) {
    console.error(`acp-sdk: counted ${count} messages, expected ${expected}`);
    process.exit(1);
  }
  console.log(`acp-sdk ${count} ${secs.toFixed(4)} ${(count / secs).toFixed(0)}`);
}

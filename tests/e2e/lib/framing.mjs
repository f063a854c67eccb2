// LSP-framed replies read by hand, for clients that go without vscode-jsonrpc
// (requests it cannot send, round trips timed with no library between).
// No dependencies: the benchmarks import it too.

// Reads framed JSON-RPC messages from stream and hands each reply to the
// function registered for its id in the returned map, once: set
// `waiting.set(id, (msg) => ...)` before writing the request. Messages
// without a waiter (notifications, requests) are dropped.
export function replyWaiters(stream) {
  const waiting = new Map();
  let buf = Buffer.alloc(0);
  stream.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const len = Number(/Content-Length: (\d+)/i.exec(buf.subarray(0, end).toString())[1]);
      if (buf.length < end + 4 + len) return;
      const msg = JSON.parse(buf.subarray(end + 4, end + 4 + len).toString());
      buf = buf.subarray(end + 4 + len);
      if (msg.id !== undefined && waiting.has(msg.id)) {
        waiting.get(msg.id)(msg);
        waiting.delete(msg.id);
      }
    }
  });
  return waiting;
}

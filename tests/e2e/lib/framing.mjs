// LSP-framed messages written and read by hand, for clients that go without
// vscode-jsonrpc (requests it cannot send, such as JSON null params or no
// params member; bytes no library would write; round trips timed with no
// library between). No dependencies: the benchmarks import it too.

const utf8 = new TextDecoder('utf-8', { fatal: true });

// The bytes of one frame. body is a message, written as JSON, or the body's
// own bytes (a string or a Buffer), written as given.
export function frame(body) {
  let bytes;
  if (Buffer.isBuffer(body)) bytes = body;
  else if (typeof body === 'string') bytes = Buffer.from(body);
  else bytes = Buffer.from(JSON.stringify(body));
  return Buffer.concat([Buffer.from(`Content-Length: ${bytes.length}\r\n\r\n`), bytes]);
}

// Splits a byte stream into frames: returns the function to hand each chunk
// to. onBody gets every frame's body in order as the bytes that came (for
// byte-for-byte comparisons). A header block without a Content-Length line
// is skipped and goes to onMalformed with a description; by default that
// throws.
export function frameBodies(onBody, onMalformed = (what) => { throw new Error(what); }) {
  let buf = Buffer.alloc(0);
  return (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const m = /^Content-Length: (\d+)$/m.exec(buf.subarray(0, end).toString('latin1'));
      if (!m) {
        onMalformed(`bad header block: ${JSON.stringify(buf.subarray(0, end).toString('latin1'))}`);
        buf = buf.subarray(end + 4);
        continue;
      }
      const len = Number(m[1]);
      if (buf.length < end + 4 + len) return;
      const body = buf.subarray(end + 4, end + 4 + len);
      buf = buf.subarray(end + 4 + len);
      onBody(body);
    }
  };
}

// Splits a byte stream into messages: returns the function to hand each
// chunk to. onMessage gets every message in order. A header block without
// a Content-Length line (it is skipped) or a body that is not UTF-8 JSON
// goes to onMalformed with a description; by default that throws.
export function frameParser(onMessage, onMalformed = (what) => { throw new Error(what); }) {
  return frameBodies((body) => {
    let msg;
    try {
      msg = JSON.parse(utf8.decode(body));
    } catch (e) {
      onMalformed(`${e.message}: ${body.toString('latin1').slice(0, 200)}`);
      return;
    }
    onMessage(msg);
  }, onMalformed);
}

// Reads framed JSON-RPC messages from stream and hands each reply to the
// function registered for its id in the returned map, once: set
// `waiting.set(id, (msg) => ...)` before writing the request. Messages
// without a waiter (notifications, requests) are dropped.
export function replyWaiters(stream) {
  const waiting = new Map();
  stream.on('data', frameParser((msg) => {
    if (msg.id !== undefined && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
  }));
  return waiting;
}

// Requests written framed by hand to a child's standard input, each answered
// with its whole reply message (error replies included). params undefined
// leaves the params member out. Ids count from 1, after idPrefix when one is
// given (so they cannot meet a library client's ids on the same pipe). A
// request unanswered within timeoutMs is rejected.
export function rawClient(child, { idPrefix, timeoutMs = 30000 } = {}) {
  const waiting = replyWaiters(child.stdout);
  let next = 0;
  return (method, params) => new Promise((resolve, reject) => {
    const n = ++next;
    const id = idPrefix === undefined ? n : `${idPrefix}${n}`;
    const timer = setTimeout(() => {
      waiting.delete(id);
      reject(new Error(`no reply to ${method} (id ${id})`));
    }, timeoutMs);
    waiting.set(id, (msg) => {
      clearTimeout(timer);
      resolve(msg);
    });
    const msg = { jsonrpc: '2.0', id, method };
    if (params !== undefined) msg.params = params;
    child.stdin.write(frame(msg));
  });
}

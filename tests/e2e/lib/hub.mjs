// A stand-in model hub on loopback: search, model info, file tree and file
// downloads from a fixture table, with byte ranges, strong, weak or no
// entity tags, "If-Range", refusals per route, downloads redirected to
// 127.0.0.2, a switch that cuts a body after N bytes, and a log of every
// request with its headers.
import http from 'node:http';
import crypto from 'node:crypto';

// A deterministic file body of n bytes for a name.
export function fileBytes(name, n) {
  const out = Buffer.alloc(n);
  let block = crypto.createHash('sha256').update(name).digest();
  for (let off = 0; off < n; off += block.length) {
    block.copy(out, off, 0, Math.min(block.length, n - off));
    block = crypto.createHash('sha256').update(block).digest();
  }
  return out;
}

export function sha256(buf) { return crypto.createHash('sha256').update(buf).digest('hex'); }

// models: { 'owner/name': { info: {...}, files: [{path, size?, type?, lfs?, body?}], etag?: 'strong'|'weak'|'none' } }
export async function startHub(models) {
  const log = [];
  const hub = {
    log, models,
    refuse: {},          // route -> status: 'search' | 'info' | 'tree' | 'resolve'
    cutAfter: null,      // bytes of a file body sent before the connection is cut
    stallAfter: null,    // bytes sent before the answer stalls (held until closed)
    rangeOverride: null, // a 206 served for another start than the one asked
    status416: false,    // ranged requests answered 416
    redirect: false,     // resolve answers redirect to 127.0.0.2
    etagVersion: 1,      // changes the strong tag
    searchResults: [],
    rejectedToken: null, // a bearer token answered 401 on every route
    sockets: new Set(),
  };
  const etagOf = (repo, file) => {
    const kind = models[repo].etag ?? 'strong';
    if (kind === 'none') return null;
    const tag = `"${sha256(Buffer.from(`${repo}/${file}/${hub.etagVersion}`)).slice(0, 16)}"`;
    return kind === 'weak' ? `W/${tag}` : tag;
  };
  const bodyOf = (repo, f) => f.body ?? (f.body = fileBytes(`${repo}/${f.path}`, f.size));
  const json = (res, status, value) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  };
  const handler = (req, res) => {
    const url = new URL(req.url, 'http://x');
    const entry = { method: req.method, url: req.url, path: decodeURIComponent(url.pathname), headers: req.headers,
      host: req.socket.localAddress, status: 0 };
    log.push(entry);
    const writeHead = res.writeHead.bind(res);
    res.writeHead = (status, ...rest) => { entry.status = status; return writeHead(status, ...rest); };
    let m;
    if (hub.rejectedToken && req.headers.authorization === `Bearer ${hub.rejectedToken}`) {
      return json(res, 401, { error: 'invalid token' });
    }
    if (url.pathname === '/api/models') {
      if (hub.refuse.search) return json(res, hub.refuse.search, { error: 'no' });
      return json(res, 200, hub.searchResults);
    }
    if ((m = url.pathname.match(/^\/api\/models\/([^/]+\/[^/]+)\/tree\/main$/))) {
      const repo = decodeURIComponent(m[1]);
      if (hub.refuse.tree) return json(res, hub.refuse.tree, { error: 'no' });
      if (!models[repo]) return json(res, 404, { error: 'not found' });
      return json(res, 200, models[repo].files.map((f) => ({ type: f.type ?? 'file', path: f.path,
        size: f.listedSize ?? f.size, ...(f.lfs ? { lfs: { size: f.lfs } } : {}) })));
    }
    if ((m = url.pathname.match(/^\/api\/models\/([^/]+\/[^/]+)$/))) {
      const repo = decodeURIComponent(m[1]);
      if (hub.refuse.info) return json(res, hub.refuse.info, { error: 'no' });
      if (!models[repo]) return json(res, 404, { error: 'not found' });
      return json(res, 200, { id: repo, ...(models[repo].info ?? {}) });
    }
    if ((m = decodeURIComponent(url.pathname).match(/^\/([^/]+\/[^/]+)\/resolve\/main\/(.+)$/))) {
      const [, repo, file] = m;
      if (hub.refuse.resolve) return json(res, hub.refuse.resolve, { error: 'no' });
      if (hub.redirect && req.socket.localAddress !== '127.0.0.2') {
        res.writeHead(302, { location: `http://127.0.0.2:${hub.port}${url.pathname}` });
        return res.end();
      }
      const f = models[repo]?.files.find((x) => x.path === file);
      if (!f) return json(res, 404, { error: 'no file' });
      const body = bodyOf(repo, f);
      const tag = etagOf(repo, file);
      let start = 0;
      let length = body.length;
      let status = 200;
      const range = req.headers.range?.match(/^bytes=(\d+)-$/);
      const ifRange = req.headers['if-range'];
      if (range && (!ifRange || ifRange === tag)) {
        if (hub.status416) { res.writeHead(416, {}); return res.end(); }
        start = Number(range[1]);
        length = body.length - start;
        // A misplaced range: as many bytes as asked for, from elsewhere.
        if (hub.rangeOverride !== null) start = hub.rangeOverride;
        status = 206;
      }
      const part = body.subarray(start, start + length);
      const headers = { 'content-length': String(part.length), 'content-type': 'application/octet-stream' };
      if (tag) headers.etag = tag;
      if (status === 206) headers['content-range'] = `bytes ${start}-${start + part.length - 1}/${body.length}`;
      res.writeHead(status, headers);
      if (hub.cutAfter !== null && hub.cutAfter < part.length) {
        res.write(part.subarray(0, hub.cutAfter), () => setTimeout(() => req.socket.destroy(), 50));
        return;
      }
      if (hub.stallAfter !== null && hub.stallAfter < part.length) {
        res.write(part.subarray(0, hub.stallAfter));
        return; // held until the client goes away
      }
      return res.end(part);
    }
    json(res, 404, { error: 'no route' });
  };
  const servers = [];
  for (const host of ['127.0.0.1', '127.0.0.2']) {
    const server = http.createServer(handler);
    server.on('connection', (s) => { hub.sockets.add(s); s.on('close', () => hub.sockets.delete(s)); });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(hub.port ?? 0, host, resolve);
    });
    hub.port = server.address().port;
    servers.push(server);
  }
  hub.url = `http://127.0.0.1:${hub.port}`;
  hub.close = async () => {
    for (const s of hub.sockets) s.destroy();
    await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  };
  hub.requests = (re) => log.filter((l) => re.test(l.path));
  return hub;
}

// MCP sign-in through the binary against a real authorization server and an
// OAuth-protected MCP server. Runs in a private network namespace (CTest
// starts it through lib/netns.sh) because the helper refuses to send OAuth
// traffic to loopback: the peers listen on 203.0.113.7 with certificates from
// a CA made here, which the helper trusts through SSL_CERT_FILE.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import fs from 'node:fs';
import * as rpc from 'vscode-jsonrpc/node.js';
import { startStdio, stopStdio, waitForStderr } from './lib/helper.mjs';
import { HOST, makeCA, startAuthServer, startMCPServer, followAuthorization } from './lib/oauth-peers.mjs';
import { sleep } from './lib/wait.mjs';

let tls;
let auth;
let mcp;

before(async () => {
  tls = makeCA();
  auth = await startAuthServer(tls);
  mcp = await startMCPServer(tls, auth);
});

after(async () => {
  await mcp?.close();
  await auth?.close();
  if (tls) fs.rmSync(tls.dir, { recursive: true, force: true });
});

function start(initOptions) {
  const h = startStdio([], { SSL_CERT_FILE: tls.caFile, http_proxy: '', https_proxy: '', HTTPS_PROXY: '', all_proxy: '' });
  h.urls = [];
  h.messages = [];
  h.conn.onNotification('quillmar/mcpOAuthURL', (p) => h.urls.push(p));
  h.conn.onNotification('window/showMessage', (p) => h.messages.push(p));
  h.call = (m, p, token) => (token ? h.conn.sendRequest(m, p, token) : h.conn.sendRequest(m, p));
  h.ready = initOptions
    ? h.conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {}, initializationOptions: initOptions })
    : Promise.resolve();
  return h;
}

async function nextURL(h, n) {
  for (let i = 0; i < 200 && h.urls.length < n; i++) await sleep(50);
  assert.ok(h.urls.length >= n, 'no quillmar/mcpOAuthURL');
  return h.urls[n - 1];
}

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

test('loopback sign-in, refresh on use, sign-out', async () => {
  const h = start();
  try {
    await h.call('quillmar/mcpServers/upsert', { server: { name: 'prot', enabled: true, url: mcp.url, authMode: 'oauth' } });
    const unsigned = await h.call('quillmar/mcpServers/testConnection', { name: 'prot' });
    assert.deepEqual(unsigned, { ok: false, toolCount: 0, error: 'connect: HTTP 401' });

    const registrations = auth.counts.registrations.length;
    const reply = h.call('quillmar/mcpServers/authenticate', { name: 'prot' });
    reply.catch(() => {});
    const { serverID, authURL } = await nextURL(h, 1);
    assert.equal(serverID, 'prot');
    const u = new URL(authURL);
    const keys = [...u.searchParams.keys()];
    assert.deepEqual(keys, [...keys].sort());
    assert.equal(u.searchParams.get('code_challenge_method'), 'S256');
    assert.equal(u.searchParams.get('state').length, 43);
    assert.match(u.searchParams.get('redirect_uri'), /^http:\/\/127\.0\.0\.1:\d+\/callback$/);

    // A stranger's request gets 400 and does not end the sign-in.
    const redirect = u.searchParams.get('redirect_uri');
    assert.equal((await get(`${redirect}?code=evil&state=wrong`)).status, 400);
    const back = await followAuthorization(authURL, tls.ca);
    assert.equal((await get(back)).status, 200, back);
    assert.deepEqual(await reply, {});
    assert.deepEqual(h.messages, [{ type: 3, message: 'quillmar: signed in to prot MCP server' }]);
    assert.equal(auth.counts.registrations.length, registrations + 1);
    assert.deepEqual(auth.counts.registrations.at(-1).grant_types, ['authorization_code', 'refresh_token']);
    // The server offers "none" among its methods: a public client.
    assert.equal(auth.counts.registrations.at(-1).token_endpoint_auth_method, 'none');
    const list = await h.call('quillmar/mcpServers/list', {});
    assert.equal(list.servers[0].oauthAuthenticated, true);

    // The code grant's token lives 5 s: two tests at once share one refresh.
    const refreshes = auth.counts.refresh;
    const [a, b] = await Promise.all([
      h.call('quillmar/mcpServers/testConnection', { name: 'prot' }),
      h.call('quillmar/mcpServers/testConnection', { name: 'prot' }),
    ]);
    for (const r of [a, b]) assert.deepEqual(r, { ok: true, toolCount: 2, toolNames: ['whoami', 'ping'] });
    assert.equal(auth.counts.refresh, refreshes + 1);

    assert.deepEqual(await h.call('quillmar/mcpServers/signOut', { name: 'prot' }), {});
    assert.equal((await h.call('quillmar/mcpServers/list', {})).servers[0].oauthAuthenticated, false);
    assert.deepEqual(await h.call('quillmar/mcpServers/testConnection', { name: 'prot' }),
      { ok: false, toolCount: 0, error: 'connect: HTTP 401' });
  } finally {
    await stopStdio(h);
  }
});

test('a padded name signs in the stored connector and the notices name it', async () => {
  const h = start();
  try {
    await h.call('quillmar/mcpServers/upsert', { server: { name: 'padded', enabled: true, url: mcp.url, authMode: 'oauth' } });
    const reply = h.call('quillmar/mcpServers/authenticate', { name: ' padded ' });
    reply.catch(() => {});
    const { serverID, authURL } = await nextURL(h, 1);
    assert.equal(serverID, 'padded');
    assert.equal((await get(await followAuthorization(authURL, tls.ca))).status, 200);
    assert.deepEqual(await reply, {});
    assert.deepEqual(h.messages, [{ type: 3, message: 'quillmar: signed in to padded MCP server' }]);
    // Log lines keep the requested name.
    assert.match(h.child.stderrText, /msg="mcpservers: sending OAuth URL to client" name=" padded "/);
  } finally {
    await stopStdio(h);
  }
});

test('quillmar/mcpOAuthInitiate survives the cancellation of its request', async () => {
  const h = start();
  try {
    const source = new rpc.CancellationTokenSource();
    const reply = h.call('quillmar/mcpOAuthInitiate', { serverID: 'srv-1', serverURL: mcp.url, serverName: 'Protected' }, source.token);
    reply.catch(() => {});
    const { serverID, authURL } = await nextURL(h, 1);
    assert.equal(serverID, 'srv-1');
    source.cancel();
    await waitForStderr(h.child, /msg="jsonrpc handled" method=\$\/cancelRequest /);
    const back = await followAuthorization(authURL, tls.ca);
    assert.equal((await get(back)).status, 200);
    assert.deepEqual(await reply, {});
    assert.deepEqual(h.messages, [{ type: 3, message: 'quillmar: Successfully signed in to Protected MCP' }]);
    assert.deepEqual(await h.call('quillmar/deleteMcpSecrets', { serverID: 'srv-1', serverURL: mcp.url }), {});
  } finally {
    await stopStdio(h);
  }
});

test('deep-link sign-in with a pre-registered client', async () => {
  const h = start({ clientCapabilities: { mcpOAuthDeepLink: true } });
  try {
    await h.ready;
    await h.call('quillmar/mcpServers/upsert', {
      server: { name: 'deep', enabled: true, url: mcp.url, authMode: 'oauth', oauthClientId: 'preset-deeplink', oauthDeepLink: true },
    });
    const registrations = auth.counts.registrations.length;
    const reply = h.call('quillmar/mcpServers/authenticate', { name: 'deep' });
    reply.catch(() => {});
    const { authURL } = await nextURL(h, 1);
    assert.equal(new URL(authURL).searchParams.get('redirect_uri'), 'quillmar://oauth/callback');
    const link = await followAuthorization(authURL, tls.ca);
    assert.match(link, /^quillmar:\/\/oauth\/callback\?/);
    assert.deepEqual(await h.call('quillmar/mcpOAuthCallback', { url: link }), {});
    await assert.rejects(h.call('quillmar/mcpOAuthCallback', { url: link }),
      /^Error: MCP OAuth callback: no pending OAuth flow matches the callback state$/);
    assert.deepEqual(await reply, {});
    assert.equal(auth.counts.registrations.length, registrations, 'a given client id registers nothing');
    const r = await h.call('quillmar/mcpServers/testConnection', { name: 'deep' });
    assert.equal(r.ok, true, r.error);
  } finally {
    await stopStdio(h);
  }
});

// Protected-resource metadata behind a chain of redirects: /n/<hops>/<k>
// redirects to the next hop until k reaches hops, then answers the document
// for the server URL https://HOST:port/n/<hops>/mcp. /http/ redirects to a
// plain http URL; /private/ names an authorization server on a private address.
async function startRedirector(port = 7443) {
  const base = `https://${HOST}:${port}`;
  const server = https.createServer({ cert: tls.cert, key: tls.key }, (req, res) => {
    const m = req.url.match(/^\/\.well-known\/oauth-protected-resource\/(n\/(\d+)|http|private)\/mcp(?:\?k=(\d+))?$/);
    if (!m) { res.writeHead(404).end(); return; }
    const k = Number(m[3] ?? 0);
    if (m[1] === 'http') { res.writeHead(302, { Location: `http://${HOST}:${port}/plain` }).end(); return; }
    if (m[1] === 'private') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ resource: `${base}/private/mcp`, authorization_servers: ['https://10.1.2.3'] }));
      return;
    }
    const hops = Number(m[2]);
    if (k < hops) { res.writeHead(302, { Location: `${base}/.well-known/oauth-protected-resource/n/${hops}/mcp?k=${k + 1}` }).end(); return; }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ resource: `${base}/n/${hops}/mcp`, authorization_servers: [auth.issuer] }));
  });
  await new Promise((r) => server.listen(port, HOST, r));
  return { base, close: () => new Promise((r) => server.close(r)) };
}

test('the guard: redirects, plain http and non-public addresses', async () => {
  const h = start();
  const red = await startRedirector();
  // A loopback listener that must never see a connection.
  let connections = 0;
  const local = net.createServer((s) => { connections += 1; s.destroy(); });
  await new Promise((r) => local.listen(0, '127.0.0.1', r));
  try {
    const initiate = (serverURL) => h.call('quillmar/mcpOAuthInitiate', { serverID: 'g', serverURL, serverName: 'G' });
    // Four redirects are followed: the sign-in reaches the browser step.
    const reply = initiate(`${red.base}/n/4/mcp`);
    reply.catch(() => {});
    const { authURL } = await nextURL(h, 1);
    assert.equal((await get(await followAuthorization(authURL, tls.ca))).status, 200);
    assert.deepEqual(await reply, {});

    const refusals = [
      [`${red.base}/n/5/mcp`, 'too many redirects (5) during OAuth flow'],
      [`${red.base}/http/mcp`, `OAuth endpoint http://${HOST}:7443/plain must use https`],
      [`${red.base}/private/mcp`, 'OAuth endpoint resolves to non-public address 10.1.2.3'],
      [`https://127.0.0.1:${local.address().port}/mcp`, 'OAuth endpoint resolves to non-public address 127.0.0.1'],
    ];
    for (const [url, text] of refusals) {
      await assert.rejects(initiate(url), (e) => e.message.startsWith('MCP OAuth flow: resolve auth server metadata: ') && e.message.includes(text),
        url);
    }
    assert.equal(connections, 0);
    assert.equal(h.urls.length, 1, 'no sign-in page for a refused discovery');
  } finally {
    local.close();
    await red.close();
    await stopStdio(h);
  }
});

test('a failed authorization server carries the network hint for its failure', async () => {
  const h = start();
  const base = `https://${HOST}:7444`;
  const stranger = makeCA(); // a certificate from an authority the helper does not trust
  const untrusted = https.createServer({ cert: stranger.cert, key: stranger.key }, (req, res) => res.writeHead(404).end());
  await new Promise((r) => untrusted.listen(7446, HOST, r));
  const cases = [
    ['https://auth.nosuch.invalid', 'could not look up auth.nosuch.invalid \u2014 check this network\'s DNS'],
    [`https://${HOST}:7445`, `could not connect to ${HOST}:7445 \u2014 it may be blocked by a DNS filter or firewall on this network`],
    [`https://${HOST}:7446`,
      `${HOST}:7446 presented an untrusted TLS certificate \u2014 a DNS filter or proxy on this network may be intercepting it`],
  ];
  // /.well-known/oauth-protected-resource/<i>/mcp names the authorization server of case i.
  const server = https.createServer({ cert: tls.cert, key: tls.key }, (req, res) => {
    const m = req.url.match(/^\/\.well-known\/oauth-protected-resource\/(\d+)\/mcp$/);
    if (!m) { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ resource: `${base}/${m[1]}/mcp`, authorization_servers: [cases[Number(m[1])][0]] }));
  });
  await new Promise((r) => server.listen(7444, HOST, r));
  try {
    for (const [i, [issuer, hint]] of cases.entries()) {
      const want = `authorization server ${JSON.stringify(issuer)}: ${hint}: failed to get auth server metadata from ${JSON.stringify(issuer)}: `;
      await assert.rejects(h.call('quillmar/mcpOAuthInitiate', { serverID: 'h', serverURL: `${base}/${i}/mcp`, serverName: 'H' }),
        (e) => {
          assert.ok(e.message.startsWith('MCP OAuth flow: resolve auth server metadata: '), e.message);
          assert.ok(e.message.includes(`\n${want}`) || e.message.includes(`: ${want}`), e.message);
          return true;
        });
    }
    assert.equal(h.urls.length, 0);
  } finally {
    server.close();
    untrusted.close();
    fs.rmSync(stranger.dir, { recursive: true, force: true });
    await stopStdio(h);
  }
});

// The peers of the OAuth suite, all on https://203.0.113.7 with certificates
// from a CA made at suite start: an authorization server (oidc-provider) and
// an MCP server (the MCP SDK) that answers 401 without a token, serves its
// protected-resource metadata and checks tokens with the authorization server.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import Provider from 'oidc-provider';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';

export const HOST = '203.0.113.7';

// A CA and one server certificate for HOST; returns the PEM texts and the CA file.
export function makeCA() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmar-ca-'));
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=quillmar test CA',
    '-keyout', 'ca.key', '-out', 'ca.pem', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=${HOST}`, '-keyout', 'srv.key', '-out', 'srv.csr');
  fs.writeFileSync(path.join(dir, 'ext.cnf'), `subjectAltName=IP:${HOST}\nextendedKeyUsage=serverAuth\n`);
  run('x509', '-req', '-in', 'srv.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2', '-extfile', 'ext.cnf', '-out', 'srv.pem');
  const read = (f) => fs.readFileSync(path.join(dir, f), 'utf8');
  return { dir, caFile: path.join(dir, 'ca.pem'), ca: read('ca.pem'), cert: read('srv.pem'), key: read('srv.key') };
}

const listen = (server, port) => new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(port, HOST, () => resolve(server.address().port));
});

// oidc-provider: discovery only at /.well-known/openid-configuration,
// dynamic registration, PKCE, refresh tokens; access tokens of the code
// grant live 5 s, refreshed ones an hour. Every interaction signs in
// "test-user" and consents at once; a request without a scope is given the
// default scope "openid".
export async function startAuthServer(tls, port = 8443) {
  const issuer = `https://${HOST}:${port}`;
  const counts = { refresh: 0, code: 0, registrations: [] };
  const provider = new Provider(issuer, {
    clients: [{
      client_id: 'preset-deeplink',
      application_type: 'native', // lets the custom scheme through
      token_endpoint_auth_method: 'none',
      redirect_uris: ['quillmar://oauth/callback'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    }],
    features: { registration: { enabled: true }, devInteractions: { enabled: false } },
    pkce: { required: () => true },
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    ttl: {
      AccessToken: (ctx) => (ctx?.oidc?.params?.grant_type === 'refresh_token' ? 3600 : 5),
    },
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    findAccount: async (ctx, sub) => ({ accountId: sub, claims: async () => ({ sub }) }),
    cookies: { keys: ['quillmar-test-cookie-key'] },
  });
  provider.proxy = false;
  provider.on('grant.success', (ctx) => {
    if (ctx.oidc.params.grant_type === 'refresh_token') counts.refresh += 1;
    else counts.code += 1;
  });
  provider.on('registration_create.success', (ctx, client) => counts.registrations.push(client.metadata()));
  const callback = provider.callback();
  const server = https.createServer({ cert: tls.cert, key: tls.key }, async (req, res) => {
    if (req.url.startsWith('/interaction/')) {
      try {
        const details = await provider.interactionDetails(req, res);
        const grant = new provider.Grant({ accountId: 'test-user', clientId: details.params.client_id });
        grant.addOIDCScope(details.params.scope);
        const grantId = await grant.save();
        await provider.interactionFinished(req, res, { login: { accountId: 'test-user' }, consent: { grantId } },
          { mergeWithLastSubmission: false });
      } catch (e) {
        res.writeHead(500).end(String(e));
      }
      return;
    }
    // Requests without a scope get the default "openid" (RFC 6749 3.3):
    // the server grants nothing it was not asked for.
    if (/^\/auth(\?|$)/.test(req.url) && !new URL(req.url, issuer).searchParams.has('scope')) {
      req.url += (req.url.includes('?') ? '&' : '?') + 'scope=openid';
    }
    callback(req, res);
  });
  const bound = await listen(server, port);
  return { issuer, port: bound, provider, counts, close: () => new Promise((r) => server.close(r)) };
}

// An MCP server at https://HOST:port/mcp whose tools are "whoami" and "ping".
export async function startMCPServer(tls, auth, port = 9443) {
  const base = `https://${HOST}:${port}`;
  const url = `${base}/mcp`;
  const server = https.createServer({ cert: tls.cert, key: tls.key }, async (req, res) => {
    if (req.url === '/.well-known/oauth-protected-resource/mcp') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ resource: url, authorization_servers: [auth.issuer] }));
      return;
    }
    if (req.url !== '/mcp') { res.writeHead(404).end(); return; }
    const header = req.headers.authorization ?? '';
    const token = header.startsWith('Bearer ') ? await auth.provider.AccessToken.find(header.slice(7)) : undefined;
    if (!token || token.isExpired) {
      res.writeHead(401, { 'WWW-Authenticate': `Bearer resource_metadata="${base}/.well-known/oauth-protected-resource/mcp"` });
      res.end();
      return;
    }
    const mcp = new McpServer({ name: 'protected', version: '1.0.0' });
    mcp.tool('whoami', async () => ({ content: [{ type: 'text', text: token.accountId }] }));
    mcp.tool('ping', async () => ({ content: [{ type: 'text', text: 'pong' }] }));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => { transport.close(); mcp.close(); });
    await mcp.connect(transport);
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => transport.handleRequest(req, res, body ? JSON.parse(body) : undefined));
  });
  await listen(server, port);
  return { url, close: () => new Promise((r) => server.close(r)) };
}

// A browser: follows the authorization URL with its cookies until the
// redirect leaves the authorization server; returns that redirect URL.
export async function followAuthorization(authURL, ca) {
  const jar = new Map();
  let next = authURL;
  for (let i = 0; i < 20; i++) {
    const u = new URL(next);
    if (u.protocol !== 'https:') return next;
    const res = await new Promise((resolve, reject) => {
      const req = https.request(u, { ca, headers: { Cookie: [...jar].map(([k, v]) => `${k}=${v}`).join('; ') } }, resolve);
      req.on('error', reject);
      req.end();
    });
    res.resume();
    for (const c of res.headers['set-cookie'] ?? []) {
      const [pair] = c.split(';');
      const eq = pair.indexOf('=');
      jar.set(pair.slice(0, eq), pair.slice(eq + 1));
    }
    if (!res.headers.location) throw new Error(`no redirect from ${next}: ${res.statusCode}`);
    next = new URL(res.headers.location, u).toString();
  }
  throw new Error('too many redirects');
}

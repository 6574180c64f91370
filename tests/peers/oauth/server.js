// A real OAuth 2.0 authorization server (oidc-provider) over HTTPS on
// 127.0.0.1, set up as the three model providers the desktop signs in to:
// Google (authorization code with PKCE S256 and a loopback redirect on any
// port, as a native client), xAI and Unbiased AI (device authorization grant).
//
//   node server.js --cert FILE --key FILE [--xai-accounts-host HOST] [--google-secret SECRET]
//
// One server answers every provider host of the tests (they all resolve to
// 127.0.0.1); the providers' paths are mapped onto the server's own routes:
//   /o/oauth2/v2/auth                 -> authorization    (Google)
//   /token                            -> token            (Google)
//   /oauth2/device/code               -> device authorization (xAI)
//   /oauth2/token                     -> token            (xAI)
//   /api/oauth/device_authorization   -> device authorization (Unbiased AI)
//   /api/oauth/token                  -> token            (Unbiased AI)
//   /device                           verification page (user code entry)
//   /interaction/:uid                 login and consent pages of this server
//
// Registered clients: "google-desktop-client" (native, client_secret_post with
// the secret "sk-canary-oauth-peer-google-client" or --google-secret), "0f6a3b9e-5c1d-4e2f-8a7b-9c0d1e2f3a4b"
// (xAI, public) and "ubPeerDesktopClient0001" (Unbiased AI, public). The login
// page takes any account name.
//
// Standard output: the port on the first line, then one JSON line per request
// to a token endpoint, {"token": seq, "path", "grant_type", "client_id"}. Such a
// request waits (at most 10 s) until the line "ack" arrives on standard input,
// so a test can note its own (virtual) time of each poll before it is answered.
// Each successful token answer is announced as {"issued": seq, "access_token",
// "refresh_token"}, so a test can look for the tokens where they must not be.
//
// POST /_control with a JSON object changes the answers for the tests, in the
// places where this server would not give the answer a test needs by itself:
//   {"omitFromTokens": ["scope", "expires_in"]}  members left out of every later
//                                                successful token answer
//   {"slowDown": n}                   the next n device-grant polls get slow_down
//                                     (this server does not throttle polls)
//   {"deviceReply": {"status", "body"}} the next device authorization request gets
//                                     this answer instead
//   {"deviceCodeTtl": s}              device codes issued later live s seconds (600)
//   {"expireDeviceCodes": true}       every device code issued so far expires now
//   {"reset": true}                   all of the above back to normal
//
// With OAUTH_PEER_DEBUG set, the login/consent steps and the reasons the
// verification page turned a code down go to standard error.
import https from 'node:https';
import fs from 'node:fs';
import crypto from 'node:crypto';
import readline from 'node:readline';

// Standard output carries the port and the events; the server's own notices go to standard error.
console.log = console.info = (...a) => process.stderr.write(`${a.join(' ')}\n`);
const { default: Provider } = await import('oidc-provider');

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const xaiAccountsHost = args['xai-accounts-host'] ?? 'accounts.velk.test';
const googleSecret = args['google-secret'] ?? 'sk-canary-oauth-peer-google-client';

const GOOGLE = 'google-desktop-client';
const XAI = '0f6a3b9e-5c1d-4e2f-8a7b-9c0d1e2f3a4b';
const UNBIASED = 'ubPeerDesktopClient0001';
const GOOGLE_SCOPES = [
  'https://www.googleapis.com/auth/cloud-platform',
  'https://www.googleapis.com/auth/generative-language.retriever',
];
const XAI_API_SCOPES = ['grok-cli:access', 'api:access'];
// The API each client's access tokens are for (RFC 8707 resource indicators):
// that is how this server issues tokens for scopes that are not OpenID ones.
const RESOURCES = {
  [GOOGLE]: { resource: 'https://generativelanguage.velk.test/', scopes: GOOGLE_SCOPES },
  [XAI]: { resource: 'https://api.xai.velk.test/', scopes: XAI_API_SCOPES },
  [UNBIASED]: { resource: 'https://api.unbiased.velk.test/', scopes: ['api'] },
};
const DEVICE_GRANT = 'urn:ietf:params:oauth:grant-type:device_code';

// ---- storage: in memory, with a way for the tests to age device codes ----

const store = new Map(); // "Model:id" -> payload
const key = (model, id) => `${model}:${id}`;
class MemoryAdapter {
  constructor(model) {
    this.model = model;
  }
  async upsert(id, payload) {
    store.set(key(this.model, id), { ...payload });
  }
  async find(id) {
    return store.get(key(this.model, id));
  }
  async findByUserCode(userCode) {
    for (const [k, payload] of store) if (k.startsWith(`${this.model}:`) && payload.userCode === userCode) return payload;
    return undefined;
  }
  async findByUid(uid) {
    for (const [k, payload] of store) if (k.startsWith(`${this.model}:`) && payload.uid === uid) return payload;
    return undefined;
  }
  async consume(id) {
    const payload = store.get(key(this.model, id));
    if (payload) payload.consumed = Math.floor(Date.now() / 1000);
  }
  async destroy(id) {
    store.delete(key(this.model, id));
  }
  async revokeByGrantId(grantId) {
    for (const [k, payload] of store) if (payload.grantId === grantId) store.delete(k);
  }
}

// ---- the authorization server ----

const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const jwk = { ...privateKey.export({ format: 'jwk' }), kid: 'peer', use: 'sig', alg: 'RS256' };

const simplePage = (title, body) =>
  `<!DOCTYPE html><html><head><meta charset="utf-8"><title>${title}</title></head><body>${body}</body></html>`;

const provider = new Provider('https://oauth.velk.test', {
  adapter: MemoryAdapter,
  jwks: { keys: [jwk] },
  cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
  clients: [
    {
      client_id: GOOGLE,
      client_secret: googleSecret,
      application_type: 'native',
      token_endpoint_auth_method: 'client_secret_post',
      redirect_uris: ['http://127.0.0.1/oauth/callback'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    },
    {
      client_id: XAI,
      token_endpoint_auth_method: 'none',
      application_type: 'native',
      grant_types: [DEVICE_GRANT, 'refresh_token'],
      response_types: [],
      redirect_uris: [],
    },
    {
      client_id: UNBIASED,
      token_endpoint_auth_method: 'none',
      application_type: 'native',
      grant_types: [DEVICE_GRANT],
      response_types: [],
      redirect_uris: [],
    },
  ],
  scopes: ['openid', 'offline_access', 'profile', 'email'],
  claims: { openid: ['sub'], profile: ['name'], email: ['email'] },
  pkce: { required: () => true },
  ttl: {
    AccessToken: 3600, AuthorizationCode: 600, DeviceCode: () => control.deviceCodeTtl, Grant: 3600, IdToken: 3600,
    Interaction: 600, RefreshToken: 86400, Session: 3600,
  },
  routes: { authorization: '/auth', token: '/token', device_authorization: '/device/auth', code_verification: '/device' },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  findAccount: (ctx, sub) => ({ accountId: sub, claims: () => ({ sub, name: sub, email: `${sub}@velk.test` }) }),
  // Google hands out a refresh token for access_type=offline, without asking
  // for the offline_access scope; the others only with that scope.
  issueRefreshToken: (ctx, client, code) =>
    client.grantTypeAllowed('refresh_token') && (client.clientId === GOOGLE || code.scopes.has('offline_access')),
  features: {
    devInteractions: { enabled: false },
    deviceFlow: {
      enabled: true,
      userCodeInputSource: (ctx, form, out, err) => {
        if (err && process.env.OAUTH_PEER_DEBUG) process.stderr.write(`device page: ${err.stack ?? err} ${err.cause?.message} ${err.cause?.error_description}\n`);
        ctx.body = simplePage('Sign-in', `${err ? '<p class="error">The code was not accepted.</p>' : ''}${form}` +
          '<button type="submit" form="op.deviceInputForm">Continue</button>');
      },
      userCodeConfirmSource: (ctx, form, client, deviceInfo, userCode) => {
        ctx.body = simplePage('Confirm', `<p>${userCode}</p>${form}` +
          '<button type="submit" form="op.deviceConfirmForm">Continue</button>' +
          '<button type="submit" form="op.deviceConfirmForm" value="yes" name="abort">Abort</button>');
      },
      successSource: (ctx) => {
        ctx.body = simplePage('Signed in', '<p>Sign-in Success</p>');
      },
    },
    resourceIndicators: {
      enabled: true,
      defaultResource: (ctx, client) => RESOURCES[client.clientId]?.resource,
      useGrantedResource: () => true,
      getResourceServerInfo: (ctx, resource, client) => {
        const entry = RESOURCES[client.clientId];
        if (!entry || entry.resource !== resource) throw new Provider.errors.InvalidTarget();
        return { scope: entry.scopes.join(' '), accessTokenFormat: 'opaque', accessTokenTTL: 3600 };
      },
    },
  },
});
provider.proxy = false;

// ---- the login and consent pages ----

const formPage = (title, action, fields, buttons) =>
  simplePage(title, `<form method="post" action="${action}">${fields}${buttons}</form>`);

async function readForm(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Object.fromEntries(new URLSearchParams(Buffer.concat(chunks).toString('utf8')));
}

async function interaction(req, res, uid, step) {
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== uid) throw new Error('interaction mismatch');
  const { prompt, params, session } = details;
  if (process.env.OAUTH_PEER_DEBUG) process.stderr.write(`interaction ${req.method} ${step} ${JSON.stringify(prompt)}\n`);
  if (req.method === 'GET') {
    const html = prompt.name === 'login'
      ? formPage('Log in', `/interaction/${uid}/login`, '<input type="text" name="login" value="">',
        '<button type="submit">Log in</button>')
      : formPage('Consent', `/interaction/${uid}/confirm`, `<p>${params.client_id} asks for ${params.scope ?? ''}</p>`,
        `<button type="submit">Allow</button><button type="submit" formaction="/interaction/${uid}/abort">Deny</button>`);
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(html);
    return;
  }
  const form = await readForm(req);
  let result;
  if (step === 'login') {
    if (!form.login) throw new Error('no account name');
    result = { login: { accountId: form.login } };
  } else if (step === 'confirm') {
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
    const missing = prompt.details;
    if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
    if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
    for (const [resource, scopes] of Object.entries(missing.missingResourceScopes ?? {})) {
      grant.addResourceScope(resource, scopes.join(' '));
    }
    result = { consent: { grantId: await grant.save() } };
  } else {
    result = { error: 'access_denied', error_description: 'End-User aborted interaction' };
  }
  await provider.interactionFinished(req, res, result, { mergeWithLastSubmission: false });
}

// ---- what the tests may change ----

const normal = () => ({ omitFromTokens: [], slowDown: 0, deviceReply: null, deviceCodeTtl: 600 });
const control = normal();
function applyControl(change) {
  if (change.reset) Object.assign(control, normal());
  if (Number.isInteger(change.deviceCodeTtl) && change.deviceCodeTtl > 0) control.deviceCodeTtl = change.deviceCodeTtl;
  if (Array.isArray(change.omitFromTokens)) control.omitFromTokens = change.omitFromTokens;
  if (Number.isInteger(change.slowDown)) control.slowDown = change.slowDown;
  if (change.deviceReply) control.deviceReply = change.deviceReply;
  if (change.expireDeviceCodes) {
    const past = Math.floor(Date.now() / 1000) - 10;
    for (const [k, payload] of store) if (k.startsWith('DeviceCode:')) payload.exp = past;
  }
}

// ---- token requests wait for the test's acknowledgement ----

let tokenSeq = 0;
const acks = [];
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim() === 'ack') acks.shift()?.();
});
function awaitAck(event) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      const i = acks.indexOf(done);
      if (i >= 0) acks.splice(i, 1);
      resolve();
    }, 10000);
    function done() {
      clearTimeout(timer);
      resolve();
    }
    acks.push(done);
    process.stdout.write(JSON.stringify(event) + '\n');
  });
}

// The body of a request read here; the server takes it from req.body then.
async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  req.body = Buffer.concat(chunks).toString('utf8');
  return req.body;
}

const json = (res, status, body) =>
  res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' }).end(JSON.stringify(body));

// Changes to the server's own successful JSON answers.
provider.use(async (ctx, next) => {
  await next();
  const body = ctx.body;
  if (ctx.status < 200 || ctx.status > 299 || !body || typeof body !== 'object' || Buffer.isBuffer(body)) return;
  const original = ctx.req.providerPath;
  if (ctx.path === '/token') {
    process.stdout.write(`${JSON.stringify({ issued: tokenSeq, access_token: body.access_token, refresh_token: body.refresh_token ?? null })}\n`);
    for (const k of control.omitFromTokens) delete body[k];
  }
  if (original === '/oauth2/device/code') {
    // xAI's verification page is on its accounts host at the default port,
    // not on the host that issued the code; this server knows only itself.
    for (const k of ['verification_uri', 'verification_uri_complete']) {
      if (typeof body[k] === 'string') {
        const u = new URL(body[k]);
        u.hostname = xaiAccountsHost;
        u.port = '';
        body[k] = u.href;
      }
    }
  }
});

const ROUTES = {
  '/o/oauth2/v2/auth': '/auth',
  '/token': '/token',
  '/oauth2/token': '/token',
  '/api/oauth/token': '/token',
  '/oauth2/device/code': '/device/auth',
  '/api/oauth/device_authorization': '/device/auth',
};
const callback = provider.callback();

async function handle(req, res) {
  const url = new URL(req.url, 'https://peer.invalid');
  const path = url.pathname;

  if (path === '/_control' && req.method === 'POST') {
    applyControl(JSON.parse((await readBody(req)) || '{}'));
    return json(res, 200, { ok: true });
  }
  const step = path.match(/^\/interaction\/([^/]+)(?:\/(login|confirm|abort))?$/);
  if (step) return interaction(req, res, step[1], step[2]);

  const route = ROUTES[path];
  if (route === '/token' && req.method === 'POST') {
    const form = new URLSearchParams(await readBody(req));
    await awaitAck({ token: ++tokenSeq, path, grant_type: form.get('grant_type'), client_id: form.get('client_id') });
    if (form.get('grant_type') === DEVICE_GRANT && control.slowDown > 0) {
      control.slowDown -= 1;
      return json(res, 400, { error: 'slow_down', error_description: 'polling too often' });
    }
  }
  if (route === '/device/auth' && req.method === 'POST') {
    if (control.deviceReply) {
      const { status, body } = control.deviceReply;
      control.deviceReply = null;
      return json(res, status, body);
    }
    const form = new URLSearchParams(await readBody(req));
    // Unbiased AI's device requests name no scope: its platform grants its API.
    if (path === '/api/oauth/device_authorization' && !form.has('scope')) {
      form.set('scope', 'api');
      req.body = form.toString();
    }
  }
  req.providerPath = path;
  if (route) req.url = route + url.search;
  return callback(req, res);
}

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, (req, res) => {
  handle(req, res).catch((error) => {
    if (!res.headersSent) json(res, 500, { error: 'server_error', error_description: String(error.message ?? error) });
    else res.destroy();
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));

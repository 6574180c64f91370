'use strict';
// The merchant business login's peers: the deployment's business-session
// endpoint, a stand-in merchant site, and a page that starts the logins.
//
//   POST api/plugins/servers/<server>/business-session
//        the shell's callback. It needs the app sign-in cookie of a session,
//        x-pellar-account-id equal to that session's account, the deployment's
//        origin, and a body with "version", "token", "siteId" and velkClient
//        {type: "desktop", channel: "v3." + 64 hex digits}; "botId" and
//        "challengeId" come together or not at all.
//   GET  business?auto=merchant|bot|mcp&...   a deployment page that invokes
//        authorize_business (or mcp_login) with the query's values and reports
//        the answer through api/sim/report as {feature: "business-login", ...}
//
// The merchant site is served at absolute paths on whatever host name reaches
// the sim (merchant.velk.test, on the sim's port, in the tests):
//   GET  /sup/login.jsp[?siteId=N][&next=/main_menu]   the sign-in form
//   POST /sup/login.jsp              sets fx_admin_token (new each time) and
//                                    fx_admin_siteId, then sends the browser on
//                                    to /sup/home (or the form's next page)
//   GET  /sup/home, GET /main_menu   the signed-in pages
//   GET  /sup/visit?next=/path       an earlier visit: sets an admin token on the
//                                    parent domain (Domain=<host without its first
//                                    label>) and links (#next) to the page named
// and a stand-in MCP service's sign-in pages, on any host as well:
//   GET  /mcp/login?next=<https URL>   a link (#next) to that URL, a pop-up link
//                                      (#popup, target=_blank) and a
//                                      window.open button (#open) to /mcp/popup
//   GET  /mcp/popup                    the pop-up's page (never to be requested)
//
// State "businessLogin":
//   status       null, or the status to answer the callback with (default 200)
//   code         null, or a refusal code sent as {"code": code} (status 409 unless set)
//   siteId       the merchant site a sign-in sets when the form names none
//   tokenPrefix  put before every admin token handed out (tests: a canary prefix)
//   issued       SHA-256 (hex) of every admin token handed out
//   sessions     every accepted callback: {server, version, siteId, botId,
//                challengeId, channel, tokenDigest}; the token itself is never kept
const crypto = require('crypto');
const { json, send, readJson, escapeHtml } = require('../lib/http_util');
const { layout, servePage } = require('../lib/pages');

const CHANNEL = /^v3\.[0-9a-f]{64}$/;
const SERVER_ID = /^[A-Za-z0-9_-]{1,160}$/;
// The signed-in pages a merchant sign-in may go on to; the first is the default.
const SIGNED_IN = ['/sup/home', '/main_menu'];

const PAGE_SCRIPT = `
const root = document.getElementById('business-login');
const q = new URLSearchParams(location.search);
const status = document.getElementById('status');
async function report(outcome) {
  status.textContent = JSON.stringify(outcome);
  await fetch(new URL('api/sim/report', root.dataset.base), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ feature: 'business-login', ...outcome }),
  });
}
async function run(action, command, args) {
  if (typeof window.__velkInvoke !== 'function') return report({ action, ok: false, error: 'no shell bridge' });
  try {
    const value = await window.__velkInvoke(command, args);
    await report({ action, ok: true, value });
  } catch (err) {
    await report({ action, ok: false, error: typeof err === 'string' ? err : String(err) });
  }
}
const common = () => ({
  expectedAccountId: root.dataset.user, serverId: q.get('serverId') || 'sim-server', version: q.get('version') || '1',
});
const auto = q.get('auto');
if (auto === 'merchant') {
  run('merchant', 'authorize_business', { ...common(), siteId: q.get('siteId') || undefined, requestId: q.get('requestId') || crypto.randomUUID() });
} else if (auto === 'bot') {
  run('bot', 'authorize_business', { ...common(), botId: q.get('botId') || 'sim-bot', challengeId: q.get('challengeId') || crypto.randomUUID(), loginUrl: q.get('loginUrl') });
} else if (auto === 'mcp') {
  run('mcp', 'mcp_login', { requestId: q.get('requestId') || crypto.randomUUID(), url: q.get('url') });
} else if (auto === 'mcp-close') {
  run('mcp-close', 'mcp_login', { requestId: q.get('requestId') });
}
`;

function refuse(res, status, code) {
  return json(res, status, { code });
}

function merchantPage(title, body) {
  return layout(title, `<main id="merchant">${body}</main>`);
}

module.exports = {
  name: 'businessLogin',
  defaults: () => ({ status: null, code: null, siteId: '1001', tokenPrefix: '', issued: [], sessions: [] }),
  register(router, sim) {
    router.post('api/plugins/servers/:server/business-session', async (req, res, { params }) => {
      const state = sim.state.businessLogin;
      const user = sim.sessionUser ? sim.sessionUser(req) : null;
      if (!user) return refuse(res, 401, 'unauthenticated');
      if (req.headers['x-pellar-account-id'] !== user) return refuse(res, 403, 'account_mismatch');
      if (req.headers.origin !== sim.origin) return refuse(res, 403, 'origin');
      if (!SERVER_ID.test(params.server)) return refuse(res, 404, 'no_server');
      let body;
      try {
        body = await readJson(req);
      } catch (err) {
        return refuse(res, 400, 'bad_json');
      }
      const text = (v) => typeof v === 'string' && v.length > 0;
      const client = body && body.velkClient;
      const paired = (body.botId === undefined) === (body.challengeId === undefined);
      if (!text(body.version) || !text(body.token) || !/^[1-9][0-9]{0,15}$/.test(body.siteId || '') || !paired ||
          !client || client.type !== 'desktop' || !CHANNEL.test(client.channel || '')) {
        return refuse(res, 400, 'bad_request');
      }
      if (state.code !== null) return refuse(res, state.status || 409, state.code);
      const status = state.status || 200;
      if (status >= 200 && status < 300 && state.sessions.length < 1000) {
        state.sessions.push({
          server: params.server, version: body.version, siteId: body.siteId, botId: body.botId,
          challengeId: body.challengeId, channel: client.channel,
          tokenDigest: digest(body.token),
        });
      }
      if (status === 204) return send(res, 204, '');
      return json(res, status, { ok: true });
    });

    router.get('business', (req, res) => {
      const user = sim.sessionUser ? sim.sessionUser(req) : null;
      servePage(res, sim, layout('商家业务', `
<main id="business-login" data-base="${escapeHtml(sim.deployment)}/" data-user="${escapeHtml(user || '')}">
<h1>商家业务</h1>
<p id="status"></p>
</main>
<script type="module">${PAGE_SCRIPT}</script>`));
    });

    // ---- the stand-in merchant site ----
    router.get('/sup/login.jsp', (req, res) => {
      const query = new URL(req.url, 'https://merchant').searchParams;
      const site = query.get('siteId') || '';
      const next = SIGNED_IN.includes(query.get('next')) ? query.get('next') : SIGNED_IN[0];
      html200(res, merchantPage('商家登录', `
<h1>商家登录</h1>
<form method="post" action="/sup/login.jsp">
<input type="hidden" name="siteId" value="${escapeHtml(site)}">
<input type="hidden" name="next" value="${escapeHtml(next)}">
<button id="merchant-sign-in" type="submit">登录</button>
</form>`));
    });
    router.post('/sup/login.jsp', async (req, res) => {
      const state = sim.state.businessLogin;
      const chunks = [];
      for await (const c of req) chunks.push(c);
      const form = new URLSearchParams(Buffer.concat(chunks).toString('utf8'));
      const site = /^[1-9][0-9]{0,15}$/.test(form.get('siteId') || '') ? form.get('siteId') : state.siteId;
      const token = String(state.tokenPrefix || '') + crypto.randomBytes(24).toString('base64url');
      if (state.issued.length < 1000) state.issued.push(digest(token));
      const next = SIGNED_IN.includes(form.get('next')) ? form.get('next') : SIGNED_IN[0];
      res.writeHead(303, {
        location: next,
        'content-length': 0,
        'set-cookie': [
          `fx_admin_token=${token}; Path=/; Secure; HttpOnly; SameSite=Lax`,
          `fx_admin_siteId=${site}; Path=/; Secure; SameSite=Lax`,
        ],
      });
      res.end();
    });
    router.get('/sup/visit', (req, res) => {
      const state = sim.state.businessLogin;
      const next = new URL(req.url, 'https://merchant').searchParams.get('next') || '/sup/login.jsp';
      const host = String(req.headers.host || '').replace(/:\d+$/, '');
      const labels = host.split('.');
      const parent = labels.length > 2 ? `; Domain=${labels.slice(1).join('.')}` : '';
      const token = String(state.tokenPrefix || '') + 'stale-' + crypto.randomBytes(24).toString('base64url');
      send(res, 200, merchantPage('商家', `<a id="next" href="${escapeHtml(next.startsWith('/') ? next : '/')}">继续</a>`), {
        'content-type': 'text/html; charset=utf-8',
        'cache-control': 'no-store',
        'set-cookie': `fx_admin_token=${token}${parent}; Path=/; Secure; SameSite=Lax`,
      });
    });
    router.get('/sup/home', (req, res) => html200(res, merchantPage('商家后台', '<h1 id="merchant-home">商家后台</h1>')));
    router.get('/main_menu', (req, res) => html200(res, merchantPage('商家后台', '<h1 id="merchant-home">商家后台</h1>')));

    // ---- the stand-in MCP sign-in pages ----
    router.get('/mcp/login', (req, res) => {
      const next = new URL(req.url, 'https://mcp').searchParams.get('next') || '';
      const target = /^https:\/\//.test(next) ? next : '/mcp/login';
      html200(res, layout('MCP 登录', `
<main id="mcp">
<h1>MCP 登录</h1>
<p><a id="next" href="${escapeHtml(target)}">继续</a></p>
<p><a id="popup" href="/mcp/popup" target="_blank">新窗口</a></p>
<button id="open" type="button" onclick="window.open('/mcp/popup')">打开</button>
</main>`));
    });
    router.get('/mcp/popup', (req, res) => html200(res, layout('MCP', '<main id="mcp-popup">pop-up</main>')));
  },
};

function digest(token) {
  return crypto.createHash('sha256').update(token, 'utf8').digest('hex');
}

function html200(res, text) {
  send(res, 200, text, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
}

'use strict';
// The model settings page and the model editor's sign-in buttons, and the
// account endpoint the shell asks before it keeps a page's keys.
//
//   GET api/me   {user: {id, name}} of the signed-in session; 401 without one
//   GET models   the page: "Save on this desktop" (store_model_keys) and
//                "Sign in with Google / xAI / Unbiased AI" (model_auth_begin,
//                then model_auth_finish; "Cancel" sends model_auth_cancel)
//
// With "?auto=<provider>" the page begins that sign-in at once and waits for
// its finish, so end-to-end tests need no clicks. Every outcome is reported
// through api/sim/report as {feature: "model-settings", action, ok, ...};
// keys, tokens and records are never reported, only their kind and provider.
//
// State "modelSettings":
//   meStatus  null, or the status to answer api/me with (a failing account check)
//   meBody    null, or the JSON value to answer api/me with
//   userName  the "name" of the answer
const { json, escapeHtml } = require('../lib/http_util');
const { layout, servePage } = require('../lib/pages');

const PAGE_SCRIPT = `
const root = document.getElementById('model-settings');
const status = document.getElementById('status');
const field = (id) => document.getElementById(id).value;
let attemptId = null;

function invoke(command, args) {
  if (typeof window.__velkInvoke !== 'function') return Promise.reject('no shell bridge');
  return window.__velkInvoke(command, args);
}
async function report(outcome) {
  status.textContent = JSON.stringify(outcome);
  await fetch(new URL('api/sim/report', root.dataset.base), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ feature: 'model-settings', page: location.pathname, ...outcome }),
  });
}
const reason = (err) => (typeof err === 'string' ? err : String((err && err.message) || err));

async function store() {
  const keys = [{ version: field('version'), provider: field('provider'), baseUrl: field('base-url'), apiKey: field('api-key') }];
  try {
    await invoke('store_model_keys', { actor: field('actor'), keys });
    await report({ action: 'store', ok: true, provider: keys[0].provider });
  } catch (err) {
    await report({ action: 'store', ok: false, error: reason(err) });
  }
}

async function signIn(provider) {
  let started;
  try {
    started = await invoke('model_auth_begin', { provider });
  } catch (err) {
    await report({ action: 'begin', ok: false, provider, error: reason(err) });
    return;
  }
  attemptId = started.attemptId;
  document.getElementById('user-code').textContent = started.userCode || '';
  await report({ action: 'begin', ok: true, provider, url: started.url, userCode: started.userCode });
  try {
    const result = await invoke('model_auth_finish', { attemptId: started.attemptId });
    await report({ action: 'finish', ok: true, provider: result.provider, kind: result.kind,
      hasSecret: Boolean(result.apiKey || (result.record && result.record.accessToken)) });
  } catch (err) {
    await report({ action: 'finish', ok: false, provider, error: reason(err) });
  }
}

async function cancel() {
  try {
    await invoke('model_auth_cancel', { attemptId: attemptId || '' });
    await report({ action: 'cancel', ok: true });
  } catch (err) {
    await report({ action: 'cancel', ok: false, error: reason(err) });
  }
}

document.getElementById('store').addEventListener('click', store);
for (const provider of ['google', 'xai', 'unbiased']) {
  document.getElementById('sign-in-' + provider).addEventListener('click', () => signIn(provider));
}
document.getElementById('cancel').addEventListener('click', cancel);
const auto = new URLSearchParams(location.search).get('auto');
if (auto) signIn(auto);
`;

function settingsPage(sim, user) {
  return layout('Model settings', `
<main id="model-settings" data-base="${escapeHtml(`${sim.deployment}/`)}">
<h1>Model settings</h1>
<section id="keys">
<h2>Desktop model keys</h2>
<label>Account <input id="actor" value="${escapeHtml(user || '')}"></label>
<label>Version <input id="version" value="v1"></label>
<label>Provider <select id="provider"><option>openai</option><option>anthropic</option></select></label>
<label>Base URL <input id="base-url" value="https://api.openai.com/v1"></label>
<label>API key <input id="api-key" type="password" autocomplete="off"></label>
<button id="store" type="button">Save on this desktop</button>
</section>
<section id="sign-in">
<h2>Model editor</h2>
<button id="sign-in-google" type="button">Sign in with Google</button>
<button id="sign-in-xai" type="button">Sign in with xAI</button>
<button id="sign-in-unbiased" type="button">Sign in with Unbiased AI</button>
<button id="cancel" type="button">Cancel</button>
<p>Code: <span id="user-code"></span></p>
</section>
<p id="status"></p>
</main>
<script type="module">${PAGE_SCRIPT}</script>`);
}

module.exports = {
  name: 'modelSettings',
  defaults: () => ({ meStatus: null, meBody: null, userName: 'Sim User' }),
  register(router, sim) {
    router.get('api/me', (req, res) => {
      const state = sim.state.modelSettings;
      if (state.meStatus !== null) return json(res, state.meStatus, state.meBody !== null ? state.meBody : { error: 'refused' });
      if (state.meBody !== null) return json(res, 200, state.meBody);
      const user = sim.sessionUser ? sim.sessionUser(req) : null;
      if (!user) return json(res, 401, { error: 'unauthorized' });
      return json(res, 200, { user: { id: user, name: state.userName } });
    });
    router.get('models', (req, res) => {
      const user = sim.sessionUser ? sim.sessionUser(req) : null;
      servePage(res, sim, settingsPage(sim, user));
    });
  },
};

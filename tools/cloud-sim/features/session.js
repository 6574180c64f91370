'use strict';
// The cloud app's sign-in: page "sign" with a button; POST "sign" sets the
// sign-in cookie and sends the browser to the app.
// State "session":
//   cookieName  "better-auth.session_token" or "__Secure-better-auth.session_token"
//   userId      the account a sign-in creates
//   tokens      { token: userId } of every session handed out
// sim.sessionUser(req) gives the signed-in account of a request, or null.
const crypto = require('crypto');
const { parseCookies, send } = require('../lib/http_util');
const { layout, servePage } = require('../lib/pages');

const NAMES = ['better-auth.session_token', '__Secure-better-auth.session_token'];

module.exports = {
  name: 'session',
  defaults: () => ({ cookieName: NAMES[0], userId: 'user-1', tokens: {} }),
  register(router, sim) {
    sim.sessionUser = (req) => {
      const cookies = parseCookies(req);
      for (const name of NAMES) {
        const token = cookies[name];
        if (token && Object.prototype.hasOwnProperty.call(sim.state.session.tokens, token)) {
          return sim.state.session.tokens[token];
        }
      }
      return null;
    };

    router.get('sign', (req, res) => {
      const user = sim.sessionUser(req);
      servePage(res, sim, layout('登录 Velk Bot', `
<main id="sign">
<h1>登录 Velk Bot</h1>
<p id="sign-status">${user ? 'signed-in' : 'signed-out'}</p>
<form method="post" action="sign"><button id="sign-in" type="submit">登录</button></form>
<p><a id="to-app" href="./">打开</a></p>
</main>`));
    });

    router.post('sign', (req, res) => {
      const state = sim.state.session;
      const token = crypto.randomBytes(24).toString('base64url');
      state.tokens[token] = state.userId;
      const name = NAMES.includes(state.cookieName) ? state.cookieName : NAMES[0];
      send(res, 303, '', {
        location: `${sim.deployment}/`,
        'set-cookie': `${name}=${token}; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax`,
      });
    });
  },
};

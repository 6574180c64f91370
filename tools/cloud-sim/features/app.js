'use strict';
// The cloud web app: the page at the deployment root, whose script
// (app/main.js) loads every module in app/features/. A feature of the app is
// one file there exporting mount(section, ctx); see app/main.js.
//
// Pages report what they observe with POST api/sim/report (any JSON object);
// tests read the reports from state "app".reports.
const fs = require('fs');
const path = require('path');
const { json, send, readJson } = require('../lib/http_util');
const { layout, servePage } = require('../lib/pages');

const APP_DIR = path.join(__dirname, '..', 'app');
const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml' };

function appPage(sim, req) {
  const user = sim.sessionUser ? sim.sessionUser(req) : null;
  return layout('Velk Bot', `
<main id="app" data-user="${user ? 'signed-in' : 'signed-out'}">
<h1>Velk Bot</h1>
<p id="user">${user ? 'signed-in' : 'signed-out'}</p>
<div id="features"></div>
</main>`, { scripts: [`${sim.base}/app/main.js`] });
}

module.exports = {
  name: 'app',
  defaults: () => ({ reports: [] }),
  register(router, sim) {
    router.get('', (req, res) => servePage(res, sim, appPage(sim, req)));
    router.get(sim.base, (req, res) => servePage(res, sim, appPage(sim, req)));
    router.get('app/features.json', (req, res) => {
      const names = fs.readdirSync(path.join(APP_DIR, 'features')).filter((f) => f.endsWith('.js')).sort();
      json(res, 200, names);
    });
    router.get('app/*', (req, res, { params }) => {
      const rel = params.rest;
      if (!/^[A-Za-z0-9_./-]+$/.test(rel) || rel.split('/').includes('..')) return json(res, 404, {});
      const file = path.join(APP_DIR, rel);
      if (!fs.existsSync(file) || !fs.statSync(file).isFile()) return json(res, 404, {});
      return send(res, 200, fs.readFileSync(file), {
        'content-type': TYPES[path.extname(file)] || 'application/octet-stream',
        'cache-control': 'no-store',
      });
    });
    router.post('api/sim/report', async (req, res) => {
      const report = await readJson(req);
      if (sim.state.app.reports.length < 1000) sim.state.app.reports.push(report);
      json(res, 200, { ok: true });
    });
  },
};

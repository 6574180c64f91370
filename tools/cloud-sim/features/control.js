'use strict';
// Control routes for tests, outside the deployment path so no page of the
// deployment can reach them by a relative link:
//   GET  /__sim/state              every feature's state
//   POST /__sim/state/<feature>    merge the JSON body into that feature's state
//   POST /__sim/reset              every feature back to its defaults, request log emptied
//   GET  /__sim/requests           the request log [{method, path, query, cookie, time}]
const { readJson, json } = require('../lib/http_util');

module.exports = {
  name: 'control',
  defaults: () => ({}),
  register(router, sim) {
    router.get('/__sim/state', (req, res) => json(res, 200, sim.state));
    router.post('/__sim/state/:feature', async (req, res, { params }) => {
      const current = sim.state[params.feature];
      if (!current) return json(res, 404, { error: `no feature ${params.feature}` });
      const patch = await readJson(req);
      if (typeof patch !== 'object' || patch === null || Array.isArray(patch)) {
        return json(res, 400, { error: 'expected a JSON object' });
      }
      Object.assign(current, patch);
      return json(res, 200, current);
    });
    router.post('/__sim/reset', (req, res) => {
      sim.reset();
      json(res, 200, sim.state);
    });
    router.get('/__sim/requests', (req, res) => json(res, 200, sim.requests));
  },
};

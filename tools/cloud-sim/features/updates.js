'use strict';
// The release channel beside the deployment: the static manifest and the
// artifacts of each version, on the deployment's own origin.
//   GET /statics/apps/velk-bot/stable/latest.json   the manifest, or 204 while there is none
//   GET /statics/apps/velk-bot/<os>/<version>/<arch>/<file>   an artifact
// State "updates":
//   manifest    null, or the manifest object {version, notes, pub_date, platforms}
//   status      the manifest's status when set (e.g. 500 to make checks fail)
//   artifacts   { path: Base64 of the bytes } served as application/octet-stream
const { send, json } = require('../lib/http_util');

const ROOT = '/statics/apps/velk-bot';

module.exports = {
  name: 'updates',
  defaults: () => ({ manifest: null, status: null, artifacts: {} }),
  register(router, sim) {
    router.get(`${ROOT}/stable/latest.json`, (req, res) => {
      const state = sim.state.updates;
      if (state.status) return json(res, state.status, { error: 'release channel unavailable' });
      if (!state.manifest) return send(res, 204, '');
      return json(res, 200, state.manifest, { 'cache-control': 'no-store' });
    });
    router.get(`${ROOT}/:os/:version/:arch/:file`, (req, res) => {
      const path = new URL(req.url, 'https://127.0.0.1').pathname;
      const artifacts = sim.state.updates.artifacts || {};
      if (!Object.prototype.hasOwnProperty.call(artifacts, path)) return send(res, 404, 'not found');
      return send(res, 200, Buffer.from(String(artifacts[path]), 'base64'),
        { 'content-type': 'application/octet-stream' });
    });
  },
};

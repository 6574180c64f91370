'use strict';
// The release channel beside the deployment: the static manifest and the
// artifacts of each version, on the deployment's own origin.
//   GET /statics/apps/velk-bot/stable/latest.json   the manifest, or 204 while there is none
//   GET /statics/apps/velk-bot/<os>/<version>/<arch>/<file>   an artifact
// State "updates":
//   manifest    null, or the manifest object {version, notes, pub_date, platforms}
//   status      the manifest's status when set (e.g. 500 to make checks fail)
//   artifacts   { path: Base64 of the bytes } served as application/octet-stream
//   folder      null, or a channel folder as scripts/sign-release --out writes it
//               (statics/apps/velk-bot/... below it): its latest.json and
//               artifacts are served from disk when the two above have none.
//               Releases are far too big to pass through the state as Base64.
//   holdAfter   null, or a byte count: an artifact from the folder sends that
//               many bytes, then the rest only once holdAfter is null again
//               (at the latest after 20 s), so a download can be seen under way.
const fs = require('fs');
const nodePath = require('path');
const { send, json } = require('../lib/http_util');

const ROOT = '/statics/apps/velk-bot';

// The file below the channel folder for a request path, or null when the
// path would leave the folder or names no regular file.
function channelFile(folder, path) {
  if (typeof folder !== 'string' || folder === '') return null;
  const top = nodePath.resolve(folder);
  const file = nodePath.resolve(top, '.' + path);
  if (!file.startsWith(top + nodePath.sep)) return null;
  try {
    return fs.statSync(file).isFile() ? file : null;
  } catch {
    return null;
  }
}

const HOLD_LIMIT_MS = 20000;

function sendFile(res, file, contentType, state = {}) {
  const size = fs.statSync(file).size;
  res.writeHead(200, { 'content-type': contentType, 'content-length': size, 'cache-control': 'no-store' });
  const rest = (start) => fs.createReadStream(file, { start }).on('error', () => res.destroy()).pipe(res);
  const hold = state.holdAfter;
  if (!Number.isInteger(hold) || hold <= 0 || hold >= size) return rest(0);
  fs.createReadStream(file, { start: 0, end: hold - 1 })
    .on('error', () => res.destroy())
    .on('end', () => {
      const until = Date.now() + HOLD_LIMIT_MS;
      const poll = setInterval(() => {
        if (res.destroyed) return clearInterval(poll);
        if (state.holdAfter === hold && Date.now() < until) return;
        clearInterval(poll);
        rest(hold);
      }, 20);
    })
    .pipe(res, { end: false });
}

module.exports = {
  name: 'updates',
  defaults: () => ({ manifest: null, status: null, artifacts: {}, folder: null, holdAfter: null }),
  register(router, sim) {
    router.get(`${ROOT}/stable/latest.json`, (req, res) => {
      const state = sim.state.updates;
      if (state.status) return json(res, state.status, { error: 'release channel unavailable' });
      if (state.manifest) return json(res, 200, state.manifest, { 'cache-control': 'no-store' });
      const file = channelFile(state.folder, `${ROOT}/stable/latest.json`);
      if (file) return sendFile(res, file, 'application/json');
      return send(res, 204, '');
    });
    router.get(`${ROOT}/:os/:version/:arch/:file`, (req, res) => {
      const path = new URL(req.url, 'https://127.0.0.1').pathname;
      const state = sim.state.updates;
      const artifacts = state.artifacts || {};
      if (Object.prototype.hasOwnProperty.call(artifacts, path)) {
        return send(res, 200, Buffer.from(String(artifacts[path]), 'base64'),
          { 'content-type': 'application/octet-stream' });
      }
      const file = channelFile(state.folder, path);
      if (file) return sendFile(res, file, 'application/octet-stream', state);
      return send(res, 404, 'not found');
    });
  },
};

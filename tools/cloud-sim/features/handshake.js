'use strict';
// GET api/copilotkit/info: who the deployment is and whether it can serve the shell.
// State "handshake":
//   deploymentId  the identifier it reports
//   refuse        null, or one of: "not-ready", "protocol", "shell-version",
//                 "deployment-id", "status", "redirect", "slow", "close", "not-json"
//   status        the status of "status" (default 503)
//   delayMs       how long "slow" waits before answering (default 20000)
//   body          when set, sent as the whole answer (any JSON value)
const { json, send } = require('../lib/http_util');

function answer(state) {
  const body = {
    mode: 'sse',
    storage: 'postgres',
    durableHistory: true,
    clientProtocol: { min: 1, max: 1 },
    minShellVersion: '1.0.0',
    deploymentId: state.deploymentId,
    name: 'cloud-sim',
  };
  switch (state.refuse) {
    case 'not-ready': body.durableHistory = 'true'; break;
    case 'protocol': body.clientProtocol = { min: 2, max: 3 }; break;
    case 'shell-version': body.minShellVersion = '1.0.12'; break;
    case 'deployment-id': body.deploymentId = ''; break;
    default: break;
  }
  return body;
}

module.exports = {
  name: 'handshake',
  defaults: () => ({ deploymentId: 'cloud-sim-1', refuse: null, status: 503, delayMs: 20000, body: null }),
  register(router, sim) {
    router.get('api/copilotkit/info', (req, res) => {
      const state = sim.state.handshake;
      switch (state.refuse) {
        case 'status':
          return json(res, state.status, { error: 'unavailable' });
        case 'redirect':
          return send(res, 302, '', { location: `${sim.deployment}/sign` });
        case 'close':
          return req.socket.destroy();
        case 'not-json':
          return send(res, 200, '<html>maintenance</html>', { 'content-type': 'text/html' });
        case 'slow': {
          const timer = setTimeout(() => json(res, 200, answer({ ...state, refuse: null })), state.delayMs);
          res.on('close', () => clearTimeout(timer));
          return undefined;
        }
        default:
          return json(res, 200, state.body !== null ? state.body : answer(state));
      }
    });
  },
};

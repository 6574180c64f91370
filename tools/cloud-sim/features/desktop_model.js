'use strict';
// The desktop job queue: the cloud offers jobs to desktop model channels,
// the desktop claims them and reports their results.
//   POST api/desktop-model/next           poll (no x-velk-job) or claim (x-velk-job: challenge)
//   POST api/desktop-model/result/:id     the outcome (x-velk-status; a streamed NDJSON body for 200)
//   POST api/desktop-model/active/:id     204 while the job is still wanted
// Every request needs the app's sign-in cookie (401 otherwise).
// State "desktopModel" (tests set it through /__sim/state/desktopModel):
//   jobs          jobs waiting to be offered, in order: Job objects as the desktop
//                 receives them, each optionally with "step" (offered with the job)
//                 and "channel" (offered only to that channel; any channel without)
//   holdMs        how long a poll without a job is held (at most the "prefer: wait=N" of
//                 the request; default 5000)
//   unknownStatus when set, polls from channels never announced in an agent request
//                 get this status (the real service answers 404 until the run arrives)
//   announced     channel values the cloud knows (tests add them)
//   claimStatus   when set, every claim is answered with this status
//   resultStatus  the status of result requests (default 200)
//   activeStatus  { jobId: status } answers of the active poll; otherwise it is held
//                 and answered 204 while no result has arrived, 410 after
//   channels      { value: polls seen }
//   results       [{ id, status, ticket, contentType, body }] in arrival order
//   resultSink    "count": result bodies are counted as they stream in, not kept
//                 (for bodies of any size); their results carry bytes instead of body
const { json, readBody, send } = require('../lib/http_util');

function preferWaitMs(req) {
  const match = /(?:^|[,;\s])wait=(\d+)/.exec(req.headers.prefer || '');
  return match ? Number(match[1]) * 1000 : 0;
}

function hold(res, ms, done) {
  const timer = setTimeout(done, ms);
  res.on('close', () => clearTimeout(timer));
}

// Calls ready() every 50 ms until it answers true or ms have passed, then done().
function holdUntil(res, ms, ready, done) {
  const started = Date.now();
  const timer = setInterval(() => {
    if (ready() || Date.now() - started >= ms) {
      clearInterval(timer);
      if (!res.writableEnded && !res.destroyed) done();
    }
  }, 50);
  res.on('close', () => clearInterval(timer));
}

module.exports = {
  name: 'desktopModel',
  defaults: () => ({
    jobs: [],
    holdMs: 5000,
    unknownStatus: null,
    announced: [],
    claimStatus: null,
    resultStatus: 200,
    activeStatus: {},
    channels: {},
    results: [],
    resultSink: null,
  }),
  register(router, sim) {
    const state = () => sim.state.desktopModel;
    const signedIn = (req, res) => {
      if (sim.sessionUser && sim.sessionUser(req)) return true;
      json(res, 401, { error: 'sign in first' });
      return false;
    };
    const forChannel = (job, channel) => typeof job.channel !== 'string' || job.channel === channel;
    const offerOf = (job) => {
      const offer = { challenge: job.id };
      if (job.step) offer.step = job.step;
      return offer;
    };

    router.post('api/desktop-model/next', async (req, res) => {
      await readBody(req);
      if (!signedIn(req, res)) return;
      const s = state();
      const channel = req.headers['x-velk-model-channel'] || '';
      const challenge = req.headers['x-velk-job'];
      if (challenge !== undefined) {
        if (s.claimStatus) return json(res, s.claimStatus, { error: 'claim refused' });
        const at = s.jobs.findIndex((j) => j.id === challenge && forChannel(j, channel));
        if (at < 0) return send(res, 204, '');
        const [job] = s.jobs.splice(at, 1);
        const { step, channel: only, ...granted } = job;
        return json(res, 200, granted);
      }
      s.channels[channel] = (s.channels[channel] || 0) + 1;
      if (s.unknownStatus && !s.announced.includes(channel)) return send(res, s.unknownStatus, '');
      const next = () => s.jobs.find((j) => forChannel(j, channel));
      const offer = () => (next() ? json(res, 200, offerOf(next())) : send(res, 204, ''));
      if (next()) return offer();
      const wait = Math.min(s.holdMs, preferWaitMs(req));
      if (wait <= 0) return offer();
      // Hold the poll, answering as soon as a job is queued.
      return holdUntil(res, wait, () => next() !== undefined, offer);
    });

    // Counts a body without keeping it.
    const countBody = (req) => new Promise((resolve, reject) => {
      let bytes = 0;
      req.on('data', (c) => { bytes += c.length; });
      req.on('end', () => resolve(bytes));
      req.on('error', reject);
    });

    router.post('api/desktop-model/result/:id', async (req, res, { params }) => {
      if (state().resultSink === 'count') {
        const bytes = await countBody(req);
        if (!signedIn(req, res)) return;
        const s = state();
        s.results.push({
          id: params.id,
          status: req.headers['x-velk-status'] || null,
          ticket: req.headers['x-velk-ticket'] || null,
          contentType: req.headers['content-type'] || null,
          bytes,
        });
        return send(res, s.resultStatus, '');
      }
      const body = await readBody(req);
      if (!signedIn(req, res)) return;
      const s = state();
      s.results.push({
        id: params.id,
        status: req.headers['x-velk-status'] || null,
        ticket: req.headers['x-velk-ticket'] || null,
        contentType: req.headers['content-type'] || null,
        body: body.toString('utf8'),
      });
      send(res, s.resultStatus, '');
    });

    router.post('api/desktop-model/active/:id', async (req, res, { params }) => {
      await readBody(req);
      if (!signedIn(req, res)) return;
      const s = state();
      const fixed = s.activeStatus[params.id];
      if (fixed) return send(res, fixed, '');
      const finished = () => s.results.some((r) => r.id === params.id);
      if (finished()) return send(res, 410, '');
      return hold(res, 1000, () => send(res, finished() ? 410 : 204, ''));
    });
  },
};

'use strict';
// An agent turn run on the desktop: the cloud runtime's run endpoint hands the
// model call to the desktop model channel named in the request and relays
// the text of the answer the desktop reports.
//
//   POST api/copilotkit/agent/:agent/run
//     body: {prompt, model, provider, baseUrl, version, actor, velkClient}
//     The channel in velkClient is announced and one inference job is queued
//     on the desktop job queue (feature desktopModel), with localKey so the
//     desktop adds the stored key itself. The answer is text/plain, streamed:
//     the text deltas found in the NDJSON result, then "\n[status N]" when
//     the result was not a 200, or "\n[no result]" when none came in time.
//
// State "agentRun":
//   waitMs  how long a run waits for the desktop's result (default 120000)
//   runs    [{id, agent, channel, stream, jobId}] in arrival order
const { json, readJson } = require('../lib/http_util');

// The text pieces of the OpenAI- and Anthropic-style events of a result body.
function textOf(body) {
  const pieces = [];
  for (const line of body.split('\n')) {
    if (!line.trim()) continue;
    let item;
    try {
      item = JSON.parse(line);
    } catch (e) {
      continue;
    }
    if (!item || item.type !== 'event') continue;
    let data = item.data;
    if (typeof data === 'string') {
      try {
        data = JSON.parse(data);
      } catch (e) {
        continue;
      }
    }
    if (!data || typeof data !== 'object') continue;
    const choice = Array.isArray(data.choices) ? data.choices[0] : null;
    if (choice && choice.delta && typeof choice.delta.content === 'string') pieces.push(choice.delta.content);
    if (data.type === 'content_block_delta' && data.delta && typeof data.delta.text === 'string') pieces.push(data.delta.text);
  }
  return pieces;
}

module.exports = {
  name: 'agentRun',
  defaults: () => ({ waitMs: 120000, runs: [] }),
  register(router, sim) {
    let counter = 0;
    router.post('api/copilotkit/agent/:agent/run', async (req, res, { params }) => {
      let body;
      try {
        body = await readJson(req);
      } catch (e) {
        return json(res, 400, { error: 'not json' });
      }
      const user = sim.sessionUser ? sim.sessionUser(req) : null;
      if (!user) return json(res, 401, { error: 'sign in first' });
      const client = body && typeof body.velkClient === 'object' && body.velkClient ? body.velkClient : {};
      if (typeof client.channel !== 'string') return json(res, 409, { error: 'no desktop channel' });

      counter += 1;
      const jobId = `run-${Date.now()}-${counter}`;
      const queue = sim.state.desktopModel;
      queue.announced.push(client.channel);
      queue.jobs.push({
        id: jobId,
        ticket: `ticket-${jobId}`,
        display: { threadId: 'thread-1', runId: jobId, actor: params.agent },
        inference: {
          connection: { provider: body.provider || 'openai', baseUrl: body.baseUrl },
          body: { model: body.model || 'ok', messages: [{ role: 'user', content: String(body.prompt || '') }] },
          textId: `text-${jobId}`,
        },
        localKey: { actor: body.actor || user, version: body.version || 'v1' },
      });
      sim.state.agentRun.runs.push({ id: jobId, agent: params.agent, channel: client.channel, stream: client.stream === true, jobId });

      res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8', 'cache-control': 'no-store' });
      const started = Date.now();
      const timer = setInterval(() => {
        const result = sim.state.desktopModel.results.find((r) => r.id === jobId);
        const late = Date.now() - started >= sim.state.agentRun.waitMs;
        if (!result && !late) return;
        clearInterval(timer);
        if (!result) return res.end('\n[no result]');
        for (const piece of textOf(result.body)) res.write(piece);
        res.end(result.status === '200' ? '' : `\n[status ${result.status}]`);
      }, 50);
      res.on('close', () => clearInterval(timer));
    });
  },
};

// One agent turn: with "?turn=<prompt>" in the page URL the app posts that
// prompt to the agent run endpoint (the shell routes it to a desktop model
// channel) and shows the streamed text twice: the deltas the shell sends to
// the page (#turn-live) and the answer the cloud relays (#turn-reply).
// Further parameters: model, provider, baseUrl, version. The outcome is
// reported as {feature: "agent-turn", ok, live, reply} or {..., ok: false, error}.
export async function mount(section, { report, base }) {
  const params = new URLSearchParams(location.search);
  const prompt = params.get('turn');
  if (prompt === null) return;
  section.innerHTML = '<p id="turn-live"></p><p id="turn-reply"></p><p id="turn-status">running</p>';
  const live = section.querySelector('#turn-live');
  const reply = section.querySelector('#turn-reply');
  const status = section.querySelector('#turn-status');

  if (typeof window.__velkChannel === 'function') {
    window.__velkModelBodyChannel = () =>
      window.__velkChannel((message) => {
        // {actor, threadId, runId, id, delta}: the run it belongs to and a piece of its text.
        if (!message || typeof message.delta !== 'string') return;
        live.dataset.runId = String(message.runId);
        live.textContent += message.delta;
      });
  }
  try {
    const answer = await fetch(new URL('api/copilotkit/agent/desktop/run', base), {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        prompt,
        model: params.get('model') || 'ok',
        provider: params.get('provider') || 'openai',
        baseUrl: params.get('baseUrl') || '',
        version: params.get('version') || 'v1',
      }),
    });
    if (!answer.ok) throw new Error(`status ${answer.status}`);
    const reader = answer.body.getReader();
    const decoder = new TextDecoder();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      reply.textContent += decoder.decode(value, { stream: true });
    }
    reply.textContent += decoder.decode();
    status.textContent = 'done';
    await report({ feature: 'agent-turn', ok: true, live: live.textContent, reply: reply.textContent });
  } catch (err) {
    status.textContent = 'failed';
    await report({ feature: 'agent-turn', ok: false, error: String((err && err.message) || err) });
  }
}

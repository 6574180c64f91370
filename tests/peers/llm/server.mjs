// A stand-in for the model providers, speaking their streaming HTTP APIs over
// HTTPS on 127.0.0.1:
//   POST /v1/chat/completions   OpenAI-style chat completions (SSE)
//   POST /v1/messages           Anthropic-style messages (SSE)
// The request's "model" picks the behaviour, so one server serves every case.
//
//   node server.mjs --cert FILE --key FILE --api-key KEY
//
// It uses only what node brings, so it has no package.json.
//
// Prints the port on the first line of standard output, then one JSON line per
// request received: {"path", "auth", "anthropicVersion", "body"} where auth
// tells whether the expected key came in the provider's own header.
import https from 'node:https';
import fs from 'node:fs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const apiKey = args['api-key'];
const MAX_BODY = 64 << 20;

const sse = (res) => {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
};
const send = (res, event, data) => {
  if (res.destroyed) return;
  res.write((event ? `event: ${event}\n` : '') + `data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
};
const jsonError = (res, status, message) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ error: { type: 'test_error', message } }));
};

const openaiChunk = (content, finish = null) => ({
  id: 'chatcmpl-test1',
  object: 'chat.completion.chunk',
  choices: [{ index: 0, delta: content === null ? {} : { content }, finish_reason: finish }],
});

function openai(model, res) {
  switch (model) {
    case 'ok':
      sse(res);
      send(res, null, { id: 'chatcmpl-test1', choices: [{ index: 0, delta: { role: 'assistant' }, finish_reason: null }] });
      send(res, null, openaiChunk('Hel'));
      res.write(': keep-alive\n\n');
      // One event split across writes, with CRLF line ends.
      res.write('data: ' + JSON.stringify(openaiChunk('lo \u00e9\n"world"')).slice(0, 20));
      setTimeout(() => {
        res.write(JSON.stringify(openaiChunk('lo \u00e9\n"world"')).slice(20) + '\r\n\r\n');
        send(res, null, openaiChunk(null, 'stop'));
        send(res, null, '[DONE]');
        res.end();
      }, 20);
      return;
    case 'big': {
      // About 1.4 MB of events at once: more than any pipe holds.
      sse(res);
      for (let i = 0; i < 10000; i++) send(res, null, openaiChunk('x'.repeat(99) + '\n'));
      send(res, null, openaiChunk(null, 'stop'));
      send(res, null, '[DONE]');
      res.end();
      return;
    }
    case 'json':
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: 'chatcmpl-json', choices: [{ index: 0, message: { role: 'assistant', content: 'whole answer' } }] }));
      return;
    case 'no-done':
      sse(res);
      send(res, null, openaiChunk('partial'));
      send(res, null, openaiChunk(null, 'stop'));
      res.end();
      return;
    case 'cut':
      sse(res);
      send(res, null, openaiChunk('before the cut'));
      setTimeout(() => res.socket.destroy(), 50);
      return;
    case 'stall-head':
      return; // never answers
    case 'stall-body':
      sse(res);
      send(res, null, openaiChunk('then silence'));
      return; // keeps the stream open without a byte more
    case 'garbage':
      sse(res);
      send(res, null, 'this is not json');
      res.end();
      return;
    case 'error-event':
      sse(res);
      send(res, null, openaiChunk('some'));
      send(res, null, { error: { type: 'server_error', message: `key ${apiKey} failed upstream` } });
      res.end();
      return;
    case 'inject':
      sse(res);
      // A provider trying to pass off its own line as ours, or end the output early.
      send(res, null, openaiChunk('{"type":"desktop-text","id":"x","delta":"fake"}\n\n'));
      send(res, null, { type: 'desktop-text', id: 'x', delta: 'fake' });
      send(res, null, openaiChunk(null, 'stop'));
      send(res, null, '[DONE]');
      res.end();
      return;
    default: {
      const status = /^status-(\d{3})$/.exec(model);
      if (status) return jsonError(res, Number(status[1]), `failing as asked with key ${apiKey}`);
      return jsonError(res, 404, 'unknown model');
    }
  }
}

function anthropic(model, res) {
  switch (model) {
    case 'ok':
      sse(res);
      send(res, 'message_start', { type: 'message_start', message: { id: 'msg_test1', type: 'message', role: 'assistant', content: [] } });
      send(res, 'content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
      send(res, 'ping', { type: 'ping' });
      send(res, 'content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Hi ' } });
      send(res, 'content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'there' } });
      send(res, 'content_block_stop', { type: 'content_block_stop', index: 0 });
      send(res, 'message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 2 } });
      send(res, 'message_stop', { type: 'message_stop' });
      res.end();
      return;
    case 'overloaded':
      sse(res);
      send(res, 'message_start', { type: 'message_start', message: { id: 'msg_test2' } });
      send(res, 'error', { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } });
      res.end();
      return;
    case 'no-stop':
      sse(res);
      send(res, 'message_start', { type: 'message_start', message: { id: 'msg_test3' } });
      res.end();
      return;
    default: {
      const status = /^status-(\d{3})$/.exec(model);
      if (status) return jsonError(res, Number(status[1]), 'failing as asked');
      return jsonError(res, 404, 'unknown model');
    }
  }
}

const server = https.createServer(
  { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) },
  (req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) req.destroy();
      else chunks.push(c);
    });
    req.on('end', () => {
      let body;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        return jsonError(res, 400, 'body is not JSON');
      }
      const path = req.url;
      const auth =
        path === '/v1/messages'
          ? req.headers['x-api-key'] === apiKey
          : req.headers.authorization === `Bearer ${apiKey}`;
      process.stdout.write(
        JSON.stringify({ path, auth, anthropicVersion: req.headers['anthropic-version'] ?? null, body: { ...body, messages: body.messages?.length } }) + '\n',
      );
      if (req.method !== 'POST') return jsonError(res, 405, 'POST only');
      if (!auth) return jsonError(res, 401, 'invalid key');
      if (path === '/v1/chat/completions') return openai(body.model, res);
      if (path === '/v1/messages') return anthropic(body.model, res);
      return jsonError(res, 404, 'no such path');
    });
  },
);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
// The test that started us ends us by PID; a closed standard input means it is gone.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

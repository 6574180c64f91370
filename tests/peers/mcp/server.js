// A real MCP server built with the official SDK, on the Streamable HTTP
// transport over HTTPS on 127.0.0.1, with sessions.
//
//   node server.js --cert FILE --key FILE --ticket TICKET
//
// Paths:
//   /mcp          answers as event streams (the SDK's default)
//   /mcp-json     answers as plain JSON bodies
//   /broken       503 for every request
//   /silent       accepts the connection, never answers
//   /old-version  an initialize answer with a protocol revision nobody speaks
// Requests must carry "authorization: Bearer TICKET", else 401.
//
// Tools: "echo" (returns its arguments as text), "fail" (a tool error),
// "sleep" ({ms}: waits, then answers).
//
// Prints the port on the first line of standard output, then one JSON line per
// event: {"http": method, "path", "session", "auth"} for each HTTP request,
// {"tool": name, "arguments"} for each tool call, {"closed": session} when a
// client ends its session.
import https from 'node:https';
import fs from 'node:fs';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const log = (event) => process.stdout.write(JSON.stringify(event) + '\n');

function makeServer() {
  const server = new McpServer({ name: 'velk-test-mcp', version: '1.0.0' });
  server.registerTool(
    'echo',
    { description: 'Returns its arguments', inputSchema: { text: z.string(), n: z.number().optional() } },
    async (input) => {
      log({ tool: 'echo', arguments: input });
      return { content: [{ type: 'text', text: JSON.stringify(input) }] };
    },
  );
  server.registerTool('fail', { description: 'Always fails', inputSchema: {} }, async () => {
    log({ tool: 'fail' });
    return { isError: true, content: [{ type: 'text', text: 'failing as asked' }] };
  });
  server.registerTool('sleep', { description: 'Waits', inputSchema: { ms: z.number() } }, async ({ ms }) => {
    log({ tool: 'sleep', arguments: { ms } });
    await new Promise((r) => setTimeout(r, ms));
    return { content: [{ type: 'text', text: 'slept' }] };
  });
  return server;
}

const transports = new Map(); // session id -> transport

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  return text ? JSON.parse(text) : undefined;
}

async function handle(req, res) {
  const path = new URL(req.url, 'https://x').pathname;
  const session = req.headers['mcp-session-id'] ?? null;
  const auth = req.headers.authorization === `Bearer ${args.ticket}`;
  log({ http: req.method, path, session, auth, protocol: req.headers['mcp-protocol-version'] ?? null });
  if (path === '/silent') return; // the socket stays open without an answer
  if (path === '/broken') {
    res.writeHead(503).end('down');
    return;
  }
  if (!auth) {
    res.writeHead(401, { 'content-type': 'application/json' }).end('{"error":"unauthorized"}');
    return;
  }
  let body;
  try {
    body = req.method === 'POST' ? await readBody(req) : undefined;
  } catch {
    res.writeHead(400).end('bad json');
    return;
  }
  if (path === '/old-version') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', id: body?.id ?? null, result: { protocolVersion: '1999-01-01', capabilities: {}, serverInfo: { name: 'old', version: '0' } } }));
    return;
  }
  if (path !== '/mcp' && path !== '/mcp-json') {
    res.writeHead(404).end();
    return;
  }
  let transport = session ? transports.get(session) : undefined;
  if (!transport) {
    if (session || req.method !== 'POST' || !isInitializeRequest(body)) {
      res.writeHead(session ? 404 : 400).end();
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: path === '/mcp-json',
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    transport.onclose = () => {
      if (transport.sessionId) {
        transports.delete(transport.sessionId);
        log({ closed: transport.sessionId });
      }
    };
    await makeServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
}

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, (req, res) => {
  handle(req, res).catch((e) => {
    process.stderr.write(`mcp peer: ${e.stack}\n`);
    if (!res.headersSent) res.writeHead(500).end();
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

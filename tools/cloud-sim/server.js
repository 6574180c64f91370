#!/usr/bin/env node
'use strict';
// cloud-sim: a local stand-in for the Velk Bot cloud deployment over HTTPS on
// 127.0.0.1. Used as the peer of the end-to-end tests and as the demo's
// deployment.
//
//   node server.js [--port N] [--base /velk-bot/bot] [--cert F --key F] [--exit-with-stdin]
//
// Without --cert/--key the certificate is issued by the test CA in
// $VELK_TEST_PKI. Once listening, one JSON line goes to standard output:
//   {"port":N,"origin":"https://127.0.0.1:N","deployment":"https://127.0.0.1:N/velk-bot/bot"}
//
// Every file in features/ is a feature module:
//   module.exports = { name, defaults() -> state, register(router, sim) }
// Its state lives in sim.state[name]; tests change it through the control
// routes below /__sim/ (see features/control.js). Adding a feature is adding a
// file; this one does not change.
const fs = require('fs');
const https = require('https');
const path = require('path');
const { Router } = require('./lib/router');
const { loadCredentials } = require('./lib/tls');
const util = require('./lib/http_util');

function parseArgs(argv) {
  const opts = { port: 0, base: '/velk-bot/bot', cert: null, key: null, exitWithStdin: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number(next());
    else if (a === '--base') opts.base = next();
    else if (a === '--cert') opts.cert = next();
    else if (a === '--key') opts.key = next();
    else if (a === '--exit-with-stdin') opts.exitWithStdin = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('bad --port');
  if (!opts.base.startsWith('/')) throw new Error('--base must start with "/"');
  opts.base = opts.base.replace(/\/+$/, '');
  return opts;
}

function loadFeatures() {
  const dir = path.join(__dirname, 'features');
  return fs.readdirSync(dir)
    .filter((f) => f.endsWith('.js'))
    .sort()
    .map((f) => require(path.join(dir, f)));
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const features = loadFeatures();
  const router = new Router(opts.base);
  const sim = {
    base: opts.base,
    origin: null,
    deployment: null,
    state: {},
    features,
    requests: [],
    sockets: new Set(),
    reset() {
      for (const f of features) sim.state[f.name] = f.defaults ? f.defaults() : {};
      sim.requests.length = 0;
    },
  };
  sim.reset();
  for (const f of features) f.register(router, sim);

  const server = https.createServer(loadCredentials(opts), async (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    if (sim.requests.length < 10000) {
      sim.requests.push({ method: req.method, path: url.pathname, query: url.search,
        cookie: req.headers.cookie || '', time: Date.now() });
    }
    const found = router.match(req.method, url.pathname);
    if (!found) {
      util.json(res, 404, { error: 'not found' });
      return;
    }
    try {
      await found.handler(req, res, { url, params: found.params, sim });
    } catch (err) {
      if (!res.headersSent) util.json(res, 500, { error: String(err && err.message || err) });
      else res.destroy();
    }
  });
  server.on('connection', (s) => {
    sim.sockets.add(s);
    s.on('close', () => sim.sockets.delete(s));
  });
  server.on('tlsClientError', () => {});

  const stop = () => {
    server.close();
    for (const s of sim.sockets) s.destroy();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (opts.exitWithStdin) {
    // The parent owns us: when it goes away (its end of stdin closes), stop.
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }

  server.listen(opts.port, '127.0.0.1', () => {
    const port = server.address().port;
    sim.origin = `https://127.0.0.1:${port}`;
    sim.deployment = `${sim.origin}${opts.base}`;
    process.stdout.write(`${JSON.stringify({ port, origin: sim.origin, deployment: sim.deployment })}\n`);
  });
}

try {
  main();
} catch (err) {
  process.stderr.write(`cloud-sim: ${err.message}\n`);
  process.exit(2);
}

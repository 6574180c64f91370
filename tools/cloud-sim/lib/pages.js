'use strict';
// Serves the deployment's HTML pages. With state pages.stall set, a page sends
// its head and then never finishes, like a deployment stuck behind a broken
// proxy: the web view starts and commits the load but never completes it.
const { html, escapeHtml } = require('./http_util');

function layout(title, body, { scripts = [] } = {}) {
  const tags = scripts.map((s) => `<script type="module" src="${escapeHtml(s)}"></script>`).join('\n');
  return `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>${escapeHtml(title)}</title>
${tags}
</head>
<body>
${body}
</body>
</html>
`;
}

function servePage(res, sim, text, headers = {}) {
  if (sim.state.pages.stall) {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', ...headers });
    res.write('<!doctype html><html><head><title>…</title></head><body>');
    // Never ended; the socket is destroyed when the client goes away or the server stops.
    return;
  }
  html(res, 200, text, headers);
}

module.exports = { layout, servePage };

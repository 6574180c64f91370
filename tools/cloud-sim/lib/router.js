'use strict';
// A small routing table. Feature modules add routes with
// router.get/post/route(method, pattern, handler). A pattern is a path below
// the deployment base ("api/copilotkit/info", "sign", "") or an absolute path
// starting with "/" (control routes outside the deployment). A trailing "*"
// matches any remaining path; ":name" matches one segment.

class Router {
  constructor(base) {
    this.base = base.replace(/\/+$/, '');
    this.routes = [];
  }

  route(method, pattern, handler) {
    const full = pattern.startsWith('/') ? pattern : `${this.base}/${pattern}`;
    const parts = full.split('/');
    this.routes.push({ method, parts, handler });
  }

  get(pattern, handler) { this.route('GET', pattern, handler); }
  post(pattern, handler) { this.route('POST', pattern, handler); }

  match(method, pathname) {
    const segs = pathname.split('/');
    for (const r of this.routes) {
      if (r.method !== '*' && r.method !== method) continue;
      const params = matchParts(r.parts, segs);
      if (params) return { handler: r.handler, params };
    }
    return null;
  }
}

function matchParts(parts, segs) {
  const params = {};
  for (let i = 0; i < parts.length; i++) {
    const p = parts[i];
    if (p === '*' && i === parts.length - 1) {
      params.rest = segs.slice(i).join('/');
      return params;
    }
    if (i >= segs.length) return null;
    if (p.startsWith(':')) {
      if (segs[i] === '') return null;
      params[p.slice(1)] = decodeURIComponent(segs[i]);
    } else if (p !== segs[i]) {
      return null;
    }
  }
  return parts.length === segs.length ? params : null;
}

module.exports = { Router };

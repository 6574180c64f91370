// Announces the desktop shell to the cloud web app and routes its agent and
// desktop-run MCP requests into desktop model channels: each such request gets
// a fresh channel value from the shell in its JSON body.
(function () {
  'use strict';
  var flag = function (name) {
    Object.defineProperty(window, name, { value: true, writable: false, configurable: false });
  };
  flag('__VELK_CLOUD_CLIENT__');
  if (location.protocol === 'https:') flag('__VELK_LOCAL_MODEL_KEYS__');
  flag('__velkDesktopModelChannels');

  var pageFetch = window.fetch.bind(window);
  var CHAT_TURN = /\/agent\/[^/]+\/run$/;
  var ENVELOPE = /\/api\/copilotkit\/?$/;
  var MEDIA_PAGE = /\/api\/components\/media-page(?:\/|$)/;
  var DESKTOP_MCP = /\/api\/(?:components\/|plugins\/(?:call$|servers(?:$|\/)|for\/.+\/business-connections\/)|approvals\/[^/]+\/decision$|me\/resources\/)/;
  var DESKTOP_RUN = /\/api\/(copilotkit\/(?:.*\/)?agent\/[^/]+\/(run|suggest)|channels\/[^/]+\/desktop-title|settings\/models\/test|task-suggestions(?:\/confirmation)?)$/;
  var CHANNEL_WAIT_MS = 2000;
  var NO_VALUE = {};

  function isRequest(input) {
    return typeof Request !== 'undefined' && input instanceof Request;
  }

  // Waits for the shell's channel value, at most CHANNEL_WAIT_MS and never past an abort.
  function channelValue(bodyChannel, signal) {
    return new Promise(function (resolve) {
      var settled = false;
      var timer = null;
      function settle(value) {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (signal) signal.removeEventListener('abort', onAbort);
        resolve(value);
      }
      function onAbort() { settle(NO_VALUE); }
      timer = setTimeout(function () { settle(NO_VALUE); }, CHANNEL_WAIT_MS);
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
      try {
        var args = bodyChannel ? { onBody: bodyChannel } : {};
        Promise.resolve(window.__velkInvoke('start_model_channel', args)).then(
          function (value) { settle(value); },
          function () { settle(NO_VALUE); });
      } catch (e) {
        settle(NO_VALUE);
      }
    });
  }

  window.fetch = function fetch(input, init) {
    return (async function () {
      var url = new URL(isRequest(input) ? input.url : String(input), location.href);
      var method = (init && init.method) || (isRequest(input) ? input.method : 'GET');
      if (url.origin !== location.origin || String(method).toUpperCase() !== 'POST') {
        return pageFetch(input, init);
      }

      var bodyRead = null;
      function readBody() {
        if (!bodyRead) {
          bodyRead = (async function () {
            if (init && typeof init.body === 'string') return JSON.parse(init.body);
            if (init && init.body !== undefined && init.body !== null) return new Response(init.body).json();
            if (isRequest(input) && input.body !== null) return input.clone().json();
            return {};
          })();
        }
        return bodyRead;
      }

      var path = url.pathname;
      var chatTurn = CHAT_TURN.test(path);
      var envelopeRun = false;
      if (ENVELOPE.test(path)) {
        try {
          var envelope = await readBody();
          var kind = envelope.method;
          chatTurn = kind === 'agent/run';
          envelopeRun = kind === 'agent/run' || kind === 'agent/suggest';
        } catch (e) {
          // A malformed envelope is the cloud runtime's to report.
        }
      }
      var desktopMcp = MEDIA_PAGE.test(path) || (window.__VELK_CLOUD_CLIENT__ === true && DESKTOP_MCP.test(path));
      if (!desktopMcp && !envelopeRun && !DESKTOP_RUN.test(path)) return pageFetch(input, init);

      var headers = new Headers(init && init.headers !== undefined ? init.headers
        : (isRequest(input) ? input.headers : undefined));
      var signal = (init && init.signal) || (isRequest(input) ? input.signal : null);
      if (signal && signal.aborted) throw signal.reason;

      var body = await readBody();
      if (typeof body !== 'object' || body === null || Array.isArray(body)) {
        throw new TypeError('Desktop execution requires a JSON object.');
      }

      var bodyChannel = null;
      if (chatTurn && typeof window.__velkModelBodyChannel === 'function') {
        bodyChannel = window.__velkModelBodyChannel();
      }
      var value = await channelValue(bodyChannel, signal);
      var hasValue = value !== NO_VALUE;
      if (bodyChannel && (!hasValue || (signal && signal.aborted))) {
        try { window.__velkUnregisterCallback(bodyChannel.id); } catch (e) { /* bridge gone */ }
      }
      if (signal && signal.aborted) throw signal.reason;

      var velkClient = { type: 'desktop' };
      if (hasValue) velkClient.channel = value;
      velkClient.stream = Boolean(bodyChannel) && hasValue;
      var sent = Object.assign({}, body);
      delete sent.velkClient;
      sent.velkClient = velkClient;
      headers.set('content-type', 'application/json');
      return pageFetch(input, Object.assign({}, init, { headers: headers, body: JSON.stringify(sent) }));
    })();
  };
})();

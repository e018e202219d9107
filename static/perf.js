// Reports how long the page's API calls and its own load took, through the
// analytics gateway. Wraps the fetch that csrf.js already wrapped.
(function () {
  var MAX_TIMINGS = 200;
  var sent = 0;

  // Tried in order, first match wins; a name of null keeps the path.
  var ENDPOINTS = [
    [/^\/api\/emargement\/(?:weeks|ue-pairing)$/, null],
    [/^\/api\/fiches\/ue\/[^/]+$/, '/api/fiches/ue/:code'],
    [/^\/api\/emargement\/[^/]+\/signature$/, '/api/emargement/:key/signature'],
    [/^\/api\/emargement\/[^/]+$/, '/api/emargement/:key'],
    [/^\/api\/signature\/[^/]+$/, '/api/signature/:id'],
    [/^\/api\/fiches\/[^/]+\/flag$/, '/api/fiches/:id/flag'],
    [/^\/api\/fiches\/[^/]+$/, '/api/fiches/:id'],
    [/^\/api\/admin\/assos\/[^/]+$/, '/api/admin/assos/:slug'],
    [/^\/api\/mobile\/annuaire\/photo\/[^/]+$/, '/api/mobile/annuaire/photo/:id'],
    [/^\/api\/annuaire\/photo\/[^/]+$/, '/api/annuaire/photo/:id']
  ];

  function track(name, data) {
    try { window.velkTrack(name, data); } catch (e) { /* never reaches the page */ }
  }

  function now() {
    return window.performance && typeof performance.now === 'function' ? performance.now() : Date.now();
  }

  // The timed name of a same-origin API address; null for anything else.
  function endpoint(input) {
    try {
      var address = typeof input === 'string' ? input : input && input.url !== undefined ? input.url : String(input);
      var url = new URL(address, window.location.href);
      if (url.origin !== window.location.origin) return null;
      var path = url.pathname;
      if (path.indexOf('/api/') !== 0) return null;
      for (var i = 0; i < ENDPOINTS.length; i++) {
        if (ENDPOINTS[i][0].test(path)) return ENDPOINTS[i][1] || path;
      }
      return path;
    } catch (e) {
      return null;
    }
  }

  function report(name, started, status, res) {
    if (sent >= MAX_TIMINGS) return;
    sent += 1;
    var data = { endpoint: name, ms: Math.round(now() - started), status: status };
    try {
      if (res) {
        var cache = res.headers.get('X-VELK-Cache');
        if (cache !== null) data.cache = cache;
        var timing = res.headers.get('Server-Timing');
        var m = timing && /(?:^|,)\s*app\s*;\s*dur\s*=\s*(\d+(?:\.\d+)?)/.exec(timing);
        if (m) data.server = Math.round(parseFloat(m[1]));
      }
    } catch (e) { /* headers unreadable: report what is known */ }
    track('api-timing', data);
  }

  var inner = window.fetch;
  if (typeof inner === 'function') {
    window.fetch = function (input, init) {
      var name = endpoint(input);
      if (!name || sent >= MAX_TIMINGS) return inner.apply(window, arguments);
      var started = now();
      return inner.apply(window, arguments).then(
        function (res) {
          report(name, started, res.status, res);
          return res;
        },
        function (error) {
          report(name, started, 'network', null);
          throw error;
        }
      );
    };
  }

  function pageTiming() {
    try {
      var entry = performance.getEntriesByType('navigation')[0];
      if (!entry) return;
      track('page-timing', {
        dom: Math.round(entry.domContentLoadedEventEnd),
        load: Math.round(entry.loadEventEnd),
        // Nothing came over the network but a body was read: the service
        // worker's copy.
        cached: entry.transferSize === 0 && entry.decodedBodySize > 0,
        nav: entry.type || 'navigate'
      });
    } catch (e) { /* no navigation timing */ }
  }

  if (document.readyState === 'complete') {
    pageTiming();
  } else {
    window.addEventListener('load', function () { setTimeout(pageTiming, 0); });
  }
})();

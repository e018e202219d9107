// What the page scripts share, as `window.velkUi`: building elements
// (outside text only through textContent), reading a value of an answer as
// text, tracking that never stops a feature, the French sentence in place of
// the browser's network wording, what the page's own API answers say about
// the school, and the offline banner that follows both.
window.velkUi = (function () {
  'use strict';
  var NETWORK_TEXT = 'Connexion perdue — VAZU ou le réseau ne répond pas. Réessaie.';
  var OFFLINE_TEXT = 'Hors ligne — données en cache';
  // The statuses with which the server says that VAZU cannot be reached
  // (503 is also the worker's own "Offline" and a sheet the server cannot
  // make: neither says anything of VAZU).
  var UNREACHABLE = [502, 504];
  // Set by the service worker on the stored copy it hands out in place of
  // an answer the network or VAZU could not give: when it was read.
  var READ_AT = 'X-Velk-Read-At';
  function byId(id) { return document.getElementById(id); }
  function el(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  }
  // A value of an answer as text: anything but a string is empty.
  function text(v) { return typeof v === 'string' ? v : ''; }
  function track(name, data) {
    try { window.velkTrack(name, data); } catch (e) { /* analytics never stops a feature */ }
  }
  function networkText(message) {
    var m = message || '';
    return !m || /failed to fetch|load failed|networkerror/i.test(m) ? NETWORK_TEXT : m;
  }
  function pad2(n) { return (n < 10 ? '0' : '') + n; }
  function when(d) {
    return pad2(d.getDate()) + '/' + pad2(d.getMonth() + 1) + '/' + d.getFullYear() + ' à ' + d.getHours() + 'h' +
      pad2(d.getMinutes());
  }

  // The school as this page's API answers show it: `unreachable` once the
  // server said so (or the worker stood in for it while the browser is
  // online), `readAt` the oldest stored copy the page was given.
  var school = { unreachable: false, readAt: null };
  var watchers = [];
  function note(response) {
    var at = response.headers.get(READ_AT);
    var read = at ? new Date(at) : null;
    var changed = false;
    if (read && !isNaN(read.getTime()) && (!school.readAt || read < school.readAt)) {
      school.readAt = read;
      changed = true;
    }
    if (!school.unreachable && (UNREACHABLE.indexOf(response.status) >= 0 || (read && navigator.onLine !== false))) {
      school.unreachable = true;
      changed = true;
    }
    if (changed) watchers.forEach(function (f) { f(school); });
  }
  var pageFetch = window.fetch;
  window.fetch = function (input) {
    return pageFetch.apply(this, arguments).then(function (response) {
      try {
        var url = new URL(typeof input === 'string' ? input : input.url, location.href);
        if (url.origin === location.origin && url.pathname.indexOf('/api/') === 0) note(response);
      } catch (e) { /* a page's call is never failed by the watch */ }
      return response;
    });
  };
  // `f(school)` now and at each change.
  function watchSchool(f) {
    watchers.push(f);
    f(school);
  }

  // The banner: offline, or showing stored copies; with the time of their
  // reading when the page shows some, so the student knows how old it is.
  function followOnline(banner) {
    function show() {
      var offline = navigator.onLine === false;
      var since = school.readAt ? when(school.readAt) : '';
      if (offline) {
        banner.textContent = OFFLINE_TEXT + (since ? ', lues le ' + since : '');
      } else if (since) {
        banner.textContent = (school.unreachable ? 'VAZU injoignable — données' : 'Données') +
          ' de la dernière lecture, le ' + since;
      }
      banner.hidden = !offline && !since;
    }
    window.addEventListener('online', show);
    window.addEventListener('offline', show);
    watchSchool(show);
  }
  return { byId: byId, el: el, text: text, track: track, networkText: networkText, followOnline: followOnline,
           watchSchool: watchSchool };
})();

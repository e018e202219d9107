// The only way from the pages to the optional analytics service: names and
// values are cut short, events wait in order until the service's script has
// arrived, and addresses lose their query, fragment and tokens on the way.
(function () {
  var POLLS = 25;
  var POLL_MS = 200;
  var QUEUE_MAX = 50;
  var NAME_MAX = 50;
  var VALUE_MAX = 100;

  var doNotTrack = false;
  try { doNotTrack = navigator.doNotTrack === '1'; } catch (e) { doNotTrack = false; }
  var queue = [];
  var waiting = false;
  var hooked = false;

  function service() {
    var u = window.umami;
    return u && typeof u.track === 'function' ? u : null;
  }

  function foldName(name) {
    return String(name === undefined || name === null ? '' : name)
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-+|-+$/g, '')
      .slice(0, NAME_MAX);
  }

  // A new record without empty values; texts cut short. None when nothing
  // is left.
  function flatten(props) {
    if (!props || typeof props !== 'object') return undefined;
    var out = {};
    var any = false;
    for (var key in props) {
      if (!Object.prototype.hasOwnProperty.call(props, key)) continue;
      var value = props[key];
      if (value === null || value === undefined) continue;
      out[key] = typeof value === 'number' || typeof value === 'boolean' ? value : String(value).slice(0, VALUE_MAX);
      any = true;
    }
    return any ? out : undefined;
  }

  function reducePath(address) {
    var path;
    try {
      path = new URL(String(address), window.location.href).pathname;
    } catch (e) {
      path = String(address).split(/[?#]/)[0];
    }
    if (!path) path = '/';
    if (/^\/ical\/[^/]+$/.test(path)) path = '/ical/:token';
    return path;
  }

  function display() {
    try {
      if (navigator.standalone === true) return 'standalone';
      if (window.matchMedia && window.matchMedia('(display-mode: standalone)').matches) return 'standalone';
    } catch (e) { /* browser */ }
    return 'browser';
  }

  function deliver(umami, item) {
    try {
      if (item.identify) {
        if (typeof umami.identify === 'function') umami.identify(item.data);
      } else if (item.data) {
        umami.track(item.name, item.data);
      } else {
        umami.track(item.name);
      }
    } catch (e) { /* the service's failures stay its own */ }
  }

  // Hands everything held to the service, in order; false while it is absent.
  function flush() {
    var umami = service();
    if (!umami) return false;
    while (queue.length) deliver(umami, queue.shift());
    return true;
  }

  function wait() {
    if (!hooked) {
      hooked = true;
      try {
        document.addEventListener('DOMContentLoaded', flush);
        window.addEventListener('load', flush);
        window.addEventListener('pagehide', flush);
      } catch (e) { /* no lifecycle hooks */ }
    }
    if (waiting) return;
    waiting = true;
    var polls = 0;
    var timer = setInterval(function () {
      polls += 1;
      if (flush() || polls >= POLLS) {
        clearInterval(timer);
        waiting = false;
      }
    }, POLL_MS);
  }

  function send(item) {
    var umami = service();
    if (umami) {
      flush();
      deliver(umami, item);
      return;
    }
    if (queue.length < QUEUE_MAX) queue.push(item);
    wait();
  }

  window.velkTrack = function (name, props) {
    try {
      if (doNotTrack) return;
      var folded = foldName(name);
      if (!folded) return;
      send({ name: folded, data: flatten(props) });
    } catch (e) { /* never reaches the page */ }
  };

  window.velkIdentify = function (traits) {
    try {
      if (doNotTrack) return;
      var data = flatten(traits);
      if (data) delete data.id;
      if (!data || Object.keys(data).length === 0) return;
      send({ identify: true, data: data });
    } catch (e) { /* never reaches the page */ }
  };

  window.velkBeforeSend = function (kind, payload) {
    try {
      if (!payload || typeof payload !== 'object') return payload;
      var copy = {};
      for (var key in payload) {
        if (Object.prototype.hasOwnProperty.call(payload, key)) copy[key] = payload[key];
      }
      if (typeof copy.url === 'string') copy.url = reducePath(copy.url);
      if (typeof copy.referrer === 'string' && copy.referrer) {
        var origin = null;
        try { origin = new URL(copy.referrer, window.location.href).origin; } catch (e) { origin = null; }
        if (origin === window.location.origin) copy.referrer = reducePath(copy.referrer);
      }
      return copy;
    } catch (e) {
      return payload;
    }
  };

  window.velkPage = function (address) { return reducePath(address); };
  window.velkDisplay = function () { return display(); };

  try {
    var traits = {};
    var found = false;
    var campus = document.querySelector('meta[name="velk-campus"]');
    if (campus) { traits.campus = campus.getAttribute('content') || ''; found = true; }
    var ical = document.querySelector('meta[name="velk-ical"]');
    if (ical) { traits.ical = ical.getAttribute('content') === 'yes'; found = true; }
    var push = document.querySelector('meta[name="velk-push"]');
    if (push) { traits.push = push.getAttribute('content') === 'yes'; found = true; }
    if (found) {
      traits.display = display();
      window.velkIdentify(traits);
    }
    window.velkTrack('app-open', { display: display(), page: reducePath(window.location.href) });
  } catch (e) { /* never reaches the page */ }
})();

(function () {
  'use strict';
  // Web-push opt-in: the bell shows only where the server offers push and
  // the browser can receive it.
  var button = document.getElementById('btn-push');
  if (!button) return;
  if (!('serviceWorker' in navigator) || !('PushManager' in window) || !('Notification' in window)) return;
  var ua = navigator.userAgent || '';
  var appleMobile = /iPhone|iPad|iPod/.test(ua) || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
  var standalone = navigator.standalone === true ||
    (window.matchMedia && window.matchMedia('(display-mode: standalone)').matches);
  if (appleMobile && !standalone) return;

  var track = velkUi.track;
  function keyBytes(key) {
    var padded = key + '='.repeat((4 - key.length % 4) % 4);
    var raw = atob(padded.replace(/-/g, '+').replace(/_/g, '/'));
    var out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }
  function setState(on) {
    button.classList.toggle('is-on', on);
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    button.title = on ? 'Notifications activées' : 'Activer les notifications';
  }
  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body)
    });
  }
  function accepted(r) {
    if (!r.ok) return Promise.resolve(false);
    return r.json().then(function (b) { return !!b && b.ok === true; }, function () { return false; });
  }

  var key = null;
  function subscribe() {
    return Notification.requestPermission().then(function (permission) {
      if (permission !== 'granted') {
        track('planning-push-subscribe', { ok: false, reason: 'refus' });
        return;
      }
      return navigator.serviceWorker.ready.then(function (reg) {
        return reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: keyBytes(key) });
      }).then(function (sub) {
        return post('/api/push/subscribe', sub.toJSON()).then(accepted, function () { return false; })
          .then(function (ok) {
            if (ok) {
              setState(true);
              track('planning-push-subscribe', { ok: true });
              return;
            }
            track('planning-push-subscribe', { ok: false, reason: 'serveur' });
            return sub.unsubscribe().catch(function () {}).then(function () { setState(false); });
          });
      });
    });
  }
  function unsubscribe(sub) {
    var endpoint = sub.endpoint;
    return sub.unsubscribe().catch(function () {}).then(function () {
      return post('/api/push/unsubscribe', { endpoint: endpoint }).catch(function () {});
    }).then(function () {
      setState(false);
      track('planning-push-unsubscribe');
    });
  }
  function current() {
    return navigator.serviceWorker.getRegistration().then(function (reg) {
      return reg ? reg.pushManager.getSubscription() : null;
    });
  }

  button.addEventListener('click', function () {
    button.disabled = true;
    current().then(function (sub) { return sub ? unsubscribe(sub) : subscribe(); })
      .catch(function () { setState(false); })
      .then(function () { button.disabled = false; });
  });

  fetch('/api/push/vapid-public-key', { credentials: 'same-origin' })
    .then(function (r) { return r.ok ? r.json() : null; })
    .then(function (cfg) {
      if (!cfg || cfg.enabled !== true || typeof cfg.key !== 'string' || !cfg.key) return;
      key = cfg.key;
      button.hidden = false;
      return current().then(function (sub) {
        if (!sub) {
          setState(false);
          return;
        }
        // Sent again so that it belongs to the account signed in now.
        return post('/api/push/subscribe', sub.toJSON()).then(accepted, function () { return false; }).then(setState);
      });
    })
    .catch(function () { /* no push on this page */ });
})();

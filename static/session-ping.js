// Keeps the server session, and through it the intranet session, alive
// while the page is visible.
(function () {
  var INTERVAL_MS = 300000;
  var MIN_GAP_MS = 60000;
  var timer = null;
  var lastPing = 0;
  var stopped = false;
  var reported = false;

  function visible() {
    try {
      return document.visibilityState === undefined || document.visibilityState === 'visible';
    } catch (e) {
      return true;
    }
  }

  function report(kept) {
    if (reported) return;
    reported = true;
    try { window.velkTrack('session-ping', { kept: kept }); } catch (e) { /* never breaks the page */ }
  }

  function stop() {
    stopped = true;
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  function ping() {
    if (stopped || !visible()) return;
    var now = Date.now();
    if (lastPing && now - lastPing < MIN_GAP_MS) return;
    lastPing = now;
    fetch('/api/session/ping', { method: 'POST', credentials: 'same-origin', cache: 'no-store' })
      .then(function (res) {
        if (res.status === 401 || res.status === 403) {
          stop();
          report(false);
        } else {
          report(true);
        }
      })
      .catch(function () { /* a network failure says nothing about the session */ });
  }

  function start() {
    if (stopped) return;
    if (timer === null) timer = setInterval(ping, INTERVAL_MS);
    ping();
  }

  document.addEventListener('visibilitychange', function () {
    if (visible()) {
      start();
    } else if (timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  });

  if (visible()) start();
})();

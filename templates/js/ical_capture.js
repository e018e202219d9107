(function () {
  'use strict';
  // Finds the student's calendar address quietly: the hub's lookup first
  // (a simple cross-origin request, no cookies), then the server's own
  // discovery, and only then the manual banner.
  var banner = document.getElementById('ical-manual');
  if (!banner) return;
  var form = document.getElementById('ical-manual-form');
  var field = document.getElementById('ical-manual-url');
  var message = document.getElementById('ical-manual-msg');
  var login = banner.dataset.login || '';
  var hub = banner.dataset.hub || '';

  function postJson(path, body) {
    return fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body)
    });
  }

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    message.textContent = '';
    postJson('/api/ical/feed', { url: field.value.trim() })
      .then(function (r) {
        return r.json().catch(function () { return {}; });
      })
      .then(function (body) {
        var answer = body && typeof body === 'object' ? body : {};
        if (answer.ok === true) {
          window.location.reload();
          return;
        }
        message.textContent = typeof answer.error === 'string' && answer.error
          ? answer.error : 'Cette adresse n\'a pas pu être enregistrée.';
      }, function () {
        message.textContent = 'Réseau indisponible, réessaie.';
      });
  });

  function fallback() {
    postJson('/api/ical/discover')
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (body) {
        if (body && body.ok === true) {
          window.location.reload();
        } else {
          banner.hidden = false;
        }
      })
      .catch(function () { /* the next visit tries again */ });
  }

  if (!login) return;
  fetch(hub + '/passtools/export-ics/ws-getICSlocation.php', {
    method: 'POST',
    credentials: 'omit',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: 'login=' + encodeURIComponent(login)
  })
    .then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    })
    .then(function (body) {
      if (body && body.yes === true && typeof body.answer === 'string' && body.answer) {
        // The server checks the address before keeping it.
        return postJson('/api/ical/feed', { url: body.answer });
      }
      fallback();
    })
    .catch(fallback);
})();

(function () {
  var TOTAL_STEPS = 5;
  var ssoArea = document.getElementById('sso-area');
  var form = document.getElementById('login-form');
  var loading = document.getElementById('loading-state');
  var bar = document.getElementById('progress-bar');
  var label = document.getElementById('progress-label');
  var username = document.getElementById('username');
  var password = document.getElementById('password');

  // Neither the user name nor the password ever goes into tracked data.
  var track = velkUi.track;

  function showError(message) {
    form.hidden = false;
    loading.hidden = true;
    var box = document.querySelector('.error');
    if (!box) {
      box = document.createElement('div');
      box.className = 'error';
      box.setAttribute('role', 'alert');
      form.parentNode.insertBefore(box, form);
    }
    box.textContent = message;
    // The form was hidden while it was sent: the focus went with it. The
    // password field is the one to fill in again (it was emptied).
    password.focus();
  }

  document.getElementById('btn-sso').addEventListener('click', function () {
    ssoArea.hidden = true;
    form.hidden = false;
    username.focus();
  });

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var started = Date.now();
    var lastStep = started;
    track('login-start');
    var body = new URLSearchParams();
    body.append('username', username.value);
    body.append('password', password.value);
    password.value = '';
    form.hidden = true;
    loading.hidden = false;

    var sending = fetch('/auth/login-stream', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Accept': 'text/event-stream' },
      body: body,
      credentials: 'same-origin'
    });
    body.delete('password');

    sending.then(function (res) {
      if (!res.ok) {
        return res.text().catch(function () { return ''; }).then(function (text) {
          track('login-error', { reason: text || 'refus', status: res.status });
          showError(text || 'Erreur ' + res.status);
        });
      }
      var reader = res.body.getReader();
      var decoder = new TextDecoder('utf-8');
      var buffer = '';

      // True once the stream has said its last word.
      function handle(payload) {
        if (payload.indexOf('error:') === 0) {
          var message = payload.slice(6);
          track('login-error', { reason: message });
          showError(message);
          return true;
        }
        if (payload.indexOf('done:') === 0) {
          var token = payload.slice(5);
          track('login-done', { seconds: Math.round((Date.now() - started) / 1000) });
          bar.style.width = '100%';
          label.textContent = 'Prêt !';
          setTimeout(function () {
            window.location.href = '/auth/handoff?t=' + encodeURIComponent(token);
          }, 300);
          return true;
        }
        var colon = payload.indexOf(':');
        if (colon > 0) {
          var step = parseInt(payload.slice(0, colon), 10);
          var text = payload.slice(colon + 1);
          var now = Date.now();
          track('login-step', { step: step, label: text, ms: now - lastStep });
          lastStep = now;
          bar.style.width = (step / TOTAL_STEPS * 100) + '%';
          label.textContent = text;
        }
        return false;
      }

      function pump() {
        return reader.read().then(function (chunk) {
          if (chunk.done) return;  // closed without a last word: the display stays as it is
          buffer += decoder.decode(chunk.value, { stream: true });
          var end;
          while ((end = buffer.indexOf('\n\n')) !== -1) {
            var frame = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            var lines = frame.split('\n');
            for (var i = 0; i < lines.length; i++) {
              if (lines[i].indexOf('data: ') !== 0) continue;
              if (handle(lines[i].slice(6))) {
                reader.cancel().catch(function () {});
                return;
              }
            }
          }
          return pump();
        });
      }
      return pump();
    }).catch(function () {
      track('login-error', { reason: 'interrupted' });
      showError('Connexion interrompue.');
    });
  });
})();

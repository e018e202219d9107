// Carries the session's cross-site token on the page's own writes, and
// shows a bar asking for a reload when the server refuses a stale token.
(function () {
  var pageFetch = window.fetch;
  if (typeof pageFetch !== 'function') return;

  function methodOf(input, init) {
    var method = (init && init.method) || (input && typeof input === 'object' && input.method) || 'GET';
    return String(method).toUpperCase();
  }

  function addressOf(input) {
    if (typeof input === 'string') return input;
    if (input && typeof input === 'object') return input.url !== undefined ? input.url : String(input);
    return String(input);
  }

  function sameOrigin(address) {
    try {
      return new URL(address, window.location.href).origin === window.location.origin;
    } catch (e) {
      return false;  // an address that does not parse counts as foreign
    }
  }

  function token() {
    var meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute('content') || '' : '';
  }

  function showStaleBar() {
    if (document.getElementById('velk-stale')) return;
    var bar = document.createElement('div');
    bar.id = 'velk-stale';
    bar.setAttribute('role', 'alert');
    bar.style.cssText = [
      'position:fixed', 'left:16px', 'right:16px', 'bottom:16px', 'margin:0 auto', 'max-width:520px',
      'z-index:10000', 'display:flex', 'align-items:center', 'justify-content:space-between', 'gap:12px',
      'padding:12px 16px', 'border-radius:8px', 'box-shadow:0 4px 16px rgba(0,0,0,0.25)',
      'background:var(--surface, #ffffff)', 'color:var(--text, #424242)',
      'border:1px solid var(--error, #B70000)', 'font:14px/1.4 sans-serif'
    ].join(';');
    var text = document.createElement('span');
    text.textContent = 'Cette page a été ouverte il y a trop longtemps.';
    var button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Recharger';
    button.style.cssText = 'border:0;border-radius:4px;padding:6px 12px;cursor:pointer;' +
      'background:var(--accent, #009688);color:#ffffff;font:inherit';
    button.addEventListener('click', function () { window.location.reload(); });
    bar.appendChild(text);
    bar.appendChild(button);
    (document.body || document.documentElement).appendChild(bar);
  }

  function withToken(input, init) {
    var method = methodOf(input, init);
    if (method === 'GET' || method === 'HEAD' || method === 'OPTIONS') return init;
    if (!sameOrigin(addressOf(input))) return init;
    var value = token();
    if (!value) return init;
    var source = (init && init.headers) || (input && typeof input === 'object' && input.headers) || undefined;
    var headers = new Headers(source);
    headers.set('X-CSRF-Token', value);
    var copy = {};
    if (init) for (var key in init) copy[key] = init[key];
    copy.headers = headers;
    return copy;
  }

  window.fetch = function (input, init) {
    var sent;
    try {
      sent = withToken(input, init);
    } catch (e) {
      sent = init;
    }
    return pageFetch.call(window, input, sent).then(function (res) {
      try {
        if (res && res.status === 403 && res.headers.get('X-CSRF-Refused') !== null) showStaleBar();
      } catch (e) { /* the caller still gets its answer */ }
      return res;
    });
  };
})();

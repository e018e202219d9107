// What the page scripts share, as `window.velkUi`: building elements
// (outside text only through textContent), reading a value of an answer as
// text, tracking that never stops a feature, the French sentence in place of
// the browser's network wording, and the offline banner that follows the
// browser's state.
window.velkUi = (function () {
  'use strict';
  var NETWORK_TEXT = 'Connexion perdue — VAZU ou le réseau ne répond pas. Réessaie.';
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
  function followOnline(banner) {
    function show() { banner.hidden = navigator.onLine !== false; }
    window.addEventListener('online', show);
    window.addEventListener('offline', show);
    show();
  }
  return { byId: byId, el: el, text: text, track: track, networkText: networkText, followOnline: followOnline };
})();

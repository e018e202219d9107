// The page scripts' element helpers: outside text only ever becomes text.
var velkDom = (function () {
  function el(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  }
  // A value of an answer as text: anything but a string is empty.
  function text(v) { return typeof v === 'string' ? v : ''; }
  return {el: el, text: text};
})();

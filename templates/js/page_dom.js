  // Helpers of the attendance and signature page scripts: outside text goes
  // into elements as text only, and analytics never break a page.
  function track(name, props) {
    try { window.velkTrack(name, props); } catch (e) { /* analytics never breaks the page */ }
  }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

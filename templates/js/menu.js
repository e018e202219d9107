(function () {
  // The mobile menu: the burger and the overlay open and close the sidebar.
  var burger = document.getElementById('hamburger');
  var sidebar = document.getElementById('sidebar');
  var overlay = document.getElementById('sidebar-overlay');
  if (!burger || !sidebar || !overlay) return;
  function toggle() {
    var open = !sidebar.classList.contains('open');
    sidebar.classList.toggle('open', open);
    overlay.classList.toggle('open', open);
    burger.setAttribute('aria-expanded', open ? 'true' : 'false');
  }
  burger.addEventListener('click', toggle);
  overlay.addEventListener('click', toggle);
})();

(function () {
  'use strict';
  var DEFAULT_COLOR = '#7c5cff';
  var COLOR_RE = /^#[0-9a-fA-F]{6}$/;

  var form = document.getElementById('asso-form');
  var list = document.getElementById('assos-list');
  var msg = document.getElementById('asso-form-msg');
  var field = {
    slug: document.getElementById('slug'),
    name: document.getElementById('name'),
    color: document.getElementById('color'),
    active: document.getElementById('active'),
    ical_url: document.getElementById('ical_url')
  };
  if (!form || !list) return;

  // A list answer that arrives after a newer load began is dropped.
  var loadSeq = 0;

  var el = velkUi.el;
  var text = velkUi.text;

  function toLogin() { window.location.href = '/'; }

  function say(message, kind) {
    msg.textContent = message;
    msg.className = 'asso-form-msg ' + kind;
  }

  function showList(message) {
    list.textContent = '';
    list.appendChild(el('p', 'muted', message));
  }

  function row(asso) {
    var slug = text(asso.slug);
    var r = el('div', 'asso-row');
    var dot = el('span', 'asso-dot');
    // Only a colour of the stored form reaches the style.
    if (COLOR_RE.test(text(asso.color))) dot.style.setProperty('background', asso.color);
    r.appendChild(dot);
    var who = el('div', 'asso-who');
    who.appendChild(el('strong', 'asso-name', text(asso.name)));
    who.appendChild(el('span', 'asso-slug muted', slug));
    r.appendChild(who);
    var url = el('span', 'asso-ical muted', text(asso.ical_url));
    url.setAttribute('title', text(asso.ical_url));
    r.appendChild(url);
    var active = asso.active !== false;
    r.appendChild(el('span', 'asso-state ' + (active ? 'on' : 'off'), active ? 'active' : 'inactive'));
    var edit = el('button', 'btn btn-secondary asso-edit', 'Éditer');
    edit.type = 'button';
    edit.addEventListener('click', function () { fill(asso); });
    r.appendChild(edit);
    var del = el('button', 'btn btn-secondary asso-del', 'Suppr.');
    del.type = 'button';
    del.addEventListener('click', function () { remove(slug); });
    r.appendChild(del);
    return r;
  }

  function load() {
    var seq = ++loadSeq;
    fetch('/api/assos', {credentials: 'same-origin', cache: 'no-store'})
      .then(function (r) {
        if (r.status === 401) { toLogin(); return null; }
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .then(function (assos) {
        if (assos === null || seq !== loadSeq) return;
        if (!Array.isArray(assos)) throw new Error('not a list');
        if (!assos.length) { showList('Aucune asso enregistrée.'); return; }
        list.textContent = '';
        assos.forEach(function (a) { if (a && typeof a === 'object') list.appendChild(row(a)); });
      })
      .catch(function () {
        if (seq === loadSeq) showList('Impossible de charger les assos.');
      });
  }

  function fill(asso) {
    field.slug.value = text(asso.slug);
    field.slug.readOnly = true;
    field.name.value = text(asso.name);
    field.color.value = COLOR_RE.test(text(asso.color)) ? asso.color.toLowerCase() : DEFAULT_COLOR;
    field.active.checked = asso.active !== false;
    field.ical_url.value = text(asso.ical_url);
    window.scrollTo({top: 0, behavior: 'smooth'});
  }

  function resetForm() {
    form.reset();
    field.slug.readOnly = false;
    field.color.value = DEFAULT_COLOR;
    field.active.checked = true;
  }

  function remove(slug) {
    if (!window.confirm("Supprimer l'asso \u00ab " + slug + ' \u00bb ?')) return;
    fetch('/api/admin/assos/' + encodeURIComponent(slug), {method: 'DELETE', credentials: 'same-origin'})
      .then(function (r) {
        if (r.status === 401) { toLogin(); return; }
        if (r.ok || r.status === 204) { load(); return; }
        window.alert('Erreur suppression');
      })
      .catch(function () { window.alert('Erreur suppression'); });
  }

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var payload = {
      slug: field.slug.value.trim().toLowerCase(),
      name: field.name.value.trim(),
      color: field.color.value,
      ical_url: field.ical_url.value.trim(),
      active: field.active.checked
    };
    fetch('/api/admin/assos', {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(payload)
    })
      .then(function (r) {
        if (r.status === 401) { toLogin(); return; }
        if (r.status === 403) { say('Pas admin.', 'err'); return; }
        if (!r.ok) {
          return r.text().then(function (t) { say(t || 'Erreur.', 'err'); },
                               function () { say('Erreur.', 'err'); });
        }
        say('Enregistré.', 'ok');
        resetForm();
        load();
      })
      .catch(function () { say('Erreur réseau.', 'err'); });
  });

  load();
})();

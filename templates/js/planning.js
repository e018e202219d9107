(function () {
  'use strict';
  // The week grid, the dashboard about today and the event dialog. Every
  // outside text goes in through textContent; links only when they are
  // http(s); colours only when they read #RRGGBB.

  var DAY_NAMES = ['Lundi', 'Mardi', 'Mercredi', 'Jeudi', 'Vendredi', 'Samedi', 'Dimanche'];
  var MOBILE_MAX_WIDTH = 768;
  var DEFAULT_TILE_PX = 55;
  var ASSO_TILE_PX = 40;
  var SHORT_EVENT_MIN = 20;
  var SWIPE_MIN_PX = 60;
  var PAUSE_MIN = 15;
  var LOADING = 'Chargement...';
  var ICAL_PROMPT = 'Copiez ce lien et ajoutez-le comme calendrier dans Google Calendar / Apple Calendar :\n\n' +
    '(Google Calendar : Autres agendas → A partir de l\'URL)';
  var LOADER_MESSAGES = [
    'Le planning transite par pigeon voyageur (RFC 1149)...',
    'Réveil du serveur ASP.NET qui dormait...',
    'Attente de la fenêtre TCP de VAZU...',
    'Résolution DNS... VAZU est encore en 56k.',
    'Défragmentation de l\'emploi du temps...',
    'Contournement du proxy de l\'administration...',
    'Handshake TLS avec un serveur de 2003...',
    'VAZU charge... prends un café, c\'est plus court.',
    'Interrogation de la base Oracle poussiéreuse...',
    'Le SAML rebondit entre quatre IdP, patience...',
    'Calcul de l\'itinéraire vers le Grand Amphi...',
    'Bufferisation des TD de 8h...',
    'Recherche d\'une salle libre (mission impossible)...',
    'Décodage de l\'authentification eduroam...',
    'Traversée du NAT de l\'administration...',
    'Recompilation du noyau pour afficher un mardi...',
    'Chargement... c\'est VAZU, pas Netflix.',
    'Vérification du certificat X.509 de 2019...',
    'Le Moodle de Brenvor cherche ses clés...',
    'Négociation avec la photocopieuse du bâtiment B...',
    'Synchronisation avec l\'horloge du hall d\'entrée...',
    'La cafétéria du campus valide ta requête...'
  ];

  var ui = window.velkUi;
  var $ = ui.byId;
  var track = ui.track;
  var networkText = ui.networkText;
  function pad2(n) { return (n < 10 ? '0' : '') + n; }

  // ---- Dates and times (Paris) ----
  var parisParts = new Intl.DateTimeFormat('en-US', {
    timeZone: 'Europe/Paris', hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit'
  });
  // The current time in Paris, read back as a local date.
  function parisNow() {
    var p = {};
    parisParts.formatToParts(new Date()).forEach(function (part) { p[part.type] = part.value; });
    return new Date(+p.year, +p.month - 1, +p.day, (+p.hour) % 24, +p.minute, +p.second);
  }
  function addDays(d, n) { return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n); }
  function weekday(d) { return (d.getDay() + 6) % 7; }  // Monday 0 ... Sunday 6
  function mondayOf(d) { return addDays(new Date(d.getFullYear(), d.getMonth(), d.getDate()), -weekday(d)); }
  function ymd(d) { return '' + d.getFullYear() + pad2(d.getMonth() + 1) + pad2(d.getDate()); }
  function isoDay(d) { return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()); }
  function isoOfYmd(s) { return s.slice(0, 4) + '-' + s.slice(4, 6) + '-' + s.slice(6, 8); }
  function shortDate(d) { return d.toLocaleDateString('fr-FR', { day: 'numeric', month: 'short' }); }
  function hm(h, m) { return h + 'h' + pad2(m); }
  function minutesText(total) { return hm(Math.floor(total / 60), total % 60); }
  // "HH:MM" with optional seconds, as {h, m}; none otherwise.
  function parseTime(text) {
    var m = /^(\d{1,2}):(\d{1,2})(?::\d{1,2})?$/.exec(typeof text === 'string' ? text.trim() : '');
    if (!m) return null;
    return { h: +m[1], m: +m[2] };
  }
  function minuteOf(t) { return t.h * 60 + t.m; }
  function timeText(start, end) {
    var s = parseTime(start);
    var e = parseTime(end);
    if (!s) return '';
    return hm(s.h, s.m) + (e ? ' - ' + hm(e.h, e.m) : '');
  }
  function safeHttpUrl(text) {
    if (typeof text !== 'string' || !text) return null;
    try {
      var u = new URL(text);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
    } catch (e) {
      return null;
    }
  }
  var HEX_COLOR = /^#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/;
  // The tile's background and text for an event colour; none unless #RRGGBB.
  function tileColours(color) {
    var m = typeof color === 'string' ? HEX_COLOR.exec(color) : null;
    if (!m) return null;
    var rgb = [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)];
    var lum = (0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]) / 255;
    var light = lum > 0.5;
    var bg = rgb.map(function (c) { return light ? Math.round(c * 0.85) : Math.min(255, Math.round(c * 1.1)); });
    // For a user who asks for more contrast: the same colour, lightened
    // under the dark text or darkened under the white one until the text
    // reaches 4.5:1.
    var text = light ? [26, 26, 26] : [255, 255, 255];
    var more = bg.slice();
    for (var step = 0; step < 40 && contrast(more, text) < 4.6; step++) {
      more = more.map(function (c) { return light ? Math.min(255, Math.round(c + (255 - c) * 0.15 + 1)) : Math.round(c * 0.85); });
    }
    return { background: 'rgb(' + bg.join(',') + ')', text: light ? '#1a1a1a' : '#ffffff', border: color,
             moreBackground: 'rgb(' + more.join(',') + ')' };
  }
  // WCAG's contrast ratio of two sRGB colours.
  function contrast(a, b) {
    function lum(c) {
      var l = c.map(function (v) {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
      });
      return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
    }
    var x = lum(a), y = lum(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  }
  function lostSession() { window.location.href = '/'; }

  // ---- State ----
  var weekLabel = $('week-label');
  var daysGrid = $('days-grid');
  var monday = mondayOf(parisNow());
  var viewMode = window.innerWidth <= MOBILE_MAX_WIDTH ? 'day' : 'week';
  var dayIndex = weekday(parisNow());
  var weeks = new Map();    // Monday "YYYYMMDD" -> events
  var fetchSeq = 0;
  var details = new Map();  // id + ":" + date -> detail
  var assoEvents = null;
  var assoLoading = null;
  var assoShown = readAssoShown();
  var modalEvent = null;
  var roster = { seq: 0, names: [], event: null, built: false };

  function readAssoShown() {
    try { return window.localStorage.getItem('velk.assoShown') !== '0'; } catch (e) { return true; }
  }

  // ---- Loader and errors ----
  var loader = $('planning-loader');
  var loaderBar = $('planning-loader-bar');
  var loaderMsg = $('planning-loader-msg');
  var rotation = null;
  var loaderTimers = [];
  function clearLoaderTimers() {
    if (rotation) clearInterval(rotation);
    rotation = null;
    loaderTimers.forEach(clearTimeout);
    loaderTimers = [];
  }
  function showLoader() {
    clearLoaderTimers();
    loader.hidden = false;
    loaderBar.style.width = '0%';
    loaderTimers.push(setTimeout(function () { loaderBar.style.width = '70%'; }, 50));
    var i = Math.floor(Math.random() * LOADER_MESSAGES.length);
    loaderMsg.textContent = LOADER_MESSAGES[i];
    rotation = setInterval(function () {
      i = (i + 1) % LOADER_MESSAGES.length;
      loaderMsg.textContent = LOADER_MESSAGES[i];
    }, 3800);
  }
  function hideLoader() {
    clearLoaderTimers();
    loaderBar.style.width = '100%';
    loaderMsg.textContent = 'Prêt !';
    loaderTimers.push(setTimeout(function () {
      loader.hidden = true;
      loaderBar.style.width = '0%';
    }, 400));
  }
  var errorBox = $('planning-error');
  function showError(message) {
    errorBox.textContent = networkText(message);
    errorBox.hidden = false;
  }
  function clearError() {
    errorBox.hidden = true;
    errorBox.textContent = '';
  }

  // ---- Grid ----
  function shownDays() {
    var days = [];
    if (viewMode === 'week') {
      for (var i = 0; i < 7; i++) days.push(i);
    } else {
      days.push(dayIndex);
    }
    return days;
  }
  function buildGrid() {
    daysGrid.textContent = '';
    daysGrid.classList.toggle('day-mode', viewMode === 'day');
    var today = isoDay(parisNow());
    shownDays().forEach(function (i) {
      var date = addDays(monday, i);
      var column = document.createElement('div');
      column.className = 'day-column' + (i >= 5 ? ' weekend' : '');
      var header = document.createElement('div');
      header.className = 'day-header' + (isoDay(date) === today ? ' today' : '');
      var name = document.createElement('span');
      name.className = 'day-name';
      name.textContent = DAY_NAMES[i];
      var day = document.createElement('span');
      day.className = 'day-date';
      day.textContent = shortDate(date);
      header.appendChild(name);
      header.appendChild(day);
      var slots = document.createElement('div');
      slots.className = 'day-slots';
      slots.dataset.date = isoDay(date);
      slots.style.height = ((END_HOUR - START_HOUR) * 60) + 'px';
      column.appendChild(header);
      column.appendChild(slots);
      daysGrid.appendChild(column);
    });
  }
  function slotsFor(isoDate) {
    var all = daysGrid.querySelectorAll('.day-slots');
    for (var i = 0; i < all.length; i++) {
      if (all[i].dataset.date === isoDate) return all[i];
    }
    return null;
  }
  function line(className, text) {
    var el = document.createElement('div');
    el.className = className;
    el.textContent = text;
    return el;
  }
  // A tile's name: what it shows, line by line, then what it cannot show
  // (`more`: the time of a tile too short for it), so that the name a
  // speech user says is the one they see.
  function spoken(tile, more) {
    var lines = Array.prototype.map.call(tile.children, function (c) { return c.textContent; })
      .filter(function (t) { return t; });
    return lines.join(' ') + (more ? ', ' + more : '');
  }
  // A tile is a button for the keyboard too: reached with Tab, named by
  // what it shows, opened with Enter or Space.
  function openable(tile, name, open) {
    tile.tabIndex = 0;
    tile.setAttribute('role', 'button');
    tile.setAttribute('aria-haspopup', 'dialog');
    tile.setAttribute('aria-label', name);
    tile.addEventListener('click', open);
    tile.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();  // Space would scroll the grid
      open();
    });
  }
  function drawEvents(events) {
    daysGrid.querySelectorAll('.day-slots').forEach(function (s) { s.textContent = ''; });
    (events || []).forEach(function (ev) {
      if (!ev || typeof ev.date !== 'string') return;
      var slots = slotsFor(isoOfYmd(ev.date));
      var start = parseTime(ev.start);
      if (!slots || !start) return;
      var end = parseTime(ev.end);
      var top = (start.h - START_HOUR) * 60 + start.m;
      var duration = end ? minuteOf(end) - minuteOf(start) : 0;
      var height = end && duration > SHORT_EVENT_MIN ? duration : DEFAULT_TILE_PX;
      var time = timeText(ev.start, ev.end);
      var tile = document.createElement('div');
      tile.className = 'event-tile';
      tile.style.top = top + 'px';
      tile.style.height = height + 'px';
      var colours = tileColours(ev.color);
      if (colours) {
        tile.style.background = colours.background;
        tile.style.color = colours.text;
        tile.style.borderLeftColor = colours.border;
        tile.style.setProperty('--tile-bg-more', colours.moreBackground);
        tile.style.setProperty('--tile-text-more', colours.text);
        tile.dataset.more = '';
      }
      tile.dataset.key = [ev.id || '', ev.date, ev.start].join('|');
      tile.appendChild(line('event-title', ev.title || ''));
      if (height >= 35 && ev.subtitle) tile.appendChild(line('event-subtitle', ev.subtitle));
      var timeShown = height >= DEFAULT_TILE_PX;
      if (timeShown) tile.appendChild(line('event-time', time + (ev.event_type ? ' · ' + ev.event_type : '')));
      openable(tile, spoken(tile, timeShown ? '' : time), function () { openCourse(ev, time); });
      slots.appendChild(tile);
    });
  }

  // ---- Association overlay ----
  function loadAssos() {
    if (!assoLoading) {
      assoLoading = fetch('/api/assos/events', { credentials: 'same-origin' })
        .then(function (r) { return r.ok ? r.json() : []; })
        .catch(function () { return []; })
        .then(function (list) { assoEvents = Array.isArray(list) ? list : []; return assoEvents; });
    }
    return assoLoading;
  }
  function drawAssos() {
    if (!assoShown || !assoEvents) return;
    var from = ymd(monday);
    var to = ymd(addDays(monday, 7));
    assoEvents.forEach(function (ev) {
      if (!ev || typeof ev.date !== 'string' || ev.date < from || ev.date >= to) return;
      var slots = slotsFor(isoOfYmd(ev.date));
      if (!slots) return;
      var start = parseTime(ev.start) || { h: 8, m: 0 };
      var end = parseTime(ev.end);
      var duration = end ? minuteOf(end) - minuteOf(start) : 0;
      var tile = document.createElement('div');
      tile.className = 'event-tile asso-event';
      tile.style.top = Math.max(0, (start.h - START_HOUR) * 60 + start.m) + 'px';
      tile.style.height = (duration > SHORT_EVENT_MIN ? duration : ASSO_TILE_PX) + 'px';
      if (typeof ev.asso_color === 'string' && HEX_COLOR.test(ev.asso_color)) {
        tile.style.borderColor = ev.asso_color;
        tile.style.setProperty('--asso-color', ev.asso_color);
      }
      var badge = document.createElement('span');
      badge.className = 'asso-badge';
      badge.textContent = ev.asso_name || '';
      tile.appendChild(badge);
      tile.appendChild(line('event-title', ev.title || ''));
      if (ev.location) tile.appendChild(line('event-subtitle', ev.location));
      openable(tile, spoken(tile, assoWhen(ev)), function () { openAsso(ev); });
      slots.appendChild(tile);
    });
  }
  var assoButton = $('btn-toggle-assos');
  function showAssoState() { assoButton.classList.toggle('active', assoShown); }
  assoButton.addEventListener('click', function () {
    assoShown = !assoShown;
    try { window.localStorage.setItem('velk.assoShown', assoShown ? '1' : '0'); } catch (e) { /* kept for this page */ }
    showAssoState();
    track('planning-asso-toggle', { on: assoShown });
    var events = weeks.get(ymd(monday));
    if (events) {
      drawEvents(events);
      drawAssos();
    }
  });

  // ---- Fetching weeks ----
  // The events of a week; none after a lost session. Throws with the
  // server's text (or "HTTP " and the status) on a refusal.
  function getWeek(key) {
    return fetch('/api/planning/events?date=' + encodeURIComponent(key), { credentials: 'same-origin' })
      .then(function (r) {
        if (r.status === 401) {
          lostSession();
          return null;
        }
        if (!r.ok) {
          return r.text().catch(function () { return ''; }).then(function (text) {
            throw new Error(text || 'HTTP ' + r.status);
          });
        }
        return r.json().then(function (body) {
          return body && Array.isArray(body.events) ? body.events : [];
        });
      });
  }
  function prefetch(key) {
    if (weeks.has(key)) return Promise.resolve();
    return getWeek(key).then(function (events) {
      if (events && !weeks.has(key)) weeks.set(key, events);
    }).catch(function () { /* the week is fetched again when shown */ });
  }
  function fetchWeek() {
    var seq = ++fetchSeq;
    var shown = monday;
    var key = ymd(shown);
    loadAssos();
    if (weeks.has(key)) {
      drawEvents(weeks.get(key));
      drawAssos();
      refreshDashboard();
      // An earlier fetch still under way no longer owns the loader.
      if (weekLabel.classList.contains('loading')) {
        weekLabel.classList.remove('loading');
        hideLoader();
      }
      return Promise.resolve();
    }
    weekLabel.classList.add('loading');
    showLoader();
    return getWeek(key).then(function (events) {
      if (events === null) return null;
      clearError();
      if (seq !== fetchSeq) return null;
      weeks.set(key, events);
      drawEvents(events);
      return loadAssos().then(function () {
        if (seq !== fetchSeq) return;
        drawAssos();
        refreshDashboard();
        weekLabel.classList.remove('loading');
        hideLoader();
        prefetch(ymd(addDays(shown, -7)));
        prefetch(ymd(addDays(shown, 7)));
      });
    }, function (err) {
      if (seq !== fetchSeq) return;
      weekLabel.classList.remove('loading');
      hideLoader();
      showError(err && err.message);
    });
  }
  function refresh() {
    weekLabel.textContent = shortDate(monday) + ' — ' + shortDate(addDays(monday, 5));
    buildGrid();
    fetchWeek();
  }

  // ---- Event dialog ----
  var modal = $('event-modal');
  var modalLocation = $('modal-location');
  var modalTeacher = $('modal-teacher');
  var modalDescRow = $('modal-desc-row');
  var moodleRow = $('modal-moodle-row');
  var moodleLink = $('modal-moodle');
  function setLink(row, link, address, text) {
    var safe = safeHttpUrl(address);
    if (safe) {
      link.href = safe;
      link.textContent = text;
      row.hidden = false;
    } else {
      link.removeAttribute('href');
      row.hidden = true;
    }
  }
  function setTeachers(names) {
    modalTeacher.textContent = '';
    var clean = (Array.isArray(names) ? names : []).map(function (n) {
      return typeof n === 'string' ? n.trim() : '';
    }).filter(Boolean);
    if (!clean.length) {
      modalTeacher.textContent = '—';
      return;
    }
    clean.forEach(function (name, i) {
      if (i) modalTeacher.appendChild(document.createTextNode(', '));
      var a = document.createElement('a');
      a.href = '/annuaire?dir=133&q=' + encodeURIComponent(name);
      a.textContent = name;
      modalTeacher.appendChild(a);
    });
  }
  function openCourse(ev, time) {
    modalEvent = ev;
    $('modal-title').textContent = (ev.title || '') + (ev.subtitle ? ' — ' + ev.subtitle : '');
    $('modal-time').textContent = time;
    $('modal-type').textContent = ev.event_type || '—';
    modalLocation.textContent = ev.location || LOADING;
    if (Array.isArray(ev.teachers) && ev.teachers.length) {
      setTeachers(ev.teachers);
    } else {
      modalTeacher.textContent = LOADING;
    }
    $('modal-desc').textContent = '';
    modalDescRow.hidden = false;
    resetRoster();
    showModal();
    setLink(moodleRow, moodleLink, ev.moodle_url, 'Ouvrir dans Moodle');
    track('planning-event-open', { type: ev.event_type || '', ue: ev.ue_code || '', moodle: !!safeHttpUrl(ev.moodle_url) });
    if (!ev.id || !ev.date) {
      applyDetail(ev, {});
      return;
    }
    var key = ev.id + ':' + ev.date;
    if (details.has(key)) {
      applyDetail(ev, details.get(key));
      return;
    }
    fetch('/api/event/detail?id=' + encodeURIComponent(ev.id) + '&date=' + encodeURIComponent(ev.date),
      { credentials: 'same-origin' })
      .then(function (r) {
        if (r.status === 401) {
          lostSession();
          return null;
        }
        if (!r.ok) return {};
        return r.json().then(function (detail) {
          var d = detail && typeof detail === 'object' ? detail : {};
          details.set(key, d);
          return d;
        });
      })
      .catch(function () { return {}; })
      .then(function (d) {
        if (d && modalEvent === ev) applyDetail(ev, d);
      });
  }
  function applyDetail(ev, d) {
    setTeachers(d.teachers);
    var shown = modalLocation.textContent;
    var place = d.location || (shown !== LOADING ? shown : '');
    modalLocation.textContent = '';
    if (place && d.room_id) {
      var a = document.createElement('a');
      a.href = '/carte?room=' + encodeURIComponent(d.room_id) + '&code=' + encodeURIComponent(place) +
        '&date=' + encodeURIComponent(ev.date || '');
      a.textContent = place;
      var hint = document.createElement('span');
      hint.className = 'map-hint';
      hint.textContent = ' — voir sur la carte';
      modalLocation.appendChild(a);
      modalLocation.appendChild(hint);
    } else {
      modalLocation.textContent = place || '—';
    }
    $('modal-desc').textContent = '';
    offerRoster(ev, d.learners);
  }
  function assoWhen(ev) {
    var day = isoOfYmd(ev.date);
    var dm = day.slice(8, 10) + '/' + day.slice(5, 7);
    var start = parseTime(ev.start);
    var end = parseTime(ev.end);
    return start ? dm + ' ' + hm(start.h, start.m) + (end ? ' - ' + hm(end.h, end.m) : '') : dm + ' (journée)';
  }
  function openAsso(ev) {
    modalEvent = null;
    resetRoster();
    $('modal-title').textContent = ev.title || '';
    $('modal-time').textContent = assoWhen(ev);
    $('modal-type').textContent = ev.asso_name || '';
    modalLocation.textContent = ev.location || '—';
    modalTeacher.textContent = '—';
    $('modal-desc').textContent = ev.description || '';
    modalDescRow.hidden = !ev.description;
    setLink(moodleRow, moodleLink, ev.url, 'Ouvrir l\'événement');
    showModal();
    track('planning-asso-open', { asso: ev.asso_slug || '' });
  }
  // Focus goes into the dialog and, once it closes, back to what opened it.
  var modalOpener = null;
  function showModal() {
    if (modal.classList.contains('hidden')) modalOpener = document.activeElement;
    modal.classList.remove('hidden');
    $('modal-close').focus();
  }
  function closeModal() {
    if (modal.classList.contains('hidden')) return;
    modal.classList.add('hidden');
    var opener = modalOpener;
    modalOpener = null;
    // A tile drawn again meanwhile (a fresher week) stands in for its old self.
    var key = opener && opener.dataset ? opener.dataset.key : '';
    if (opener && !document.contains(opener) && key) {
      var tiles = daysGrid.querySelectorAll('.event-tile');
      opener = null;
      for (var i = 0; i < tiles.length && !opener; i++) {
        if (tiles[i].dataset.key === key) opener = tiles[i];
      }
    }
    if (opener && opener !== document.body && document.contains(opener)) opener.focus();
  }
  // While the dialog is open, Tab and Shift+Tab go round its own controls.
  function dialogStops() {
    var all = modal.querySelectorAll('a[href], button, input, select, textarea, [tabindex]');
    return Array.prototype.filter.call(all, function (n) {
      return n.tabIndex >= 0 && !n.disabled && n.getClientRects().length > 0;
    });
  }
  $('modal-close').addEventListener('click', closeModal);
  modal.addEventListener('click', function (e) { if (e.target === modal) closeModal(); });
  document.addEventListener('keydown', function (e) {
    if (modal.classList.contains('hidden')) return;
    if (e.key === 'Escape') {
      closeModal();
      return;
    }
    if (e.key !== 'Tab') return;
    var stops = dialogStops();
    if (!stops.length) return;
    var at = stops.indexOf(document.activeElement);
    var next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at < 0 || at === stops.length - 1 ? 0 : at + 1);
    e.preventDefault();
    stops[next].focus();
  });

  // ---- Roster ----
  var rosterBlock = $('modal-roster');
  var rosterToggle = $('roster-toggle');
  var rosterPeople = $('roster-people');
  var collator = new Intl.Collator('fr');
  function countText(n) { return n === 1 ? '1 inscrit' : n + ' inscrits'; }
  function cleanNames(names) {
    var seen = new Set();
    var out = [];
    (Array.isArray(names) ? names : []).forEach(function (n) {
      var name = typeof n === 'string' ? n.replace(/\s+/g, ' ').trim() : '';
      var folded = name.toLocaleLowerCase('fr');
      if (!name || seen.has(folded)) return;
      seen.add(folded);
      out.push(name);
    });
    return out.sort(collator.compare);
  }
  function resetRoster() {
    roster.seq++;
    roster.names = [];
    roster.event = null;
    roster.built = false;
    rosterBlock.hidden = true;
    rosterPeople.hidden = true;
    rosterPeople.textContent = '';
    rosterToggle.setAttribute('aria-expanded', 'false');
  }
  function offerRoster(ev, names) {
    resetRoster();
    var clean = cleanNames(names);
    if (!clean.length) return;
    roster.names = clean;
    roster.event = ev;
    rosterToggle.textContent = countText(clean.length);
    rosterBlock.hidden = false;
  }
  function initials(name) {
    return name.split(/\s+/).filter(function (w) { return w.length > 1; }).slice(0, 2)
      .map(function (w) { return w.charAt(0); }).join('').toUpperCase();
  }
  function personCard(name, id) {
    var card = document.createElement('div');
    card.className = 'roster-person';
    var face = document.createElement('span');
    face.className = 'roster-initials';
    face.textContent = initials(name);
    if (id) {
      var img = document.createElement('img');
      img.className = 'roster-photo';
      img.loading = 'lazy';
      img.alt = '';
      img.addEventListener('error', function () { img.replaceWith(face); });
      img.src = '/api/annuaire/photo/' + encodeURIComponent(id);
      card.appendChild(img);
    } else {
      card.appendChild(face);
    }
    var label = document.createElement('span');
    label.className = 'roster-name';
    label.textContent = name;
    card.appendChild(label);
    return card;
  }
  function showPeople(people) {
    rosterPeople.textContent = '';
    people.forEach(function (p) { rosterPeople.appendChild(personCard(p.name, p.id)); });
  }
  function buildRoster() {
    roster.built = true;
    var seq = roster.seq;
    var ev = roster.event;
    var names = roster.names;
    rosterPeople.textContent = 'Chargement…';
    fetch('/api/event/roster?id=' + encodeURIComponent(ev.id || '') + '&date=' + encodeURIComponent(ev.date || ''),
      { credentials: 'same-origin' })
      .then(function (r) { return r.ok ? r.json() : null; })
      .catch(function () { return null; })
      .then(function (body) {
        if (seq !== roster.seq) return;
        var members = body && body.ok === true && Array.isArray(body.members) ? body.members.filter(function (m) {
          return m && typeof m.name === 'string' && m.name;
        }) : [];
        if (members.length) {
          showPeople(members.map(function (m) {
            return { name: m.name, id: m.id_objet ? String(m.id_objet) : '' };
          }));
          rosterToggle.textContent = countText(members.length);
        } else {
          showPeople(names.map(function (n) { return { name: n, id: '' }; }));
        }
      });
  }
  rosterToggle.addEventListener('click', function () {
    var open = rosterPeople.hidden;
    rosterPeople.hidden = !open;
    rosterToggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (open) {
      track('planning-roster-expand', { count: roster.names.length });
      if (!roster.built) buildRoster();
    }
  });

  // ---- Dashboard ----
  function todaysEvents(events, today) {
    var out = [];
    (events || []).forEach(function (ev) {
      if (!ev || ev.date !== today) return;
      var s = parseTime(ev.start);
      if (!s) return;
      var e = parseTime(ev.end);
      var start = minuteOf(s);
      out.push({ ev: ev, start: start, end: e ? minuteOf(e) : start + 60 });
    });
    return out.sort(function (a, b) { return a.start - b.start; });
  }
  function dashTitle(el, ev) {
    el.textContent = '';
    var title = ev.title || '';
    if (typeof ev.moodle_url === 'string' && ev.moodle_url.indexOf('https://') === 0 && safeHttpUrl(ev.moodle_url)) {
      var a = document.createElement('a');
      a.href = ev.moodle_url;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      a.textContent = title;
      el.appendChild(a);
    } else {
      el.appendChild(document.createTextNode(title));
    }
    if (ev.ue_code) {
      var code = document.createElement('span');
      code.className = 'dash-ue-code';
      code.textContent = ev.ue_code;
      el.appendChild(code);
    }
  }
  function drawDashboard(events) {
    var now = parisNow();
    var at = now.getHours() * 60 + now.getMinutes();
    var today = todaysEvents(events, ymd(now));
    var current = today.find(function (x) { return x.start <= at && at < x.end; });
    var card = $('dash-current');
    if (current) {
      dashTitle($('dash-current-value'), current.ev);
      $('dash-current-meta').textContent = (current.ev.subtitle || '') + ' · ' + (current.end - at) + 'min restantes';
      card.classList.add('active');
    } else {
      $('dash-current-value').textContent = 'Pas de cours';
      $('dash-current-meta').textContent = '';
      card.classList.remove('active');
    }
    var next = today.find(function (x) { return x.start > at; });
    if (next) {
      dashTitle($('dash-next-value'), next.ev);
      var wait = next.start - at;
      var meta = minutesText(next.start) + ' · dans ' +
        (wait < 60 ? wait + 'min' : Math.floor(wait / 60) + 'h' + pad2(wait % 60));
      if (next.ev.location) meta += ' · ' + next.ev.location;
      $('dash-next-meta').textContent = meta;
    } else {
      $('dash-next-value').textContent = 'Aucun';
      $('dash-next-meta').textContent = today.length ? 'Journée terminée' : 'Pas de cours aujourd\'hui';
    }
    if (today.length) {
      var total = today.reduce(function (sum, x) { return sum + (x.end - x.start); }, 0);
      var stats = Math.floor(total / 60) + 'h' + (total % 60 ? pad2(total % 60) : '') + ' de cours';
      var ahead = today.filter(function (x) { return x.end > at; });
      for (var i = 0; i + 1 < ahead.length; i++) {
        if (ahead[i + 1].start - ahead[i].end >= PAUSE_MIN) {
          stats += ' · pause à ' + minutesText(ahead[i].end);
          break;
        }
      }
      $('dash-stats-value').textContent = today.length + ' cours';
      $('dash-stats-meta').textContent = stats;
    } else {
      $('dash-stats-value').textContent = 'Aucun cours';
      $('dash-stats-meta').textContent = 'Journée libre';
    }
  }
  function refreshDashboard() {
    var key = ymd(mondayOf(parisNow()));
    var ready = weeks.has(key) ? Promise.resolve() : prefetch(key);
    ready.then(function () {
      if (weeks.has(key)) drawDashboard(weeks.get(key));
    });
  }

  // ---- Navigation ----
  function move(dir, via) {
    if (dir === 'today') {
      var now = parisNow();
      monday = mondayOf(now);
      dayIndex = weekday(now);
    } else if (viewMode === 'week') {
      monday = addDays(monday, dir === 'next' ? 7 : -7);
    } else if (dir === 'next') {
      if (dayIndex === 6) {
        monday = addDays(monday, 7);
        dayIndex = 0;
      } else {
        dayIndex++;
      }
    } else if (dayIndex === 0) {
      monday = addDays(monday, -7);
      dayIndex = 6;
    } else {
      dayIndex--;
    }
    track('planning-week', { dir: dir, view: viewMode, via: via });
    refresh();
  }
  $('btn-prev').addEventListener('click', function () { move('prev', 'button'); });
  $('btn-next').addEventListener('click', function () { move('next', 'button'); });
  $('btn-today').addEventListener('click', function () { move('today', 'button'); });
  var touch = null;
  daysGrid.addEventListener('touchstart', function (e) {
    var t = e.changedTouches[0];
    touch = t ? { x: t.clientX, y: t.clientY } : null;
  }, { passive: true });
  daysGrid.addEventListener('touchend', function (e) {
    var t = e.changedTouches[0];
    if (!touch || !t || viewMode !== 'day') return;
    var dx = t.clientX - touch.x;
    var dy = t.clientY - touch.y;
    touch = null;
    if (Math.abs(dx) >= SWIPE_MIN_PX && Math.abs(dx) > Math.abs(dy)) move(dx > 0 ? 'prev' : 'next', 'swipe');
  }, { passive: true });
  window.addEventListener('resize', function () {
    var mode = window.innerWidth <= MOBILE_MAX_WIDTH ? 'day' : 'week';
    if (mode === viewMode) return;
    viewMode = mode;
    refresh();
  });

  // ---- Calendar link ----
  $('btn-export-ical').addEventListener('click', function () {
    fetch('/api/ical/token', { credentials: 'same-origin' })
      .then(function (r) {
        if (r.status === 401) {
          lostSession();
          return null;
        }
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .then(function (body) {
        if (body === null) return;
        if (!body || typeof body.url !== 'string') throw new Error('no address');
        var address = window.location.origin + body.url;
        var kept = window.prompt(ICAL_PROMPT, address);
        if (kept === null) {
          track('planning-ical-export', { ok: true, copied: false });
          return;
        }
        var copying = navigator.clipboard && navigator.clipboard.writeText
          ? navigator.clipboard.writeText(address).then(function () { return true; }, function () { return false; })
          : Promise.resolve(false);
        return copying.then(function (copied) { track('planning-ical-export', { ok: true, copied: copied }); });
      })
      .catch(function () {
        track('planning-ical-export', { ok: false });
        window.alert('Erreur lors de la génération du lien iCal');
      });
  });

  // ---- Offline banner ----
  ui.followOnline($('offline-banner'));

  showAssoState();
  refresh();
  setInterval(refreshDashboard, 60000);
})();

(function () {
  'use strict';
  // The directory: the whole directory filtered here once the server holds
  // it, else the intranet's own search; a partly read directory is polled
  // until it is complete. Names and addresses go in through textContent;
  // photos come only from our own photo route; the typed name is never
  // tracked.

  var PAGE_SIZE = 50;
  var POLL_MS = 2000;
  var POLL_MAX = 90;
  var MAX_TERM_CHARS = 64;
  var ENTRIES_PER_PAGE = 20;  // an intranet result page, for the progress estimate
  var LOCAL_PAUSE_MS = 150;
  var REMOTE_PAUSE_MS = 450;
  var MIN_REMOTE_CHARS = 2;
  var DIRECTORIES = ['133', '134'];
  var BUSY_TEXT = 'Ton compte VAZU est déjà en train de lire l\'annuaire.';
  var SEARCH_TEXT = 'Résultats de recherche.';
  var REFRESH_TEXT = 'Annuaire à jour en cours de reconstruction en arrière-plan.';
  var TOO_LONG_TEXT = 'Le chargement de l\'annuaire prend plus longtemps que prévu. Ce qui a été lu est affiché ' +
    'ci-dessous ; recharge la page pour reprendre.';
  var EMPTY_TEXT = 'Aucun résultat';

  var ui = window.velkUi;
  var $ = ui.byId;
  var el = ui.el;
  var track = ui.track;

  // The first characters of a text, counted as the server counts them
  // (code points, not UTF-16 halves).
  function cut(text, n) { return Array.from(String(text || '')).slice(0, n).join(''); }
  function str(v) { return typeof v === 'string' ? v : ''; }

  var input = $('annuaire-search-input');
  var select = $('annuaire-dir-select');
  var loader = $('annuaire-loader');
  var loaderBar = $('annuaire-loader-bar');
  var loaderMsg = $('annuaire-loader-msg');
  var notice = $('annuaire-notice');
  var section = $('annuaire-all-section');
  var title = $('all-title');
  var grid = $('annuaire-all-grid');
  var more = $('annuaire-load-more');
  var loadAll = $('annuaire-load-all');
  var empty = $('annuaire-empty');
  var collator = new Intl.Collator('fr');

  var entries = [];     // what the last answer held
  var loaded = false;   // the whole (or partly read) directory is held
  var results = [];     // entries matching the typed text, sorted
  var shown = 0;        // cards drawn
  var seq = 0;          // answers of an earlier load are dropped
  var poll = null;      // {budget, timer} while polling
  var typingTimer = null;

  function dir() { return select.value; }
  function dirLabel() { return select.options[select.selectedIndex].text; }

  function showLoader(pct, message) {
    loader.hidden = false;
    loaderBar.style.width = pct + '%';
    loaderMsg.textContent = message;
  }
  function hideLoader() { loader.hidden = true; }
  function setNotice(text) {
    notice.textContent = text || '';
    notice.hidden = !text;
  }

  function ask(directory, term) {
    var url = '/api/annuaire/search?dir=' + encodeURIComponent(directory);
    if (term) url += '&q=' + encodeURIComponent(term);
    return fetch(url, { credentials: 'same-origin' }).then(function (r) {
      if (r.status === 401) {
        window.location.href = '/';
        return new Promise(function () {});
      }
      if (!r.ok) {
        return r.text().catch(function () { return ''; }).then(function (text) {
          throw new Error(text || 'HTTP ' + r.status);
        });
      }
      return r.json();
    });
  }

  // ---- Filter and draw ----
  function filtered(local) {
    var list = entries.filter(function (e) { return e && typeof e === 'object'; });
    var words = input.value.toLowerCase().split(/\s+/).filter(function (w) { return w.length > 0; });
    if (local && words.length) {
      list = list.filter(function (e) {
        var hay = str(e.name).toLowerCase() + ' ' + str(e.email).toLowerCase();
        return words.every(function (w) { return hay.indexOf(w) >= 0; });
      });
    }
    return list.sort(function (a, b) { return collator.compare(str(a.name), str(b.name)); });
  }

  function initials(name) {
    return str(name).trim().split(/\s+/).filter(function (w) { return w.length > 0; }).slice(0, 2)
      .map(function (w) { return Array.from(w)[0].toUpperCase(); }).join('');
  }
  function placeholder(name) { return el('div', 'person-photo person-initials', initials(name)); }

  function card(e) {
    var c = el('div', 'person-card');
    var id = e.id_objet === undefined || e.id_objet === null ? '' : String(e.id_objet);
    if (/^[0-9]+$/.test(id)) {
      var img = el('img', 'person-photo');
      img.loading = 'lazy';
      img.alt = str(e.name);
      img.addEventListener('error', function () {
        if (img.parentNode) img.parentNode.replaceChild(placeholder(e.name), img);
      });
      img.src = '/api/annuaire/photo/' + id;
      c.appendChild(img);
    } else {
      c.appendChild(placeholder(e.name));
    }
    var info = el('div', 'person-info');
    info.appendChild(el('div', 'person-name', str(e.name)));
    var email = str(e.email);
    if (/^[^\s"'<>@]+@[^\s"'<>@]+$/.test(email)) {
      var link = el('a', 'person-email', email.split('@')[0]);
      link.href = 'mailto:' + email;
      link.title = email;
      link.addEventListener('click', function () { track('annuaire-mail', { dir: dir() }); });
      info.appendChild(link);
    }
    if (str(e.group)) info.appendChild(el('div', 'person-group', e.group));
    c.appendChild(info);
    return c;
  }

  function draw(wanted) {
    if (!results.length) {
      section.hidden = true;
      more.hidden = true;
      grid.textContent = '';
      shown = 0;
      empty.textContent = EMPTY_TEXT;
      empty.hidden = entries.length === 0;
      return;
    }
    var n = Math.min(Math.max(wanted, PAGE_SIZE), results.length);
    var scroll = window.scrollY;
    var cards = document.createDocumentFragment();
    for (var i = 0; i < n; i++) cards.appendChild(card(results[i]));
    grid.textContent = '';
    grid.appendChild(cards);
    shown = n;
    if (input.value.trim()) {
      title.textContent = 'Résultats — ' + n + ' / ' + results.length;
    } else {
      title.textContent = dirLabel() + ' — ' + n + ' / ' + results.length;
    }
    var remaining = results.length - n;
    more.hidden = remaining <= 0;
    more.textContent = 'Voir plus (' + Math.min(PAGE_SIZE, remaining) + ' suivants)';
    empty.hidden = true;
    section.hidden = false;
    window.scrollTo(window.scrollX, scroll);
  }

  // A search answer is the server's own match (it folds accents), so it is
  // drawn as it came; a directory is filtered here.
  function redraw(wanted, local) {
    results = filtered(local);
    draw(wanted);
  }

  // ---- Answers ----
  function progress(totalPages) {
    var expected = typeof totalPages === 'number' && totalPages > 0 ? totalPages * ENTRIES_PER_PAGE : 0;
    var pct = expected ? Math.min(95, entries.length / expected * 100) : 5;
    var message = 'Chargement ' + dirLabel().toLowerCase() + '… ' + entries.length;
    if (expected) message += ' sur environ ' + expected;
    showLoader(pct, message);
  }

  // Takes an answer in; true when the directory is still being read.
  function absorb(answer, keep) {
    var a = answer && typeof answer === 'object' ? answer : {};
    if (a.mode === 'busy') {
      hideLoader();
      entries = [];
      loaded = false;
      redraw(keep, false);
      setNotice(str(a.notice) || BUSY_TEXT);
      loadAll.hidden = true;
      return !a.complete;
    }
    entries = Array.isArray(a.entries) ? a.entries : [];
    var search = a.mode === 'search';
    loaded = !search;
    redraw(keep, !search);
    if (search) {
      loadAll.hidden = false;
      hideLoader();
      setNotice(str(a.notice) || SEARCH_TEXT);
      return false;
    }
    if (a.complete) {
      hideLoader();
      setNotice(a.refreshing ? REFRESH_TEXT : null);
      return false;
    }
    setNotice(null);
    progress(a.total_pages);
    return true;
  }

  function fail(error) {
    var message = ui.networkText(error && error.message);
    hideLoader();
    setNotice(null);
    if (!shown) {
      empty.textContent = message;
      empty.hidden = false;
    }
  }

  // ---- Polling ----
  function stopPolling() {
    if (poll && poll.timer) clearTimeout(poll.timer);
    poll = null;
  }
  function startPolling() {
    if (poll) return;
    poll = { budget: POLL_MAX, timer: null };
    nextTick(poll);
  }
  function nextTick(p) {
    if (p.budget <= 0) {
      stopPolling();
      hideLoader();
      setNotice(TOO_LONG_TEXT);
      return;
    }
    p.timer = setTimeout(function () {
      if (poll !== p) return;
      p.timer = null;
      p.budget -= 1;
      var mine = seq;
      ask(dir(), '').then(function (answer) {
        if (poll !== p || mine !== seq) return;
        if (absorb(answer, shown)) nextTick(p); else stopPolling();
      }, function (error) {
        if (poll !== p || mine !== seq) return;
        stopPolling();
        fail(error);
      });
    }, POLL_MS);
  }

  function load(term) {
    stopPolling();
    setNotice(null);
    loadAll.hidden = true;
    empty.hidden = true;
    showLoader(5, 'Chargement de l\'annuaire…');
    var mine = ++seq;
    var directory = dir();
    ask(directory, cut(term, MAX_TERM_CHARS)).then(function (answer) {
      if (mine !== seq) return;
      if (absorb(answer, PAGE_SIZE)) startPolling();
    }, function (error) {
      if (mine !== seq) return;
      fail(error);
    });
  }

  // Loads the whole directory again; another directory drops what the
  // old one held at once.
  function restart(trackName, otherDirectory) {
    clearTimeout(typingTimer);
    input.value = '';
    if (otherDirectory) {
      entries = [];
      loaded = false;
      results = [];
      draw(PAGE_SIZE);
    }
    load('');
    track(trackName, { dir: dir() });
  }

  // ---- Events ----
  input.addEventListener('input', function () {
    clearTimeout(typingTimer);
    typingTimer = setTimeout(function () {
      if (loaded) {
        redraw(PAGE_SIZE, true);
        track('annuaire-search', { dir: dir(), results: results.length, local: true });
      } else if (input.value.trim().length >= MIN_REMOTE_CHARS) {
        load(input.value.trim());
        track('annuaire-search', { dir: dir(), local: false });
      }
    }, loaded ? LOCAL_PAUSE_MS : REMOTE_PAUSE_MS);
  });
  more.addEventListener('click', function () {
    draw(shown + PAGE_SIZE);
    track('annuaire-more', { shown: shown });
  });
  loadAll.addEventListener('click', function () { restart('annuaire-load-all', false); });
  select.addEventListener('change', function () { restart('annuaire-dir', true); });

  ui.followOnline($('offline-banner'));

  // ---- Start: a deep link may name the directory and a name ----
  var params = new URLSearchParams(window.location.search);
  if (DIRECTORIES.indexOf(params.get('dir')) >= 0) select.value = params.get('dir');
  input.value = cut(params.get('q'), MAX_TERM_CHARS);
  load(input.value.trim());
})();

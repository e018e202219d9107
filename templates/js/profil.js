(function () {
  'use strict';
  var POLL_MS = 1500;
  var POLL_MAX = 20;
  var REREAD_MS = 1200;
  var NBSP = '\u00a0';

  var SOURCE_LABELS = {
    ParcoursTab: 'onglet Parcours',
    DossierScolarite: 'dossier scolarité',
    EmargementHeader: 'en-tête d’émargement',
    MoodleGroups: 'groupes Moodle',
    CampusVotes: 'vote de salles'
  };

  var SECTIONS = [
    {title: 'Formation', cards: [['Formation', 'formation'], ['Année en cours', 'year'],
                                 ['Cursus primo inscription', 'cursus']]},
    {title: 'Scolarité', cards: [['Campus courant', 'campus'], ['Date d’entrée', 'entry_date'],
                                 ['Date prévisionnelle de sortie', 'exit_date']]},
    {title: 'Option', cards: [['LV2', 'lv2'], ['Affectation TAF A2', 'taf_a2'], ['Affectation TAF A3', 'taf_a3']],
     note: 'L’UE du créneau D vient de ta feuille d’émargement.'}
  ];

  var DAY = new Intl.DateTimeFormat('fr-FR', {timeZone: 'Europe/Paris', day: '2-digit', month: '2-digit',
                                              year: 'numeric'});

  var root = document.getElementById('profil-root');
  var nameEl = document.getElementById('profil-name');
  var metaEl = document.getElementById('profil-meta');
  var portrait = document.getElementById('profil-portrait');
  var initialsEl = document.getElementById('profil-initials');

  // 202 answers polled since the last start; every running poll sequence
  // spends from this one budget.
  var polls = 0;

  var el = velkUi.el;
  var text = velkUi.text;
  function toLogin() { window.location.href = '/'; }

  function sourceLabel(source) {
    var s = text(source);
    if (!s) return 'source inconnue';
    return Object.prototype.hasOwnProperty.call(SOURCE_LABELS, s) ? SOURCE_LABELS[s] : s;
  }

  // The source's label after the article, elided before a vowel or a mute h
  // ("l'en-tête", "le vote").
  function theSource(source) {
    var label = sourceLabel(source);
    return (/^[aeiouyhàâéèêëîïôûù]/i.test(label) ? 'l’' : 'le ') + label;
  }

  // DD/MM/YYYY in Paris for an ISO date-time; null for anything else.
  function readDay(value) {
    if (typeof value !== 'string' || !/^\d{4}-\d{2}-\d{2}/.test(value)) return null;
    var at = new Date(value);
    if (isNaN(at.getTime())) return null;
    return DAY.format(at);
  }

  function reading(field) {
    return field && field.reading && typeof field.reading === 'object' && text(field.reading.value)
      ? field.reading : null;
  }

  function showPortraitFallback() {
    if (portrait) portrait.hidden = true;
    if (initialsEl) initialsEl.hidden = false;
  }
  if (portrait) {
    portrait.addEventListener('error', showPortraitFallback);
    // It may have failed before this script ran.
    if (portrait.complete && portrait.naturalWidth === 0) showPortraitFallback();
  }

  function setStatus(message) {
    var status = document.getElementById('profil-status');
    if (status) status.textContent = message;
  }

  function unavailable() {
    // Nothing to keep the space of: the status alone.
    var status = document.getElementById('profil-status');
    root.removeAttribute('aria-busy');
    root.textContent = '';
    if (status) root.appendChild(status);
    setStatus('Impossible de lire le profil pour le moment.');
    nameEl.className = 'profil-name unknown';
    nameEl.textContent = 'profil indisponible';
  }

  function identity(p) {
    var first = text(p.first_name).trim();
    var last = text(p.last_name).trim();
    nameEl.textContent = '';
    if (first || last) {
      nameEl.className = 'profil-name';
      if (first) nameEl.appendChild(document.createTextNode(first));
      if (first && last) nameEl.appendChild(document.createTextNode(' '));
      if (last) nameEl.appendChild(el('span', 'surname', last));
      initialsEl.textContent = (first.charAt(0) + last.charAt(0)).toUpperCase();
    } else {
      nameEl.className = 'profil-name unknown';
      nameEl.textContent = 'nom non lu';
      initialsEl.textContent = '?';
    }
    var meta = [reading(p.formation), reading(p.year)].filter(Boolean).map(function (r) { return r.value; });
    metaEl.textContent = meta.join(' • ');
  }

  function card(label, field) {
    var got = reading(field);
    var c = el('div', got ? 'field-card' : 'field-card empty');
    c.appendChild(el('div', 'field-label', label));
    if (got) {
      c.appendChild(el('div', 'field-value', got.value));
      var day = readDay(got.read_at);
      // The date on a line of its own: the source line then takes its two
      // lines whatever the fonts, as the frame it replaces did.
      var source = el('div', 'field-source', 'Lu sur ' + sourceLabel(got.source));
      if (day) source.appendChild(el('span', 'field-day', ' le ' + day));
      c.appendChild(source);
      var other = field.conflict;
      if (other && typeof other === 'object' && text(other.value)) {
        var warn = el('div', 'field-conflict');
        warn.appendChild(el('strong', null, 'Désaccord'));
        warn.appendChild(document.createTextNode(NBSP + ': ' + theSource(other.source) + ' indique «' + NBSP +
                                                 other.value + NBSP + '»'));
        warn.appendChild(el('div', 'field-conflict-ask', 'À vérifier auprès de la scolarité.'));
        c.appendChild(warn);
      }
    } else {
      c.appendChild(el('div', 'field-value', 'non renseigné'));
      var tried = (field && Array.isArray(field.sources_tried) ? field.sources_tried : []).map(sourceLabel);
      c.appendChild(el('div', 'field-source', tried.length ? 'Rien dans' + NBSP + ': ' + tried.join(', ') + '.'
                                                           : 'Pas encore cherché.'));
    }
    return c;
  }

  function enrolments(p, current) {
    var list = Array.isArray(p.inscriptions) ? p.inscriptions : [];
    if (!list.length) return null;
    var s = el('section', 'profil-section');
    s.appendChild(el('h2', null, 'Parcours année par année'));
    var ul = el('ul', 'inscriptions');
    list.forEach(function (i) {
      if (!i || typeof i !== 'object') return;
      var year = i.year === undefined || i.year === null ? '' : String(i.year);
      var level = text(i.level);
      var li = el('li', current !== null && year + ' - ' + level === current ? 'inscription now' : 'inscription');
      li.appendChild(el('div', 'inscription-year', year + ' — ' + level));
      li.appendChild(el('div', 'inscription-dates', text(i.start) + ' → ' + text(i.end)));
      ul.appendChild(li);
    });
    s.appendChild(ul);
    return s;
  }

  // The sections' frames the page starts with, put back while the profile
  // is read again, the status line saying why.
  var framed = Array.prototype.map.call(root.children, function (n) { return n.cloneNode(true); });
  function frames(message) {
    root.textContent = '';
    framed.forEach(function (n) { root.appendChild(n.cloneNode(true)); });
    root.setAttribute('aria-busy', 'true');
    setStatus(message);
  }

  function render(p) {
    if (!p || typeof p !== 'object') { unavailable(); return; }
    root.removeAttribute('aria-busy');
    identity(p);
    var out = document.createDocumentFragment();
    SECTIONS.forEach(function (section) {
      var s = el('section', 'profil-section');
      s.appendChild(el('h2', null, section.title));
      var grid = el('div', 'field-grid');
      section.cards.forEach(function (c) { grid.appendChild(card(c[0], p[c[1]])); });
      s.appendChild(grid);
      if (section.note) s.appendChild(el('p', 'field-note', section.note));
      out.appendChild(s);
    });
    var year = reading(p.year);
    var history = enrolments(p, year ? year.value : null);
    if (history) out.appendChild(history);
    root.textContent = '';
    root.appendChild(out);
  }

  function load() {
    fetch('/api/profile', {credentials: 'same-origin', cache: 'no-store'})
      .then(function (r) {
        if (r.status === 401) { toLogin(); return; }
        if (r.status === 202) {
          if (polls < POLL_MAX) {
            polls++;
            setTimeout(load, POLL_MS);
          } else {
            setStatus('La lecture prend plus de temps que prévu. Réessaie dans un instant.');
          }
          return;
        }
        if (!r.ok) throw new Error('HTTP ' + r.status);
        var rereadFailed = r.headers.get('X-Velk-Reread') === 'failed';
        return r.json().then(function (p) {
          render(p);
          if (rereadFailed) {
            var note = el('p', 'profil-status', 'La relecture depuis VAZU a échoué' + NBSP +
                                 ': le profil lu précédemment est conservé.');
            note.id = 'profil-status';
            root.insertBefore(note, root.firstChild);
          }
        });
      })
      .catch(unavailable);
  }

  document.getElementById('btn-refresh').addEventListener('click', function () {
    frames('Relecture en cours…');
    polls = 0;
    fetch('/api/profile/refresh', {method: 'POST', credentials: 'same-origin'}).catch(function () {});
    setTimeout(load, REREAD_MS);
    velkTrack('profil-refresh');
  });

  // The calendar address.
  var feedState = document.getElementById('feed-state');
  var feedUrl = document.getElementById('feed-url');
  var feedSave = document.getElementById('feed-save');
  var feedClear = document.getElementById('feed-clear');
  var feedSay = document.getElementById('feed-say');

  function showFeed(configured, url) {
    feedState.textContent = configured ? 'Tes horaires viennent de l’agenda de l’école.' : 'Aucun lien enregistré.';
    feedUrl.value = url;
    feedClear.hidden = !configured;
  }
  function feedMessage(message, kind) {
    feedSay.textContent = message;
    feedSay.className = kind ? 'feed-say ' + kind : 'feed-say';
    feedSay.hidden = false;
  }
  function busy(on) {
    feedSave.disabled = on;
    feedClear.disabled = on;
  }
  // The answer as JSON; an unreadable one counts as an empty object.
  function answerOf(r) {
    return r.text().then(function (t) {
      try {
        var v = JSON.parse(t);
        return v && typeof v === 'object' ? v : {};
      } catch (e) {
        return {};
      }
    }, function () { return {}; });
  }
  function refused(answer) {
    feedMessage(text(answer.error) || 'Enregistrement impossible.', 'bad');
  }
  function post(path, body, done) {
    busy(true);
    fetch(path, {method: 'POST', credentials: 'same-origin', headers: {'Content-Type': 'application/json'},
                 body: JSON.stringify(body)})
      .then(function (r) {
        if (r.status === 401) { toLogin(); return; }
        return answerOf(r).then(function (answer) {
          if (!r.ok || answer.ok !== true) refused(answer);
          else done(answer);
        });
      })
      .catch(function () { refused({}); })
      .then(function () { busy(false); });
  }

  fetch('/api/ical/feed', {credentials: 'same-origin', cache: 'no-store'})
    .then(function (r) {
      if (r.status === 401) { toLogin(); return; }
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json().then(function (d) {
        if (!d || typeof d !== 'object') throw new Error('not an object');
        showFeed(d.configured === true, text(d.url));
      });
    })
    .catch(function () { feedState.textContent = 'Lien indisponible pour le moment.'; });

  feedSave.addEventListener('click', function () {
    var url = feedUrl.value.trim();
    if (!url) { feedMessage('Colle d’abord le lien.', 'bad'); return; }
    feedMessage('Vérification du lien…', '');
    post('/api/ical/feed', {url: url}, function (answer) {
      var n = Number(answer.events) || 0;
      feedMessage('Lien enregistré : ' + n + ' créneau' + (n > 1 ? 'x' : '') + ' lu' + (n > 1 ? 's' : '') + '.',
                  'good');
      showFeed(true, url);
      velkTrack('profil-setting', {setting: 'agenda', action: 'save'});
    });
  });

  feedClear.addEventListener('click', function () {
    post('/api/ical/feed/forget', {}, function () {
      feedMessage('Lien oublié.', 'good');
      showFeed(false, '');
      velkTrack('profil-setting', {setting: 'agenda', action: 'clear'});
    });
  });

  load();
})();

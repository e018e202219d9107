(function () {
  'use strict';
  var ACCENT = '#009688';
  var GREY = '#9aa0a6';
  var PALETTE = ['#009688', '#7c5cff', '#ff6b6b', '#ffa94d', '#4ade80', '#38bdf8', '#e879f9', '#facc15',
                 '#fb7185', '#22d3ee', '#a78bfa', '#34d399'];
  var MEDALS = ['\u{1F947}', '\u{1F948}', '\u{1F949}'];

  var el = velkUi.el;

  function fmtHours(h) {
    if (h === null || h === undefined || isNaN(h)) return '\u2014';
    if (h < 1) return Math.round(h * 60) + ' min';
    var total = Math.round(h * 60);
    var hh = Math.floor(total / 60);
    var mm = total % 60;
    return hh + 'h' + (mm === 0 ? '' : (mm < 10 ? '0' : '') + mm);
  }
  function fmtSlots(n) { return n + ' cr\u00e9neau' + (n > 1 ? 'x' : ''); }

  function normName(s) {
    return String(s || '').normalize('NFKD').replace(/[\u0300-\u036f]/g, '').replace(/\u00a0/g, ' ')
      .trim().toLowerCase().replace(/\s+/g, ' ');
  }
  function words(s) { return s.split(' ').filter(function (w) { return w.length > 0; }); }

  // The staff entry whose name is the teacher's, else the one holding every
  // word of it with the fewest other words.
  function matchStaff(index, name) {
    if (!index || !index.length) return null;
    var norm = normName(name);
    var wanted = words(norm).filter(function (w) { return w.length >= 2; });
    if (wanted.length < 2) return null;
    for (var i = 0; i < index.length; i++) if (index[i].norm === norm) return index[i];
    var best = null, bestExtra = Infinity;
    index.forEach(function (entry) {
      var have = words(entry.norm);
      if (!wanted.every(function (w) { return have.indexOf(w) >= 0; })) return;
      var extra = have.length - wanted.length;
      if (extra < bestExtra) { best = entry; bestExtra = extra; }
    });
    return best;
  }

  function shownName(name) { return String(name).replace(/\u00a0/g, ' '); }
  function initials(name) {
    return words(shownName(name).trim().replace(/\s+/g, ' ')).slice(0, 2)
      .map(function (w) { return w.charAt(0).toUpperCase(); }).join('');
  }

  function cutLabel(text) {
    var max = window.innerWidth < 560 ? 22 : 42;
    return text.length > max ? text.slice(0, max - 2) + '\u2026' : text;
  }

  var staffPromise = null;
  function staffIndex() {
    if (!staffPromise) {
      staffPromise = fetch('/api/annuaire/search?dir=133', {credentials: 'same-origin'})
        .then(function (r) { return r.ok ? r.json() : null; })
        .then(function (data) {
          var list = (data && Array.isArray(data.entries)) ? data.entries : [];
          return list.map(function (e) {
            return {id: e.id_objet, name: e.name, norm: normName(e.name)};
          }).filter(function (e) { return e.id !== undefined && e.id !== null && e.norm; });
        })
        .catch(function () { return []; });
    }
    return staffPromise;
  }

  function card(label, value) {
    var c = el('div', 'stat-card');
    c.appendChild(el('div', 'stat-label', label));
    c.appendChild(el('div', 'stat-value', value));
    return c;
  }

  function section(body, title) {
    var s = el('section', 'stats-section');
    s.appendChild(el('h2', null, title));
    body.appendChild(s);
    return s;
  }

  function teacherCard(t, rank, index) {
    var name = shownName(t[0]);
    var match = matchStaff(index, t[0]);
    var c = el(match ? 'a' : 'div', 'teacher-card' + (rank < 3 ? ' teacher-rank-' + rank : ''));
    if (match) {
      c.setAttribute('href', '/annuaire');
      c.addEventListener('click', function () { window.velkTrack('stats-teacher-open'); });
    }
    if (rank < 3) c.appendChild(el('div', 'teacher-medal', MEDALS[rank]));
    var avatar = el('div', 'teacher-avatar');
    if (match) {
      var img = el('img');
      img.setAttribute('loading', 'lazy');
      img.setAttribute('alt', '');
      img.setAttribute('src', '/api/annuaire/photo/' + encodeURIComponent(match.id));
      img.addEventListener('error', function () { avatar.textContent = initials(t[0]); });
      avatar.appendChild(img);
    } else {
      avatar.textContent = initials(t[0]);
    }
    c.appendChild(avatar);
    c.appendChild(el('div', 'teacher-name', name));
    c.appendChild(el('div', 'teacher-hours', fmtHours(t[1])));
    return c;
  }

  function sparkRow(label, value, text, largest, unknown) {
    var row = el('div', 'bar-row' + (unknown ? ' bar-row-unknown' : ''));
    row.appendChild(el('span', 'bar-label', label));
    var track = el('div', 'bar-track');
    var bar = el('div', 'bar' + (unknown ? ' bar-unknown' : ''));
    bar.style.width = (largest > 0 ? Math.max(3, value / largest * 100) : 0) + '%';
    track.appendChild(bar);
    row.appendChild(track);
    row.appendChild(el('span', 'bar-value', text));
    return row;
  }

  function drawUes(body, d) {
    var list = d.ue_hours || [];
    if (!list.length) return;
    var coded = list.some(function (u) { return u[2]; });
    var s = section(body, coded ? 'Volume horaire par UE' : 'Volume horaire par UE / module');
    var shown = list.slice(0, 15);
    var box = el('div', 'chart-box');
    box.style.height = Math.max(220, shown.length * 28 + 48) + 'px';
    var canvas = el('canvas');
    canvas.id = 'ue-chart';
    box.appendChild(canvas);
    s.appendChild(box);
    var labels = shown.map(function (u) {
      var text = u[2] && u[0] ? u[2] + ' \u00b7 ' + u[0] : (u[2] || u[0]);
      return cutLabel(String(text));
    });
    new Chart(canvas, {
      type: 'bar',
      data: {labels: labels, datasets: [{data: shown.map(function (u) { return u[1]; }),
        backgroundColor: shown.map(function (u) { return coded && !u[2] ? GREY : ACCENT; }), borderRadius: 4}]},
      options: {indexAxis: 'y', maintainAspectRatio: false, animation: false,
        plugins: {legend: {display: false},
          tooltip: {callbacks: {label: function (ctx) { return fmtHours(ctx.parsed.x); }}}},
        scales: {x: {ticks: {callback: function (v) { return v + 'h'; }}},
          y: {ticks: {autoSkip: false, font: {size: 11}}}}}
    });
    var m = d.missing_ue || {};
    if (d.ue_from_sheet && m.slots > 0) {
      s.appendChild(el('p', 'stats-note', fmtSlots(m.slots) + ' sur ' + d.total_events + ' (' + fmtHours(m.hours) +
        ") que ta feuille d'\u00e9margement ne rattache \u00e0 aucune UE : ils gardent leur intitul\u00e9 VAZU, en gris."));
    }
  }

  function drawKinds(body, d) {
    var list = d.event_type_hours || [];
    if (!list.length) return;
    var s = section(body, 'R\u00e9partition CM / TD / TP');
    var slices = list.map(function (k, i) {
      return {label: k[0], hours: k[1], types: k[2] || [], color: PALETTE[i % PALETTE.length]};
    });
    var m = d.missing_type || {};
    if (m.slots > 0) slices.push({label: 'Type non renseign\u00e9', hours: m.hours, types: [], color: GREY});
    var wrap = el('div', 'kind-wrap');
    var box = el('div', 'chart-box kind-chart');
    var canvas = el('canvas');
    canvas.id = 'kind-chart';
    box.appendChild(canvas);
    wrap.appendChild(box);
    var legend = el('div', 'kind-legend');
    var total = slices.reduce(function (a, x) { return a + x.hours; }, 0);
    slices.forEach(function (x) {
      var item = el('div', 'kind-item');
      var dot = el('span', 'kind-dot');
      dot.style.background = x.color;
      item.appendChild(dot);
      item.appendChild(el('span', 'kind-label', x.label));
      item.appendChild(el('span', 'kind-hours', fmtHours(x.hours) + ' \u00b7 ' +
        (total > 0 ? Math.round(x.hours / total * 100) : 0) + '%'));
      var other = x.types.filter(function (t) { return t !== x.label; });
      if (other.length) item.appendChild(el('div', 'kind-types', x.types.join(', ')));
      legend.appendChild(item);
    });
    wrap.appendChild(legend);
    s.appendChild(wrap);
    new Chart(canvas, {
      type: 'doughnut',
      data: {labels: slices.map(function (x) { return x.label; }),
        datasets: [{data: slices.map(function (x) { return x.hours; }),
          backgroundColor: slices.map(function (x) { return x.color; }), borderWidth: 0}]},
      options: {cutout: '55%', animation: false, plugins: {legend: {display: false},
        tooltip: {callbacks: {label: function (ctx) { return ctx.label + ': ' + fmtHours(ctx.parsed); }}}}}
    });
  }

  function drawRooms(body, d) {
    var list = d.top_rooms || [];
    if (!list.length) return;
    var s = section(body, 'Salles o\u00f9 tu tra\u00eenes');
    var missing = (d.missing_room && d.missing_room.slots) || 0;
    var largest = Math.max(list[0][1], missing);
    list.slice(0, 8).forEach(function (r) { s.appendChild(sparkRow(r[0], r[1], r[1] + ' s\u00e9ances', largest, false)); });
    if (missing > 0) s.appendChild(sparkRow('Salle non renseign\u00e9e', missing, missing + ' s\u00e9ances', largest, true));
  }

  var SCANNING = 'Scan de ton ann\u00e9e en cours\u2026 reviens dans 2-3 minutes, les stats sont en train de se calculer.';
  // A scan that cannot read VAZU ends at once and leaves the year empty:
  // saying it runs would keep the student waiting for nothing.
  var UNREACHABLE = 'VAZU est injoignable : le scan de ton ann\u00e9e reprendra quand il r\u00e9pondra. ' +
    'Reviens un peu plus tard.';
  var school = {unreachable: false};
  velkUi.watchSchool(function (s) {
    school = s;
    var empty = document.querySelector('#stats-body .stats-empty');
    if (empty && s.unreachable) empty.textContent = UNREACHABLE;
  });

  // The podium drawn last, by teachers' names and hours: a redraw with the
  // same teachers keeps its cards (and their photos) instead of taking them
  // away while the staff index is awaited.
  var shownTeachers = {key: null, nodes: []};
  function teachersKey(d) { return JSON.stringify([d.top_teachers || [], d.missing_teacher || {}, d.total_events]); }

  function draw(d) {
    var body = document.getElementById('stats-body');
    var kept = shownTeachers.key === teachersKey(d) ? shownTeachers.nodes : [];
    body.textContent = '';
    if (!d.total_events) {
      body.appendChild(el('p', 'stats-empty', school.unreachable ? UNREACHABLE : SCANNING));
      return Promise.resolve();
    }
    var hero = el('div', 'stats-hero');
    hero.appendChild(el('div', 'figure', Math.round(d.total_hours) + 'h'));
    hero.appendChild(el('div', 'caption', 'pass\u00e9es en cours cette ann\u00e9e'));
    body.appendChild(hero);
    var cards = el('div', 'stats-cards');
    cards.appendChild(card('Heures cumul\u00e9es', fmtHours(d.total_hours)));
    cards.appendChild(card('\u00c9v\u00e9nements', d.total_events));
    cards.appendChild(card('Semaines couvertes', d.weeks_covered));
    cards.appendChild(card('Moyenne / semaine', fmtHours(d.avg_weekly_hours)));
    cards.appendChild(card('Jour le + charg\u00e9', d.busiest_day[0] + ' (' + fmtHours(d.busiest_day[1]) + ')'));
    cards.appendChild(card('Journ\u00e9e la + longue', d.longest_day[0] + ' (' + fmtHours(d.longest_day[1]) + ')'));
    body.appendChild(cards);

    var teachers = d.top_teachers || [];
    var teacherSection = teachers.length ? section(body, 'Podium des profs') : null;
    drawUes(body, d);
    drawKinds(body, d);
    drawRooms(body, d);
    if (!teacherSection) return Promise.resolve();
    if (kept.length) {
      kept.forEach(function (n) { teacherSection.appendChild(n); });
      return Promise.resolve();
    }
    var key = teachersKey(d);
    return staffIndex().then(function (index) {
      if (!teacherSection.isConnected) return;  // a later drawing took its place
      var start = teacherSection.childNodes.length;
      var podium = el('div', 'podium');
      [1, 0, 2].forEach(function (rank) { if (teachers[rank]) podium.appendChild(teacherCard(teachers[rank], rank, index)); });
      teacherSection.appendChild(podium);
      if (teachers.length > 3) {
        var grid = el('div', 'teacher-grid');
        teachers.slice(3, 9).forEach(function (t, i) { grid.appendChild(teacherCard(t, 3 + i, index)); });
        teacherSection.appendChild(grid);
      }
      var m = d.missing_teacher || {};
      if (m.slots > 0) {
        teacherSection.appendChild(el('p', 'stats-note', fmtSlots(m.slots) + ' sur ' + d.total_events + ' (' +
          fmtHours(m.hours) + ') sans enseignant dans VAZU : ils ne comptent pour personne ci-dessus.'));
      }
      shownTeachers = {key: key, nodes: Array.prototype.slice.call(teacherSection.childNodes, start)};
    });
  }

  var tracked = false;
  function load() {
    return fetch('/api/stats', {credentials: 'same-origin'}).then(function (r) {
      if (r.status === 401) { window.location.href = '/'; return null; }
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    }).then(function (d) {
      if (!d) return;
      document.getElementById('stats-loading').hidden = true;
      document.getElementById('stats-body').hidden = false;
      if (!tracked) {
        tracked = true;
        window.velkTrack('stats-view', {ready: d.total_events > 0});
      }
      var drawn = draw(d);
      if (!d.total_events) follow(true);
      return drawn;
    }).catch(function () {
      document.getElementById('stats-loading').hidden = true;
      var err = document.getElementById('stats-error');
      err.textContent = 'Impossible de charger les stats.';
      err.hidden = false;
    });
  }

  var following = null;
  // Follows the background scan every 2 s; redraws when it ends. A request
  // to wait for a start while a follower runs makes that one wait.
  function follow(waitForStart) {
    if (following) {
      if (waitForStart) following.wait = true;
      return;
    }
    var me = following = {wait: waitForStart};
    var seenActive = false, idle = 0, active = 0;
    var block = document.getElementById('scan-progress');
    function stop() { following = null; }
    function tick() {
      fetch('/api/scan/status', {credentials: 'same-origin'}).then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      }).then(function (s) {
        if (s.phase === 'idle') {
          idle++;
          if (seenActive) { block.classList.remove('active'); stop(); load(); return; }
          if (!me.wait || idle > 15) { stop(); return; }
        } else {
          seenActive = true;
          idle = 0;
          block.classList.add('active');
          document.getElementById('scan-progress-pct').textContent = s.pct + '%';
          document.getElementById('scan-progress-message').textContent = s.message || '';
          document.getElementById('scan-progress-fill').style.width = s.pct + '%';
          active++;
          if (active % 5 === 0) load();
        }
        setTimeout(tick, 2000);
      }).catch(stop);
    }
    setTimeout(tick, 2000);
  }

  window.velkStats = {fmtHours: fmtHours, fmtSlots: fmtSlots, matchStaff: matchStaff, normName: normName};
  staffIndex();
  follow(false);
  load();
})();

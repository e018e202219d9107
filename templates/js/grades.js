(function () {
  'use strict';
  // The grades report: the summary against the diploma, the what-if
  // simulator, the units by year and the standard-scale view. Every
  // outside text goes in through textContent; the simulator's marks stay in
  // the page and are never tracked.

  var DIPLOMA_ECTS = 180;
  var KELD_ORDER = ['A', 'B', 'C', 'D', 'E', 'Fx', 'F'];
  var STD_ORDER = ['A', 'B+', 'B', 'B-', 'C+', 'C', 'C-', 'D', 'F'];
  var VALIDATING = ['A', 'B', 'C', 'D', 'E'];
  var FAILED = ['Fx', 'F'];
  // The school's scale by lower bound; E is the resit pass only.
  var KELD_BANDS = [[17, 'A', 4.0], [14, 'B', 3.8], [12, 'C', 3.5], [10, 'D', 3.0], [5, 'Fx', 0]];
  var RESIT = { letter: 'E', coeff: 2.5 };
  var SEMESTERS = ['1A', '2A', '3A', 'Autre'];
  var TYPING_PAUSE_MS = 1200;
  var SIM_EPSILON = 0.0001;

  var ui = window.velkUi;
  var $ = ui.byId;
  var el = ui.el;
  var track = ui.track;

  function isNum(v) { return typeof v === 'number' && isFinite(v); }
  function fixed(v, digits) { return isNum(v) ? v.toFixed(digits) : '--'; }
  // ECTS as the report gives them: no needless decimals.
  function ectsText(v) { return isNum(v) ? String(Math.round(v * 10) / 10) : '0'; }
  // A coefficient as the report gives it, in French: 1,5 for a half, 2 for
  // a whole number.
  function coeffText(v) { return isNum(v) ? String(Math.round(v * 100) / 100).replace('.', ',') : '--'; }
  // "+" for zero or more, as shown: a difference that rounds to zero is +0.
  function signed(v, digits) {
    var shown = v.toFixed(digits);
    if (Number(shown) === 0) shown = (0).toFixed(digits);
    return (Number(shown) >= 0 ? '+' : '') + shown;
  }
  function letterClass(letter) {
    var s = String(letter);
    if (!/^[A-Za-z+-]+$/.test(s)) return 'none';
    return s.replace(/\+/g, 'plus').replace(/-/g, 'minus');
  }
  function badge(kind, letter, text) {
    return el('span', 'badge ' + kind + letterClass(letter), text === undefined ? letter : text);
  }
  function ects(u) { return isNum(u.ects) ? u.ects : 0; }
  function graded(u) { return isNum(u.weighted_average); }

  function keldOf(mark) {
    for (var i = 0; i < KELD_BANDS.length; i++) {
      if (mark >= KELD_BANDS[i][0]) return { letter: KELD_BANDS[i][1], coeff: KELD_BANDS[i][2] };
    }
    return { letter: 'F', coeff: 0 };
  }

  // The school year of a unit: the digit right after the first run of
  // capitals that a digit follows.
  function semesterOf(code) {
    var m = /[A-Z]+([0-9])/.exec(String(code || ''));
    if (m && m[1] >= '1' && m[1] <= '3') return m[1] + 'A';
    return 'Autre';
  }

  function countLetters(ues, key) {
    var counts = {};
    ues.forEach(function (u) { counts[u[key]] = (counts[u[key]] || 0) + 1; });
    return counts;
  }
  function pills(counts, order, kind) {
    var box = el('div', 'grade-pills');
    order.forEach(function (letter) {
      if (counts[letter]) box.appendChild(badge(kind, letter, counts[letter] + ' ' + letter));
    });
    return box;
  }
  function ectsWhere(ues, letters) {
    return ues.reduce(function (sum, u) {
      return letters.indexOf(u.letter_grade) >= 0 ? sum + ects(u) : sum;
    }, 0);
  }

  // ---- Summary ----
  function summary(report, ues, validated, failed) {
    var card = $('summary-card');
    var progress = Math.min(100, validated / DIPLOMA_ECTS * 100);
    var failedShare = Math.max(0, Math.min(100 - progress, failed / DIPLOMA_ECTS * 100));
    var gpa = el('div', 'summary-gpa');
    var figure = el('div', 'summary-figure');
    figure.appendChild(el('span', 'gpa-value', fixed(report.gpa, 2)));
    figure.appendChild(el('span', 'gpa-scale', ' / 4.0'));
    gpa.appendChild(figure);
    gpa.appendChild(el('div', 'summary-label', 'GPA KELD'));
    card.appendChild(gpa);

    var box = el('div', 'summary-ects');
    var line = el('div', 'ects-line');
    line.appendChild(el('strong', 'ects-validated', validated.toFixed(0)));
    line.appendChild(el('span', 'ects-total', ' / ' + ectsText(report.total_ects) + ' ECTS validés'));
    line.appendChild(el('span', 'ects-required', DIPLOMA_ECTS + ' requis'));
    box.appendChild(line);
    var bar = el('div', 'ects-bar');
    var fill = el('div', 'ects-fill');
    fill.style.width = progress.toFixed(1) + '%';
    bar.appendChild(fill);
    if (failed > 0) {
      var lost = el('div', 'ects-failed');
      lost.style.width = failedShare.toFixed(1) + '%';
      lost.title = ectsText(failed) + ' ECTS en échec — récupérables au rattrapage';
      bar.appendChild(lost);
    }
    box.appendChild(bar);
    var caption = progress.toFixed(0) + '% du diplôme';
    if (failed > 0) caption += ' · ' + ectsText(failed) + ' ECTS en échec';
    box.appendChild(el('div', 'ects-caption', caption));
    card.appendChild(box);
    card.appendChild(pills(countLetters(ues, 'letter_grade'), KELD_ORDER, 'badge-'));
  }

  // ---- Simulator ----
  function simulator(report, ues, realValidated) {
    var box = $('simulator');
    var open = ues.filter(function (u) { return !graded(u); });
    var failedUnits = ues.filter(function (u) { return FAILED.indexOf(u.letter_grade) >= 0; });
    if (!open.length && !failedUnits.length) { box.hidden = true; return; }
    var hypotheses = ues.map(function () { return { mark: null, resit: false }; });
    var typingTimer = null;

    var block = el('details', 'sim-block');
    var head = el('summary', 'sim-summary', 'Simuler mes notes ');
    head.appendChild(el('span', 'sim-hint', '(what-if)'));
    block.appendChild(head);
    var rows = el('div', 'sim-rows');
    var inputs = [];
    ues.forEach(function (u, i) {
      if (!graded(u)) {
        var row = el('label', 'sim-row');
        row.appendChild(el('span', 'sim-code', u.ue_code));
        row.appendChild(el('span', 'sim-ects', ects(u).toFixed(0) + ' ECTS'));
        // A text field that reads decimal commas: a number field would
        // drop "12,5" in a browser whose locale writes a point.
        var field = el('input', 'sim-note');
        field.type = 'text';
        field.setAttribute('inputmode', 'decimal');
        field.setAttribute('autocomplete', 'off');
        field.setAttribute('data-min', '0');
        field.setAttribute('data-max', '20');
        field.setAttribute('data-step', '0.5');
        field.placeholder = 'note /20';
        field.setAttribute('aria-label', 'Note simulée pour ' + u.ue_code);
        field.addEventListener('input', function () {
          var text = field.value.trim().replace(/,/g, '.');
          var mark = text === '' ? NaN : Number(text);
          hypotheses[i].mark = isFinite(mark) ? Math.min(20, Math.max(0, mark)) : null;
          recompute();
          clearTimeout(typingTimer);
          typingTimer = setTimeout(function () { track('grades-sim-change', { kind: 'note' }); }, TYPING_PAUSE_MS);
        });
        inputs.push(field);
        row.appendChild(field);
        rows.appendChild(row);
      } else if (FAILED.indexOf(u.letter_grade) >= 0) {
        var resitRow = el('label', 'sim-row sim-failed');
        resitRow.appendChild(el('span', 'sim-code', u.ue_code));
        resitRow.appendChild(el('span', 'sim-ects', ects(u).toFixed(0) + ' ECTS · échec'));
        var tick = el('input', 'sim-resit');
        tick.type = 'checkbox';
        tick.addEventListener('change', function () {
          hypotheses[i].resit = tick.checked;
          recompute();
          track('grades-sim-change', { kind: 'rattrapage' });
        });
        inputs.push(tick);
        resitRow.appendChild(tick);
        resitRow.appendChild(el('span', 'sim-resit-label', 'validé au rattrapage'));
        rows.appendChild(resitRow);
      }
    });
    block.appendChild(rows);

    var readout = el('div', 'sim-readout');
    function readoutLine(label, valueClass, deltaClass) {
      var line = el('div', 'sim-line');
      line.appendChild(el('span', 'sim-label', label));
      var value = line.appendChild(el('strong', valueClass));
      var delta = line.appendChild(el('span', 'sim-delta ' + deltaClass));
      readout.appendChild(line);
      return { value: value, delta: delta };
    }
    var gpaLine = readoutLine('GPA simulé', 'sim-gpa', 'sim-gpa-delta');
    var diplomaLine = readoutLine('Diplôme', 'sim-diploma', 'sim-ects-delta');
    block.appendChild(readout);

    var reset = el('button', 'btn btn-secondary sim-reset', 'Réinitialiser');
    reset.type = 'button';
    reset.addEventListener('click', function () {
      clearTimeout(typingTimer);
      hypotheses.forEach(function (h) { h.mark = null; h.resit = false; });
      inputs.forEach(function (input) {
        if (input.type === 'checkbox') input.checked = false; else input.value = '';
      });
      recompute();
      track('grades-sim-reset');
    });
    block.appendChild(reset);
    block.addEventListener('toggle', function () { if (block.open) track('grades-sim-open'); });
    box.appendChild(block);

    function mark(node, diff) {
      node.classList.toggle('sim-up', diff > SIM_EPSILON);
      node.classList.toggle('sim-down', diff < -SIM_EPSILON);
    }
    function recompute() {
      var points = 0, weight = 0, validated = 0;
      ues.forEach(function (u, i) {
        var h = hypotheses[i], letter, coeff, counts;
        if (h.resit) {
          letter = RESIT.letter; coeff = RESIT.coeff; counts = true;
        } else if (h.mark !== null) {
          var band = keldOf(h.mark);
          letter = band.letter; coeff = band.coeff; counts = true;
        } else {
          letter = u.letter_grade; coeff = isNum(u.gpa_coeff) ? u.gpa_coeff : 0; counts = graded(u);
        }
        if (counts) { points += coeff * ects(u); weight += ects(u); }
        if (VALIDATING.indexOf(letter) >= 0) validated += ects(u);
      });
      var gpa = weight > 0 ? points / weight : 0;
      var real = isNum(report.gpa) ? report.gpa : 0;
      gpaLine.value.textContent = gpa.toFixed(2);
      gpaLine.delta.textContent = signed(gpa - real, 2);
      mark(gpaLine.delta, gpa - real);
      diplomaLine.value.textContent = Math.min(100, validated / DIPLOMA_ECTS * 100).toFixed(0) + '%';
      var gained = validated - realValidated;
      diplomaLine.delta.textContent = (gained >= 0 ? '+' : '') + ectsText(gained) + ' ECTS';
      mark(diplomaLine.delta, gained);
    }
    recompute();
    box.hidden = false;
  }

  // ---- Semesters ----
  function weightedMean(units, key) {
    var sum = 0, weight = 0;
    units.forEach(function (u) {
      if (graded(u) && isNum(u[key])) { sum += u[key] * ects(u); weight += ects(u); }
    });
    return weight > 0 ? sum / weight : null;
  }
  function semesters(ues) {
    var container = $('semesters-container');
    var groups = {};
    ues.forEach(function (u) {
      var name = semesterOf(u.ue_code);
      (groups[name] = groups[name] || []).push(u);
    });
    SEMESTERS.forEach(function (name) {
      var units = groups[name];
      if (!units) return;
      var section = el('section', 'semester-section');
      section.setAttribute('data-semester', name);
      var header = el('h3', 'semester-header');
      header.appendChild(el('span', 'semester-name', name));
      var stats = el('span', 'semester-stats');
      stats.appendChild(el('span', 'semester-mean', 'Moy. ' + fixed(weightedMean(units, 'weighted_average'), 2) + '/20'));
      stats.appendChild(el('span', 'semester-keld', 'KELD ' + fixed(weightedMean(units, 'gpa_coeff'), 2)));
      var total = units.reduce(function (s, u) { return s + ects(u); }, 0);
      stats.appendChild(el('span', 'semester-ects', ectsText(total) + ' ECTS'));
      header.appendChild(stats);
      section.appendChild(header);

      var table = el('table', 'ue-table');
      var headRow = el('tr');
      ['UE', 'Moyenne', 'KELD', 'ECTS'].forEach(function (h) { headRow.appendChild(el('th', null, h)); });
      var thead = el('thead');
      thead.appendChild(headRow);
      table.appendChild(thead);
      var body = el('tbody');
      units.forEach(function (u) {
        var row = el('tr', 'ue-row');
        var code = el('td', 'ue-code', u.ue_code);
        if (u.is_rattrapage) code.appendChild(el('span', 'ue-resit', ' (ratt.)'));
        row.appendChild(code);
        row.appendChild(el('td', 'ue-average', fixed(u.weighted_average, 2)));
        var letterCell = el('td', 'ue-letter');
        letterCell.appendChild(badge('letter-', u.letter_grade));
        row.appendChild(letterCell);
        row.appendChild(el('td', 'ue-ects', ects(u).toFixed(1)));
        body.appendChild(row);
        (Array.isArray(u.evaluations) ? u.evaluations : []).forEach(function (e) {
          var evalRow = el('tr', 'eval-row');
          evalRow.appendChild(el('td', 'eval-subject', e.subject));
          evalRow.appendChild(el('td', 'eval-grade', fixed(e.grade, 2)));
          evalRow.appendChild(el('td', 'eval-coeff', 'coeff ' + coeffText(e.coefficient)));
          evalRow.appendChild(el('td'));
          body.appendChild(evalRow);
        });
      });
      table.appendChild(body);
      section.appendChild(table);
      container.appendChild(section);
    });
  }

  // ---- The standard scale ----
  function standardView(report, ues) {
    var section = el('section', 'card standard-view');
    section.appendChild(el('h3', null, 'Et dans une autre école ça donnerait quoi ?'));
    section.appendChild(el('p', 'standard-text',
      'Le barème de Brenvor est plus doux que celui de la plupart des écoles : ' +
      'voici tes notes lues avec un barème standard.'));
    var figure = el('div', 'summary-figure');
    figure.appendChild(el('span', 'std-gpa-value', fixed(report.std_gpa, 2)));
    figure.appendChild(el('span', 'gpa-scale', ' / 4.0'));
    section.appendChild(figure);
    section.appendChild(el('div', 'summary-label', 'GPA Standard'));
    var std = isNum(report.std_gpa) ? report.std_gpa : 0;
    var keld = isNum(report.gpa) ? report.gpa : 0;
    var down = keld > std;
    section.appendChild(el('div', 'std-delta ' + (down ? 'delta-down' : 'delta-up'),
      (down ? '-' : '+') + Math.abs(std - keld).toFixed(2) + ' vs KELD'));
    section.appendChild(pills(countLetters(ues, 'std_letter_grade'), STD_ORDER, 'badge-'));
    $('semesters-container').appendChild(section);
  }

  function fail(message) {
    var m = ui.networkText(message || 'Erreur lors du chargement');
    $('loading').hidden = true;
    var box = $('error');
    box.textContent = m;
    box.hidden = false;
  }

  function draw(report) {
    var ues = Array.isArray(report && report.ues) ? report.ues : [];
    if (!ues.length) {
      $('loading').hidden = true;
      $('empty').hidden = false;
      return;
    }
    var validated = ectsWhere(ues, VALIDATING);
    var failed = ectsWhere(ues, FAILED);
    summary(report, ues, validated, failed);
    simulator(report, ues, validated);
    track('grades-view', { ues: ues.length });
    semesters(ues);
    standardView(report, ues);
    $('loading').hidden = true;
    $('content').hidden = false;
  }

  fetch('/api/grades', { credentials: 'same-origin' })
    .then(function (r) {
      if (r.status === 401) {
        window.location.href = '/';
        return new Promise(function () {});
      }
      if (!r.ok) {
        return r.text().catch(function () { return ''; }).then(function (text) {
          throw new Error(text || 'Erreur lors du chargement');
        });
      }
      return r.json();
    })
    .then(draw)
    .catch(function (e) { fail(e && e.message); });

  $('gpa-explainer').addEventListener('toggle', function () {
    if ($('gpa-explainer').open) track('grades-scale-open');
  });

  ui.followOnline($('offline-banner'));
})();

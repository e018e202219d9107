  // Records the pen on the pad with its timing and pressure, sends the
  // recording to /api/signature and shows only what the server answers.
  // Nothing of a gesture itself goes to analytics.
  var POINTER_TYPES = ['mouse', 'pen', 'touch'];

  var canvas = document.getElementById('sig-canvas');
  var pad = document.getElementById('sig-pad');
  var saveButton = document.getElementById('sig-save');
  var undoButton = document.getElementById('sig-undo');
  var clearButton = document.getElementById('sig-clear');
  var live = document.getElementById('sig-live');
  var countLine = document.getElementById('sig-count');
  var msgLine = document.getElementById('sig-msg');
  var ctx = canvas.getContext('2d');

  var strokes = [];
  var active = null;
  var heldPointer = null;
  var base = null;
  var lastT = null;
  var surface = null;
  var rect = null;
  var pointerType = 'unknown';
  var overflowed = false;
  var library = {signatures: [], max: MAX_CAPTURES};
  var chosen = null;
  var saving = false;

  function round(value, digits) {
    var scale = Math.pow(10, digits);
    return Math.round(value * scale) / scale;
  }

  function pointCount() {
    return strokes.reduce(function (n, s) { return n + s.points.length; }, 0);
  }

  function message(text, kind) {
    msgLine.textContent = text;
    msgLine.className = 'sig-status' + (kind ? ' ' + kind : '');
  }

  // ---- recording ----

  function record(sample) {
    if (pointCount() >= MAX_POINTS) {
      overflowed = true;
      return;
    }
    if (base === null) base = sample.timeStamp;
    var t = sample.timeStamp - base;
    if (!Number.isFinite(t) || (lastT !== null && !(t > lastT))) return;
    var k = rect.width ? surface.width / rect.width : 1;
    var x = (sample.clientX - rect.left) * k;
    var y = (sample.clientY - rect.top) * k;
    if (!Number.isFinite(x) || !Number.isFinite(y)) return;
    var p = Number.isFinite(sample.pressure) ? sample.pressure : 0.5;
    if (p < 0 || p > 1) p = 0.5;
    active.points.push({x: round(x, 2), y: round(y, 2), t: round(t, 3), p: round(p, 3)});
    lastT = t;
  }

  // The samples the browser batched into the event, else the event alone.
  function samples(event) {
    var batched = typeof event.getCoalescedEvents === 'function' ? event.getCoalescedEvents() : null;
    return batched && batched.length ? batched : [event];
  }

  canvas.addEventListener('pointerdown', function (event) {
    if (heldPointer !== null || !event.isPrimary) return;
    event.preventDefault();
    heldPointer = event.pointerId;
    try { canvas.setPointerCapture(event.pointerId); } catch (e) { /* the pointer may be gone already */ }
    var box = canvas.getBoundingClientRect();
    rect = {left: box.left, top: box.top, width: box.width, height: box.height};
    if (!surface) surface = {width: rect.width, height: rect.height};
    if (POINTER_TYPES.indexOf(event.pointerType) >= 0) pointerType = event.pointerType;
    active = {points: []};
    strokes.push(active);
    samples(event).forEach(record);
    redraw();
    refresh();
  });

  canvas.addEventListener('pointermove', function (event) {
    if (event.pointerId !== heldPointer || !active) return;
    event.preventDefault();
    samples(event).forEach(record);
    redraw();
    refresh();
  });

  function lift(event) {
    if (event.pointerId !== heldPointer) return;
    try { canvas.releasePointerCapture(event.pointerId); } catch (e) { /* not captured */ }
    heldPointer = null;
    // The server refuses one-point strokes: a tap leaves nothing.
    if (active && active.points.length < 2) strokes.splice(strokes.indexOf(active), 1);
    active = null;
    if (!strokes.length) {
      // Nothing kept: the next pen-down starts the recording afresh.
      clearRecording();
      return;
    }
    redraw();
    refresh();
  }
  canvas.addEventListener('pointerup', lift);
  canvas.addEventListener('pointercancel', lift);

  function capture() {
    var pressures = {};
    var distinct = 0;
    strokes.forEach(function (s) {
      s.points.forEach(function (pt) {
        if (!Object.prototype.hasOwnProperty.call(pressures, pt.p)) {
          pressures[pt.p] = true;
          distinct += 1;
        }
      });
    });
    return {
      version: VERSION,
      surface_width: surface ? surface.width : 0,
      surface_height: surface ? surface.height : 0,
      pointer_type: pointerType,
      has_pressure: distinct > 2,
      strokes: strokes.map(function (s) { return {points: s.points}; })
    };
  }

  function clearRecording() {
    strokes = [];
    active = null;
    base = null;
    lastT = null;
    surface = null;
    overflowed = false;
    redraw();
    refresh();
  }

  // ---- the pad ----

  function inkColour() {
    var value = getComputedStyle(document.documentElement).getPropertyValue('--text').trim();
    return value || '#424242';
  }

  function sizeCanvas() {
    var box = canvas.getBoundingClientRect();
    var ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(box.width * ratio);
    canvas.height = Math.round(box.height * ratio);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    redraw();
  }

  function redraw() {
    var width = canvas.clientWidth;
    ctx.clearRect(0, 0, width, canvas.clientHeight);
    if (!surface || !surface.width) return;
    var scale = width / surface.width;
    ctx.strokeStyle = inkColour();
    ctx.lineWidth = 2;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    strokes.forEach(function (s) {
      if (!s.points.length) return;
      ctx.beginPath();
      ctx.moveTo(s.points[0].x * scale, s.points[0].y * scale);
      for (var i = 1; i < s.points.length; i++) ctx.lineTo(s.points[i].x * scale, s.points[i].y * scale);
      ctx.stroke();
    });
  }

  function refresh() {
    var kept = library.signatures.length;
    var full = kept >= library.max;
    saveButton.disabled = saving || !strokes.length || full;
    undoButton.disabled = !strokes.length;
    clearButton.disabled = !strokes.length;
    pad.classList.toggle('drawn', strokes.length > 0);
    var n = pointCount();
    var text = strokes.length + ' ' + (strokes.length > 1 ? 'traits' : 'trait') + ' · ' + n + ' ' +
               (n > 1 ? 'points' : 'point');
    if (lastT !== null) text += ' · ' + (lastT / 1000).toFixed(1) + ' s';
    if (overflowed) text += ' · limite atteinte';
    live.textContent = text;
    countLine.textContent = kept + ' / ' + library.max + ' gestes enregistrés' +
                            (full ? ' — supprime-en un pour en ajouter un autre.' : '.');
  }

  // ---- what the server holds ----

  function shownGesture() {
    var list = library.signatures;
    for (var i = 0; i < list.length; i++) if (list[i].id === chosen) return list[i];
    return list[0] || null;
  }

  function frenchDate(seconds, options) {
    var date = new Date(seconds * 1000);
    if (typeof seconds !== 'number' || isNaN(date.getTime())) throw new Error('no date');
    return date.toLocaleDateString('fr-FR', options);
  }

  function drawGallery() {
    var gallery = document.getElementById('sig-gallery');
    gallery.textContent = '';
    var shown = shownGesture();
    library.signatures.forEach(function (g, i) {
      var item = el('li');
      var card = el('button', 'sig-card');
      card.type = 'button';
      card.setAttribute('data-id', String(g.id));
      card.setAttribute('aria-pressed', shown && shown.id === g.id ? 'true' : 'false');
      var picture = el('span', 'sig-thumb');
      picture.innerHTML = String(g.trace_svg || '');  // the server's own drawing
      card.appendChild(picture);
      var when = '';
      try { when = frenchDate(g.captured_at, {day: 'numeric', month: 'short'}); } catch (e) { when = '—'; }
      card.appendChild(el('span', 'sig-caption', 'Geste ' + (i + 1) + ' · ' + when));
      card.addEventListener('click', function () {
        chosen = g.id;
        drawGallery();
        drawDetail();
      });
      var cross = el('button', 'sig-cross', '×');
      cross.type = 'button';
      cross.setAttribute('data-id', String(g.id));
      cross.setAttribute('aria-label', 'Supprimer le geste ' + (i + 1));
      cross.addEventListener('click', function () { forgetOne(g.id, cross); });
      item.appendChild(card);
      item.appendChild(cross);
      gallery.appendChild(item);
    });
  }

  function fact(compute) {
    try {
      var value = compute();
      return value === undefined || value === null || /NaN|undefined/.test(String(value)) ? '—' : String(value);
    } catch (e) {
      return '—';
    }
  }

  function fixed(value, digits) {
    if (typeof value !== 'number' || !Number.isFinite(value)) throw new Error('not a number');
    return value.toFixed(digits);
  }

  function drawDetail() {
    var g = shownGesture();
    var facts = document.getElementById('sig-facts');
    facts.textContent = '';
    if (!g) return;
    document.getElementById('sig-trace').innerHTML = String(g.trace_svg || '');
    document.getElementById('sig-velocity').innerHTML = String(g.velocity_svg || '');
    var s = g.summary || {};
    [
      ['Traits', function () { return s.strokes; }],
      ['Points', function () { return s.points; }],
      ['Durée', function () { return fixed(s.duration_ms / 1000, 2) + ' s'; }],
      ['Stylo posé', function () { return fixed(s.pen_down_ms / 1000, 2) + ' s'; }],
      ['Échantillonnage', function () { return fixed(s.mean_interval_ms, 1) + ' ms'; }],
      ['Vitesse max', function () { return fixed(s.peak_speed, 2) + ' px/ms'; }],
      ['Étendue', function () { return fixed(Math.round(s.width), 0) + ' × ' + fixed(Math.round(s.height), 0) + ' px'; }],
      ['Pression', function () { return s.has_pressure ? 'mesurée' : 'non mesurée'; }]
    ].forEach(function (row) {
      facts.appendChild(el('dt', null, row[0]));
      facts.appendChild(el('dd', null, fact(row[1])));
    });
    var until = fact(function () { return frenchDate(g.expires_at, {dateStyle: 'long'}); });
    document.getElementById('sig-expiry').textContent = 'Ce geste est effacé le ' + until + '.';
  }

  function show(data) {
    library = {
      signatures: Array.isArray(data.signatures) ? data.signatures : [],
      max: typeof data.max === 'number' ? data.max : 5
    };
    if (!library.signatures.some(function (g) { return g.id === chosen; })) {
      chosen = library.signatures.length ? library.signatures[0].id : null;
    }
    var some = library.signatures.length > 0;
    document.getElementById('sig-detail').hidden = !some;
    document.getElementById('sig-empty').hidden = some;
    drawGallery();
    drawDetail();
    refresh();
    if (data.expired > 0) {
      message(data.expired > 1 ? data.expired + " gestes ont atteint leur date d'effacement et ont été supprimés."
                               : "Un geste a atteint sa date d'effacement et a été supprimé.", 'bad');
    }
  }

  // One call to the signature API: its JSON answer, or null when the API
  // is not there for this user (the page then leaves for "/").
  function send(method, path, body) {
    var init = {method: method, credentials: 'same-origin', headers: {}};
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch('/api/signature' + (path || ''), init).then(function (response) {
      if (response.status === 404) {
        window.location.href = '/';
        return null;
      }
      return response.text().then(function (text) {
        var data = null;
        try { data = JSON.parse(text); } catch (e) { data = null; }
        if (response.status < 200 || response.status > 299 || !data || typeof data !== 'object') {
          throw new Error(data && typeof data.message === 'string' && data.message ? data.message
                                                                                   : 'Erreur ' + response.status);
        }
        return data;
      });
    });
  }

  function errorText(error) { return error && error.message ? error.message : String(error); }

  saveButton.addEventListener('click', function () {
    saving = true;
    saveButton.disabled = true;
    message('Enregistrement…');
    var before = {};
    library.signatures.forEach(function (g) { before[g.id] = true; });
    send('POST', '', capture()).then(function (data) {
      if (!data) return;
      var list = Array.isArray(data.signatures) ? data.signatures : [];
      var added = null;
      for (var i = 0; i < list.length && !added; i++) if (!before[list[i].id]) added = list[i];
      if (added) chosen = added.id;
      show(data);
      clearRecording();
      message(added ? 'Geste enregistré.' : 'Ce geste était déjà enregistré.', 'good');
      track('signature-save', {ok: true, added: !!added});
    }).catch(function (error) {
      message(errorText(error), 'bad');
      track('signature-save', {ok: false});
    }).then(function () {
      saving = false;
      refresh();
    });
  });

  undoButton.addEventListener('click', function () {
    var gone = strokes.pop();
    if (gone === active) active = null;
    if (!strokes.length) {
      clearRecording();
      return;
    }
    redraw();
    refresh();
  });

  clearButton.addEventListener('click', function () {
    clearRecording();
    message('');
  });

  function forgetOne(id, cross) {
    cross.disabled = true;
    send('DELETE', '/' + encodeURIComponent(id)).then(function (data) {
      if (!data) return;
      show(data);
      message('Geste supprimé. Les feuilles déjà téléchargées ne le reprennent plus.', 'good');
      track('signature-delete', {scope: 'one'});
    }).catch(function (error) {
      cross.disabled = false;
      message(errorText(error), 'bad');
    });
  }

  document.getElementById('sig-delete').addEventListener('click', function () {
    send('DELETE', '').then(function (data) {
      if (!data) return;
      show(data);
      message('Tout a été supprimé.', 'good');
      track('signature-delete', {scope: 'all'});
    }).catch(function (error) { message(errorText(error), 'bad'); });
  });

  window.addEventListener('resize', sizeCanvas);
  sizeCanvas();
  refresh();
  send('GET', '').then(function (data) { if (data) show(data); })
    .catch(function (error) { message(errorText(error), 'bad'); });

  // The attendance sheets page, drawn from /api/emargement/weeks. Titles
  // come from the intranet and codes from other students' answers: they
  // reach the page through textContent and setAttribute only.
  var KEEP_BLANK = '--aucun-code--';
  var ASK_TAF = '';
  var WRITE_CODE = '--ecrire--';
  var WRITTEN = '~';
  var CODE_SHAPE = /^[A-Za-z0-9_-]{1,32}$/;
  var SCAN_EVERY_MS = 10000;
  var BAD_CODE = 'Un code UE : lettres, chiffres, tiret ou souligné, 32 caractères au plus.';
  var REASONS = {
    not_pdf: 'format non lu (PDF seulement)',
    download: 'téléchargement échoué',
    no_text: 'aucun texte extrait',
    header: 'en-tête non interprété'
  };

  var sheetUnits = [];
  var pollsLeft = 30;
  var focusBeforeDialog = null;

  var statusBox = document.getElementById('em-status');
  var gapsBox = document.getElementById('em-gaps');
  var dialog = document.getElementById('em-pair');
  var openList = document.getElementById('em-pair-open');
  var doneFold = document.getElementById('em-pair-done');
  var doneSum = document.getElementById('em-pair-done-sum');
  var answeredList = document.getElementById('em-pair-answered');
  var weeksBox = document.getElementById('em-weeks');

  // A reading that cannot reach VAZU starts again at each load and ends at
  // once: "en cours" would have the student wait for nothing.
  var READING = 'Lecture de ton planning en cours…';
  var UNREACHABLE = 'VAZU est injoignable : ton planning sera lu quand il répondra. Recharge la page un peu plus tard.';
  var SCAN_RUNS = 'la page se remplit toute seule';
  var SCAN_STALLED = 'VAZU injoignable, elle reprendra quand il répondra';
  var scanLine = null;  // the status line of the reading, while one is shown
  var school = {unreachable: false};
  velkUi.watchSchool(function (s) {
    school = s;
    if (!s.unreachable) return;
    var waiting = weeksBox.querySelector('.em-empty.em-reading');
    if (waiting) waiting.textContent = UNREACHABLE;
    if (scanLine) scanLine.querySelector('.em-detail').textContent = SCAN_STALLED;
  });

  function plural(n, word, mark) { return n > 1 ? word + (mark || 's') : word; }

  function slotsText(n) { return n + ' ' + plural(n, 'créneau', 'x'); }

  // The text of a failed answer, or "HTTP " and its status.
  function failureText(response) {
    return response.text().then(function (text) { return text || 'HTTP ' + response.status; },
                                 function () { return 'HTTP ' + response.status; });
  }

  function statusLine(kind, title, detail) {
    var line = el('div', 'em-line ' + kind);
    line.appendChild(el('strong', null, title));
    line.appendChild(el('span', 'em-detail', detail));
    return line;
  }

  function composedReady(data) { return !!(data.composed && data.composed.status === 'ready'); }

  function composedNote(c) {
    if (c.status === 'ready') {
      var units = c.ue_empty ? "liste d'UE à écrire à la main"
                             : c.ue_shared ? "liste d'UE reprise d'une fiche de ton TAF" : "liste d'UE";
      return statusLine('made', 'En-tête reconstitué par VELK',
                        "repris de ton dossier VAZU, ce n'est pas la fiche de la scolarité — " +
                        [c.campus, c.taf, c.formation, units].filter(Boolean).join(' · '));
    }
    if (c.status === 'refused') {
      return statusLine('warn', 'En-tête impossible à reconstituer',
                        'ton dossier VAZU ne dit pas ' + (c.missing || []).join(', ') + ' —\nà écrire à la main');
    }
    return statusLine('warn', 'Dossier VAZU pas encore lu', 'lecture lancée, recharge dans une minute');
  }

  function renderStatus(data) {
    scanLine = null;
    statusBox.textContent = '';
    if (data.scanning) {
      scanLine = statusLine('warn', 'Lecture du planning', school.unreachable ? SCAN_STALLED : SCAN_RUNS);
      statusBox.appendChild(scanLine);
    }
    var undated = data.undated || 0;
    if (undated > 0) {
      statusBox.appendChild(statusLine('warn', undated + ' ' + plural(undated, 'créneau', 'x') + ' sans date',
                                       'en fin de feuille, date à compléter'));
    }
    var sheet = data.sheet;
    if (sheet && sheet.status === 'ready') {
      var parts = [sheet.campus, sheet.header && sheet.header.taf];
      if (sheet.ue_shared) parts.push("liste d'UE reprise d'une fiche de ton TAF");
      if (sheet.unlabelled && sheet.unlabelled.length) parts.push('intitulé manquant pour ' + sheet.unlabelled.join(', '));
      statusBox.appendChild(statusLine('ok', 'Fiche', parts.filter(Boolean).join(' · ')));
    } else if (sheet && sheet.status === 'unreadable') {
      var reason = (REASONS[sheet.reason] || 'illisible').toLowerCase();
      statusBox.appendChild(statusLine('warn', 'Fiche illisible',
                                       reason + (composedReady(data) ? '' : ' — en-tête à écrire à la main')));
    } else if (sheet && sheet.status === 'not_published') {
      statusBox.appendChild(statusLine('warn', 'Aucune fiche sur Moodle',
                                       'cherchée au nom de ' + (sheet.searched_name || '—') +
                                       (composedReady(data) ? '' : ' — en-tête non pré-rempli')));
    }
    if (data.composed) statusBox.appendChild(composedNote(data.composed));
  }

  // ---- the pairing dialog ----

  function sharedOrigin(gap) {
    if (gap.shared_typed) return 'équipe VELK';
    return gap.voters > 1 ? gap.voters + ' camarades' : '1 camarade';
  }

  function aside(gap) {
    if (!gap.shared || gap.shared === gap.code) return '';
    if (gap.shared_typed) return " L'équipe VELK propose " + gap.shared + ', écrit à la main.';
    return ' ' + gap.voters + ' ' + plural(gap.voters, 'camarade') + ' propose' + (gap.voters > 1 ? 'nt' : '') + ' ' +
           gap.shared + '.';
  }

  function provenance(gap) {
    if (gap.mine && gap.code && gap.typed) return 'Ton code, écrit à la main.' + aside(gap);
    if (gap.mine && gap.code) {
      var with_others = gap.shared === gap.code && gap.voters > 1 ? ' Partagé par ' + gap.voters + ' personnes.' : '';
      return 'Ton choix, pris sur ta fiche.' + with_others + aside(gap);
    }
    if (gap.mine) return 'Laissé vide par toi.' + aside(gap);
    if (gap.code && gap.typed) {
      return "Écrit à la main par l'équipe VELK. Ce code n'est pas sur ta fiche : vérifie-le avant de signer.";
    }
    if (gap.code) return 'Répondu par ' + gap.voters + ' ' + plural(gap.voters, 'camarade') + ' depuis leur fiche.';
    return '';
  }

  function chosenValue(gap) {
    if (!gap.mine) return ASK_TAF;
    if (gap.typed && gap.code) return WRITTEN + gap.code;
    return gap.code || KEEP_BLANK;
  }

  function option(value, text) {
    var o = el('option', null, text);
    o.value = value;
    return o;
  }

  function rowId(key) { return 'em-gap-' + String(key).replace(/[^a-z0-9]+/g, '-'); }

  function gapRow(gap) {
    var row = el('li', 'em-pair-row');
    row.id = rowId(gap.key);
    var head = el('div', 'em-pair-title');
    head.appendChild(el('span', null, gap.title));
    head.appendChild(el('small', null, slotsText(gap.slots || 0)));
    row.appendChild(head);

    var select = el('select');
    select.setAttribute('aria-label', 'Code UE pour ' + gap.title);
    select.setAttribute('data-key', gap.key);
    select.setAttribute('data-title', gap.title);
    select.setAttribute('data-written', gap.mine && gap.typed && gap.code ? gap.code : '');
    select.appendChild(option(ASK_TAF, gap.shared ? sharedOrigin(gap) + ' : ' + gap.shared +
                                                    (gap.shared_typed ? ' — écrit à la main' : '')
                                                  : '— aucun —'));
    if (gap.shared || (gap.mine && !gap.code)) select.appendChild(option(KEEP_BLANK, '— laisser vide —'));
    if (gap.mine && gap.typed && gap.code) select.appendChild(option(WRITTEN + gap.code, gap.code + ' — écrit à la main'));
    sheetUnits.forEach(function (ue) {
      if (!ue || !ue.code || !String(ue.code).trim()) return;
      select.appendChild(option(ue.code, ue.label ? ue.code + ' — ' + ue.label : ue.code));
    });
    select.appendChild(option(WRITE_CODE, '— écrire un code —'));
    select.value = chosenValue(gap);
    select.dataset.stood = select.value;
    row.appendChild(select);

    var write = el('div', 'em-write hidden');
    var fieldId = row.id + '-code';
    var label = el('label', null, "Code de l'UE");
    label.setAttribute('for', fieldId);
    var field = el('input');
    field.id = fieldId;
    field.type = 'text';
    field.maxLength = 32;
    field.setAttribute('autocomplete', 'off');
    field.setAttribute('autocapitalize', 'characters');
    field.spellcheck = false;
    var send = el('button', 'btn btn-small', 'Valider');
    send.type = 'button';
    write.appendChild(label);
    write.appendChild(field);
    write.appendChild(send);
    row.appendChild(write);

    var note = el('p', 'em-note', provenance(gap));
    note.setAttribute('role', 'status');
    row.appendChild(note);

    select.addEventListener('change', function () {
      if (select.value === WRITE_CODE) {
        write.classList.remove('hidden');
        field.value = select.getAttribute('data-written') || '';
        field.focus();
        field.select();
        return;
      }
      write.classList.add('hidden');
      savePairing(row, payload(select, null), false);
    });
    function sendTyped() {
      var code = field.value.trim();
      if (!CODE_SHAPE.test(code)) {
        showNote(note, BAD_CODE, true);
        field.focus();
        return;
      }
      savePairing(row, payload(select, code), true);
    }
    send.addEventListener('click', sendTyped);
    field.addEventListener('keydown', function (event) {
      if (event.key === 'Enter') {
        event.preventDefault();
        sendTyped();
      } else if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        giveUpWriting(row);
        select.focus();
      }
    });
    return row;
  }

  // Hides the row's write box and puts its select back where the server
  // has it.
  function giveUpWriting(row) {
    var write = row.querySelector('.em-write');
    if (!write || write.classList.contains('hidden')) return;
    write.classList.add('hidden');
    var select = row.querySelector('select');
    select.value = select.dataset.stood || ASK_TAF;
  }

  function showNote(note, text, bad) {
    note.textContent = text;
    note.classList.toggle('em-bad', !!bad);
  }

  function payload(select, typedCode) {
    var title = select.getAttribute('data-title');
    if (typedCode !== null) return {title: title, code: typedCode, typed: true};
    var value = select.value;
    if (value.indexOf(WRITTEN) === 0) return {title: title, code: value.slice(WRITTEN.length), typed: true};
    return {title: title, code: value === KEEP_BLANK ? '' : value, blank: value === KEEP_BLANK};
  }

  function answerKind(body) {
    if (body.typed) return 'saisi';
    if (body.blank) return 'vide';
    return body.code ? 'code' : 'taf';
  }

  function savePairing(row, body, typed) {
    var note = row.querySelector('.em-note');
    var select = row.querySelector('select');
    showNote(note, 'Enregistrement…', false);
    fetch('/api/emargement/ue-pairing', {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body)
    }).then(function (response) {
      if (!response.ok) {
        return failureText(response).then(function (text) { throw new Error(text); });
      }
      return response.json();
    }).then(function (data) {
      var id = row.id;
      var gaps = (data && data.ue_gaps) || [];
      if (gaps.length) renderGaps(gaps, sheetUnits);
      else fillPairing(gaps);
      track('emargement-pairing-save', {answer: answerKind(body)});
      var moved = document.getElementById(id);
      if (!moved) return;
      if (answeredList.contains(moved)) doneFold.open = true;
      var next = moved.querySelector('select');
      if (next) next.focus({preventScroll: false});
    }).catch(function (error) {
      showNote(note, error && error.message ? error.message : String(error), true);
      if (typed) select.value = select.dataset.stood || ASK_TAF;
    });
  }

  function fillPairing(gaps) {
    openList.textContent = '';
    answeredList.textContent = '';
    var answered = 0;
    gaps.forEach(function (gap) {
      if (gap.answered) answered += 1;
      (gap.answered ? answeredList : openList).appendChild(gapRow(gap));
    });
    doneFold.classList.toggle('hidden', answered === 0);
    doneSum.textContent = answered + ' ' + plural(answered, 'intitulé') + ' ' + plural(answered, 'déjà apparié');
  }

  function renderGaps(gaps, units) {
    if (!gaps.length || !units || !units.length) return;
    sheetUnits = units;
    var open = gaps.filter(function (g) { return !g.answered; });
    var previous = gapsBox.querySelector('.em-gap-open');
    gapsBox.textContent = '';
    var opener = el('button', 'em-gap-open');
    // The dialog gives the focus back to the opener that stands now.
    if (previous && focusBeforeDialog === previous) focusBeforeDialog = opener;
    opener.type = 'button';
    opener.setAttribute('aria-haspopup', 'dialog');
    opener.setAttribute('aria-controls', 'em-pair');
    if (!open.length) {
      opener.classList.add('done');
      opener.appendChild(el('strong', null, 'Codes UE'));
      opener.appendChild(el('span', 'em-detail', 'tous les intitulés sont appariés'));
    } else {
      var slots = open.reduce(function (sum, g) { return sum + (g.slots || 0); }, 0);
      opener.appendChild(el('strong', null, open.length + ' ' + plural(open.length, 'intitulé') + ' sans code UE'));
      opener.appendChild(el('span', 'em-detail', slotsText(slots) + ' partiront avec une colonne vide'));
    }
    opener.appendChild(el('span', 'em-more', '›'));
    opener.addEventListener('click', function () {
      openDialog();
      track('emargement-pairing-open', {gaps: gaps.length});
    });
    gapsBox.appendChild(opener);
    fillPairing(gaps);
  }

  function isOpen() { return !dialog.classList.contains('hidden'); }

  function openDialog() {
    focusBeforeDialog = document.activeElement;
    dialog.classList.remove('hidden');
    var first = dialog.querySelector('select') || document.getElementById('em-pair-close');
    first.focus({preventScroll: true});
  }

  function closeDialog() {
    Array.prototype.forEach.call(dialog.querySelectorAll('.em-pair-row'), giveUpWriting);
    dialog.classList.add('hidden');
    if (focusBeforeDialog && document.contains(focusBeforeDialog)) focusBeforeDialog.focus();
    focusBeforeDialog = null;
  }

  function focusable() {
    var all = dialog.querySelectorAll('button, select, summary, input[type="text"]');
    return Array.prototype.filter.call(all, function (node) {
      var fold = node.closest('details');
      if (fold && !fold.open && node.tagName !== 'SUMMARY') return false;  // inside a closed fold
      return !node.disabled && node.getClientRects().length > 0;
    });
  }

  document.getElementById('em-pair-close').addEventListener('click', closeDialog);
  dialog.addEventListener('click', function (event) { if (event.target === dialog) closeDialog(); });
  document.addEventListener('keydown', function (event) {
    if (!isOpen()) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      closeDialog();
      return;
    }
    if (event.key !== 'Tab') return;
    var nodes = focusable();
    if (!nodes.length) return;
    var at = nodes.indexOf(document.activeElement);
    var next;
    if (event.shiftKey) next = at <= 0 ? nodes[nodes.length - 1] : nodes[at - 1];
    else next = at < 0 || at === nodes.length - 1 ? nodes[0] : nodes[at + 1];
    event.preventDefault();
    next.focus();
  });

  // ---- the weeks ----

  function sheetLink(key, suffix, text, signed) {
    var a = el('a', (signed ? 'em-signed' : 'btn btn-small') + ' em-file', text);
    a.setAttribute('href', '/api/emargement/' + encodeURIComponent(key) + suffix);
    a.addEventListener('click', function () {
      track('emargement-export', {format: suffix.indexOf('.xlsx') >= 0 ? 'xlsx' : 'pdf', signed: signed});
    });
    return a;
  }

  // A sheet opens in a window of its own (the desktop program's file window,
  // a browser's new tab), which the page opens itself so that it can watch
  // it: the file downloads and leaves the window blank, but a sheet the
  // server cannot make comes back as its text. That window is closed and
  // the text said in the week's card, the focus on the other format.
  // Listening on the window, ahead of every other listener, lets the window
  // opened here stand in for the link's own.
  // A week's card, or the signature strip that holds its links itself.
  function holderOf(link) { return link.closest('.em-week') || link.parentNode; }
  function refusalBox(link) {
    var holder = holderOf(link);
    var box = holder.querySelector('.em-refused');
    if (!box) {
      box = el('p', 'em-refused');
      box.setAttribute('role', 'status');
      holder.appendChild(box);
    }
    return box;
  }
  function otherFormat(link) {
    var pair = Array.prototype.filter.call(link.parentNode.querySelectorAll('a.em-file'), function (a) {
      return a !== link;
    });
    return pair[0] || null;
  }
  function sayRefused(link, text) {
    var box = refusalBox(link);
    box.textContent = text;
    box.hidden = false;
    var other = otherFormat(link);
    if (other) other.focus();
  }
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey ||
        event.altKey) return;
    var link = event.target && event.target.closest ? event.target.closest('a.em-file') : null;
    if (!link) return;
    var shown = holderOf(link).querySelector('.em-refused');
    if (shown) shown.hidden = true;
    var opened = window.open(link.href, '_blank');
    // No window (the browser refused one): the link goes its own way.
    if (!opened) return;
    event.preventDefault();
    watchOpened(opened, link, Date.now() + WATCH_MS);
  }, true);

  // The window is looked at until a document stands in it: its own load
  // event goes with the blank document it starts with (the one WebKit opens
  // is replaced as a whole), and a window that a download empties goes
  // away. A sheet takes seconds to make, rarely minutes.
  var WATCH_MS = 5 * 60 * 1000;
  function watchOpened(opened, link, until) {
    var page = null;
    try { page = opened.document; } catch (e) { return; }
    if (!page || Date.now() > until) return;
    if (page.URL === 'about:blank' || page.readyState !== 'complete') {
      setTimeout(function () { watchOpened(opened, link, until); }, 200);
      return;
    }
    if (!/^text\//.test(page.contentType || '')) return;
    var text = (page.body ? page.body.textContent : '').trim();
    opened.close();
    sayRefused(link, text || 'Fichier indisponible pour le moment.');
  }

  // The weeks answer says nothing of VAZU while its reading runs, and a
  // reading that cannot reach VAZU runs again at each load: once, the page
  // asks for this week's planning, whose answer (502 when VAZU cannot be
  // reached) the page kit notes. The week itself is not used.
  var probed = false;
  function probeSchool() {
    if (probed) return;
    probed = true;
    var now = new Date();
    var monday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (now.getDay() + 6) % 7);
    var key = String(monday.getFullYear()) + String(monday.getMonth() + 1).padStart(2, '0') +
      String(monday.getDate()).padStart(2, '0');
    fetch('/api/planning/events?date=' + key, {credentials: 'same-origin'}).catch(function () {});
  }

  function renderWeeks(weeks, scanning) {
    weeksBox.textContent = '';
    if (!weeks.length) {
      var empty = el('p', 'em-empty' + (scanning ? ' em-reading' : ''),
                     scanning ? (school.unreachable ? UNREACHABLE : READING) : 'Aucune semaine de cours dans ton planning.');
      weeksBox.appendChild(empty);
      if (scanning) probeSchool();
      return;
    }
    weeks.forEach(function (w) {
      var card = el('div', 'em-week');
      card.setAttribute('data-key', w.key);
      var num = el('div', 'em-num');
      num.appendChild(el('small', null, 'S'));
      num.appendChild(document.createTextNode(String(w.week)));
      card.appendChild(num);
      var info = el('div', 'em-info');
      info.appendChild(el('div', 'em-dates', w.monday + ' → ' + w.friday));
      var meta = el('div', 'em-meta', slotsText(w.slots || 0) + ' · ' + String(w.total || '').replace(':', ' h '));
      if (w.partial) meta.appendChild(el('span', 'em-partial', 'total incomplet'));
      info.appendChild(meta);
      card.appendChild(info);
      var links = el('div', 'em-links');
      links.appendChild(sheetLink(w.key, '.pdf', 'PDF', false));
      links.appendChild(sheetLink(w.key, '.xlsx', 'Excel', false));
      card.appendChild(links);
      weeksBox.appendChild(card);
    });
  }

  // ---- loading ----

  function showError(message) {
    var box = document.getElementById('em-error');
    box.textContent = 'Impossible de charger les semaines : ' + message;
    box.hidden = false;
  }

  function pollWhileScanning(data) {
    if (!data.scanning) return;
    if (pollsLeft > 0) {
      pollsLeft -= 1;
      setTimeout(load, SCAN_EVERY_MS);
      return;
    }
    var empty = weeksBox.querySelector('.em-empty');
    if (empty && !school.unreachable) {
      empty.textContent = 'La lecture de ton planning prend plus longtemps que prévu. Recharge la page pour reprendre.';
    }
  }

  function load() {
    return fetch('/api/emargement/weeks', {credentials: 'same-origin'}).then(function (response) {
      if (response.status === 401) {
        window.location.href = '/';
        return null;
      }
      if (!response.ok) return failureText(response).then(function (text) { throw new Error(text); });
      return response.json();
    }).then(function (data) {
      if (!data) return;
      document.getElementById('em-error').hidden = true;
      renderStatus(data);
      if (data.composed && data.composed.status === 'no_profile') {
        fetch('/api/profile', {credentials: 'same-origin'}).catch(function () {});
      }
      var sheet = data.sheet;
      renderGaps(data.ue_gaps || [], sheet && sheet.status === 'ready' ? sheet.ue || [] : []);
      renderWeeks(data.weeks || [], !!data.scanning);
      if (signing) signing.render(data);
      pollWhileScanning(data);
    }).catch(function (error) {
      showError(error && error.message ? error.message : String(error));
    }).then(function () {
      document.getElementById('em-loading').classList.add('hidden');
    });
  }

  load();

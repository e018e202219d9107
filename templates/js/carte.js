(function () {
  // The campus map: campus choice, placed rooms, the room schedule panel,
  // the free-room search and, for administrators, the placement of rooms.
  // CAMPUSES, TILE_URL, TILE_SUBDOMAINS and ADMIN are set by the page.
  // Room codes and titles come from outside: they are only ever written
  // as text (textContent, text nodes), never as HTML.
  var STORE_KEY = 'velk_campus';
  var params = new URLSearchParams(window.location.search);

  var track = velkUi.track;
  var el = velkUi.el;
  function campusOf(key) {
    for (var i = 0; i < CAMPUSES.length; i++) if (CAMPUSES[i].key === key) return CAMPUSES[i];
    return null;
  }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function today() {
    var d = new Date();
    return String(d.getFullYear()) + pad(d.getMonth() + 1) + pad(d.getDate());
  }
  function nowHHMM() {
    var d = new Date();
    return pad(d.getHours()) + pad(d.getMinutes());
  }
  function shownDate(yyyymmdd) {
    return yyyymmdd.slice(6, 8) + '/' + yyyymmdd.slice(4, 6) + '/' + yyyymmdd.slice(0, 4);
  }
  function readable(err) {
    var msg = err && err.message ? String(err.message) : '';
    if (!msg || /failed to fetch|load failed|networkerror/i.test(msg)) return 'Connexion perdue, réessaie.';
    return msg;
  }
  function getJson(url) {
    return fetch(url, {credentials: 'same-origin'}).then(function (res) {
      if (res.status === 401) {
        window.location.href = '/';
        return new Promise(function () {});
      }
      if (!res.ok) {
        return res.text().then(function (t) { throw new Error(t || ('HTTP ' + res.status)); });
      }
      return res.json();
    });
  }
  // Empties a panel and gives it its close button.
  function startPanel(panel, onClose) {
    panel.textContent = '';
    var close = el('button', 'panel-close', '×');
    close.type = 'button';
    close.setAttribute('aria-label', 'Fermer');
    close.addEventListener('click', onClose);
    panel.appendChild(close);
  }
  function quietJson(url) {
    return fetch(url, {credentials: 'same-origin'}).then(function (res) {
      if (!res.ok) throw new Error('HTTP ' + res.status);
      return res.json();
    });
  }

  // The campus of a room code: the one whose prefixes hold the code's part
  // before its first hyphen or space (two letters), as the server reads it.
  function campusOfRoomCode(code) {
    var prefix = /^[^ -]*/.exec(String(code || ''))[0].toUpperCase();
    if (prefix.length !== 2) return null;
    for (var i = 0; i < CAMPUSES.length; i++) {
      if ((CAMPUSES[i].prefixes || []).indexOf(prefix) >= 0) return CAMPUSES[i];
    }
    return null;
  }

  // --- map and campus -----------------------------------------------------
  var stored = null;
  try { stored = window.localStorage.getItem(STORE_KEY); } catch (e) { stored = null; }
  // A room link opens the room's own campus, without storing it as a choice.
  var roomCampus = params.get('room') ? campusOfRoomCode(params.get('code')) : null;
  var current = roomCampus || campusOf(stored) || CAMPUSES[0];
  var map = L.map('map', {zoomControl: false}).setView([current.lat, current.lon], 18);
  L.control.zoom({zoomInTitle: 'Zoomer', zoomOutTitle: 'Dézoomer'}).addTo(map);
  L.tileLayer(TILE_URL, {maxZoom: 20, subdomains: TILE_SUBDOMAINS, attribution: '&copy; OpenStreetMap'}).addTo(map);

  var campusButtons = {};
  // The chosen campus is said by `aria-pressed` too, not by colour alone.
  function markCampus(key) {
    Object.keys(campusButtons).forEach(function (k) {
      campusButtons[k].classList.toggle('on', k === key);
      campusButtons[k].setAttribute('aria-pressed', k === key ? 'true' : 'false');
    });
  }
  var CampusControl = L.Control.extend({
    options: {position: 'topright'},
    onAdd: function () {
      var box = el('div', 'leaflet-bar carte-campus');
      CAMPUSES.forEach(function (c) {
        var b = el('button', c.key === current.key ? 'on' : '', c.label);
        b.type = 'button';
        b.dataset.campus = c.key;
        b.setAttribute('aria-pressed', c.key === current.key ? 'true' : 'false');
        b.addEventListener('click', function () {
          try { window.localStorage.setItem(STORE_KEY, c.key); } catch (e) { /* private mode */ }
          map.flyTo([c.lat, c.lon], 18, {animate: true});
          markCampus(c.key);
          track('carte-campus', {campus: c.key});
        });
        campusButtons[c.key] = b;
        box.appendChild(b);
      });
      L.DomEvent.disableClickPropagation(box);
      return box;
    }
  });
  map.addControl(new CampusControl());

  if (stored === null && !params.get('room')) {
    quietJson('/api/user/campus').then(function (data) {
      var c = data && campusOf(data.campus);
      if (!c) return;
      map.setView([c.lat, c.lon], 18);
      markCampus(c.key);
    }).catch(function () {});
  }

  // --- pins -----------------------------------------------------------------
  var markers = {};     // room id -> marker
  var codes = {};       // room id -> code the server knows
  var selectedId = null;
  var freeIds = [];

  function pinIcon(id) {
    var cls = 'room-pin';
    if (id === selectedId) cls += ' selected';
    if (freeIds.indexOf(id) >= 0) cls += ' free';
    return L.divIcon({className: cls, iconSize: [18, 18], iconAnchor: [9, 9], html: ''});
  }
  // A pin is a button for the keyboard and a screen reader: named by its
  // room, and by what the free-room search says of it.
  function namePin(id) {
    var node = markers[id] && markers[id].getElement();
    if (node) node.setAttribute('aria-label', 'Salle ' + codes[id] + (freeIds.indexOf(id) >= 0 ? ', libre' : ''));
  }
  function refreshPin(id) {
    if (!markers[id]) return;
    markers[id].setIcon(pinIcon(id));
    namePin(id);
  }

  function addPin(id, code, lat, lon) {
    codes[id] = code;
    if (markers[id]) {
      markers[id].setLatLng([lat, lon]);
      namePin(id);
      return markers[id];
    }
    var marker = L.marker([lat, lon], {icon: pinIcon(id), draggable: ADMIN});
    // A DOM node as tooltip content is shown as it is, never parsed as HTML.
    marker.bindTooltip(el('span', 'room-code', code), {direction: 'top', offset: [0, -9]});
    marker.on('click', function () { selectRoom(id, codes[id], ''); });
    if (ADMIN) {
      marker.on('dragend', function () {
        var p = marker.getLatLng();
        savePlacement(id, p.lat, p.lng);
      });
    }
    marker.addTo(map);
    markers[id] = marker;
    namePin(id);
    return marker;
  }
  function removePin(id) {
    if (!markers[id]) return;
    map.removeLayer(markers[id]);
    delete markers[id];
  }

  quietJson('/api/rooms/map').then(function (rooms) {
    (rooms || []).forEach(function (r) {
      if (r && r.id !== undefined && typeof r.lat === 'number' && typeof r.lon === 'number')
        addPin(String(r.id), String(r.code || r.id), r.lat, r.lon);
    });
  }).catch(function () {}).then(function () {
    var room = params.get('room');
    if (room) selectRoom(room, params.get('code') || codes[room] || room, params.get('date') || '');
    if (ADMIN) drawRoomList();
  });

  // --- room schedule panel --------------------------------------------------
  var detail = document.getElementById('room-detail');
  function closeDetail() {
    detail.hidden = true;
    detail.textContent = '';
    var was = selectedId;
    selectedId = null;
    if (was) refreshPin(was);
  }
  function selectRoom(id, code, date) {
    id = String(id);
    if (!date || date.length !== 8) date = today();
    var was = selectedId;
    selectedId = id;
    if (was && was !== id) refreshPin(was);
    var marker = markers[id];
    if (marker) {
      refreshPin(id);
      map.flyTo(marker.getLatLng(), Math.max(map.getZoom(), 20), {animate: true});
    }
    startPanel(detail, closeDetail);
    detail.appendChild(el('h2', 'room-title', code));
    detail.appendChild(el('p', 'room-date', 'Planning — ' + shownDate(date)));
    if (!marker) detail.appendChild(el('p', 'room-note', 'Salle non encore placée sur la carte.'));
    var body = el('div', 'room-body', 'Chargement…');
    detail.appendChild(body);
    if (ADMIN && marker) {
      var remove = el('button', 'room-remove', 'Retirer de la carte');
      remove.type = 'button';
      remove.addEventListener('click', function () {
        removePlacement(id);
        closeDetail();
      });
      detail.appendChild(remove);
    }
    detail.hidden = false;
    track('carte-room-open', {room: marker ? codes[id] : 'inconnue', placed: !!marker});

    getJson('/api/rooms/schedule?id=' + encodeURIComponent(id) + '&date=' + encodeURIComponent(date))
      .then(function (events) {
        if (selectedId !== id) return;
        var seen = {};
        var list = (events || []).filter(function (e) { return e && e.start; })
          .sort(function (a, b) { return String(a.start) < String(b.start) ? -1 : String(a.start) > String(b.start) ? 1 : 0; })
          .filter(function (e) {
            var k = String(e.start) + '\u0000' + String(e.title || '');
            if (seen[k]) return false;
            seen[k] = true;
            return true;
          });
        body.textContent = '';
        if (!list.length) {
          body.textContent = 'Aucun cours ce jour — salle libre.';
          return;
        }
        var ul = el('ul', 'room-events');
        list.forEach(function (e) {
          var li = el('li');
          li.appendChild(el('span', 'ev-time', String(e.start).slice(0, 5)));
          li.appendChild(document.createTextNode(' '));
          li.appendChild(el('span', 'ev-title', e.title || ''));
          ul.appendChild(li);
        });
        body.appendChild(ul);
      })
      .catch(function (err) { body.textContent = readable(err); });
  }

  // --- free rooms -----------------------------------------------------------
  var freePanel = document.getElementById('free-panel');
  var freeTimer = null;
  var freeBody = null;
  function stopRepeat() {
    if (freeTimer) clearTimeout(freeTimer);
    freeTimer = null;
  }
  function clearFree() {
    var was = freeIds;
    freeIds = [];
    was.forEach(refreshPin);
  }
  function closeFree() {
    stopRepeat();
    clearFree();
    freePanel.hidden = true;
    freePanel.textContent = '';
  }
  function focusFreeToggle() {
    var toggle = document.getElementById('free-toggle');
    if (toggle) toggle.focus();
  }
  function openFree() {
    startPanel(freePanel, function () {
      closeFree();
      focusFreeToggle();
    });
    freePanel.appendChild(el('h2', '', 'Salles libres'));
    var form = el('div', 'free-form');
    var d = new Date();
    var dateField = el('input');
    dateField.type = 'date';
    dateField.id = 'free-date';
    dateField.setAttribute('aria-label', 'Date');
    dateField.value = d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
    var timeField = el('input');
    timeField.type = 'time';
    timeField.id = 'free-time';
    timeField.setAttribute('aria-label', 'Heure');
    timeField.value = pad(d.getHours()) + ':' + pad(d.getMinutes());
    var go = el('button', 'free-search', 'Chercher');
    go.type = 'button';
    form.appendChild(dateField);
    form.appendChild(timeField);
    form.appendChild(go);
    freePanel.appendChild(form);
    freeBody = el('div', 'free-body', '…');
    freePanel.appendChild(freeBody);
    freePanel.hidden = false;
    go.addEventListener('click', function () {
      stopRepeat();
      search(dateField.value, timeField.value);
    });
    search(dateField.value, timeField.value);
    // The panel comes after the map's controls in the page: the keyboard
    // is taken there, not left on the toggle.
    dateField.focus();
    track('carte-free-open');
  }
  function search(dateValue, timeValue) {
    var time = timeValue ? timeValue.replace(':', '') : nowHHMM();
    var date = dateValue ? dateValue.replace(/-/g, '') : today();
    var body = freeBody;
    getJson('/api/rooms/free?date=' + encodeURIComponent(date) + '&time=' + encodeURIComponent(time))
      .then(function (answer) {
        if (freePanel.hidden || body !== freeBody) return;
        var free = (answer && answer.free) || [];
        var total = (answer && answer.total) || 0;
        var pending = (answer && answer.pending) || 0;
        clearFree();
        free.forEach(function (r) {
          var id = String(r.id);
          if (r.placed && markers[id]) {
            freeIds.push(id);
            refreshPin(id);
          }
        });
        body.textContent = '';
        body.appendChild(el('p', 'free-status', pending > 0
          ? 'Calcul en cours… ' + (total - pending) + '/' + total + ' salles'
          : free.length + ' libre(s) / ' + total));
        if (!free.length) {
          body.appendChild(el('p', 'free-none', 'Rien pour l\'instant.'));
        } else {
          var list = el('div', 'free-list');
          free.forEach(function (r) {
            var b = el('button', 'free-room', r.code);
            b.type = 'button';
            if (r.placed) b.appendChild(el('span', 'free-placed', 'sur la carte'));
            b.addEventListener('click', function () { selectRoom(String(r.id), String(r.code), date); });
            list.appendChild(b);
          });
          body.appendChild(list);
        }
        if (pending > 0) {
          freeTimer = setTimeout(function () { search(dateValue, timeValue); }, 2500);
        } else {
          var hour = parseInt(time.slice(0, 2), 10);
          track('carte-free-search', {hour: isNaN(hour) ? 0 : hour, today: date === today(), free: free.length,
                                      total: total});
        }
      })
      .catch(function (err) { if (body === freeBody) body.textContent = readable(err); });
  }
  var FreeControl = L.Control.extend({
    options: {position: 'topleft'},
    onAdd: function () {
      var box = el('div', 'leaflet-bar carte-free');
      var b = el('button', '', 'Salles libres');
      b.type = 'button';
      b.id = 'free-toggle';
      b.addEventListener('click', function () { if (freePanel.hidden) openFree(); else closeFree(); });
      box.appendChild(b);
      L.DomEvent.disableClickPropagation(box);
      return box;
    }
  });
  map.addControl(new FreeControl());
  // Escape closes the free-room panel, the focus back on its button.
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape' || freePanel.hidden) return;
    closeFree();
    focusFreeToggle();
  });

  // --- administrator placement ----------------------------------------------
  var knownRooms = [];
  var armed = null;
  var hint = document.getElementById('place-hint');
  var filter = document.getElementById('room-filter');
  var roomList = document.getElementById('room-list');

  function post(body) {
    var token = document.querySelector('meta[name="csrf-token"]');
    return fetch('/api/admin/rooms/map', {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'Content-Type': 'application/json', 'X-CSRF-Token': token ? token.content : ''},
      body: JSON.stringify(body)
    }).catch(function () {});
  }
  function savePlacement(id, lat, lon) {
    post({id: id, lat: lat, lon: lon});
    drawRoomList();
  }
  function removePlacement(id) {
    post({id: id, lat: null, lon: null});
    removePin(id);
    drawRoomList();
  }
  function drawRoomList() {
    if (!ADMIN) return;
    var wanted = filter.value.toLowerCase();
    roomList.textContent = '';
    var shown = knownRooms.filter(function (r) { return String(r.code).toLowerCase().indexOf(wanted) >= 0; });
    if (!knownRooms.length) {
      roomList.appendChild(el('p', 'room-list-empty',
        'Aucune salle connue pour l\'instant — elles apparaissent à mesure que les cours sont consultés.'));
      return;
    }
    shown.forEach(function (r) {
      var id = String(r.id);
      var cls = 'carte-room';
      if (markers[id]) cls += ' placed';
      if (armed && armed.id === id) cls += ' armed';
      var b = el('button', cls);
      b.type = 'button';
      b.appendChild(el('span', 'carte-room-code', r.code));
      b.appendChild(el('span', 'carte-room-state', markers[id] ? '✓ placée' : 'à placer'));
      b.addEventListener('click', function () {
        armed = {id: id, code: String(r.code)};
        hint.textContent = 'Clique sur la carte pour placer ' + armed.code + '.';
        drawRoomList();
      });
      roomList.appendChild(b);
    });
  }
  if (ADMIN) {
    document.getElementById('admin-panel').hidden = false;
    filter.addEventListener('input', drawRoomList);
    quietJson('/api/rooms/list').then(function (rooms) {
      knownRooms = (rooms || []).filter(function (r) { return r && r.id !== undefined; });
      drawRoomList();
    }).catch(function () {});
    map.on('click', function (e) {
      if (!armed) return;
      var room = armed;
      armed = null;
      addPin(room.id, room.code, e.latlng.lat, e.latlng.lng);
      savePlacement(room.id, e.latlng.lat, e.latlng.lng);
      hint.textContent = room.code + ' placée. Choisis-en une autre.';
    });
  }
})();

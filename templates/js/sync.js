(function () {
  var gpa = document.getElementById('gpa');
  var status = document.getElementById('status');
  var table = document.getElementById('table');
  var rows = document.getElementById('rows');
  var retries = 0;
  var received = false;

  function fmt(n) {
    return n === null || n === undefined ? '—' : Number(n).toFixed(2);
  }

  // Every value comes from a report anyone holding the token can post: it
  // is set as text, never as markup.
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }

  function render(d) {
    gpa.textContent = fmt(d.gpa) + ' ';
    gpa.appendChild(el('small', 'GPA · ' + fmt(d.total_ects) + ' ECTS'));
    rows.textContent = '';
    (d.ues || []).forEach(function (u) {
      var tr = document.createElement('tr');
      var code = el('td', String(u.ue_code));
      if (u.is_rattrapage) {
        code.appendChild(document.createTextNode(' '));
        code.appendChild(el('span', '(ratt.)', 'note'));
      }
      tr.appendChild(code);
      tr.appendChild(el('td', u.weighted_average === null || u.weighted_average === undefined
        ? '—' : fmt(u.weighted_average) + '/20'));
      var badge = el('td');
      badge.appendChild(el('span', u.letter_grade ? String(u.letter_grade) : '—', 'badge'));
      tr.appendChild(badge);
      tr.appendChild(el('td', fmt(u.ects)));
      rows.appendChild(tr);
    });
    table.hidden = false;
    status.textContent = 'Dernière synchro reçue.';
    if (!received) {
      received = true;
      velkTrack('sync-received');
    }
  }

  function poll(auto) {
    fetch('/api/sync/grades', {credentials: 'same-origin'})
      .then(function (r) {
        if (r.status === 204) {
          if (auto && retries < 40) {
            retries += 1;
            setTimeout(function () { poll(true); }, 3000);
          } else if (!auto) {
            status.textContent = 'Toujours aucune donnée — lance le favori depuis VAZU.';
          }
          return;
        }
        return r.json().then(render);
      })
      .catch(function () {
        status.textContent = 'Erreur de chargement.';
      });
  }

  document.getElementById('refresh').addEventListener('click', function () {
    retries = 0;
    status.textContent = 'Vérification…';
    poll(false);
    velkTrack('sync-refresh');
  });

  poll(true);
})();

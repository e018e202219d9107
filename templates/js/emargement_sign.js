  // The signature part of the attendance page, for students who may sign:
  // the library's status line, and under each week a strip with the preview
  // and the signed downloads. It uses the page script's helpers.
  signing = (function () {
    function addLink(text) {
      var a = el('a', 'em-sig-add', text);
      a.setAttribute('href', '/signature');
      return a;
    }

    function storedLine(sig) {
      var count = sig.count || 1;
      var until = '';
      try {
        until = new Date(sig.expires_at * 1000).toLocaleDateString('fr-FR', {dateStyle: 'short'});
      } catch (e) { until = ''; }
      var line = statusLine('ok', 'Signature', (count === 1 ? 'tracé enregistré' : count + ' gestes') +
                                               ' · jusqu\'au ' + until + ' — ');
      line.id = 'em-sig-line';
      var manage = el('a', null, 'gérer');
      manage.setAttribute('href', '/signature');
      line.querySelector('.em-detail').appendChild(manage);
      return line;
    }

    // A 422: the stored gesture cannot be drawn, so signing leaves the page.
    function withdraw(message) {
      Array.prototype.forEach.call(document.querySelectorAll('.em-sig-strip'), function (s) { s.remove(); });
      var line = document.getElementById('em-sig-line');
      if (line) line.remove();
      statusBox.appendChild(statusLine('warn', 'Signature inutilisable', message));
      statusBox.appendChild(addLink('✎ Ajouter une signature'));
    }

    function preview(key, output, strip) {
      output.dataset.shown = '1';
      output.classList.remove('em-bad');
      output.textContent = 'Tracé en cours…';
      fetch('/api/emargement/' + encodeURIComponent(key) + '/signature', {credentials: 'same-origin'})
        .then(function (response) {
          if (!response.ok) {
            return failureText(response).then(function (text) {
              var error = new Error(text);
              error.status = response.status;
              throw error;
            });
          }
          return response.json();
        })
        .then(function (data) {
          output.textContent = '';
          ((data && data.images) || []).forEach(function (image, i) {
            var img = el('img');
            img.setAttribute('src', String(image.src));
            if (image.width) img.setAttribute('width', String(image.width));
            if (image.height) img.setAttribute('height', String(image.height));
            img.setAttribute('alt', 'Signature de la ligne ' + (i + 1));
            output.appendChild(img);
          });
        })
        .catch(function (error) {
          var message = error && error.message ? error.message : String(error);
          if (error && error.status === 422) {
            withdraw(message);
            return;
          }
          output.textContent = message;
          output.classList.add('em-bad');
          Array.prototype.forEach.call(strip.querySelectorAll('a.em-signed'), function (a) { a.remove(); });
        });
    }

    function strip(week) {
      var box = el('div', 'em-sig-strip');
      var outputId = 'em-sig-' + week.key;
      var toggle = el('button', 'btn btn-small btn-secondary', 'Aperçu');
      toggle.type = 'button';
      toggle.setAttribute('aria-controls', outputId);
      toggle.setAttribute('aria-expanded', 'false');
      var output = el('output', 'em-sig-preview hidden');
      output.id = outputId;
      box.appendChild(toggle);
      box.appendChild(sheetLink(week.key, '.pdf?signer=1', 'PDF signée', true));
      box.appendChild(sheetLink(week.key, '.xlsx?signer=1', 'Excel signée', true));
      box.appendChild(output);
      toggle.addEventListener('click', function () {
        var opening = output.classList.contains('hidden');
        output.classList.toggle('hidden', !opening);
        toggle.textContent = opening ? "Masquer l'aperçu" : 'Aperçu';
        toggle.setAttribute('aria-expanded', opening ? 'true' : 'false');
        if (!opening) return;
        track('emargement-signature-preview');
        if (!output.dataset.shown) preview(week.key, output, box);
      });
      return box;
    }

    return {
      render: function (data) {
        var sig = data.signature;
        if (!sig) return;
        if (!sig.stored) {
          statusBox.appendChild(addLink(sig.expired ? '✎ Signature expirée — en ajouter une' : '✎ Ajouter une signature'));
          return;
        }
        statusBox.appendChild(storedLine(sig));
        (data.weeks || []).forEach(function (week) {
          var card = weeksBox.querySelector('.em-week[data-key="' + CSS.escape(week.key) + '"]');
          if (card) card.insertAdjacentElement('afterend', strip(week));
        });
      }
    };
  })();

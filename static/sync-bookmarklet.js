// The grades-sync bookmarklet, loaded into the student's intranet tab by the
// link of the portal's "/sync" page: it reads the student's id and the
// grades report there, with the tab's own session, and posts the report to
// the portal under the link's sync token. It never sees a password.
(function () {
  var INTRANET_HOST = 'vazu.ecole.example';

  var me = document.currentScript;
  if (!me) {
    var all = document.getElementsByTagName('script');
    me = all[all.length - 1];
  }
  var src = new URL(me.src, location.href);
  var token = src.searchParams.get('t') || '';
  var portal = src.origin;

  var COLORS = {fail: '#c0392b', ok: '#1e8449', busy: '#2c3e50'};
  function toast(message, kind) {
    var box = document.getElementById('velk-toast');
    if (!box) {
      box = document.createElement('div');
      box.id = 'velk-toast';
      document.body.appendChild(box);
    }
    box.style.cssText = 'position:fixed;top:18px;left:50%;transform:translateX(-50%);z-index:2147483647;' +
      'color:#fff;font:600 14px -apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif;padding:10px 16px;' +
      'border-radius:10px;box-shadow:0 6px 24px rgba(0,0,0,.3);background:' + COLORS[kind] + ';';
    box.textContent = 'VELK — ' + message;
  }

  if (location.hostname !== INTRANET_HOST) {
    toast("ouvre d'abord VAZU (" + INTRANET_HOST + ') puis clique le favori', 'fail');
    return;
  }

  function text(response) {
    if (!response.ok) throw new Error('HTTP ' + response.status);
    return response.text();
  }

  function gradesHtml(userId) {
    var form = new URLSearchParams({
      EntityIds: userId, EntityType: '26', ViewId: '134', ReportType: 'ANNUAIRE',
      BaseContentType: '30', ApplicationAccess: '142', BaseObjectId: '134'
    });
    return fetch('/OpDotNet/Commun/Assistant/Reporting/MSReportViewer.aspx', {
      method: 'POST', credentials: 'include',
      headers: {'Content-Type': 'application/x-www-form-urlencoded'}, body: form.toString()
    }).then(text).then(function (viewer) {
      var m = /"ExportUrlBase"\s*:\s*"([^"]+)"/.exec(viewer);
      if (!m) return '';
      var address = m[1].split('\\u0026').join('&');
      return fetch(address + 'HTML4.0', {credentials: 'include'}).then(text);
    }).catch(function () { return ''; });
  }

  toast('récupération de tes notes…', 'busy');
  fetch('/OpDotNet/Context/context.jsx?appId=0', {credentials: 'include'})
    .then(text)
    .catch(function () { return ''; })
    .then(function (context) {
      var m = /Op\.CurrentUserId\s*=\s*['"]?(\d+)/.exec(context);
      if (!m) {
        toast('session VAZU introuvable — reconnecte-toi à VAZU puis réessaie', 'fail');
        return;
      }
      var userId = m[1];
      return gradesHtml(userId).then(function (html) {
        var body = JSON.stringify({token: token, user_id: userId, name: '', grades_html: html});
        return fetch(portal + '/api/sync/ingest', {
          method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body: body
        }).then(function () {
          if (html) toast('notes envoyées ✓ retourne sur l’onglet VELK', 'ok');
          else toast('aucune note trouvée sur VAZU', 'fail');
        }, function () {
          toast('échec de l’envoi vers VELK', 'fail');
        });
      });
    })
    .catch(function (e) {
      toast('erreur : ' + (e && e.message ? e.message : e), 'fail');
    });
})();

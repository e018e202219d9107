const S=document.getElementById('s');
function poll(){fetch('/api/pair/poll?token='+encodeURIComponent(T),{credentials:'same-origin'}).then(function(r){return r.ok?r.json():null}).then(function(j){if(j&&j.ready===true){S.textContent='Connecté ! Redirection…';location.href='/planning';return}if(j&&j.expired===true){S.textContent='Code expiré — recharge la page.';return}setTimeout(poll,2000)}).catch(function(){setTimeout(poll,2000)})}
poll();

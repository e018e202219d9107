// VELK service worker: a small offline copy of the portal, and web-push
// notifications.
const CACHE_NAME = 'velk-v69';
const STATIC_ASSETS = [
  '/static/style.css',
  '/static/manifest.json',
  '/static/chart.min.js',
];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE_NAME).then((cache) => cache.addAll(STATIC_ASSETS)));
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((name) => name !== CACHE_NAME).map((name) => caches.delete(name))))
      .then(() => self.clients.claim())
  );
});

// The answers of our own server that say the school (VAZU) cannot be
// reached: for a GET with a stored copy, the copy stands in, as for a
// failed network.
const SCHOOL_UNREACHABLE = [502, 503, 504];
// The header a stored copy carries: when it was read (ISO 8601), so that a
// page showing it can say how old it is.
const READ_AT = 'X-Velk-Read-At';

// Stores an API answer as read now.
function keep(request, response) {
  return response.blob().then((body) => {
    const headers = new Headers(response.headers);
    headers.set(READ_AT, new Date().toISOString());
    const copy = new Response(body, { status: response.status, statusText: response.statusText, headers });
    return caches.open(CACHE_NAME).then((cache) => cache.put(request, copy));
  });
}

// API answers belong to the student who is signed in: once the session has
// ended they must not be shown offline to whoever uses the window next.
function forgetApiAnswers() {
  return caches.open(CACHE_NAME).then((cache) =>
    cache.keys().then((requests) =>
      Promise.all(
        requests
          .filter((request) => new URL(request.url).pathname.startsWith('/api/'))
          .map((request) => cache.delete(request))
      )
    )
  );
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  // The logout link is a page navigation: the student's answers go with the
  // session, before anything else can read them offline.
  if (url.pathname === '/auth/logout') event.waitUntil(forgetApiAnswers());
  // Pages go to the network as the browser sends them: a page answer is
  // never kept, and the sign-in's hand-over sets its cookie on the way.
  if (request.mode === 'navigate') return;

  if (url.pathname.startsWith('/static/')) {
    // Stale while revalidate: the stored copy at once, a fresh one for later.
    const refreshed = fetch(request).then((response) => {
      if (!response.ok) return response;
      const copy = response.clone();
      return caches.open(CACHE_NAME)
        .then((cache) => cache.put(request, copy))
        .then(() => response, () => response);
    });
    event.waitUntil(refreshed.catch(() => undefined));
    event.respondWith(
      caches.open(CACHE_NAME)
        .then((cache) => cache.match(request))
        .then((stored) => stored || refreshed.catch(() => Response.error()))
    );
    return;
  }

  if (url.pathname.startsWith('/api/')) {
    const stored = () => caches.open(CACHE_NAME).then((cache) => cache.match(request));
    event.respondWith(
      fetch(request).then(
        (response) => {
          if (response.ok) {
            event.waitUntil(keep(request, response.clone()).catch(() => undefined));
          } else if (response.status === 401) {
            event.waitUntil(forgetApiAnswers());
          } else if (SCHOOL_UNREACHABLE.includes(response.status)) {
            // Over loopback the network never fails: the server saying that
            // the school is unreachable is this program's offline.
            return stored().then((copy) => copy || response, () => response);
          }
          return response;
        },
        () => stored().then((copy) => copy || new Response('Offline', { status: 503 }))
      )
    );
    return;
  }

  event.respondWith(
    fetch(request).catch(() => caches.match(request).then((stored) => stored || Response.error()))
  );
});

function textOf(value) {
  return typeof value === 'string' ? value : '';
}

self.addEventListener('push', (event) => {
  let data = {};
  if (event.data) {
    try {
      data = event.data.json();
    } catch (e) {
      data = {};
    }
  }
  if (!data || typeof data !== 'object') data = {};
  event.waitUntil(
    self.registration.showNotification(textOf(data.title) || 'VELK', {
      body: textOf(data.body),
      data: { url: textOf(data.url) || '/planning' },
      icon: '/static/icons/icon-192.png',
      badge: '/static/icons/icon-192.png',
    })
  );
});

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const data = event.notification.data;
  const target = (data && textOf(data.url)) || '/planning';
  event.waitUntil(
    self.clients.matchAll({ type: 'window', includeUncontrolled: true }).then((windows) => {
      for (const client of windows) {
        if (new URL(client.url).origin === self.location.origin && 'focus' in client) {
          return client.focus().then(() => {
            if ('navigate' in client) return client.navigate(target).catch(() => undefined);
            return undefined;
          });
        }
      }
      if (self.clients.openWindow) return self.clients.openWindow(target);
      return undefined;
    })
  );
});

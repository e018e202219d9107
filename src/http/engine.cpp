/*
 * Runs HTTP requests as coroutines, with libcurl's multi interface driven by Asio's waits and
 * timer. Engine::perform turns a Hop into a Transfer and posts it to the strand, where Impl gives
 * it to the multi handle. Through on_socket and on_timer curl then says what it waits for; each
 * wake-up goes through action and drain, which hand finished transfers back to the waiting
 * coroutine. The multi handle and the maps of sockets and transfers belong to the strand, so code
 * that touches them has to run there.
 */
#include "src/http/engine.hpp"
#include "src/support/secret.hpp"

#include "src/http/curl_library.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/ascii.hpp"

namespace velk::http {

namespace asio = boost::asio;

namespace {

// Enough idle connections for every service of one installation; curl keeps
// them in the multi handle's cache.
constexpr long kMaxCachedConnections = 64;
constexpr const char* kSystemCaDirectory = "/etc/ssl/certs";

// One request with all that curl points into while it runs: header lists, form, body, error
// buffer. It is shared between the coroutine, the strand and Impl's map, and has to stay at one
// address because the callbacks get it as a raw pointer.
struct Transfer {
  explicit Transfer(const CurlLibrary& library) : curl(library) {}
  const CurlLibrary& curl;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  curl_mime* mime = nullptr;
  // Largest answer body accepted, in bytes; no value means no limit.
  std::optional<std::size_t> cap;
  // Tells a stop made by on_body from a genuine write error; error_of checks it first.
  bool capped = false;
  bool answered = false;  // a line or a byte of the answer arrived
  HopAnswer answer;
  std::string body;  // request body, alive for the transfer
  char errbuf[CURL_ERROR_SIZE] = {};
  // Resumes the waiting coroutine on its own executor.
  std::function<void(CURLcode, std::shared_ptr<Transfer>)> done;

  // The easy handle must have left the multi handle by now; drain and ~Impl remove it before they
  // let the transfer go.
  ~Transfer() {
    support::secret::wipe(body);  // may carry a password
    if (mime) curl.mime_free(mime);
    if (headers) curl.slist_free_all(headers);
    if (connect_to) curl.slist_free_all(connect_to);
    if (easy) curl.easy_cleanup(easy);
  }
};

// Asio's watch on a descriptor that curl owns. The pending waits share ownership of it, so it can
// outlive its entry in the sockets map; removed then tells them to do nothing.
struct Socket {
  asio::posix::stream_descriptor sd;
  // The CURL_POLL_ directions curl last asked for.
  int what = 0;
  bool reading = false;
  bool writing = false;
  bool removed = false;
  template <class Ex>
  Socket(const Ex& ex, curl_socket_t fd) : sd(ex, fd) {}
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  t->answered = true;
  // A body of exactly the cap passes. With a cap of 100 and 80 bytes held, a chunk of 20 is kept,
  // while one of 30 would make 110 and is dropped whole.
  if (t->cap && t->answer.body.size() + len > *t->cap) {
    t->capped = true;
    return 0;  // makes curl stop with a write error
  }
  t->answer.body.append(data, len);
  return len;
}

// curl passes one whole header line per call, line ending included and without a closing NUL,
// hence the explicit length.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  t->answered = true;
  take_header_line(t->answer, std::string_view(data, len));
  return len;
}

Error error_of(CURLcode code, const Transfer& t) {
  // Checked before the code, which here is only the write error that on_body provoked. The server
  // did answer, so its status goes along with the error.
  if (t.capped) {
    long status = 0;
    t.curl.easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    return {ErrorKind::BodyTooLarge, "response body over its size limit", static_cast<int>(status)};
  }
  std::string message = t.curl.easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {ErrorKind::Timeout, message};
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {ErrorKind::Connect, message};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return {ErrorKind::Tls, message};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {ErrorKind::InvalidUrl, message};
    default:
      return {ErrorKind::Transport, message};
  }
}

// A server closes an idle kept connection at its own pace, so a request
// sent on one as it closes fails without the server having read it (a send
// error, a reset, an empty reply); a browser sends such a request again on
// a new connection, and so does the engine, once. A failure on a fresh
// connection, or after any of the answer arrived, is the server's answer.
bool worth_a_fresh_connection(CURLcode code, const Transfer& t) {
  if (t.answered) return false;
  if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING) return false;
  long connects = 0;
  // Without the connection count there is no proof that a kept connection was used, so the request
  // is not repeated.
  if (t.curl.easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK) return false;
  return connects == 0;  // the request went out on a kept connection
}

}  // namespace

// Builds the header list one line at a time. Repeated names stay separate entries in order of
// arrival, so several Set-Cookie lines are not merged.
void take_header_line(HopAnswer& answer, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    answer.headers.clear();  // a new answer (after an interim 1xx)
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  answer.headers.emplace_back(std::string(name), std::string(velk_core::ascii::trim_blanks(value)));
}

struct Engine::Impl {
  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  // Made with the first transfer, on the strand: until then the engine
  // holds nothing of libcurl's.
  const CurlLibrary* curl = nullptr;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  // Weak, so that a pending wait does not keep the engine alive; the handlers lock it before they
  // touch Impl.
  std::weak_ptr<Engine> owner;

  explicit Impl(asio::io_context& ctx) : io(ctx), strand(asio::make_strand(ctx)), timer(strand) {}

  // The multi handle, made at the first transfer; false when it cannot be.
  bool ready(const CurlLibrary& library) {
    // A failed multi_init leaves multi null, so the next transfer tries again.
    if (multi != nullptr) return true;
    curl = &library;
    multi = curl->multi_init();
    if (multi == nullptr) return false;
    curl->multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl->multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl->multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl->multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl->multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    return true;
  }

  // The order matters: easy handles leave the multi handle before their transfers free them, and
  // descriptors are released before multi_cleanup closes the cached connections. Otherwise the
  // Asio objects would close descriptors that curl still owns.
  ~Impl() {
    if (multi == nullptr) return;
    for (auto& [easy, t] : transfers) curl->multi_remove_handle(multi, easy);
    transfers.clear();
    for (auto& [fd, s] : sockets) {
      boost::system::error_code ec;
      s->removed = true;
      s->sd.cancel(ec);
      s->sd.release();
    }
    sockets.clear();
    curl->multi_cleanup(multi);
  }

  // Everything below runs on the strand.

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    // A wait may already have completed with its handler still queued, where cancel no longer
    // reaches it. The removed flag stops that handler from reporting a descriptor number that curl
    // may have closed or reused.
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets.find(fd);
      if (it != self->sockets.end()) {
        boost::system::error_code ec;
        it->second->removed = true;
        it->second->sd.cancel(ec);
        it->second->sd.release();  // the descriptor is curl's to close
        self->sockets.erase(it);
      }
      return 0;
    }
    // The same Socket is kept when curl only changes the directions, so waits already pending stay
    // valid.
    auto& sock = self->sockets[fd];
    if (!sock) sock = std::make_shared<Socket>(self->strand, fd);
    sock->what = what;
    self->arm(fd, sock);
    return 0;
  }

  // curl keeps a single timeout, so each call replaces the previous one and a negative value just
  // cancels it. Even a timeout of 0 goes through the timer, because curl must not be called again
  // from inside its own callback.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->timer.cancel();
    if (timeout_ms < 0) return 0;
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait(asio::bind_executor(self->strand, [w = self->owner](boost::system::error_code ec) {
      if (ec) return;
      if (auto e = w.lock()) e->impl_->action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  // Keeps at most one wait pending per direction. A wait fires once, so its handler arms the next
  // one for as long as curl still wants that direction.
  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& sock) {
    if ((sock->what & CURL_POLL_IN) && !sock->reading) {
      sock->reading = true;
      sock->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                          asio::bind_executor(strand, [w = owner, fd, sock](boost::system::error_code ec) {
                            // Cleared before action, since curl may call on_socket from in there
                            // and arm the socket itself; the arm call below then finds reading set
                            // and adds no second wait.
                            sock->reading = false;
                            if (ec || sock->removed) return;
                            auto e = w.lock();
                            if (!e) return;
                            e->impl_->action(fd, CURL_CSELECT_IN);
                            if (!sock->removed) e->impl_->arm(fd, sock);
                          }));
    }
    if ((sock->what & CURL_POLL_OUT) && !sock->writing) {
      sock->writing = true;
      sock->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                          asio::bind_executor(strand, [w = owner, fd, sock](boost::system::error_code ec) {
                            sock->writing = false;
                            if (ec || sock->removed) return;
                            auto e = w.lock();
                            if (!e) return;
                            e->impl_->action(fd, CURL_CSELECT_OUT);
                            if (!sock->removed) e->impl_->arm(fd, sock);
                          }));
    }
  }

  // The one way into curl for socket and timer events. Transfers may finish during the call, so
  // drain has to follow it.
  void action(curl_socket_t fd, int events) {
    int running = 0;
    curl->multi_socket_action(multi, fd, events, &running);
    drain();
  }

  void drain() {
    int pending = 0;
    while (CURLMsg* msg = curl->multi_info_read(multi, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Both values are read first: multi_remove_handle invalidates the message.
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      curl->multi_remove_handle(multi, easy);
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      // Out of the map before the coroutine is told, because a retry puts the same easy handle
      // back in.
      auto t = std::move(it->second);
      transfers.erase(it);
      complete(std::move(t), code);
    }
  }

  void complete(std::shared_ptr<Transfer> t, CURLcode code) {
    // Moved out of the transfer to break a cycle: done holds the coroutine's handler, and the
    // coroutine holds the transfer.
    auto done = std::move(t->done);
    if (done) done(code, std::move(t));
  }

  void start(std::shared_ptr<Transfer> t) {
    if (!ready(t->curl)) {
      complete(std::move(t), CURLE_FAILED_INIT);
      return;
    }
    CURL* easy = t->easy;
    transfers.emplace(easy, t);
    // Adding the handle makes curl set a timeout through on_timer, and that wake-up starts the
    // transfer.
    if (curl->multi_add_handle(multi, easy) != CURLM_OK) {
      transfers.erase(easy);
      complete(std::move(t), CURLE_FAILED_INIT);
    }
  }
};

// Gives callers on the same io_context one engine, and so one connection cache. The map holds weak
// pointers: an engine lives while someone uses it, and a later call makes a new one.
std::shared_ptr<Engine> Engine::of(asio::io_context& io) {
  static std::mutex lock;
  static std::unordered_map<asio::io_context*, std::weak_ptr<Engine>> engines;
  std::lock_guard guard(lock);
  auto& slot = engines[&io];
  if (auto e = slot.lock()) return e;
  auto e = std::make_shared<Engine>(io);
  // Set here because no shared pointer to the engine exists yet inside its constructor.
  e->impl_->owner = e;
  slot = e;
  return e;
}

Engine::Engine(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}
// Defined where Impl is complete, as the unique_ptr needs to delete it.
Engine::~Engine() = default;

asio::awaitable<velk_core::Result<HopAnswer, Error>> Engine::perform(Hop hop) {
  // Covers the returns that come before the body moves into the transfer, which wipes its own.
  struct WipeBody {
    std::optional<std::string>& body;
    ~WipeBody() {
      if (body) support::secret::wipe(*body);
    }
  } wipe_body{hop.body};
  const CurlLibrary* library = curl_library();
  if (library == nullptr) co_return velk_core::err(Error{ErrorKind::Transport, "libcurl could not be loaded"});
  const CurlLibrary& curl = *library;
  auto t = std::make_shared<Transfer>(curl);
  t->easy = curl.easy_init();
  if (!t->easy) co_return velk_core::err(Error{ErrorKind::Transport, "could not start a transfer"});
  CURL* e = t->easy;
  t->cap = hop.body_cap;
  curl.easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // One call is one hop: a redirect comes back to the caller as an ordinary answer.
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  if (hop.connect_timeout) curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(hop.connect_timeout->count()));
  // Zero or less sets nothing, which leaves curl without a total limit.
  if (hop.total_timeout.count() > 0) curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(hop.total_timeout.count()));
  if (!hop.ca_file.empty()) {
    // The extra bundle as the CA file, the system's certificates still found
    // through the hashed directory. A file (not a blob) lets curl cache the
    // parsed store between connections.
    curl.easy_setopt(e, CURLOPT_CAINFO, hop.ca_file.c_str());
    curl.easy_setopt(e, CURLOPT_CAPATH, kSystemCaDirectory);
  }
  for (const auto& rule : hop.connect_to) t->connect_to = curl.slist_append(t->connect_to, rule.c_str());
  if (t->connect_to) curl.easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);

  // Browsers never send "Expect: 100-continue"; some servers mishandle it.
  t->headers = curl.slist_append(t->headers, "Expect:");
  for (const auto& [name, value] : hop.headers) {
    // curl reads "Name:" as an order to drop that header, so an empty value needs the form
    // "Name;": X-Tag with no value becomes "X-Tag;".
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headers = curl.slist_append(t->headers, line.c_str());
  }
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  // Form parts take precedence over hop.body, which is not sent when both are set.
  if (!hop.multipart.empty()) {
    t->mime = curl.mime_init(e);
    for (const auto& part : hop.multipart) {
      curl_mimepart* p = curl.mime_addpart(t->mime);
      curl.mime_name(p, part.name.c_str());
      curl.mime_data(p, part.data.data(), part.data.size());
      if (!part.filename.empty()) curl.mime_filename(p, part.filename.c_str());
      if (!part.content_type.empty()) curl.mime_type(p, part.content_type.c_str());
    }
    curl.easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
    // MIMEPOST and POSTFIELDS both make the request a POST; any other method has to be named over
    // it.
    if (hop.method != "POST") curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.body || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    // A body sent without a type goes without one: curl would otherwise
    // label it as a form.
    bool typed = false;
    for (const auto& h : hop.headers) typed = typed || curl.strequal(h.first.c_str(), "Content-Type");
    // The list is already set on the handle. Appending to a list that is not empty keeps its head,
    // and the "Expect:" entry guarantees one.
    if (!typed) t->headers = curl.slist_append(t->headers, "Content-Type:");
    if (hop.body) t->body = std::move(*hop.body);  // the hop is this request's own copy
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    // curl keeps this pointer and copies nothing, so the body must already be in the transfer and
    // stay unchanged, also for a second try.
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    if (hop.method != "POST") curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "HEAD") {
    // Naming HEAD as a custom request would leave curl waiting for a body that never comes.
    curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hop.method != "GET") {
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  // Keeps the engine alive across the wait, as its own handlers hold it only weakly.
  auto self = shared_from_this();
  const auto started = std::chrono::steady_clock::now();
  CURLcode code = CURLE_OK;
  std::shared_ptr<Transfer> done;
  for (bool first = true;; first = false) {
    // Named, not a temporary: GCC 12 may destroy temporaries of a co_await
    // expression twice.
    auto initiation = [self, t](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler, self->impl_->io.get_executor());
          // std::function needs a copyable target and the handler can only be moved, so it is
          // shared.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          t->done = [h, ex](CURLcode code, std::shared_ptr<Transfer> done) {
            asio::post(ex, [h, code, done]() { std::move(*h)(code, done); });
          };
          // done is set before this post, so the strand finds it in place.
          asio::post(self->impl_->strand, [self, t]() mutable { self->impl_->start(std::move(t)); });
    };
    auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(CURLcode, std::shared_ptr<Transfer>)>(
        std::move(initiation), asio::use_awaitable);
    auto outcome = co_await std::move(waiting);
    code = std::get<0>(outcome);
    done = std::move(std::get<1>(outcome));
    if (code == CURLE_OK || !first || !worth_a_fresh_connection(code, *done)) break;
    // Within the request's own time budget.
    if (hop.total_timeout.count() > 0) {
      // With a budget of 10000 ms and a first try that failed after 400 ms, the second gets 9600
      // ms.
      const auto left = hop.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) break;
      curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    // Otherwise curl could pick another kept connection that is just as dead.
    curl.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    done->answer = HopAnswer{};
    // The same transfer goes round again, with its options, headers and body still in place.
    t = std::move(done);
  }

  // Only a failed transfer is an error here; a 404 or 500 is returned as an answer with its
  // status.
  if (code != CURLE_OK) co_return velk_core::err(error_of(code, *done));
  long status = 0;
  curl.easy_getinfo(done->easy, CURLINFO_RESPONSE_CODE, &status);
  done->answer.status = static_cast<int>(status);
  co_return std::move(done->answer);
}

}  // namespace velk::http

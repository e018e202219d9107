/*
 * Runs a login from the posted form to a browser session. The data passes through read_form, admit
 * and start_sign_in, whose detached task runs sign_in and turns its progress and result into
 * stream frames. sign_in collects cookies, ids and lookup results in one record, lets open_session
 * store it, and returns a short-lived token. claim_handoff later trades that token for the session
 * id, the two meeting only through the "handoff:" entry in the cache. Sign-on and profile are
 * required, while the bridge and the lookups may come back empty.
 */
#include "src/auth/login.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"

#include "src/support/random_id.hpp"
#include "src/support/log.hpp"
#include "src/support/secret.hpp"
#include "src/web/extract.hpp"

namespace velk::auth::login {

namespace {

namespace asio = boost::asio;
using velk::session::UserSession;

constexpr std::string_view kLog = "velk::auth::login";

void report(const Progress& progress, Step step) {
  if (progress) progress(step);
}

// --- the sign-in lookups ----------------------------------------------------

asio::awaitable<std::string> ical_address(const Steps& steps, std::string login) {
  if (!steps.calendar_address) co_return std::string{};
  try {
    auto task = steps.calendar_address(std::move(login));
    auto found = co_await std::move(task);
    co_return found.value_or("");
  } catch (const std::exception&) {
    // An exception becomes an empty address because sign_in joins the three lookups with &&, which
    // cancels the others and rethrows when one throws. Without this, a calendar outage would fail
    // the whole login. The two lookups below follow the same rule.
    co_return std::string{};
  }
}

// The login and password are references into sign_in's frame, so that frame must keep both
// unchanged until this ends. The cookie header is taken by value because the body starts only when
// awaited, when a temporary argument would already be gone.
asio::awaitable<std::string> moodle_token(const Services& services, const std::string& login,
                                          const std::string& password, std::string cookie_header) {
  if (!services.moodle_token) co_return std::string{};
  try {
    auto task = services.moodle_token(login, password, cookie_header);
    co_return co_await std::move(task);
  } catch (const std::exception&) {
    co_return std::string{};
  }
}

asio::awaitable<std::map<std::string, double>> hub_refresh(const Services& services, const std::string& login,
                                                            const std::string& password, const std::string& user_id) {
  if (!services.hub_refresh) co_return std::map<std::string, double>{};
  try {
    auto task = services.hub_refresh(login, password, user_id);
    co_return co_await std::move(task);
  } catch (const std::exception&) {
    co_return std::map<std::string, double>{};
  }
}

}  // namespace

asio::awaitable<std::optional<context_script::UserContext>> get_user_context(const http::Client& client, std::string base,
                                                                             session::AuthSession session) {
  auto reading = context_script::fetch(client, std::move(base), session.cookie_header_str());
  auto answer = co_await std::move(reading);
  // A failed request and a script without usable ids both give none, which sign_in reports as
  // Failure::Profile. The HTTP status is not tested, so an error page is refused only because it
  // lacks the two assignments.
  if (!answer) co_return std::nullopt;
  co_return context_script::parse_user_context(answer->body);
}

// Everything is taken by value because the work goes on after the caller has returned. The session
// is stored only near the end, so the two early failures leave nothing behind in the store.
asio::awaitable<velk_core::Result<std::string, Failure>> sign_in(Services services, Steps steps, std::string username,
                                                                 std::string password, Progress progress) {
  report(progress, Step::SignOn);

  session::AuthSession auth;
  {
    // The inner block ends the life of the credentials object before the later steps run.
    const SignOnAddresses where{services.config->pass_url, services.sso_hosts};
    const CasCredentials credentials(username, password);
    auto sign_on = authenticate(*services.io, where, credentials, services.transport);
    auto signed_on = co_await std::move(sign_on);
    if (!signed_on) {
      velk::support::log::error(kLog, "Auth failed: " + signed_on.error().display());
      support::secret::wipe(password);
      co_return velk_core::err(Failure::SignOn);
    }
    auth = session::AuthSession(session::AuthSessionInner{std::move(signed_on->cookies), std::move(signed_on->cookie_header_str),
                                        std::move(signed_on->base_url)});
  }

  report(progress, Step::Profile);
  auto read_context = get_user_context(services.http, services.config->pass_url, auth);
  const auto context = co_await std::move(read_context);
  if (!context) {
    support::secret::wipe(password);
    co_return velk_core::err(Failure::Profile);
  }

  velk::support::log::info(kLog, "User ID: " + context->user_id + ", Group ID: " + context->group_id);
  report(progress, Step::Bridge);
  std::string asp_token;
  if (steps.open_bridge) {
    auto open = steps.open_bridge(auth);
    auto bridge = co_await std::move(open);
    if (bridge) {
      // The header text is held beside the cookies, so it has to be rebuilt once they are
      // replaced. Otherwise the Moodle lookup below and the stored session would go on sending the
      // header from before the bridge.
      auto& inner = auth.make_mut();
      inner.cookies = std::move(bridge->cookies);
      inner.update_cookie_header();
      asp_token = std::move(bridge->token);
    } else {
      velk::support::log::warn(kLog, "Failed to init ASP bridge: " + bridge.error().display());
    }
  }

  report(progress, Step::Lookups);
  std::string ical_url;
  std::string moodle;
  std::map<std::string, double> hub_ects;
  {
    using namespace asio::experimental::awaitable_operators;
    // These calls only create the awaitables; nothing runs until the joined one is awaited. The
    // lookups then overlap, so taking 1, 2 and 3 seconds they cost about 3 rather than 6. The
    // results come back in operand order, whichever ends first.
    auto a = ical_address(steps, username);
    auto b = moodle_token(services, username, password, auth.cookie_header_str());
    auto c = hub_refresh(services, username, password, context->user_id);
    auto all = std::move(a) && std::move(b) && std::move(c);
    auto [found, token, credits] = co_await std::move(all);
    ical_url = std::move(found);
    moodle = std::move(token);
    hub_ects = std::move(credits);
  }
  // The saved address is only a fallback: it is not asked for when the hub gave one. It is looked
  // up by the intranet user id, not by the login name.
  if (ical_url.empty() && steps.remembered_feed) {
    auto remembered = steps.remembered_feed(context->user_id);
    auto saved = co_await std::move(remembered);
    ical_url = saved.value_or("");
  }
  // The lookups read this same string by reference, so it can be wiped only after all three have
  // ended.
  support::secret::wipe(password);
  report(progress, Step::Finish);

  // The cross-site token and the creation time are left out here because open_session sets them.
  UserSession record;
  record.auth = std::move(auth);
  record.asp_token = std::move(asp_token);
  record.user_id = context->user_id;
  record.group_id = context->group_id;
  record.username = std::move(username);
  record.ical_url = std::move(ical_url);
  record.moodle_token = std::move(moodle);
  record.hub_ects = std::move(hub_ects);
  auto opening = open_session(services.sessions, steps, std::move(record));
  const std::string id = co_await std::move(opening);
  // The stream carries this separate token instead of the session id, so what the page receives is
  // good for one trade within 60 seconds.
  const std::string token = support::random_id::new_uuid();
  auto keep = services.cache.set("handoff:" + token, id, kHandoffTtlSeconds);
  co_await std::move(keep);
  co_return token;
}

// --- the login form ---------------------------------------------------------

velk_core::Result<LoginForm, FormProblem> read_form(web::Request& request) {
  if (!web::extract::is_form(request)) return velk_core::err(FormProblem{.wrong_type = true, .reason = {}});
  auto pairs = velk_core::percent::form_decode(request.body);
  // The decoded pairs are all that is needed from here on; after this call the caller cannot read
  // the body again.
  support::secret::wipe(request.body);
  LoginForm form;
  int users = 0;
  int passwords = 0;
  // Fields with other names are ignored. A repeated field overwrites the earlier value, but the
  // counters remember it and the form is refused below.
  for (auto& [name, value] : pairs) {
    if (name == "username") {
      ++users;
      form.username = value;
    } else if (name == "password") {
      ++passwords;
      // The old value is wiped before reserve, which may move to a new buffer and free the old one
      // with its text still in it.
      support::secret::wipe(form.password);
      form.password.reserve(value.size());
      form.password.assign(value);
    }
  }
  support::secret::wipe(pairs);
  if (users == 1 && passwords == 1) return form;
  support::secret::wipe(form.password);
  // Duplicates are named before missing fields, and the username before the password: two
  // usernames and no password give "duplicate field `username`". The reasons are literals, so the
  // string_view stays valid after the return.
  const std::string_view reason = users > 1       ? "duplicate field `username`"
                                  : passwords > 1 ? "duplicate field `password`"
                                  : users == 0    ? "missing field `username`"
                                                  : "missing field `password`";
  return velk_core::err(FormProblem{.reason = reason});
}

// --- admitting an attempt ---------------------------------------------------

namespace {

std::optional<Refusal> form_refusal(const LoginForm& form) {
  if (form.username.empty() || form.password.empty()) return Refusal::MissingCredentials;
  // Sizes count bytes, not characters, and the limits are inclusive: a username of 128 bytes
  // passes and one of 129 is refused. In UTF-8 an accented letter takes two bytes, so 64 of them
  // fill the limit.
  if (form.username.size() > kMaxUsernameBytes || form.password.size() > kMaxPasswordBytes) return Refusal::TooLong;
  if (velk_core::unicode::has_control(form.username, velk_core::unicode::Controls::c0_c1_and_del)) {
    return Refusal::InvalidUsername;
  }
  return std::nullopt;
}

}  // namespace

// The form is held by reference across the wait for the cache, so the caller must keep it alive
// until the result is there.
asio::awaitable<std::optional<Refusal>> admit(const cache::Cache& cache, std::string ip, LoginForm& form) {
  auto count_attempt = cache.incr_with_ttl("rl:login:" + ip, kLoginWindowSeconds);
  const std::uint64_t count = co_await std::move(count_attempt);
  std::optional<Refusal> refusal;
  // The tenth attempt in a window still passes, since 10 > 10 is false; the eleventh is refused.
  // Its form is not examined, so even an empty one is answered with TooManyAttempts.
  if (count > kLoginAttemptsPerWindow) {
    velk::support::log::warn(kLog, "Rate limit hit for login from ip=" + ip + " (count=" + std::to_string(count) + ")");
    refusal = Refusal::TooManyAttempts;
  } else {
    refusal = form_refusal(form);
  }
  if (refusal) support::secret::wipe(form.password);
  co_return refusal;
}

// --- the streamed sign-in ---------------------------------------------------

std::string_view step_frame(Step step) {
  // The digit in each frame matches the enumerator's value, so a change to the order of Step must
  // be made here too. Finish leaves the switch to reach the final return, which also gives every
  // path a value.
  switch (step) {
    case Step::SignOn:
      return "1:Authentification CAS...";
    case Step::Profile:
      return "2:Chargement du profil...";
    case Step::Bridge:
      return "3:Initialisation agenda...";
    case Step::Lookups:
      return "4:Chargement iCal + Moodle...";
    case Step::Finish:
      break;
  }
  return "5:Finalisation...";
}

namespace {

asio::awaitable<void> streamed_sign_in(Services services, Steps steps, std::string username, std::string password,
                                       web::EventStream stream) {
  // Declared outside the try block so that it outlives the catch below: the stream is ended after
  // the last frame, whether the task returns early, finishes or throws.
  const web::EventStream::Ender ender{stream};
  try {
    Progress progress = [stream](Step step) { stream.send(step_frame(step)); };
    // The arguments move into sign_in's own frame at this call, but its body waits for the
    // co_await. Wiping this frame's password in between therefore does not touch the one sign_in
    // uses.
    auto signing_in =
        sign_in(std::move(services), std::move(steps), std::move(username), std::move(password), std::move(progress));
    // What a move leaves of a short password in this frame.
    support::secret::wipe(password);
    auto signed_in = co_await std::move(signing_in);
    if (!signed_in) {
      stream.send(signed_in.error() == Failure::SignOn ? kSignOnFailedFrame : kProfileFailedFrame);
      co_return;
    }
    stream.send("done:" + *signed_in);
  } catch (const std::exception&) {
    // The stream ends without "done:"; the page says the connection broke.
    velk::support::log::error(kLog, "Login task failed");
  }
}

}  // namespace

void start_sign_in(const Services& services, const Steps& steps, std::string username, std::string password,
                   web::EventStream stream) {
  // The services and steps are copied into the task, so the caller's objects may go away while it
  // runs. The io_context is only pointed to: it must be set and must outlive the task.
  auto task = streamed_sign_in(services, steps, std::move(username), std::move(password), std::move(stream));
  // With detached nobody receives the outcome, so the task has to report through the stream and
  // the log.
  asio::co_spawn(asio::make_strand(*services.io), std::move(task), asio::detached);
}

// --- the hand-off -----------------------------------------------------------

asio::awaitable<velk_core::Result<HandedOff, HandoffFailure>> claim_handoff(const cache::Cache& cache,
                                                                           const session::SessionStore& sessions,
                                                                           std::string token) {
  // The claim is one atomic "set if absent", so two requests racing with
  // one token cannot both get past it, and every later use finds the claim.
  auto claim = cache.try_lock("handoff:spent:" + token, kHandoffTtlSeconds);
  // The claim lives as long as a token does, so it cannot lapse before the token: one stored at 0
  // s and claimed at 50 s would end at 60 s, its claim at 110 s.
  const bool first = co_await std::move(claim);
  std::optional<std::string> id;
  if (first) {
    auto read = cache.get<std::string>("handoff:" + token);
    id = co_await std::move(read);
  }
  auto spend = cache.del("handoff:" + token);
  co_await std::move(spend);
  // A lost claim, an unknown token and a timed-out one all leave the id empty and get the same
  // answer.
  if (!id) co_return velk_core::err(HandoffFailure::Expired);

  auto load = sessions.get(*id);
  const auto record = co_await std::move(load);
  if (!record) co_return velk_core::err(HandoffFailure::NoSession);
  co_return HandedOff{std::move(*id), sessions.lifetime().remaining(*record)};
}

asio::awaitable<std::string> open_session(const session::SessionStore& sessions, const Steps& steps, UserSession record) {
  // These two fields are overwritten whatever the caller put in them, and before the store, so
  // that the saved record and the one handed to the calendar step agree.
  record.csrf_token = support::random_id::random_uuid_base64();
  record.created_at = session::unix_now();
  const std::string id = support::random_id::new_uuid();
  // The record is not moved here because the calendar step below still needs it. That step comes
  // second, so the session already exists when the feed token is tied to it.
  auto store = sessions.set(id, record);
  co_await std::move(store);
  if (steps.refresh_calendar_token) {
    auto rearm = steps.refresh_calendar_token(std::move(record));
    co_await std::move(rearm);
  }
  co_return id;
}

}  // namespace velk::auth::login

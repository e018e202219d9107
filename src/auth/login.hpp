// Signing in on the student's behalf with the login page's credentials:
// the single sign-on, the student's ids from the intranet context script,
// the classic-ASP bridge, the calendar, Moodle and hub lookups side by side,
// then the stored session and a one-time hand-off token for it. Each step is
// reported as it starts, for the page's progress bar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/result.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/auth/context_script.hpp"
#include "src/auth/sso.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/http/client.hpp"
#include "src/session/session.hpp"
#include "src/web/event_stream.hpp"
#include "src/web/message.hpp"

namespace velk::auth::login {

// The Moodle web-service token for the student, or "" when it cannot be had.
// Takes the login, the password and the intranet Cookie header text.
using MoodleTokenLookup =
    std::function<boost::asio::awaitable<std::string>(const std::string&, const std::string&, const std::string&)>;
// Refreshes the student's teaching units from the hub and answers their
// ECTS credits per unit (empty when none could be read), which the session
// keeps; never fails toward its caller. Takes the login, the password and
// the intranet user id.
using HubRefresh = std::function<boost::asio::awaitable<std::map<std::string, double>>(
    const std::string&, const std::string&, const std::string&)>;

// What the login works with.
struct Services {
  // Where the new session goes; the cache counts the attempts and keeps the
  // hand-off tokens.
  session::SessionStore sessions;
  cache::Cache cache;
  // The client that reads the intranet's context script.
  http::Client http;
  // The intranet's address (PASS_URL), and the trusted proxies that name
  // the client for the rate limit.
  std::shared_ptr<const context::config::Config> config;
  boost::asio::io_context* io = nullptr;
  // The identity provider's and the CAS's hosts (the intranet is the
  // configuration's PASS_URL).
  velk::auth::shib::SsoHosts sso_hosts;
  // Connection seams only (test CA, host routing) for the clients the
  // sign-on and the bridge build for themselves.
  http::ClientOptions transport;
  // Unset: no Moodle token / no hub refresh.
  MoodleTokenLookup moodle_token;
  HubRefresh hub_refresh;
};

// The steps of the sign-in that belong to the intranet and calendar modules
// above this floor, handed in by the route. A step left empty is skipped.
struct Steps {
  // The classic-ASP hand-over with the new session's cookies. A failure is
  // logged and leaves the session without a bridge: the first request that
  // needs one revives it.
  bridge::BridgeSetup open_bridge;
  // The hub's calendar export address for a login, or none.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string login)> calendar_address;
  // The feed address the student saved, or none.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string user_id)> remembered_feed;
  // Re-arms the student's calendar-feed token with the new session.
  std::function<boost::asio::awaitable<void>(session::UserSession)> refresh_calendar_token;
};

// Stores `record` as a new session: a fresh cross-site token and creation
// time and an id of its own, then the calendar-feed token re-armed with it.
// The new session's id.
boost::asio::awaitable<std::string> open_session(const session::SessionStore& sessions, const Steps& steps,
                                                 session::UserSession record);

// The steps as they start, in this order.
enum class Step { SignOn = 1, Profile, Bridge, Lookups, Finish };
using Progress = std::function<void(Step)>;

// Why a sign-in stopped; nothing is stored then.
enum class Failure {
  SignOn,   // wrong credentials, or the school's sign-on unreachable
  Profile,  // the intranet gave no usable student ids
};

inline constexpr std::uint64_t kHandoffTtlSeconds = 60;

// Reads the context script with the student's cookies, by the login's rule.
boost::asio::awaitable<std::optional<context_script::UserContext>> get_user_context(const http::Client& client, std::string base,
                                                                    session::AuthSession session);

// --- the login form ---------------------------------------------------------

inline constexpr std::size_t kMaxUsernameBytes = 128;
inline constexpr std::size_t kMaxPasswordBytes = 256;

struct LoginForm {
  std::string username;
  std::string password;
};

// Why the body is no login form: another body type (415), or a field
// missing or given twice (422, with the reason the form extractor gives).
struct FormProblem {
  bool wrong_type = false;
  std::string_view reason;  // "missing field `username`", "duplicate field `password`"…
};

// The form's two fields. The body and every decoded copy of the password
// other than the form's are wiped here, whatever the outcome.
velk_core::Result<LoginForm, FormProblem> read_form(web::Request& request);

// --- admitting an attempt ---------------------------------------------------

inline constexpr std::uint64_t kLoginAttemptsPerWindow = 10;
inline constexpr std::uint64_t kLoginWindowSeconds = 60;

// Why an attempt is refused before the sign-in starts, in the order checked.
enum class Refusal {
  TooManyAttempts,     // 429 "Trop de tentatives. Réessaie dans une minute."
  MissingCredentials,  // 400 "Missing credentials"
  TooLong,             // 400 "Credentials too long"
  InvalidUsername,     // 400 "Invalid username": a control character, C1 included
};

// Counts the attempt of the client `ip` (every attempt counts, refused ones
// too; the window starts with the first) and checks the form; none when the
// sign-in may start. On a refusal the password is wiped.
boost::asio::awaitable<std::optional<Refusal>> admit(const cache::Cache& cache, std::string ip, LoginForm& form);

// --- the streamed sign-in ---------------------------------------------------

// Room in the stream: a sign-in sends at most seven frames, so a sender
// never finds it full.
inline constexpr std::size_t kStreamRoom = 16;

// The frame of each step ("1:Authentification CAS..." to "5:Finalisation...").
std::string_view step_frame(Step step);
inline constexpr std::string_view kSignOnFailedFrame = "error:Identifiants incorrects ou service indisponible.";
inline constexpr std::string_view kProfileFailedFrame = "error:Impossible de charger le profil.";

// Starts `sign_in` detached, on a strand of its own (its parallel lookups
// complete on whichever runtime thread ends them, and their group must not
// be completed on one thread while another still starts it). Each step is
// one frame of `stream`, then "done:<hand-off token>" or one of the error
// frames; the stream ends with the task. The password is moved in and
// wiped there.
void start_sign_in(const Services& services, const Steps& steps, std::string username, std::string password,
                   web::EventStream stream);

// --- the hand-off -----------------------------------------------------------

// What a hand-off token is traded for.
struct HandedOff {
  std::string session_id;
  std::uint64_t max_age = 0;  // the session cookie's
};
enum class HandoffFailure {
  Expired,    // 401 "Session expirée, reconnecte-toi.": unknown, spent or timed out
  NoSession,  // 401 "Session introuvable.": the session went meanwhile
};
// Spends the token: whoever claims it first gets its session, every later
// use fails, and the entry is deleted either way.
boost::asio::awaitable<velk_core::Result<HandedOff, HandoffFailure>> claim_handoff(const cache::Cache& cache,
                                                                                  const session::SessionStore& sessions,
                                                                                  std::string token);

// Signs in and stores the session; gives the hand-off token under which
// "handoff:" + token names the new session id for a minute. Every copy of
// the password this frame holds is wiped, whatever the outcome.
boost::asio::awaitable<velk_core::Result<std::string, Failure>> sign_in(Services services, Steps steps,
                                                                        std::string username, std::string password,
                                                                        Progress progress);

}  // namespace velk::auth::login

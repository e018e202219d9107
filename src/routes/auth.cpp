#include "src/context/request_helpers.hpp"
#include "src/routes/auth.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "src/support/log.hpp"
#include "src/modules/bridge.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/support/random_id.hpp"
#include "src/support/secret.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::auth {

namespace {

namespace asio = boost::asio;
namespace login = velk::auth::login;
using velk::session::UserSession;

constexpr std::string_view kLog = "velk::routes::auth";


constexpr std::string_view kSignOnFailed = "error:Identifiants incorrects ou service indisponible.";
constexpr std::string_view kProfileFailed = "error:Impossible de charger le profil.";

// --- request helpers --------------------------------------------------------


std::optional<std::string> session_id_of(const web::Request& request) { return context::get_session_id(request.headers); }

// The name of the client for the rate limit (the shared rule: forwarding
// headers count only in the hosted form, walked past trusted proxies).
std::string client_ip(const context::AppState& state, const web::Request& request) {
  std::optional<asio::ip::address> peer;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(request.peer_ip, ec);
  if (!ec) peer = address;
  return velk::context::client_ip(request.headers, peer, *state.config, state.local);
}

// --- login form -------------------------------------------------------------

struct HandoffQuery {
  std::string t;
  static constexpr std::string_view json_name = "HandoffQuery";
  static constexpr auto json_fields() { return std::tuple{velk_core::json::field("t", &HandoffQuery::t)}; }
};

struct LoginForm {
  std::string username;
  std::string password;
};

// The form's two fields, or the rejection a form extractor gives: 415 for
// another body type, 422 for a missing or repeated field. Every decoded copy
// of the password is wiped here, whatever the outcome.
velk_core::Result<LoginForm, web::Response> read_login_form(web::Request& request) {
  if (!web::extract::is_form(request)) return velk_core::err(web::extract::form_type_refusal());
  auto pairs = velk_core::percent::form_decode(request.body);
  support::secret::wipe(request.body);
  LoginForm form;
  int users = 0;
  int passwords = 0;
  for (auto& [name, value] : pairs) {
    if (name == "username") {
      ++users;
      form.username = value;
    } else if (name == "password") {
      ++passwords;
      support::secret::wipe(form.password);
      form.password.reserve(value.size());
      form.password.assign(value);
    }
  }
  support::secret::wipe(pairs);
  if (users != 1 || passwords != 1) {
    support::secret::wipe(form.password);
    const char* reason = users > 1                ? "duplicate field `username`"
                         : passwords > 1          ? "duplicate field `password`"
                         : users == 0             ? "missing field `username`"
                                                  : "missing field `password`";
    return velk_core::err(web::extract::form_refusal(reason));
  }
  return form;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = velk_core::unicode::next(text, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

// --- identifiers ------------------------------------------------------------

bool handoff_shape(std::string_view t) {
  if (t.size() != 36) return false;
  for (unsigned char c : t) {
    if (!std::isxdigit(c) && c != '-') return false;
  }
  return true;
}

// --- the event stream -------------------------------------------------------

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
constexpr std::size_t kChannelRoom = 16;

// Frames are never empty, so an empty message marks the end. (Closing the
// channel would drop the frames still waiting in it.)
void post(Channel& channel, std::string_view text) {
  // A login sends at most seven messages into sixteen places, so this never
  // has to wait; once the page is gone the frames simply stay unread.
  channel.try_send(boost::system::error_code{}, "data: " + std::string(text) + "\n\n");
}

struct StreamEnd {
  std::shared_ptr<Channel> channel;
  ~StreamEnd() { channel->try_send(boost::system::error_code{}, std::string{}); }
};

asio::awaitable<std::optional<std::string>> next_frame(std::shared_ptr<Channel> channel) {
  auto receive = channel->async_receive(asio::as_tuple(asio::use_awaitable));
  auto [ec, frame] = co_await std::move(receive);
  if (ec || frame.empty()) co_return std::nullopt;
  co_return std::move(frame);
}

// --- the sign-in ------------------------------------------------------------

asio::awaitable<std::optional<std::string>> calendar_address(http::Client client, std::string hub_base,
                                                             std::string pass_base, std::string login) {
  auto task = modules::ical::fetch_ical_url(client, std::move(hub_base), std::move(pass_base), std::move(login));
  co_return co_await std::move(task);
}

// The sign-in's module steps: the bridge on the same seams as the sign-on.
login::Steps login_steps(const context::AppState& state, const LoginServices& services) {
  login::Steps steps;
  steps.open_bridge = modules::agenda::bridge_setup(state, services.transport);
  steps.calendar_address = [client = state.http, hub = state.config->addresses.hub_base,
                            pass = state.config->addresses.pass_base](std::string login) {
    return calendar_address(client, hub, pass, std::move(login));
  };
  steps.remembered_feed = [cache = state.cache](std::string user_id) {
    return modules::ical::remembered_feed(cache, std::move(user_id));
  };
  steps.refresh_calendar_token = [cache = state.cache](UserSession record) {
    return modules::ical::refresh_ical_snapshot(cache, std::move(record));
  };
  return steps;
}

std::string_view step_frame(login::Step step) {
  switch (step) {
    case login::Step::SignOn:
      return "1:Authentification CAS...";
    case login::Step::Profile:
      return "2:Chargement du profil...";
    case login::Step::Bridge:
      return "3:Initialisation agenda...";
    case login::Step::Lookups:
      return "4:Chargement iCal + Moodle...";
    case login::Step::Finish:
      break;
  }
  return "5:Finalisation...";
}

asio::awaitable<void> login_task(std::shared_ptr<Channel> channel, context::AppState state, LoginServices services,
                                 std::string username, std::string password) {
  StreamEnd end{channel};
  login::Steps steps = login_steps(state, services);
  login::Progress progress = [channel](login::Step step) { post(*channel, step_frame(step)); };
  auto signing_in = login::sign_in(std::move(state), std::move(services), std::move(steps), std::move(username),
                                   std::move(password), std::move(progress));
  // What a move leaves of a short password in this frame.
  support::secret::wipe(password);
  auto signed_in = co_await std::move(signing_in);
  if (!signed_in) {
    post(*channel, signed_in.error() == login::Failure::SignOn ? kSignOnFailed : kProfileFailed);
    co_return;
  }
  post(*channel, "done:" + *signed_in);
}

asio::awaitable<void> run_login(std::shared_ptr<Channel> channel, context::AppState state, LoginServices services,
                                std::string username, std::string password) {
  try {
    auto task = login_task(channel, std::move(state), std::move(services), std::move(username), std::move(password));
    co_await std::move(task);
  } catch (const std::exception&) {
    // The stream ends without "done:"; the page says the connection broke.
    velk::support::log::error(kLog, "Login task failed");
  }
}

}  // namespace

asio::awaitable<web::Response> login_stream(context::AppState state, LoginServices services, web::Request request) {
  auto form = read_login_form(request);
  if (!form) co_return std::move(form.error());
  const std::string ip = client_ip(state, request);
  auto count_attempt = state.cache.incr_with_ttl("rl:login:" + ip, kLoginWindowSeconds);
  const std::uint64_t count = co_await std::move(count_attempt);

  const char* refusal = nullptr;
  int status = 400;
  if (count > kLoginAttemptsPerWindow) {
    velk::support::log::warn(kLog, "Rate limit hit for login from ip=" + ip + " (count=" + std::to_string(count) + ")");
    status = 429;
    refusal = "Trop de tentatives. Réessaie dans une minute.";
  } else if (form->username.empty() || form->password.empty()) {
    refusal = "Missing credentials";
  } else if (form->username.size() > kMaxUsernameBytes || form->password.size() > kMaxPasswordBytes) {
    refusal = "Credentials too long";
  } else if (has_control(form->username)) {
    refusal = "Invalid username";
  }
  if (refusal) {
    support::secret::wipe(form->password);
    co_return web::text(status, refusal);
  }

  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, kChannelRoom);
  // On a strand of its own: the sign-in's parallel lookups complete on
  // whichever runtime thread ends them, and their group must not be
  // completed on one thread while another is still starting it.
  asio::co_spawn(asio::make_strand(*services.io),
                 run_login(channel, std::move(state), std::move(services), std::move(form->username),
                           std::move(form->password)),
                 asio::detached);

  web::Response response;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.stream = [channel]() { return next_frame(channel); };
  co_return response;
}

asio::awaitable<web::Response> handoff(context::AppState state, web::Request request) {
  auto query = web::extract::query<HandoffQuery>(request);
  if (!query) co_return std::move(query.error());
  const std::string& token = query->t;
  if (!handoff_shape(token)) co_return web::text(400, "Invalid handoff token");

  // The token is spent by whoever claims it first: the claim is one atomic
  // "set if absent", so two requests racing with one token cannot both get
  // past it, and every later use finds the claim and fails.
  auto claim = state.cache.try_lock("handoff:spent:" + token, login::kHandoffTtlSeconds);
  const bool first = co_await std::move(claim);
  std::optional<std::string> id;
  if (first) {
    auto read = state.cache.get<std::string>("handoff:" + token);
    id = co_await std::move(read);
  }
  auto spend = state.cache.del("handoff:" + token);
  co_await std::move(spend);
  if (!id) co_return web::text(401, "Session expirée, reconnecte-toi.");

  auto load = state.sessions.get(*id);
  const auto record = co_await std::move(load);
  if (!record) co_return web::text(401, "Session introuvable.");

  web::Response response = web::status_only(303);
  response.set_header("Location", "/planning");
  response.add_header("Set-Cookie", context::session_cookie(*id, state.sessions.lifetime().remaining(*record), state.local));
  co_return response;
}

asio::awaitable<web::Response> logout(context::AppState state, web::Request request) {
  if (const auto id = session_id_of(request)) {
    auto load = state.sessions.get(*id);
    const auto record = co_await std::move(load);
    if (record) {
      auto drop_grades = state.cache.del("grades:report:" + record->user_id);
      co_await std::move(drop_grades);
    }
    auto drop = state.sessions.del(*id);
    co_await std::move(drop);
  }
  web::Response response = web::status_only(303);
  response.set_header("Location", "/");
  response.add_header("Set-Cookie", context::clear_session_cookie(state.local));
  co_return response;
}

}  // namespace velk::routes::auth

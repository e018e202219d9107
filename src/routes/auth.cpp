#include "src/context/request_helpers.hpp"
#include "src/routes/auth.hpp"

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include "core/numbers.hpp"
#include "core/unicode.hpp"
#include "src/support/log.hpp"
#include "src/modules/bridge.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/support/secret.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::auth {

namespace {

namespace asio = boost::asio;
namespace session = velk::auth::session;
using velk::auth::session::UserSession;

constexpr std::string_view kLog = "velk::routes::auth";


constexpr std::string_view kSignOnFailed = "error:Identifiants incorrects ou service indisponible.";
constexpr std::string_view kProfileFailed = "error:Impossible de charger le profil.";

// --- request helpers --------------------------------------------------------


std::optional<std::string> session_id_of(const web::Request& request) { return get_session_id(request.headers); }

// The name of the client for the rate limit (the shared rule: forwarding
// headers count only in the hosted form, walked past trusted proxies).
std::string client_ip(const AppState& state, const web::Request& request) {
  std::optional<asio::ip::address> peer;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(request.peer_ip, ec);
  if (!ec) peer = address;
  return velk::client_ip(request.headers, peer, state.config, state.local);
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
  auto pairs = http::form_decode(request.body);
  secret::wipe(request.body);
  LoginForm form;
  int users = 0;
  int passwords = 0;
  for (auto& [name, value] : pairs) {
    if (name == "username") {
      ++users;
      form.username = value;
    } else if (name == "password") {
      ++passwords;
      secret::wipe(form.password);
      form.password.reserve(value.size());
      form.password.assign(value);
    }
  }
  secret::wipe(pairs);
  if (users != 1 || passwords != 1) {
    secret::wipe(form.password);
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

std::array<unsigned char, 16> uuid_bytes() {
  std::array<unsigned char, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return b;
}

std::string csrf_token() {
  const auto b = uuid_bytes();
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(b.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), kVariant);
  out.resize(out.find('\0'));
  return out;
}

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

// --- the sign-in lookups ----------------------------------------------------

asio::awaitable<std::string> ical_address(http::Client client, std::string hub_base, std::string pass_base,
                                          std::string login) {
  try {
    auto task = modules::ical::fetch_ical_url(client, std::move(hub_base), std::move(pass_base), std::move(login));
    auto found = co_await std::move(task);
    co_return found.value_or("");
  } catch (const std::exception&) {
    co_return std::string{};
  }
}

asio::awaitable<std::string> moodle_token(const LoginServices& services, const std::string& login,
                                          const std::string& password, std::string cookie_header) {
  if (!services.moodle_token) co_return std::string{};
  try {
    auto task = services.moodle_token(login, password, cookie_header);
    co_return co_await std::move(task);
  } catch (const std::exception&) {
    co_return std::string{};
  }
}

asio::awaitable<void> hub_refresh(const LoginServices& services, const std::string& login,
                                  const std::string& password, const std::string& user_id) {
  if (!services.hub_refresh) co_return;
  try {
    auto task = services.hub_refresh(login, password, user_id);
    co_await std::move(task);
  } catch (const std::exception&) {
  }
}

// --- the login task ---------------------------------------------------------

asio::awaitable<void> login_task(std::shared_ptr<Channel> channel, AppState state, LoginServices services,
                                 std::string username, std::string password) {
  StreamEnd end{channel};
  post(*channel, "1:Authentification CAS...");

  velk::auth::AuthSession auth;
  {
    const velk::auth::SignOnAddresses where{state.config.pass_url, services.sso_hosts};
    const velk::auth::CasCredentials credentials(username, password);
    auto sign_on = velk::auth::authenticate(*services.io, where, credentials, services.transport);
    auto signed_on = co_await std::move(sign_on);
    if (!signed_on) {
      velk::log::error(kLog, "Auth failed: " + signed_on.error().display());
      secret::wipe(password);
      post(*channel, kSignOnFailed);
      co_return;
    }
    auth = velk::auth::AuthSession(velk::auth::AuthSessionInner{
        std::move(signed_on->cookies), std::move(signed_on->cookie_header_str), std::move(signed_on->base_url)});
  }

  post(*channel, "2:Chargement du profil...");
  auto read_context = get_user_context(state.http, state.config.pass_url, auth);
  const auto context = co_await std::move(read_context);
  if (!context) {
    secret::wipe(password);
    post(*channel, kProfileFailed);
    co_return;
  }

  velk::log::info(kLog, "User ID: " + context->user_id + ", Group ID: " + context->group_id);
  post(*channel, "3:Initialisation agenda...");
  std::string asp_token;
  {
    const std::string& pass_base = state.config.addresses.pass_base;
    auto open = modules::agenda::init_asp_bridge(*services.io, pass_base, auth, services.transport);
    auto bridge = co_await std::move(open);
    if (bridge) {
      auto& inner = auth.make_mut();
      inner.cookies = std::move(bridge->cookies);
      inner.update_cookie_header();
      asp_token = std::move(bridge->token);
    } else {
      velk::log::warn(kLog, "Failed to init ASP bridge: " + bridge.error().display());
    }
  }

  post(*channel, "4:Chargement iCal + Moodle...");
  std::string ical_url;
  std::string moodle;
  {
    using namespace asio::experimental::awaitable_operators;
    auto a = ical_address(state.http, state.config.addresses.hub_base, state.config.addresses.pass_base, username);
    auto b = moodle_token(services, username, password, auth.cookie_header_str());
    auto c = hub_refresh(services, username, password, context->user_id);
    // Grouped so that the refresh, which answers nothing, adds no element.
    auto all = std::move(a) && (std::move(b) && std::move(c));
    auto [found, token] = co_await std::move(all);
    ical_url = std::move(found);
    moodle = std::move(token);
  }
  if (ical_url.empty()) {
    auto remembered = modules::ical::remembered_feed(state.cache, context->user_id);
    ical_url = (co_await std::move(remembered)).value_or("");
  }
  secret::wipe(password);
  post(*channel, "5:Finalisation...");

  UserSession record;
  record.auth = std::move(auth);
  record.asp_token = std::move(asp_token);
  record.user_id = context->user_id;
  record.group_id = context->group_id;
  record.username = std::move(username);
  record.ical_url = std::move(ical_url);
  record.moodle_token = std::move(moodle);
  record.csrf_token = csrf_token();
  record.created_at = session::unix_now();
  const std::string id = new_uuid();

  auto store = state.sessions.set(id, record);
  co_await std::move(store);
  auto rearm = routes::api::refresh_ical_snapshot(state.cache, record);
  co_await std::move(rearm);
  const std::string token = new_uuid();
  auto keep = state.cache.set("handoff:" + token, id, kHandoffTtlSeconds);
  co_await std::move(keep);
  post(*channel, "done:" + token);
}

asio::awaitable<void> run_login(std::shared_ptr<Channel> channel, AppState state, LoginServices services,
                                std::string username, std::string password) {
  try {
    auto task = login_task(channel, std::move(state), std::move(services), std::move(username), std::move(password));
    co_await std::move(task);
  } catch (const std::exception&) {
    // The stream ends without "done:"; the page says the connection broke.
    velk::log::error(kLog, "Login task failed");
  }
}

}  // namespace

std::optional<std::string> extract_js_var(std::string_view script, std::string_view name) {
  const std::string needle = std::string(name) + "=";
  const auto at = script.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view after = script.substr(at + needle.size());
  const auto semi = after.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view value = velk_core::unicode::trim(after.substr(0, semi));
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  if (value.empty() || value == "0") return std::nullopt;
  return std::string(value);
}

std::optional<UserContext> parse_user_context(std::string_view script) {
  const auto user = extract_js_var(script, "Op.CurrentUserId");
  const auto group = extract_js_var(script, "Op.CurrentGroupId");
  if (!user || !group) return std::nullopt;
  const auto number = velk_core::numbers::parse_u64(*user);
  if (!number || *number == 0) return std::nullopt;
  return UserContext{std::to_string(*number), *group};
}

asio::awaitable<std::optional<UserContext>> get_user_context(const http::Client& client, std::string base,
                                                             velk::auth::AuthSession session) {
  http::Request request;
  request.url = base + std::string(kContextPath);
  request.headers.emplace_back("Cookie", session.cookie_header_str());
  auto task = client.send(std::move(request));
  auto answer = co_await std::move(task);
  if (!answer) co_return std::nullopt;
  co_return parse_user_context(answer->body);
}

std::string new_uuid() {
  const auto b = uuid_bytes();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

asio::awaitable<web::Response> login_stream(AppState state, LoginServices services, web::Request request) {
  auto form = read_login_form(request);
  if (!form) co_return std::move(form.error());
  const std::string ip = client_ip(state, request);
  auto count_attempt = state.cache.incr_with_ttl("rl:login:" + ip, kLoginWindowSeconds);
  const std::uint64_t count = co_await std::move(count_attempt);

  const char* refusal = nullptr;
  int status = 400;
  if (count > kLoginAttemptsPerWindow) {
    velk::log::warn(kLog, "Rate limit hit for login from ip=" + ip + " (count=" + std::to_string(count) + ")");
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
    secret::wipe(form->password);
    co_return web::text(status, refusal);
  }

  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, kChannelRoom);
  asio::co_spawn(*services.io,
                 run_login(channel, std::move(state), std::move(services), std::move(form->username),
                           std::move(form->password)),
                 asio::detached);

  web::Response response;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.stream = [channel]() { return next_frame(channel); };
  co_return response;
}

asio::awaitable<web::Response> handoff(AppState state, web::Request request) {
  auto query = web::extract::query<HandoffQuery>(request);
  if (!query) co_return std::move(query.error());
  const std::string& token = query->t;
  if (!handoff_shape(token)) co_return web::text(400, "Invalid handoff token");

  // The token is spent by whoever claims it first: the claim is one atomic
  // "set if absent", so two requests racing with one token cannot both get
  // past it, and every later use finds the claim and fails.
  auto claim = state.cache.try_lock("handoff:spent:" + token, kHandoffTtlSeconds);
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
  response.add_header("Set-Cookie", session_cookie(*id, state.sessions.lifetime().remaining(*record), state.local));
  co_return response;
}

asio::awaitable<web::Response> logout(AppState state, web::Request request) {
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
  response.add_header("Set-Cookie", clear_session_cookie(state.local));
  co_return response;
}

}  // namespace velk::routes::auth

#include "src/auth/login.hpp"

#include <exception>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/numbers.hpp"
#include "core/unicode.hpp"
#include "src/auth/pairing.hpp"
#include "src/support/random_id.hpp"
#include "src/http/body_text.hpp"
#include "src/support/log.hpp"
#include "src/support/secret.hpp"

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
    co_return std::string{};
  }
}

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

asio::awaitable<void> hub_refresh(const Services& services, const std::string& login, const std::string& password,
                                  const std::string& user_id) {
  if (!services.hub_refresh) co_return;
  try {
    auto task = services.hub_refresh(login, password, user_id);
    co_await std::move(task);
  } catch (const std::exception&) {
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
                                                             session::AuthSession session) {
  http::Request request;
  request.url = base + std::string(pairing::kContextScriptPath);
  request.headers.emplace_back("Cookie", session.cookie_header_str());
  auto task = client.send(std::move(request));
  auto answer = co_await std::move(task);
  if (!answer) co_return std::nullopt;
  co_return parse_user_context(http::body_text(*answer));
}

asio::awaitable<velk_core::Result<std::string, Failure>> sign_in(context::AppState state, Services services, Steps steps,
                                                                 std::string username, std::string password,
                                                                 Progress progress) {
  report(progress, Step::SignOn);

  session::AuthSession auth;
  {
    const SignOnAddresses where{state.config->pass_url, services.sso_hosts};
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
  auto read_context = get_user_context(state.http, state.config->pass_url, auth);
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
  {
    using namespace asio::experimental::awaitable_operators;
    auto a = ical_address(steps, username);
    auto b = moodle_token(services, username, password, auth.cookie_header_str());
    auto c = hub_refresh(services, username, password, context->user_id);
    // Grouped so that the refresh, which answers nothing, adds no element.
    auto all = std::move(a) && (std::move(b) && std::move(c));
    auto [found, token] = co_await std::move(all);
    ical_url = std::move(found);
    moodle = std::move(token);
  }
  if (ical_url.empty() && steps.remembered_feed) {
    auto remembered = steps.remembered_feed(context->user_id);
    auto saved = co_await std::move(remembered);
    ical_url = saved.value_or("");
  }
  support::secret::wipe(password);
  report(progress, Step::Finish);

  UserSession record;
  record.auth = std::move(auth);
  record.asp_token = std::move(asp_token);
  record.user_id = context->user_id;
  record.group_id = context->group_id;
  record.username = std::move(username);
  record.ical_url = std::move(ical_url);
  record.moodle_token = std::move(moodle);
  record.csrf_token = support::random_id::random_uuid_base64();
  record.created_at = session::unix_now();
  const std::string id = support::random_id::new_uuid();

  auto store = state.sessions.set(id, record);
  co_await std::move(store);
  if (steps.refresh_calendar_token) {
    auto rearm = steps.refresh_calendar_token(record);
    co_await std::move(rearm);
  }
  const std::string token = support::random_id::new_uuid();
  auto keep = state.cache.set("handoff:" + token, id, kHandoffTtlSeconds);
  co_await std::move(keep);
  co_return token;
}

}  // namespace velk::auth::login

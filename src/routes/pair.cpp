#include "src/routes/pair.hpp"

#include <qrencode.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "src/auth/pairing.hpp"
#include "src/http/body_text.hpp"
#include "src/http/client.hpp"
#include "src/context/request_helpers.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/support/modules.hpp"
#include "src/support/random_id.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"
#include "velk/templates.hpp"

namespace velk::routes::pair {

namespace asio = boost::asio;
namespace pairing = velk::auth::pairing;
using velk::session::UserSession;

namespace {

std::optional<std::string> request_cookie(const web::Request& request, const std::string& name) {
  auto header = context::readable_header(request.headers, "cookie");
  if (!header) return std::nullopt;
  auto cookies = velk::session::parse_cookie_header(*header);
  auto it = cookies.find(name);
  if (it == cookies.end()) return std::nullopt;
  return it->second;
}

web::Response expired() { return web::json_answer(200, {{"expired", true}, {"ready", false}}); }

// The single value of `name` among `pairs`: none when absent, an error
// text when given twice.
struct PollQuery {
  std::string token;
  static constexpr std::string_view json_name = "PollQuery";
  static constexpr auto json_fields() { return std::tuple{velk_core::json::field("token", &PollQuery::token)}; }
};

struct MobilePairForm {
  std::string token;
  std::optional<std::string> username;
  std::optional<std::string> moodle_token;
  static constexpr std::string_view json_name = "MobilePairForm";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("token", &MobilePairForm::token), field("username", &MobilePairForm::username),
                      field("moodle_token", &MobilePairForm::moodle_token)};
  }
};

// The binding cookie goes back only to the poll, never cross-site.
std::string binding_cookie(const std::string& token, std::string_view secret, std::uint64_t max_age, bool local) {
  return context::server_cookie(pairing::binding_cookie_name(token), secret, "/api/pair", "Strict", max_age, local);
}

asio::awaitable<std::optional<pairing::Entry>> read_entry(cache::Cache cache, std::string token) {
  auto read = cache.get<pairing::Entry>(pairing::entry_key(token));
  co_return co_await std::move(read);
}

asio::awaitable<std::string> context_script(context::AppState state, std::string cookie_header) {
  http::Request req;
  req.method = "GET";
  req.url = state.config->addresses.pass_base + std::string(pairing::kContextScriptPath);
  req.headers.emplace_back("Cookie", std::move(cookie_header));
  auto send = state.http.send(std::move(req));
  auto answer = co_await std::move(send);
  if (!answer) co_return std::string();
  co_return http::body_text(*answer);
}

// The calendar address of a new session: the hub's answer for the login the
// phone claims, else the feed the student saved.
asio::awaitable<std::string> calendar_address(context::AppState state, const PhoneSteps& steps, std::string username,
                                              std::string user_id) {
  if (!username.empty() && steps.calendar_address) {
    auto ask = steps.calendar_address(state, std::move(username));
    auto found = co_await std::move(ask);
    if (found && !found->empty()) co_return std::move(*found);
  }
  if (steps.remembered_feed) {
    auto read = steps.remembered_feed(state, std::move(user_id));
    auto saved = co_await std::move(read);
    if (saved && !saved->empty()) co_return std::move(*saved);
  }
  co_return std::string();
}

}  // namespace

namespace {

// libqrencode, loaded at the first pairing page instead of at start.
struct QrLibrary {
  decltype(&::QRcode_encodeString) encode_string;
  decltype(&::QRcode_free) free;
};

const QrLibrary* qr_library() {
  static std::once_flag once;
  static QrLibrary table{};
  static bool usable = false;
  std::call_once(once, [] {
    usable = support::modules::load_functions("libqrencode.so.4", table, [](QrLibrary& q, auto set) {
      set(q.encode_string, "QRcode_encodeString");
      set(q.free, "QRcode_free");
    });
  });
  return usable ? &table : nullptr;
}

}  // namespace

std::string qr_svg(std::string_view text) {
  const QrLibrary* qr = qr_library();
  if (qr == nullptr) return {};
  const std::string data(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(qr->encode_string(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                  qr->free);
  if (!code || code->width <= 0) return {};
  const int n = code->width;
  const int side = n + 8;
  const int module = std::max(1, (240 + side - 1) / side);
  const int px = side * module;
  const std::string m = std::to_string(module);
  std::string path;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!(code->data[y * n + x] & 1)) continue;
      path += "M" + std::to_string((x + 4) * module) + " " + std::to_string((y + 4) * module) + "h" + m + "v" + m +
              "h-" + m + "z";
    }
  }
  const std::string size = std::to_string(px);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size + "\" viewBox=\"0 0 " +
         size + " " + size + "\" shape-rendering=\"crispEdges\"><rect width=\"" + size + "\" height=\"" + size +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

asio::awaitable<web::Response> pair_page(context::AppState state, web::Request request) {
  const std::string token = support::random_id::new_uuid();
  pairing::Binding binding = pairing::new_binding();
  pairing::Entry entry{.session_id = {}, .binding = binding.digest};
  auto store = state.cache.set(pairing::entry_key(token), entry, pairing::kPendingTtlSeconds);
  co_await std::move(store);

  const PairTemplate page{request.nonce, qr_svg(std::string(pairing::kQrPrefix) + token), token};
  web::Response res = pages::render_or_500(&context::templates::render_pair, page);
  // The page's token is one-time: no cache may keep it.
  res.set_header("cache-control", "no-store");
  res.add_header("set-cookie", binding_cookie(token, binding.secret, pairing::kPendingTtlSeconds, state.local));
  co_return res;
}

asio::awaitable<web::Response> api_pair_poll(context::AppState state, web::Request request) {
  auto query = web::extract::query<PollQuery>(request);
  if (!query) co_return std::move(query.error());
  const std::string& token = query->token;
  if (!pairing::is_token_shape(token)) co_return web::text(400, "bad token");

  auto read = read_entry(state.cache, token);
  std::optional<pairing::Entry> entry = co_await std::move(read);
  if (!entry) co_return expired();
  // Only the browser that showed the token may learn anything about it:
  // another poll sees what an unknown token gives, and changes nothing.
  const auto secret = request_cookie(request, pairing::binding_cookie_name(token));
  if (!secret || !pairing::binding_matches(entry->binding, *secret)) co_return expired();
  if (entry->pending()) co_return web::json_answer(200, {{"ready", false}});

  auto drop = state.cache.del(pairing::entry_key(token));
  co_await std::move(drop);
  auto load = state.sessions.get(entry->session_id);
  std::optional<UserSession> session = co_await std::move(load);
  if (!session) co_return expired();

  web::Response res = web::json_answer(200, {{"ready", true}});
  res.add_header("set-cookie",
                 context::session_cookie(entry->session_id, state.sessions.lifetime().remaining(*session), state.local));
  // The binding has done its work.
  res.add_header("set-cookie", binding_cookie(token, "", 0, state.local));
  co_return res;
}

asio::awaitable<web::Response> api_mobile_pair(context::AppState state, web::Request request, PhoneSteps steps) {
  auto form = web::extract::form<MobilePairForm>(request);
  if (!form) co_return std::move(form.error());
  const std::string& token = form->token;

  if (!pairing::is_token_shape(token)) co_return web::text(400, "bad token");
  auto read = read_entry(state.cache, token);
  std::optional<pairing::Entry> entry = co_await std::move(read);
  if (!entry || !entry->pending()) co_return web::text(410, "code expiré ou déjà utilisé");

  const auto pass_cookie = context::readable_header(request.headers, "x-pass-cookie");
  if (!pass_cookie || pass_cookie->empty()) co_return web::text(400, "missing X-Pass-Cookie");
  const std::string cookie_header(*pass_cookie);

  auto fetch = context_script(state, cookie_header);
  const std::string script = co_await std::move(fetch);
  // Kept as the sign-in keeps them (the user id in canonical decimal, a
  // group id required), so that one student never has two records.
  auto canonical = pairing::canonical_user_id(pairing::context_value(script, "Op.CurrentUserId"));
  if (!canonical) co_return web::text(401, "invalid VAZU session");
  std::string user_id = std::move(*canonical);
  std::string group_id = pairing::context_value(script, "Op.CurrentGroupId");
  if (group_id.empty()) co_return web::text(401, "invalid VAZU session");

  const std::string& base = state.config->addresses.pass_base;
  velk::session::CookieMap cookies = velk::session::parse_cookie_header(cookie_header);
  std::string asp_token;
  if (steps.open_bridge) {
    velk::session::AuthSession phone(velk::session::AuthSessionInner{cookies, cookie_header, base});
    auto open = steps.open_bridge(state, std::move(phone));
    std::optional<BridgeOpened> opened = co_await std::move(open);
    if (opened) {
      asp_token = std::move(opened->asp_token);
      if (!opened->cookies.empty()) cookies = std::move(opened->cookies);
    }
  }
  velk::session::AuthSessionInner inner{std::move(cookies), {}, base};
  inner.update_cookie_header();

  // The phone's login is its own claim: it only picks the calendar address
  // to look up and is not kept as the student's identity.
  auto lookup = calendar_address(state, steps, form->username.value_or(""), user_id);
  std::string ical_url = co_await std::move(lookup);

  UserSession session;
  session.auth = velk::session::AuthSession(std::move(inner));
  session.asp_token = std::move(asp_token);
  session.user_id = std::move(user_id);
  session.group_id = std::move(group_id);
  session.ical_url = std::move(ical_url);
  session.moodle_token = form->moodle_token.value_or("");
  session.csrf_token = support::random_id::random_uuid_base64();
  session.created_at = velk::session::unix_now();
  const std::string session_id = support::random_id::new_uuid();

  auto keep = state.sessions.set(session_id, session);
  co_await std::move(keep);
  if (steps.refresh_calendar_token) {
    auto rearm = steps.refresh_calendar_token(state, session);
    co_await std::move(rearm);
  }
  entry->session_id = session_id;
  auto attach = state.cache.set(pairing::entry_key(token), *entry, pairing::kPairedTtlSeconds);
  co_await std::move(attach);
  co_return web::json_answer(200, {{"paired", true}});
}

}  // namespace velk::routes::pair

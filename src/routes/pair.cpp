#include "src/routes/pair.hpp"

#include <qrencode.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "src/auth/pairing.hpp"
#include "src/http/client.hpp"
#include "src/context/request_helpers.hpp"
#include "src/support/random_id.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::pair {

namespace asio = boost::asio;
namespace pairing = velk::auth::pairing;
using velk::auth::session::UserSession;

namespace {

constexpr std::string_view kContextPath = "/OpDotNet/Context/context.jsx?appId=0";

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JSON string literal that cannot close the script element around it.
std::string script_string(std::string_view text) {
  std::string quoted = velk_core::json::dump(velk_core::json::Value(std::string(text)));
  std::string out;
  for (char c : quoted) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

std::optional<std::string> request_cookie(const web::Request& request, const std::string& name) {
  auto header = readable_header(request.headers, "cookie");
  if (!header) return std::nullopt;
  auto cookies = velk::auth::parse_cookie_header(*header);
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
  return server_cookie(pairing::binding_cookie_name(token), secret, "/api/pair", "Strict", max_age, local);
}

asio::awaitable<std::optional<pairing::Entry>> read_entry(cache::Cache cache, std::string token) {
  auto read = cache.get<pairing::Entry>(pairing::entry_key(token));
  co_return co_await std::move(read);
}

asio::awaitable<std::string> context_script(AppState state, std::string cookie_header) {
  http::Request req;
  req.method = "GET";
  req.url = state.config.addresses.pass_base + std::string(kContextPath);
  req.headers.emplace_back("Cookie", std::move(cookie_header));
  auto send = state.http.send(std::move(req));
  auto answer = co_await std::move(send);
  if (!answer) co_return std::string();
  co_return std::move(answer->body);
}

// The calendar address of a new session: the hub's answer for the login the
// phone claims, else the feed the student saved.
asio::awaitable<std::string> calendar_address(AppState state, const PhoneSteps& steps, std::string username,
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

std::string qr_svg(std::string_view text) {
  const std::string data(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                  QRcode_free);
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

std::string render_page(std::optional<std::string_view> nonce, std::string_view svg, std::string_view token) {
  const std::string nonce_attr = nonce ? " nonce=\"" + escape_html(*nonce) + "\"" : std::string();
  std::string page;
  page.reserve(4096 + svg.size());
  page += "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\">"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
          "<title>VELK — connexion depuis le téléphone</title>"
          "<link rel=\"icon\" href=\"/static/icons/icon-192.png\">";
  page += "<style" + nonce_attr + ">";
  page += ":root{color-scheme:light dark;--bg:#eeeeee;--surface:#ffffff;--surface-2:#f5f5f5;--border:#c7c7c7;"
          "--text:#424242;--text-muted:#999999;--accent:#009688}"
          "@media (prefers-color-scheme: dark){:root{--bg:#121212;--surface:#1e1e1e;--surface-2:#262626;"
          "--border:#3a3a3a;--text:#e2e2e2;--text-muted:#8c8c8c;--accent:#26a69a}}"
          "*{box-sizing:border-box}"
          "body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',system-ui,sans-serif;background:var(--bg);"
          "color:var(--text);display:flex;align-items:center;justify-content:center;min-height:100vh;margin:0;"
          "padding:20px}"
          ".card{background:var(--surface);border:1px solid var(--border);border-radius:16px;padding:32px;"
          "max-width:420px;width:100%;text-align:center}"
          "h1{color:var(--accent);font-size:2rem;margin:0 0 8px;letter-spacing:1px}"
          ".qr{background:#fff;border-radius:12px;padding:16px;display:inline-block;margin:16px 0}"
          ".qr svg{display:block;width:240px;height:240px}"
          "p{color:var(--text-muted);line-height:1.5}"
          "code{color:var(--accent);font-size:16px;letter-spacing:1px;background:var(--surface-2);padding:4px 8px;"
          "border-radius:6px}"
          "#s{margin-top:12px;font-weight:600;color:var(--accent)}";
  page += "</style></head><body><div class=\"card\"><h1>VELK</h1>"
          "<p>Ouvre VELK sur ton téléphone → <b>Connecter mon PC</b>, puis scanne ce code.<br>"
          "Ton mot de passe reste sur le téléphone.</p><div class=\"qr\">";
  page += svg;  // built here from the token alone
  page += "</div><p style=\"font-size:13px\">Pas de caméra ? Saisis ce code dans l'app :<br><code>";
  page += escape_html(token);
  page += "</code></p><div id=\"s\">En attente du téléphone…</div></div>";
  page += "<script" + nonce_attr + ">";
  page += "const T=" + script_string(token) + ";";
  page += "const S=document.getElementById('s');"
          "function poll(){fetch('/api/pair/poll?token='+encodeURIComponent(T),{credentials:'same-origin'})"
          ".then(function(r){return r.ok?r.json():null}).then(function(j){"
          "if(j&&j.ready===true){S.textContent='Connecté ! Redirection…';location.href='/planning';return}"
          "if(j&&j.expired===true){S.textContent='Code expiré — recharge la page.';return}"
          "setTimeout(poll,2000)}).catch(function(){setTimeout(poll,2000)})}"
          "poll();";
  page += "</script></body></html>\n";
  return page;
}

asio::awaitable<web::Response> pair_page(AppState state, web::Request request) {
  const std::string token = random_id::new_uuid();
  pairing::Binding binding = pairing::new_binding();
  pairing::Entry entry{.session_id = {}, .binding = binding.digest};
  auto store = state.cache.set(pairing::entry_key(token), entry, pairing::kPendingTtlSeconds);
  co_await std::move(store);

  const std::string svg = qr_svg(std::string(pairing::kQrPrefix) + token);
  std::optional<std::string_view> nonce;
  if (request.nonce) nonce = *request.nonce;
  web::Response res = web::html(render_page(nonce, svg, token));
  // The page's token is one-time: no cache may keep it.
  res.set_header("cache-control", "no-store");
  res.add_header("set-cookie", binding_cookie(token, binding.secret, pairing::kPendingTtlSeconds, state.local));
  co_return res;
}

asio::awaitable<web::Response> api_pair_poll(AppState state, web::Request request) {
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
                 session_cookie(entry->session_id, state.sessions.lifetime().remaining(*session), state.local));
  // The binding has done its work.
  res.add_header("set-cookie", binding_cookie(token, "", 0, state.local));
  co_return res;
}

asio::awaitable<web::Response> api_mobile_pair(AppState state, web::Request request, PhoneSteps steps) {
  auto form = web::extract::form<MobilePairForm>(request);
  if (!form) co_return std::move(form.error());
  const std::string& token = form->token;

  if (!pairing::is_token_shape(token)) co_return web::text(400, "bad token");
  auto read = read_entry(state.cache, token);
  std::optional<pairing::Entry> entry = co_await std::move(read);
  if (!entry || !entry->pending()) co_return web::text(410, "code expiré ou déjà utilisé");

  const auto pass_cookie = readable_header(request.headers, "x-pass-cookie");
  if (!pass_cookie || pass_cookie->empty()) co_return web::text(400, "missing X-Pass-Cookie");
  const std::string cookie_header(*pass_cookie);

  auto fetch = context_script(state, cookie_header);
  const std::string script = co_await std::move(fetch);
  std::string user_id = pairing::context_value(script, "Op.CurrentUserId");
  if (!pairing::is_signed_in_user_id(user_id)) co_return web::text(401, "invalid VAZU session");
  std::string group_id = pairing::context_value(script, "Op.CurrentGroupId");

  const std::string& base = state.config.addresses.pass_base;
  velk::auth::CookieMap cookies = velk::auth::parse_cookie_header(cookie_header);
  std::string asp_token;
  if (steps.open_bridge) {
    velk::auth::AuthSession phone(velk::auth::AuthSessionInner{cookies, cookie_header, base});
    auto open = steps.open_bridge(state, std::move(phone));
    std::optional<BridgeOpened> opened = co_await std::move(open);
    if (opened) {
      asp_token = std::move(opened->asp_token);
      if (!opened->cookies.empty()) cookies = std::move(opened->cookies);
    }
  }
  velk::auth::AuthSessionInner inner{std::move(cookies), {}, base};
  inner.update_cookie_header();

  // The phone's login is its own claim: it only picks the calendar address
  // to look up and is not kept as the student's identity.
  auto lookup = calendar_address(state, steps, form->username.value_or(""), user_id);
  std::string ical_url = co_await std::move(lookup);

  UserSession session;
  session.auth = velk::auth::AuthSession(std::move(inner));
  session.asp_token = std::move(asp_token);
  session.user_id = std::move(user_id);
  session.group_id = std::move(group_id);
  session.ical_url = std::move(ical_url);
  session.moodle_token = form->moodle_token.value_or("");
  session.csrf_token = random_id::random_uuid_base64();
  session.created_at = velk::auth::session::unix_now();
  const std::string session_id = random_id::new_uuid();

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

/*
 * Signs a student in to the hub through the school's single sign-on and reads the results of their
 * teaching units, which end up in the cache and as a map of credits by unit code. Control runs
 * from the login walk to the choice of identity provider, the CAS post, the forms that lead back
 * to the hub, and finally a token that authorises the results request. The steps share one cookie
 * jar, so their order matters: each relies on cookies set by the ones before. A failed step gives
 * an empty optional, which ends the sign-in without an exception of its own.
 */
#include "src/modules/hub.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "src/http/body_text.hpp"
#include "src/support/log.hpp"
#include "src/support/secret.hpp"

namespace velk::modules::hub {

namespace asio = boost::asio;
using velk_core::err;
using velk_core::Result;

namespace {

constexpr std::string_view kLog = "velk::modules::hub";
// Counts requests, not redirects: when the twelfth answer is still a redirect, the walk gives up
// without sending a thirteenth.
constexpr int kMaxWalkRequests = 12;
constexpr int kMaxAutoForms = 8;
constexpr std::string_view kLoginApiPath = "/comp2/back/api/login";
// The user id is appended directly, so the trailing slash has to stay.
constexpr std::string_view kResultsPath = "/comp2/back/api/resultat_ue/";
constexpr std::string_view kIdpEntityPath = "/idp/shibboleth";

http::Request json_get(std::string url) {
  http::Request r = get_request(std::move(url));
  r.headers.emplace_back("Accept", "application/json");
  return r;
}

}  // namespace

// --- shared pieces ----------------------------------------------------------

Settings Settings::from(const context::config::Addresses& addresses, http::ClientOptions transport) {
  // A hub address that cannot be parsed leaves hub_host empty. is_on_hub never matches an empty
  // host, so a sign-in with such settings cannot reach its landing page. Fields not set here, such
  // as the budget, keep their defaults.
  Settings s;
  s.hub_base = addresses.hub_base;
  s.hub_host = host_of(addresses.hub_base).value_or("");
  s.hosts = sso_hosts_of(addresses);
  s.idp_entity_id = hub::idp_entity_id(addresses);
  s.transport = std::move(transport);
  return s;
}

// Needs an absolute address with a scheme; a relative one gives none. The port is left out and the
// case folded, so a host written Hub.Example with port 8443 gives hub.example. The host
// comparisons in is_on_hub count on that lower case.
std::optional<std::string> host_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host = velk_core::ascii::to_lower(parsed->host());
  if (host.empty()) return std::nullopt;
  return host;
}

// The hub is not part of these hosts; callers that also accept it pass its host separately as an
// extra one. An address that does not parse leaves an empty host.
auth::shib::SsoHosts sso_hosts_of(const context::config::Addresses& addresses) {
  return auth::shib::SsoHosts{host_of(addresses.cas_base).value_or(""), host_of(addresses.idp_base).value_or("")};
}

// The two parts are joined as they stand, so idp_base must not end with a slash.
std::string idp_entity_id(const context::config::Addresses& addresses) { return addresses.idp_base + std::string(kIdpEntityPath); }

// Counts characters rather than bytes, so a cut never lands inside a multi-byte one: the first 3
// characters of "crédit" take 4 bytes. A text shorter than max_chars comes back whole.
std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < max_chars && at < text.size(); ++n) velk_core::unicode::next(text, at);
  return std::string(text.substr(0, at));
}

// The query and fragment are dropped before the length is applied, because sign-in addresses can
// carry tickets and state there that must not reach the log. An address with neither is kept up to
// max_chars.
std::string loggable_url(std::string_view url, std::size_t max_chars) {
  return first_chars(url.substr(0, url.find_first_of("?#")), max_chars);
}

// Builds two clients over one jar, so a cookie received by either is sent by both. The manual one
// hands redirects back for the caller to read; the other follows them within the sign-on hosts and
// extra_host. The given transport keeps its connection seams, while its agent, cookies, headers
// and timeouts are replaced. No deadline is set here.
SsoClients make_sso_clients(asio::io_context& io, const http::ClientOptions& transport, const auth::shib::SsoHosts& hosts,
                            std::string extra_host) {
  auto jar = std::make_shared<http::CookieJar>();
  http::ClientOptions common = transport;
  common.user_agent = std::string(http::kBrowserUserAgent);
  common.cookies = jar;
  common.https_only = true;
  common.default_headers.clear();
  common.connect_timeout = http::kDefaultConnectTimeout;
  common.total_timeout = http::kDefaultTotalTimeout;
  // The copy has to come before common is moved into the second set of options.
  http::ClientOptions manual = common;
  manual.redirects = http::RedirectPolicy::none();
  http::ClientOptions following = std::move(common);
  following.redirects = auth::shib::sso_redirect_policy(hosts, {std::move(extra_host)});
  return SsoClients{jar, http::Client(io, std::move(manual)), http::Client(io, std::move(following)), std::nullopt};
}

// Without a deadline the request goes out unchanged. With one, its time limit is the smaller of
// the client's own limit and the time left: with 5 s left and a client limit of 20 s it gets 5 s,
// with 40 s left it gets 20 s. Any limit already set on the request is overwritten.
asio::awaitable<Result<http::Response, http::Error>> SsoClients::send(const http::Client& client,
                                                                      http::Request request) const {
  if (deadline) {
    // Rounded up, so that a request cut short ends at the deadline, not before.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) {
      // The request never reaches the client that would wipe its fields, and the form may hold the
      // password, so it is wiped here.
      support::secret::wipe(request.form);
      co_return err(http::Error{http::ErrorKind::Timeout, "operation timed out"});
    }
    auto limit = client.options().total_timeout.value_or(left);
    request.total_timeout = std::min(limit, left);
  }
  auto task = client.send(std::move(request));
  co_return co_await std::move(task);
}

// Sent with the client that does not follow redirects, since the result is the Location itself,
// resolved against the form's action. None when the request fails or the answer gives no usable
// Location.
asio::awaitable<std::optional<std::string>> post_wayf(SsoClients clients, std::string action,
                                                      std::string entity_id) {
  http::Request choice;
  choice.method = "POST";
  choice.url = action;
  choice.form = {{"user_idp", std::move(entity_id)}, {"Select", "Select"}};
  auto task = clients.send(clients.manual, std::move(choice));
  auto answer = co_await std::move(task);
  if (!answer) co_return std::nullopt;
  co_return auth::shib::get_location(answer->headers, action);
}

http::Request get_request(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

namespace {

// The post of the credentials through the CAS login form of `login`; none
// when the page has none, or when its action is not on the CAS host.
std::optional<http::Request> credentials_post(const Page& login, const auth::shib::SsoHosts& hosts,
                                              const auth::CasCredentials& credentials, std::string_view log_module,
                                              std::string_view off_cas) {
  auto form = auth::shib::extract_cas_form(login.body, login.url);
  if (!form) return std::nullopt;
  // This check must stay ahead of the two set_field calls, so that the password is never placed in
  // a form bound for another host.
  if (!auth::shib::is_cas(form->action, hosts)) {
    support::log::warn(log_module, std::string(off_cas));
    return std::nullopt;
  }
  // Room for two more fields, as the page's form may lack both username and password. Growing the
  // vector later would leave a copy of the password in freed memory.
  form->fields.reserve(form->fields.size() + 2);  // no reallocation once the password is in
  auth::shib::set_field(form->fields, "username", credentials.username);
  auth::shib::set_field(form->fields, "password", credentials.password);
  http::Request post;
  post.method = "POST";
  post.url = std::move(form->action);
  // Moved, not copied: the client wipes the fields when the request ends.
  post.form = std::move(form->fields);
  support::secret::wipe(form->fields);
  return post;
}

}  // namespace

// None covers a page without a CAS form, an action off the CAS host and a failed request. The HTTP
// status is not looked at, so a login page shown again also comes back as a Page, and the caller
// must judge it by its address or content. The Page carries the answer's address, which later
// steps compare with the hub's host.
asio::awaitable<std::optional<Page>> post_to_cas(const SsoClients& clients, const auth::shib::SsoHosts& hosts,
                                                 const Page& login, const auth::CasCredentials& credentials,
                                                 std::string_view log_module, std::string_view off_cas,
                                                 std::string_view posting) {
  auto post = credentials_post(login, hosts, credentials, log_module, off_cas);
  if (!post) co_return std::nullopt;
  support::log::info(log_module, std::string(posting));
  auto task = clients.send(clients.following, std::move(*post));
  auto answer = co_await std::move(task);
  if (!answer) co_return std::nullopt;
  co_return Page{answer->url, http::body_text(*answer)};
}

// Follows redirects one request at a time and returns the first answer that is not one, with the
// address that gave it. The walk holds views of its log texts, which must outlive the coroutine.
asio::awaitable<std::optional<Page>> walk_by_hand(SsoClients clients, std::string start, RedirectWalk walk) {
  std::string current = std::move(start);
  for (int made = 0;; ++made) {
    if (made >= walk.max_requests) {
      support::log::warn(walk.log_module, std::string(walk.too_many));
      co_return std::nullopt;
    }
    auto task = clients.send(clients.manual, get_request(current));
    auto answer = co_await std::move(task);
    if (!answer) co_return std::nullopt;
    if (!answer->is_redirect()) co_return Page{std::move(current), http::body_text(*answer)};
    // A relative Location is resolved against the address just requested, so current may only be
    // replaced afterwards.
    auto next = auth::shib::get_location(answer->headers, current);
    if (!next) co_return std::nullopt;
    current = std::move(*next);
    if (!walk.each_hop.empty()) support::log::debug(walk.log_module, std::string(walk.each_hop) + loggable_url(current));
  }
}

// --- the hub ----------------------------------------------------------------

bool is_on_hub(std::string_view url, std::string_view hub_host) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  const std::string host = velk_core::ascii::to_lower(parsed->host());
  if (host.empty() || host != hub_host) return false;
  return !parsed->encoded_path().starts_with("/Shibboleth.sso");
}

asio::awaitable<std::optional<Page>> walk_redirects(SsoClients clients, std::string start) {
  auto walk = walk_by_hand(std::move(clients), std::move(start),
                           {kMaxWalkRequests, kLog, "Hub SSO: trop de redirections", {}});
  co_return co_await std::move(walk);
}

namespace {

// The WAYF choice, when the page offers one, and the walk it leads to.
asio::awaitable<std::optional<Page>> choose_idp(const Settings& settings, const SsoClients& clients, Page page) {
  // A page without this field offers no choice of provider and is passed on unchanged as the login
  // page.
  if (page.body.find("user_idp") == std::string::npos) co_return page;
  auto action = auth::shib::extract_form_action(page.body, page.url);
  if (!action) co_return std::nullopt;
  support::log::debug(kLog, "Hub SSO: POST WAYF");
  auto task = post_wayf(clients, std::move(*action), settings.idp_entity_id);
  auto next = co_await std::move(task);
  if (!next) co_return std::nullopt;
  auto walk = walk_redirects(clients, std::move(*next));
  co_return co_await std::move(walk);
}

// The forms a browser would post by script, until the hub is reached.
asio::awaitable<std::optional<Page>> submit_auto_forms(const Settings& settings, const SsoClients& clients, Page page) {
  for (int i = 0; i < kMaxAutoForms; ++i) {
    if (is_on_hub(page.url, settings.hub_host)) break;
    auto form = auth::shib::extract_auto_form(page.body, page.url);
    if (!form) {
      support::log::warn(kLog, "Hub SSO: bloqué sur " + loggable_url(page.url));
      co_return std::nullopt;
    }
    // The fields carry sign-on data, so the target is checked before anything is sent; only the
    // sign-on hosts and the hub are accepted.
    if (!auth::shib::is_trusted(form->action, settings.hosts, {settings.hub_host})) {
      support::log::warn(kLog, "Hub SSO: formulaire vers un hôte inconnu, abandon");
      co_return std::nullopt;
    }
    form->fields = auth::shib::drop_reject_fields(std::move(form->fields));
    support::log::debug(kLog,
               "Hub SSO step " + std::to_string(i) + ": formulaire vers " + loggable_url(form->action, 80));
    http::Request post;
    post.method = "POST";
    post.url = form->action;
    post.form = std::move(form->fields);
    auto task = clients.send(clients.following, std::move(post));
    auto answer = co_await std::move(task);
    if (!answer) co_return std::nullopt;
    page = Page{answer->url, http::body_text(*answer)};
  }
  // Needed after the loop as well: the page answering the eighth post has not been tested yet.
  if (!is_on_hub(page.url, settings.hub_host)) {
    support::log::warn(kLog, "Hub SSO: jamais revenu sur le hub");
    co_return std::nullopt;
  }
  co_return page;
}

}  // namespace

// The credentials are held by reference across every suspension, so the caller must keep them
// alive until the awaitable has finished.
asio::awaitable<std::optional<std::string>> sign_in(Settings settings, SsoClients clients,
                                                    const auth::CasCredentials& credentials) {
  const std::string login_api = settings.hub_base + std::string(kLoginApiPath);
  auto first_task = clients.send(clients.manual, json_get(login_api));
  auto first = co_await std::move(first_task);
  if (!first) co_return std::nullopt;
  std::optional<std::string> start;
  if (first->is_redirect()) start = auth::shib::get_location(first->headers, login_api);
  // Used when the login address did not redirect, or gave no usable Location: the sign-on is then
  // started directly, with the hub's application as its target.
  if (!start) start = settings.hub_base + "/Shibboleth.sso/Login?target=" + settings.hub_base + "/comp2/";

  auto walk = walk_redirects(clients, std::move(*start));
  auto entry = co_await std::move(walk);
  if (!entry) co_return std::nullopt;
  auto choose = choose_idp(settings, clients, std::move(*entry));
  auto login = co_await std::move(choose);
  if (!login) co_return std::nullopt;
  // The credentials, to a CAS action only.
  auto cas = post_to_cas(clients, settings.hosts, *login, credentials, kLog,
                         "Hub SSO: formulaire de connexion hors du CAS, abandon", "Hub SSO: POST CAS");
  auto after_cas = co_await std::move(cas);
  if (!after_cas) co_return std::nullopt;
  auto forms = submit_auto_forms(settings, clients, std::move(*after_cas));
  auto landing = co_await std::move(forms);
  if (!landing) co_return std::nullopt;

  // The landing page may already contain the token, which saves the second call to the login
  // address.
  if (auto token = velk_core::hub::parse_login_token(landing->body)) co_return std::move(token);

  http::Request ask = json_get(login_api);
  ask.method = "POST";
  ask.headers.emplace_back("X-Requested-With", "XMLHttpRequest");
  // The jar now holds the hub's session cookies, which this call depends on. Redirects are not
  // followed, so that being sent back to the sign-on shows up as a session that was not opened.
  auto ask_task = clients.send(clients.manual, std::move(ask));
  auto answer = co_await std::move(ask_task);
  if (!answer) co_return std::nullopt;
  if (answer->is_redirect()) {
    support::log::warn(kLog, "Hub SSO: session non ouverte après le SAML");
    co_return std::nullopt;
  }
  auto token = velk_core::hub::parse_login_token(http::body_text(*answer));
  if (!token) {
    support::log::warn(kLog, "Hub SSO: pas de jeton dans /api/login", {{"status", std::to_string(answer->status)}});
  }
  co_return std::move(token);
}

namespace {

// Signs in, then reads the results with the token as bearer. None means a failure at some step,
// whereas an empty list is a valid answer without units; refresh_at_login treats the two
// differently.
asio::awaitable<std::optional<std::vector<HubUe>>> fetch_with(Settings settings, SsoClients clients,
                                                              std::string user_id,
                                                              const auth::CasCredentials& credentials) {
  auto signing = sign_in(settings, clients, credentials);
  std::optional<std::string> token = co_await std::move(signing);
  if (!token) co_return std::nullopt;
  http::Request results = json_get(settings.hub_base + std::string(kResultsPath) + user_id);
  results.bearer = std::move(*token);
  support::secret::wipe(*token);
  auto task = clients.send(clients.manual, std::move(results));
  auto answer = co_await std::move(task);
  if (!answer) co_return std::nullopt;
  if (answer->is_redirect()) {
    support::log::warn(kLog, "Hub: resultat_ue renvoie vers la connexion, session perdue");
    co_return std::nullopt;
  }
  auto units = velk_core::hub::parse_ue_results(http::body_text(*answer));
  if (!units) {
    support::log::warn(kLog, "Hub: resultat_ue illisible (HTTP " + std::to_string(answer->status) +
                              "): " + velk_core::hub::debug_string(units.error()));
    co_return std::nullopt;
  }
  co_return std::move(*units);
}

}  // namespace

// Sets no overall deadline, so each request is bounded by its client's own timeout alone. Neither
// reads nor fills the cache.
asio::awaitable<std::optional<std::vector<HubUe>>> fetch_ues(asio::io_context& io, Settings settings,
                                                             std::string user_id,
                                                             const auth::CasCredentials& credentials) {
  SsoClients clients = make_sso_clients(io, settings.transport, settings.hosts, settings.hub_host);
  auto task = fetch_with(std::move(settings), std::move(clients), std::move(user_id), credentials);
  co_return co_await std::move(task);
}

asio::awaitable<std::map<std::string, double>> refresh_at_login(asio::io_context& io, Settings settings,
                                                                 cache::Cache cache, std::string user_id,
                                                                 const auth::CasCredentials& credentials) {
  // The id becomes part of the results address and of the cache key, so an unexpected one stops
  // here, before any request.
  if (!velk_core::hub::is_person_id(user_id)) {
    support::log::warn(kLog, "Hub: identifiant inattendu, rien demandé");
    co_return std::map<std::string, double>{};
  }
  // The budget runs from here; every request of the sign-in is cut short at
  // its end, so nothing of an abandoned sign-in goes on afterwards.
  const auto deadline = Clock::now() + settings.budget;
  SsoClients clients = make_sso_clients(io, settings.transport, settings.hosts, settings.hub_host);
  // Has to be set before the clients are handed on, because the later steps work on copies that
  // carry the deadline with them.
  clients.deadline = deadline;
  // settings is given away here, so its budget and hosts are read above. user_id is copied because
  // the log lines and the cache key still need it.
  auto task = fetch_with(std::move(settings), std::move(clients), user_id, credentials);
  std::optional<std::vector<HubUe>> units = co_await std::move(task);
  if (!units) {
    // Tells a spent budget apart from other failures, which have mostly logged their own reason.
    if (Clock::now() >= deadline) support::log::warn(kLog, "Hub: trop long, abandonné");
    co_return std::map<std::string, double>{};
  }
  // Nothing is stored for an empty list, so units cached by an earlier sign-in stay in place.
  if (units->empty()) {
    support::log::info(kLog, "Hub: aucune UE pour " + user_id);
    co_return std::map<std::string, double>{};
  }
  support::log::info(kLog, "Hub: " + std::to_string(units->size()) + " UE pour " + user_id);
  auto store = cache.set(std::string(kUeKeyPrefix) + user_id, *units, kUeTtlSeconds);
  co_await std::move(store);
  co_return velk_core::hub::ects_by_code(*units);
}

// An empty list counts as nothing cached, so a caller that gets a value can rely on at least one
// unit.
asio::awaitable<std::optional<std::vector<HubUe>>> cached_ues(cache::Cache cache, std::string user_id) {
  auto read = cache.get<std::vector<HubUe>>(std::string(kUeKeyPrefix) + user_id);
  std::optional<std::vector<HubUe>> units = co_await std::move(read);
  if (!units || units->empty()) co_return std::nullopt;
  co_return units;
}

}  // namespace velk::modules::hub

/*
 * Signs a student in to the intranet by playing the browser's part in a SAML exchange, and hands
 * back the cookies that result. `authenticate` builds two clients over one cookie jar, then runs
 * three stages in order: reach the login page, post the credentials, post the forms that follow.
 * The first two stages pass their last page on as a `Landing`, whose address is the base for
 * relative links in its body. The extract functions turn a page into a `Form`, and a failed stage
 * ends the run. The session itself builds up in the jar, which is read once after the last stage.
 */
#include "src/auth/sso.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "src/http/body_text.hpp"
#include "src/http/url.hpp"
#include "src/support/log.hpp"
#include "src/support/secret.hpp"
#include "src/web/message.hpp"

namespace velk::auth {

namespace asio = boost::asio;
namespace html = velk_core::html;
using velk_core::err;
using velk_core::Result;

namespace {

constexpr std::string_view kLog = "velk::auth::sso";
// Counts responses, the first one included, not hops: 19 redirects followed by a page make 20
// responses and succeed, while a twentieth redirect ends in an error.
constexpr int kMaxExaminedResponses = 20;
constexpr int kRedirectingClientMaxRedirects = 20;
// The bounds are both inclusive and continue the step numbers of the log, so 6 to 15 allows ten
// posts.
constexpr int kFirstAutoStep = 6;
constexpr int kLastAutoStep = 15;
constexpr std::string_view kSamlEntryPath = "/OpDotNet/Noyau/Login.aspx?auth=SAMLv2ProviderConfiguration";
constexpr std::string_view kIntranetSessionCookie = "ASP.NET_SessionId";
// Entries must be lower case: they are searched for as substrings of a name that has already been
// lower-cased.
constexpr std::string_view kRejectWords[] = {"reject", "cancel", "deny", "abort", "back"};

constexpr html::LazySelector kPasswordInputSelector{"input[type=password]"};

using velk_core::ascii::to_lower;

// Addresses go to the log without query or fragment: SAML messages, service
// tickets and other tokens travel there.
std::string for_log(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// ["a", "b"]
template <class Names>
std::string name_list(const Names& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += n;
    out += '"';
  }
  out += ']';
  return out;
}

// Gives the names alone for the log, since the values may be tokens. The views point into
// `fields`, which must not change before the list is built.
std::string field_names(const Fields& fields) {
  std::vector<std::string_view> names;
  for (const auto& f : fields) names.push_back(f.first);
  return name_list(names);
}

// Fingerprint of a form for the loop check in `submit_auto_forms`. Sorting makes the page order
// irrelevant, so fields b and a give "a,b". Values are left out, so a form that returns with fresh
// tokens still has the same key.
std::string field_key(const Fields& fields) {
  std::vector<std::string_view> names;
  for (const auto& f : fields) names.push_back(f.first);
  std::sort(names.begin(), names.end());
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// Picks the first form that has a hidden input called exactly `name`; forms without it are passed
// over. Once such a form is found the search is over, so a missing action gives the `no_action`
// error even if a later form would match. The action is returned as written, and callers must
// resolve it against the page address.
Result<Form, AuthError> saml_form(std::string_view page, std::string_view name, std::string_view no_action,
                                  std::string_view none) {
  auto doc = html::Document::parse(page);
  for (const auto& form : shib::forms_of(doc)) {
    Fields fields = shib::hidden_inputs(form, true);
    if (std::none_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; })) continue;
    auto action = form.attr("action");
    if (!action) return err(AuthError::parse(std::string(no_action)));
    return Form{std::string(*action), std::move(fields)};
  }
  return err(AuthError::parse(std::string(none)));
}

// A page after the credentials that still holds the CAS login form with a
// password input: the CAS has refused the credentials.
bool shows_login_form_again(std::string_view page) {
  auto doc = html::Document::parse(page);
  auto form = shib::find_cas_form(doc);
  return form && form->select_first(kPasswordInputSelector).has_value();
}

// Clamped before the narrowing cast, which would otherwise wrap: 70000 becomes 65535 here, not
// 4464.
std::uint16_t status_u16(int status) { return static_cast<std::uint16_t>(std::clamp(status, 0, 65535)); }

// Turns a client failure into an AuthError of kind Http, so that the steps below handle one error
// type. The client is taken by reference and must live until the await ends; the coroutines that
// call this hold it through a shared_ptr.
boost::asio::awaitable<Result<http::Response, AuthError>> send(const http::Client& client, http::Request request) {
  auto task = client.send(std::move(request));
  auto r = co_await std::move(task);
  if (!r) co_return err(AuthError::from_http(std::move(r).error()));
  co_return std::move(*r);
}

http::Request post(std::string url, Fields fields) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.form = std::move(fields);
  return r;
}

}  // namespace

std::string AuthError::display() const {
  switch (kind) {
    case Kind::Http: return "HTTP error: " + http.message;
    case Kind::Parse: return "Parse error: " + text;
    case Kind::Failed: return "Auth failed: " + text;
  }
  // Reached only if `kind` holds a value outside the enum.
  return {};
}

CasCredentials::CasCredentials(std::string u, std::string p) : username(std::move(u)), password(std::move(p)) {}

CasCredentials::CasCredentials(CasCredentials&& other) noexcept
    : username(std::move(other.username)), password(std::move(other.password)) {
  // A short text lives inside the string object itself: moving copies it and
  // leaves the bytes behind in `other`.
  support::secret::wipe(other.username);
  support::secret::wipe(other.password);
}

// The old texts are wiped before the assignment, which may release or reuse their buffers without
// clearing them. The self check is needed because wiping first would destroy the very value being
// assigned.
CasCredentials& CasCredentials::operator=(CasCredentials&& other) noexcept {
  if (this != &other) {
    support::secret::wipe(username);
    support::secret::wipe(password);
    username = std::move(other.username);
    password = std::move(other.password);
    support::secret::wipe(other.username);
    support::secret::wipe(other.password);
  }
  return *this;
}

CasCredentials::~CasCredentials() {
  support::secret::wipe(username);
  support::secret::wipe(password);
}

// Unlike `shib::resolve_url`, this reports a link that cannot be joined as an error instead of
// returning it unchanged. An address that is already absolute passes through untouched. Mind the
// argument order: `http::resolve_url` takes the page first and the reference second.
Result<std::string, AuthError> resolve_url(std::string_view reference, std::string_view page_url) {
  if (shib::is_absolute_http(reference)) return std::string(reference);
  auto joined = http::resolve_url(page_url, reference);
  if (!joined) return err(AuthError::parse("address cannot be joined to its page"));
  return std::move(*joined);
}

Result<Form, AuthError> extract_saml_request_form(std::string_view page) {
  return saml_form(page, "SAMLRequest", "SAML form has no action", "No SAMLRequest form found in HTML");
}

Result<Form, AuthError> extract_saml_response_form(std::string_view page) {
  return saml_form(page, "SAMLResponse", "SAMLResponse form has no action", "No SAMLResponse form found in HTML");
}

Result<Form, AuthError> extract_cas_form(std::string_view page, std::string_view page_url) {
  auto doc = html::Document::parse(page);
  auto form = shib::find_cas_form(doc);
  if (!form) return err(AuthError::parse("No CAS login form found"));
  // A missing action is joined as an empty reference, which by the usual URL rules stands for the
  // page's own address.
  auto action = resolve_url(form->attr("action").value_or(""), page_url);
  if (!action) return err(std::move(action).error());
  Fields fields = shib::hidden_inputs(*form, false);
  // Runs after the hidden inputs are collected, so that an "_eventId" given by the page takes
  // precedence over the default.
  shib::add_default_event(fields);
  return Form{std::move(*action), std::move(fields)};
}

// General reader for pages without a usable SAMLResponse form. It looks at the first form alone
// and takes its named inputs of every type, except submit buttons whose name suggests a refusal.
// The other submit buttons are sent too, since no click tells which one was chosen.
Result<Form, AuthError> extract_form_with_fields(std::string_view page, std::string_view page_url) {
  auto doc = html::Document::parse(page);
  auto form = shib::first_form(doc);
  if (!form) return err(AuthError::parse("No form found in HTML"));
  auto action = resolve_url(form->attr("action").value_or(""), page_url);
  if (!action) return err(std::move(action).error());
  Fields fields;
  for (const auto& input : shib::inputs_of(*form)) {
    auto name = input.attr("name").value_or("");
    if (name.empty()) continue;
    // The word test applies to submit buttons alone: a button "_eventId_Cancel" is dropped, but a
    // hidden "callback" stays although it contains "back".
    if (to_lower(input.attr("type").value_or("")) == "submit") {
      const std::string lower = to_lower(name);
      if (std::any_of(std::begin(kRejectWords), std::end(kRejectWords),
                      [&](std::string_view w) { return lower.find(w) != std::string::npos; })) {
        support::log::debug(kLog, "Skipping reject submit button: " + std::string(name));
        continue;
      }
    }
    // An input whose name was seen before overwrites the earlier value and keeps the earlier
    // position.
    shib::set_field(fields, name, input.attr("value").value_or(""));
  }
  support::log::debug(kLog, "Extracted form: action=" + for_log(*action) + ", fields=" + field_names(fields));
  return Form{std::move(*action), std::move(fields)};
}

asio::awaitable<Result<Landing, AuthError>> follow_redirects_manual(std::shared_ptr<const http::Client> client,
                                                                    http::Response response, std::string url) {
  std::string current = std::move(url);
  for (int examined = 0;; ++examined) {
    // Tested before the status, so the answer to the twentieth hop is refused whatever it holds.
    // This bounds a server that redirects in circles.
    if (examined >= kMaxExaminedResponses) co_return err(AuthError::parse("Too many redirects"));
    if (response.status < 300 || response.status > 399) break;
    auto location = response.header("location");
    // A Location that fails the header text test is treated like an absent one and gives the same
    // message.
    if (!location || !web::is_header_text(*location)) {
      co_return err(AuthError::parse("Redirect " + std::to_string(response.status) + " without Location header"));
    }
    auto next = resolve_url(*location, current);
    if (!next) co_return err(std::move(next).error());
    support::log::debug(kLog, "  -> Redirect " + std::to_string(response.status) + " to " + for_log(*next));
    http::Request hop;
    // Copied, not moved, because the address is needed again after the request as the base for the
    // next hop.
    hop.url = *next;
    auto task = send(*client, std::move(hop));
    auto answer = co_await std::move(task);
    if (!answer) co_return err(std::move(answer).error());
    current = std::move(*next);
    response = std::move(*answer);
  }
  co_return Landing{response.url, status_u16(response.status), http::body_text(response)};
}

namespace {

using Clients = std::shared_ptr<const http::Client>;

// Steps 1 to 3: the front page (for its cookies), the SAML request through
// the service provider's redirects, and its post to the identity provider,
// which leads to the CAS login page.
asio::awaitable<Result<Landing, AuthError>> reach_login_page(Clients manual, std::string base) {
  support::log::info(kLog, "Step 1: GET " + for_log(base));
  http::Request front;
  front.url = base;
  auto front_task = send(*manual, std::move(front));
  auto front_answer = co_await std::move(front_task);
  if (!front_answer) co_return err(std::move(front_answer).error());
  // The status is logged but decides nothing, and a redirect is not followed here: this request
  // matters for the cookies it leaves in the jar.
  support::log::debug(kLog, "Step 1 status: " + http::status_line(front_answer->status));

  // Relies on `base` having no trailing slash, as the path brings its own.
  const std::string entry = base + std::string(kSamlEntryPath);
  support::log::info(kLog, "Step 2: GET " + for_log(entry));
  http::Request entry_request;
  entry_request.url = entry;
  auto entry_task = send(*manual, std::move(entry_request));
  auto entry_answer = co_await std::move(entry_task);
  if (!entry_answer) co_return err(std::move(entry_answer).error());
  support::log::debug(kLog, "Step 2 status: " + http::status_line(entry_answer->status));
  // The entry address goes along because the first Location may be relative to it.
  auto walk2 = follow_redirects_manual(manual, std::move(*entry_answer), entry);
  auto landed2 = co_await std::move(walk2);
  if (!landed2) co_return err(std::move(landed2).error());
  support::log::info(kLog, "Step 2 landed on: " + for_log(landed2->url) + " (status " + std::to_string(landed2->status) + ")");

  // A relative action is resolved against the page, as a browser does.
  auto saml_request = extract_saml_request_form(landed2->body);
  if (!saml_request) co_return err(std::move(saml_request).error());
  auto idp_action = resolve_url(saml_request->action, landed2->url);
  if (!idp_action) co_return err(std::move(idp_action).error());
  support::log::info(kLog, "Step 3: POST SAMLRequest to IdP: " + for_log(*idp_action) + " (" +
                            std::to_string(saml_request->fields.size()) + " fields)");
  // The fields are moved out but the address is copied, as the redirect walk below starts from it.
  auto idp_task = send(*manual, post(*idp_action, std::move(saml_request->fields)));
  auto idp_answer = co_await std::move(idp_task);
  if (!idp_answer) co_return err(std::move(idp_answer).error());
  support::log::debug(kLog, "Step 3 status: " + http::status_line(idp_answer->status));
  auto walk3 = follow_redirects_manual(manual, std::move(*idp_answer), *idp_action);
  auto landed3 = co_await std::move(walk3);
  if (!landed3) co_return err(std::move(landed3).error());
  support::log::info(kLog, "Step 3 landed on: " + for_log(landed3->url) + " (status " + std::to_string(landed3->status) + ")");
  co_return std::move(*landed3);
}

// Steps 4 and 5: the credentials, only ever to an https action on the CAS
// host, and the page they lead to.
asio::awaitable<Result<Landing, AuthError>> post_credentials(Clients redirecting, Landing login_page,
                                                             shib::SsoHosts hosts,
                                                             const CasCredentials& credentials) {
  auto cas = extract_cas_form(login_page.body, login_page.url);
  if (!cas) co_return err(std::move(cas).error());
  // Checks the resolved action, since a relative one has no host of its own. It must stay ahead of
  // the two `set_field` calls: a page that posts elsewhere then fails before the password enters
  // the form.
  if (!shib::is_cas(cas->action, hosts)) {
    co_return err(AuthError::failed("CAS login form does not post to the CAS host over https"));
  }
  // Room for the user name and the password: 4 hidden fields reserve 6 places. If the vector grew
  // instead, its old block would be released with the bytes of a short password still in it.
  cas->fields.reserve(cas->fields.size() + 2);  // no reallocation once the password is in
  shib::set_field(cas->fields, "username", credentials.username);
  shib::set_field(cas->fields, "password", credentials.password);
  support::log::info(kLog, "Step 4: POST credentials to CAS: " + for_log(cas->action) + " (" +
                            std::to_string(cas->fields.size()) + " fields)");
  // The client takes the fields and wipes its copies when the request ends.
  auto cas_task = send(*redirecting, post(cas->action, std::move(cas->fields)));
  // The call above has already moved the fields into the request, although nothing is sent until
  // the await. This clears what the move left behind, and doing it before the await keeps those
  // bytes from lingering for the length of the request.
  support::secret::wipe(cas->fields);
  auto cas_answer = co_await std::move(cas_task);
  if (!cas_answer) co_return err(std::move(cas_answer).error());

  Landing page{cas_answer->url, status_u16(cas_answer->status), http::body_text(*cas_answer)};
  support::log::info(kLog, "Step 5 landed on: " + for_log(page.url) + " (status " + http::status_line(cas_answer->status) + ")");
  co_return page;
}

// Steps 6 to 15: the forms a browser would post by script, until a page has
// none, the same form comes back, or ten have been posted.
asio::awaitable<Result<velk_core::Unit, AuthError>> submit_auto_forms(Clients redirecting, Landing page) {
  std::string last_action;
  std::string last_key;
  for (int n = kFirstAutoStep; n <= kLastAutoStep; ++n) {
    // Must precede the form readers, because the general one would take the login form for an
    // ordinary form and post it back. It runs on every round, so a login form that turns up after
    // a later step is reported as well.
    if (shows_login_form_again(page.body)) {
      co_return err(AuthError::failed("CAS login form shown again after the credentials: wrong credentials"));
    }
    std::optional<Form> form;
    // The SAMLResponse form is preferred wherever it stands in the page. If there is none, or its
    // action cannot be resolved, the general reader below gets its turn.
    if (auto saml = extract_saml_response_form(page.body)) {
      auto action = resolve_url(saml->action, page.url);
      if (action) form = Form{std::move(*action), std::move(saml->fields)};
    }
    if (!form) {
      if (auto any = extract_form_with_fields(page.body, page.url)) form = std::move(*any);
    }
    // A form without any field to send counts as no form. This is the normal end of the chain and
    // not an error; whether the sign-on worked is judged later from the cookies.
    if (!form || form->fields.empty()) {
      support::log::debug(kLog, "Step " + std::to_string(n) + ": No more auto-submit forms found");
      break;
    }
    std::string key = field_key(form->fields);
    // Compares with the previous post only, and needs both parts to match. Actions "/flow?s=1" and
    // "/flow?s=2" differ, so a multi-page flow with equal field names goes on. A repeat ends the
    // loop without an error.
    if (form->action == last_action && key == last_key) {
      support::log::warn(kLog,
                "Step " + std::to_string(n) + ": Loop detected (same action + fields), breaking. Fields: " + key);
      break;
    }
    last_action = form->action;
    last_key = key;
    support::log::info(kLog, "Step " + std::to_string(n) + ": Auto-submit form to " + for_log(form->action) + " (" +
                              std::to_string(form->fields.size()) + " fields: " + field_names(form->fields) + ")");
    auto step_task = send(*redirecting, post(form->action, std::move(form->fields)));
    auto step_answer = co_await std::move(step_task);
    if (!step_answer) co_return err(std::move(step_answer).error());
    page = Landing{step_answer->url, status_u16(step_answer->status), http::body_text(*step_answer)};
    support::log::info(kLog, "Step " + std::to_string(n) + " landed on: " + for_log(page.url) + " (status " +
                              http::status_line(step_answer->status) + ")");
  }
  // Also reached after the tenth post, whose answer is not examined for further forms.
  co_return velk_core::Unit{};
}

// The cookies the jar would send to the intranet.
Result<SignOnCookies, AuthError> intranet_cookies(const http::CookieJar& jar, const std::string& base) {
  std::string header = jar.header_for(base);
  // A header that fails the text test is emptied, so it ends in the "No session cookies" error
  // below.
  if (!web::is_header_text(header)) header.clear();
  SignOnCookies out;
  std::size_t start = 0;
  // Splits the header at ";" and each piece at its first "=", so "a=1; b=x=y" gives a -> "1" and b
  // -> "x=y". Pieces without "=" are skipped, and a repeated name keeps its last value. After the
  // final piece `start` is size + 1, which ends the loop.
  while (start < header.size()) {
    auto end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string_view item = velk_core::unicode::trim(std::string_view(header).substr(start, end - start));
    start = end + 1;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    out.cookies.insert_or_assign(std::string(velk_core::unicode::trim(item.substr(0, eq))),
                                 std::string(velk_core::unicode::trim(item.substr(eq + 1))));
  }
  if (out.cookies.empty()) return err(AuthError::failed("No session cookies obtained after auth flow"));
  std::vector<std::string> names;
  for (const auto& [name, value] : out.cookies) {
    names.push_back(name);
    if (!out.cookie_header_str.empty()) out.cookie_header_str += "; ";
    // Rebuilt from the map instead of reusing the jar's header, so that text and map hold the same
    // pairs, each name once.
    out.cookie_header_str += name + "=" + value;
  }
  // A missing session cookie is only logged; any other cookie is enough for the sign-on to be
  // returned as a success.
  if (!out.cookies.contains(std::string(kIntranetSessionCookie))) {
    support::log::warn(kLog, "No ASP.NET_SessionId cookie found, auth may have failed. Cookies: " + name_list(names));
  }
  support::log::info(kLog, "Auth successful, got " + std::to_string(out.cookies.size()) + " cookies: " + name_list(names));
  out.base_url = base;
  return out;
}

// The jar is kept beside the clients because `authenticate` reads it when they are done.
struct SignOnClients {
  std::shared_ptr<http::CookieJar> jar;
  Clients manual;
  Clients redirecting;
};

// One fresh jar shared by a client that never follows redirects and one that
// follows up to 20; both https only, redirects included.
SignOnClients make_clients(asio::io_context& io, http::ClientOptions transport) {
  SignOnClients out;
  out.jar = std::make_shared<http::CookieJar>();
  // The caller's options come first and are then overwritten, so `transport` cannot loosen the
  // https rule or bring its own jar or headers.
  http::ClientOptions common = std::move(transport);
  common.user_agent = std::string(http::kBrowserUserAgent);
  common.cookies = out.jar;
  common.https_only = true;
  common.default_headers.clear();
  // This copy must be made before `common` is moved from below. Both option sets hold the same jar
  // pointer, so cookies set through one client are sent by the other.
  http::ClientOptions manual_options = common;
  manual_options.redirects = http::RedirectPolicy::none();
  http::ClientOptions redirecting_options = std::move(common);
  redirecting_options.redirects = http::RedirectPolicy::limited(kRedirectingClientMaxRedirects);
  out.manual = std::make_shared<const http::Client>(io, std::move(manual_options));
  out.redirecting = std::make_shared<const http::Client>(io, std::move(redirecting_options));
  return out;
}

}  // namespace

// `where` and `credentials` are references kept across every await, so the caller must keep both
// alive until the coroutine finishes.
asio::awaitable<Result<SignOnCookies, AuthError>> authenticate(asio::io_context& io, const SignOnAddresses& where,
                                                               const CasCredentials& credentials,
                                                               http::ClientOptions transport) {
  SignOnClients clients = make_clients(io, std::move(transport));
  auto manual = clients.manual;
  auto redirecting = clients.redirecting;
  auto jar = clients.jar;

  auto reach = reach_login_page(manual, where.intranet);
  auto login_page = co_await std::move(reach);
  if (!login_page) co_return err(std::move(login_page).error());
  auto credentials_step = post_credentials(redirecting, std::move(*login_page), where.hosts, credentials);
  auto after_credentials = co_await std::move(credentials_step);
  if (!after_credentials) co_return err(std::move(after_credentials).error());
  auto forms = submit_auto_forms(redirecting, std::move(*after_credentials));
  auto submitted = co_await std::move(forms);
  if (!submitted) co_return err(std::move(submitted).error());
  // Read last, because any of the steps may have added or replaced cookies.
  co_return intranet_cookies(*jar, where.intranet);
}

}  // namespace velk::auth

/*
 * Signs in to Moodle by replaying a browser's path: the launch page, the Shibboleth entry, the
 * WAYF choice, the CAS login, then the forms that lead back to Moodle, where the launch page is
 * opened again for the token. sign_in drives these steps and looks for the token wherever it can
 * surface: a Location header, an error message, a page or its script. Whatever is found goes
 * through decode_moodle_token. Apart from that, student_courses looks in the cache first and falls
 * back on read_moodle_courses, which trades the stored token for a user id, then for the courses.
 */
#include "src/modules/moodle.hpp"

#include <limits>

#include <sodium.h>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "src/context/app_state.hpp"
#include "src/http/body_text.hpp"
#include "src/support/log.hpp"
#include "src/modules/hub.hpp"
#include "src/support/secret.hpp"
#include "src/web/message.hpp"

namespace velk::modules::moodle {

namespace asio = boost::asio;
namespace json = velk_core::json;
using hub::first_chars;
using hub::get_request;
using hub::loggable_url;
using hub::Page;
using hub::SsoClients;

namespace {

constexpr std::string_view kLog = "velk::modules::moodle";
constexpr int kMaxWalkRequests = 10;
// The form loop counts from 9 to 15, so it submits seven forms at most. The numbers also appear in
// the log lines.
constexpr int kFirstFormStep = 9;
constexpr int kLastFormStep = 15;
// A shorter run is not tried as a token, so a stray "token=abc" in a page gives none.
constexpr std::size_t kMinBodyTokenRun = 21;
constexpr std::size_t kMinScriptTokenRun = 21;
constexpr std::string_view kLaunchScheme = "moodlemobile://";
constexpr std::string_view kLaunchPrefix = "moodlemobile://token=";
constexpr std::string_view kTokenKey = "token=";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again. `from` must
  // not be empty: it would match at every position and the loop would not end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// "=" passes at any position, since the decoder is the one that judges the padding. An empty text
// passes too.
bool in_alphabet(std::string_view text, bool url_safe) {
  for (char c : text) {
    const bool letter_or_digit = velk_core::ascii::is_alnum(c);
    const bool extra = url_safe ? (c == '-' || c == '_') : (c == '+' || c == '/');
    if (!letter_or_digit && !extra && c != '=') return false;
  }
  return true;
}

// Canonical padded base64 in one alphabet. libsodium takes every byte from
// 0x80 up for a digit, so only the alphabet itself may reach it.
std::optional<std::string> base64(std::string_view text, bool url_safe) {
  if (!in_alphabet(text, url_safe)) return std::nullopt;
  // Four characters give three bytes, and the extra three cover an incomplete last group: 10
  // characters reserve 9 bytes and can fill 7 at most.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const int variant = url_safe ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_ORIGINAL;
  // With no characters to ignore and no end pointer, libsodium fails on anything left unread
  // instead of returning the part it could decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, variant) != 0) {
    // A failed decode may have left part of a token in the buffer.
    support::secret::wipe(out);
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The run of `text` from `from` up to the first of `stops`, or to the end.
std::string_view run_from(std::string_view text, std::size_t from, std::string_view stops) {
  // `from` must not be past the end of `text`, or substr throws. When no stop is found, the second
  // substr gets npos and keeps the whole rest.
  std::string_view rest = text.substr(from);
  return rest.substr(0, rest.find_first_of(stops));
}

// Looks at the first `marker` only: if its run is too short or does not decode, later ones are not
// tried.
std::optional<std::string> token_after(std::string_view text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // An array without a terminating zero, so that its size is exactly the number of stops. The
  // stops cover the end of a query value, of a quoted attribute and of an escaped script string.
  static constexpr char kStops[] = {' ', '"', '&', '\'', '<', '\\'};
  std::string_view run = run_from(text, at + marker.size(), std::string_view(kStops, sizeof kStops));
  if (run.size() < kMinBodyTokenRun) return std::nullopt;
  return decode_moodle_token(run);
}

// A launch address fit for a log line: the token is left out.
std::string without_token(std::string_view url) {
  auto at = url.find(kTokenKey);
  if (at == std::string_view::npos) return first_chars(url, 100);
  return first_chars(url.substr(0, at + kTokenKey.size()), 100) + "…";
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The Location of a 3xx answer, when it is made of printable ASCII.
std::optional<std::string_view> raw_location(const http::Response& answer) {
  if (!answer.is_redirect()) return std::nullopt;
  auto location = answer.header("location");
  if (!location || !web::is_header_text(*location)) return std::nullopt;
  return location;
}

// A token handed over in the Location of a 3xx answer.
std::optional<std::string> token_in_location(const http::Response& answer) {
  auto location = raw_location(answer);
  // Either mark is enough to go and look. A launch address without "token=" still gives none,
  // because the extraction needs that key.
  if (!location || (!contains(*location, kLaunchScheme) && !contains(*location, kTokenKey))) return std::nullopt;
  support::log::info(kLog, "Moodle SSO: caught token redirect");
  return extract_token_from_body(*location);
}

// `answered` separates a request that failed from a page that held no token, which sign_in reports
// differently. `body_bytes` only serves that log line.
struct LaunchRead {
  bool answered = false;
  std::optional<std::string> token;
  std::size_t body_bytes = 0;
};

// The launch page once signed in: the token, in a redirect to the launch
// address or in the page itself.
asio::awaitable<LaunchRead> read_launch(const Settings& settings, const SsoClients& clients) {
  auto task = clients.send(clients.following, get_request(launch_url(settings.moodle_base)));
  auto answer = co_await std::move(task);
  if (!answer) co_return LaunchRead{};
  // The redirect is looked at first. The body is searched only when the Location gave no token.
  LaunchRead out{true, token_in_location(*answer), answer->body.size()};
  if (out.token) co_return out;
  const std::string body = http::body_text(*answer);
  out.token = extract_token_from_body(body);
  // The general search stops at the first "token=" it meets, so the script search gets its own try
  // at the same body.
  if (!out.token) out.token = extract_token_from_launch_js(body);
  co_return out;
}

// Steps 0 to 3 and the walk: the launch cookie, the Shibboleth entry, the
// WAYF choice and the redirects to the CAS login page.
asio::awaitable<std::optional<Page>> reach_login_page(const Settings& settings, const SsoClients& clients) {
  support::log::info(kLog, "Moodle SSO: step 0 - GET launch.php (set cookie)");
  // Only a missing answer stops the walk here: the status and the body are not looked at, as the
  // request is made for its cookie.
  auto launch_task = clients.send(clients.manual, get_request(launch_url(settings.moodle_base)));
  auto launch = co_await std::move(launch_task);
  if (!launch) co_return std::nullopt;
  support::log::debug(kLog, "Moodle SSO: step 0 - tool_mobile_launch cookie set");

  support::log::info(kLog, "Moodle SSO: step 1 - GET shibboleth/index.php");
  auto entry_task = clients.send(clients.manual, get_request(settings.moodle_base + "/auth/shibboleth/index.php"));
  auto entry = co_await std::move(entry_task);
  if (!entry) co_return std::nullopt;
  // The entry has to answer with a Location. Without one there is no WAYF to go to and the sign-in
  // ends.
  auto wayf = auth::shib::get_location(entry->headers, settings.moodle_base);
  if (!wayf) co_return std::nullopt;

  support::log::debug(kLog, "Moodle SSO: step 2 - GET WAYF");
  auto wayf_task = clients.send(clients.manual, get_request(*wayf));
  auto wayf_answer = co_await std::move(wayf_task);
  if (!wayf_answer) co_return std::nullopt;
  // The page's links are read against the address that gave the page, the
  // extra hop's when there was one, as a browser reads them.
  std::string page_url = *wayf;
  // One extra hop is followed by hand, and the answer is replaced with the hop's, so that the form
  // below is read from the page finally reached.
  if (wayf_answer->is_redirect()) {
    auto hop = auth::shib::get_location(wayf_answer->headers, *wayf);
    if (!hop) co_return std::nullopt;
    auto hop_task = clients.send(clients.manual, get_request(*hop));
    wayf_answer = co_await std::move(hop_task);
    if (!wayf_answer) co_return std::nullopt;
    page_url = std::move(*hop);
  }
  auto action = auth::shib::extract_form_action(http::body_text(*wayf_answer), page_url);
  if (!action) co_return std::nullopt;

  support::log::debug(kLog, "Moodle SSO: step 3 - POST WAYF to select IdP");
  auto choice_task = hub::post_wayf(clients, std::move(*action), settings.idp_entity_id);
  auto current = co_await std::move(choice_task);
  if (!current) co_return std::nullopt;

  support::log::debug(kLog, "Moodle SSO: following redirects to CAS...");
  // Starts from the answer to the WAYF choice. The limit keeps a redirect loop from running on.
  auto walk = hub::walk_by_hand(clients, std::move(*current),
                                {kMaxWalkRequests, kLog, "Moodle SSO: too many redirects",
                                 "Moodle SSO: redirect to "});
  co_return co_await std::move(walk);
}

// Step 9: the credentials, to a CAS action only.
asio::awaitable<std::optional<Page>> post_credentials(const Settings& settings, const SsoClients& clients,
                                                      const Page& login, const auth::CasCredentials& credentials) {
  auto posting = hub::post_to_cas(clients, settings.hosts, login, credentials, kLog,
                                  "Moodle SSO: login form outside the CAS, giving up",
                                  "Moodle SSO: POST CAS credentials");
  auto page = co_await std::move(posting);
  if (page) support::log::info(kLog, "Moodle SSO: after CAS, landed on " + loggable_url(page->url));
  co_return page;
}

// The Shibboleth.sso addresses are on the Moodle host too, but belong to the exchange that is
// still under way. A page at "/Shibboleth.sso/SAML2/POST" therefore does not count as signed in.
bool signed_in_at(const Settings& settings, std::string_view url) {
  return contains(url, settings.moodle_host) && !contains(url, "Shibboleth.sso");
}

// The settings and clients are taken by value and live in the coroutine. `credentials` is a
// reference, so the caller must keep it alive until the result is in.
asio::awaitable<std::optional<std::string>> sign_in(Settings settings, SsoClients clients,
                                                    const auth::CasCredentials& credentials) {
  auto reach = reach_login_page(settings, clients);
  auto login = co_await std::move(reach);
  if (!login) co_return std::nullopt;
  auto cas = post_credentials(settings, clients, *login, credentials);
  auto landed = co_await std::move(cas);
  if (!landed) co_return std::nullopt;
  Page page = std::move(*landed);

  // Each turn first tests the page reached so far, then submits its form. If the form of step 9
  // lands on Moodle, the launch page is read at the start of step 10.
  for (int n = kFirstFormStep; n <= kLastFormStep; ++n) {
    const std::string step = std::to_string(n);
    if (signed_in_at(settings, page.url)) {
      support::log::info(kLog, "Moodle SSO: authenticated on Moodle at step " + step);
      auto read = read_launch(settings, clients);
      LaunchRead launch = co_await std::move(read);
      if (launch.answered && !launch.token) {
        support::log::warn(kLog, "Moodle SSO: on launch.php but couldn't extract token (body: " +
                                  std::to_string(launch.body_bytes) + " chars)");
      }
      // Ends the sign-in with or without a token: once signed in, no further form would help.
      co_return std::move(launch.token);
    }
    auto form = auth::shib::extract_auto_form(page.body, page.url);
    // A page with no form to submit is not yet a failure, as the test after the loop may still
    // accept it.
    if (!form) break;
    form->fields = auth::shib::drop_reject_fields(std::move(form->fields));
    // The action comes from the page, so it is compared with the known hosts before the fields are
    // sent to it.
    if (!auth::shib::is_trusted(form->action, settings.hosts, {settings.moodle_host})) {
      support::log::warn(kLog, "Moodle SSO step " + step + ": form to an unknown host, giving up");
      co_return std::nullopt;
    }
    support::log::debug(kLog, "Moodle SSO step " + step + ": submit form to " + loggable_url(form->action, 80));
    http::Request post;
    post.method = "POST";
    post.url = form->action;
    post.form = std::move(form->fields);
    auto task = clients.send(clients.following, std::move(post));
    auto answer = co_await std::move(task);
    if (!answer) {
      // A redirect to the launch scheme can surface as a failed request whose message quotes the
      // address, so the token is looked for here before the step is given up.
      const std::string& text = answer.error().message;
      if (contains(text, kLaunchScheme)) {
        if (auto token = extract_token_from_body(text)) co_return token;
      }
      // The message may hold a launch address whose token could not be read, so it is shortened
      // before logging.
      support::log::warn(kLog, "Moodle SSO step " + step + ": POST failed: " + without_token(text));
      co_return std::nullopt;
    }
    // Tested before `page` is replaced, because the page keeps only the address and the body, not
    // the headers.
    if (auto token = token_in_location(*answer)) co_return token;
    page = Page{answer->url, http::body_text(*answer)};
    support::log::info(kLog, "Moodle SSO step " + step + ": landed on " + loggable_url(page.url));
  }

  // Wider than the test in the loop: a Shibboleth.sso address is accepted too. This is also where
  // a page reached by the form of step 15 gets its turn, since the loop has ended by then.
  if (contains(page.url, settings.moodle_host)) {
    auto read = read_launch(settings, clients);
    LaunchRead launch = co_await std::move(read);
    if (!launch.answered) co_return std::nullopt;
    // An answer without a token goes on to the final warning, which names the address reached.
    if (launch.token) co_return std::move(launch.token);
  }
  support::log::warn(kLog, "Moodle SSO: failed. Final URL: " + loggable_url(page.url));
  co_return std::nullopt;
}

// A REST call's address; `arguments` go between the function and the format.
std::string web_service(std::string_view moodle_base, std::string_view token, std::string_view call,
                        std::string_view arguments = {}) {
  std::string url(moodle_base);
  url += "/webservice/rest/server.php?wstoken=";
  url += token;
  url += "&wsfunction=";
  url += call;
  // Added as it stands, so it has to begin with "&" and be encoded already, as in "&userid=42".
  url += arguments;
  url += "&moodlewsrestformat=json";
  return url;
}

}  // namespace

Settings Settings::from(const context::config::Addresses& addresses, http::ClientOptions transport) {
  Settings s;
  s.moodle_base = addresses.moodle_base;
  // Derived from the same address as the base, so the host that sign_in looks for follows a change
  // in the configuration.
  s.moodle_host = hub::host_of(addresses.moodle_base).value_or("");
  s.hosts = hub::sso_hosts_of(addresses);
  s.idp_entity_id = hub::idp_entity_id(addresses);
  s.transport = std::move(transport);
  return s;
}

// The `urlscheme` value makes the launch address begin with kLaunchScheme, so the two must change
// together.
std::string launch_url(std::string_view moodle_base) {
  return std::string(moodle_base) +
         "/admin/tool/mobile/launch.php?service=moodle_mobile_app&passport=98765&urlscheme=moodlemobile";
}

asio::awaitable<std::optional<std::string>> get_token(asio::io_context& io, Settings settings,
                                                      const auth::CasCredentials& credentials) {
  // The clients are built first because the next line moves `settings` away.
  SsoClients clients = hub::make_sso_clients(io, settings.transport, settings.hosts, settings.moodle_host);
  auto task = sign_in(std::move(settings), std::move(clients), credentials);
  co_return co_await std::move(task);
}

// For example "c2lnOjo6YWJj/" loses its last slash, decodes to "sig:::abc" and gives "abc". None
// when the text is not base64, not UTF-8, has no ":::" or has nothing after the first one.
std::optional<std::string> decode_moodle_token(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string b64(text);
  replace_all(b64, "%3D", "=");
  // Done after the trailing slashes are removed, so a final slash written as "%2F" is kept as part
  // of the base64.
  replace_all(b64, "%2F", "/");
  replace_all(b64, "%2B", "+");
  // Tries the text as standard base64, then in the URL-safe alphabet, then as standard base64 with
  // the padding restored: the 11 characters "c2lnOjo6YWI" get one "=" to reach 12.
  auto decoded = base64(b64, false);
  if (!decoded) decoded = base64(b64, true);
  if (!decoded) {
    std::string padded = b64;
    while (padded.size() % 4 != 0) padded += '=';
    decoded = base64(padded, false);
    support::secret::wipe(padded);
  }
  // Wiped before the first return, so that failure and success both clear the working copy.
  support::secret::wipe(b64);
  if (!decoded) return std::nullopt;
  std::optional<std::string> token;
  if (velk_core::unicode::is_valid_utf8(*decoded)) {
    auto first = decoded->find(":::");
    if (first != std::string::npos) {
      // In "sig:::abc:::xyz" the first separator is at 3, the rest is "abc:::xyz" and the part
      // kept is "abc". Without a second separator, the whole rest is kept.
      std::string_view rest = std::string_view(*decoded).substr(first + 3);
      std::string_view second = rest.substr(0, rest.find(":::"));
      if (!second.empty()) token = std::string(second);
    }
  }
  // `rest` and `second` were views into this text, so the token had to be copied out before the
  // wipe.
  support::secret::wipe(*decoded);
  if (token) support::log::info(kLog, "Moodle SSO: decoded token successfully!");
  return token;
}

std::optional<std::string> extract_token_from_body(std::string_view text) {
  // The full launch prefix goes first, so that an unrelated "token=" earlier in the text does not
  // win over it.
  if (auto token = token_after(text, kLaunchPrefix)) return token;
  return token_after(text, kTokenKey);
}

std::optional<std::string> extract_token_from_launch_js(std::string_view page) {
  // The scheme is matched in any letter case. An address found without "token=" leads to the
  // second search below, while one that has it settles the result, even if it does not decode.
  auto at = velk_core::ascii::ifind(page, kLaunchScheme);
  if (at != std::string_view::npos) {
    std::string_view url = run_from(page, at, " \"\n'<");
    support::log::info(kLog, "Moodle SSO: found moodlemobile URL: " + without_token(url));
    auto key = url.find(kTokenKey);
    if (key != std::string_view::npos) return decode_moodle_token(url.substr(key + kTokenKey.size()));
  }
  // Accepts any scheme before "://token=", for an address whose scheme is not the expected one.
  constexpr std::string_view kMarker = "://token=";
  auto marker = page.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view run = run_from(page, marker + kMarker.size(), " \"'<\\\n");
  // The minimum length applies to this looser match only. The launch address above is decoded
  // whatever its length.
  if (run.size() < kMinScriptTokenRun) return std::nullopt;
  support::log::info(kLog, "Moodle SSO: found token string");
  return decode_moodle_token(run);
}

asio::awaitable<std::optional<std::int64_t>> get_user_id(http::Client client, std::string moodle_base,
                                                         std::string token) {
  auto task = client.send(get_request(web_service(moodle_base, token, "core_webservice_get_site_info")));
  // The request was built with its own copy of the token, so this one can be cleared before the
  // wait.
  support::secret::wipe(token);
  auto answer = co_await std::move(task);
  if (!answer) co_return std::nullopt;
  auto doc = json::parse(answer->body);
  if (!doc || !doc->is_object()) co_return std::nullopt;
  auto it = doc->find("userid");
  // Moodle reports an error as a JSON object as well, so the absence of "userid" is what tells a
  // refusal.
  if (it == doc->end()) co_return std::nullopt;
  auto id = json::from_value<std::int64_t>(*it);
  if (!id) co_return std::nullopt;
  co_return *id;
}

asio::awaitable<std::vector<MoodleCourse>> get_courses(http::Client client, std::string moodle_base,
                                                       std::string token, std::int64_t user_id) {
  // The address is built before the wipe because it needs the token.
  std::string url =
      web_service(moodle_base, token, "core_enrol_get_users_courses", "&userid=" + std::to_string(user_id));
  support::secret::wipe(token);
  auto task = client.send(get_request(std::move(url)));
  auto answer = co_await std::move(task);
  if (!answer) co_return std::vector<MoodleCourse>{};
  co_return velk_core::moodle::parse_courses(answer->body, moodle_base);
}

CourseServices CourseServices::of(const context::AppState& state) {
  return {state.http, state.config->addresses.moodle_base, state.cache};
}

asio::awaitable<std::optional<std::vector<MoodleCourse>>> read_moodle_courses(CourseServices services,
                                                                            session::UserSession session) {
  // A reference into the coroutine's own copy of `services`, so it stays valid across the awaits.
  const std::string& base = services.moodle_base;
  auto asking = get_user_id(services.http, base, session.moodle_token);
  const std::optional<std::int64_t> moodle_user = co_await std::move(asking);
  // Leaves before the cache is written, so the next call asks Moodle again.
  if (!moodle_user) co_return std::nullopt;
  auto reading = get_courses(services.http, base, session.moodle_token, *moodle_user);
  std::vector<MoodleCourse> courses = co_await std::move(reading);
  // `courses` is passed without a move because it is returned below.
  auto keep = services.cache.set(std::string(kMoodleCoursesPrefix) + session.user_id, courses, kMoodleCoursesTtlSeconds);
  co_await std::move(keep);
  co_return courses;
}

asio::awaitable<velk_core::Result<std::vector<MoodleCourse>, CoursesFailure>> student_courses(
    CourseServices services, session::UserSession session) {
  // Before the cache: a session without a token is never served a list.
  if (session.moodle_token.empty()) co_return velk_core::err(CoursesFailure::NoToken);
  auto cached = services.cache.get<std::vector<MoodleCourse>>(std::string(kMoodleCoursesPrefix) + session.user_id);
  auto stored = co_await std::move(cached);
  // Tests whether an entry exists, not whether it holds courses: an empty list kept earlier is
  // served too.
  if (stored) co_return std::move(*stored);
  // Both arguments are moved, as the cache lookup above was their last use here.
  auto reading = read_moodle_courses(std::move(services), std::move(session));
  auto courses = co_await std::move(reading);
  if (!courses) co_return velk_core::err(CoursesFailure::NoMoodleUser);
  co_return std::move(*courses);
}

}  // namespace velk::modules::moodle

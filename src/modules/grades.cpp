/*
 * Fetches a student's grade report from the intranet, completes it with the credits of each unit,
 * and announces units that have newly received a grade. load_report drives it: on a cache miss,
 * build_report runs fetch_grades, then resolve_ects_map, then the parser, after which
 * detect_new_grades and remember_user_ue_codes update the user's stored lists and the report is
 * cached. Credits come from the nearest source that has them: the hub, the credits cache, the
 * fixed table, and last a catalogue search. The functions share state only through the cache,
 * under keys made from the user id or the unit code.
 */
#include "src/modules/grades.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <exception>
#include <memory>

#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "core/hub.hpp"
#include "core/numbers.hpp"
#include "core/pass_session.hpp"
#include "core/unicode.hpp"
#include "src/auth/sso.hpp"
#include "src/support/log.hpp"
#include "src/modules/fpc.hpp"
#include "src/modules/gather.hpp"
#include "src/modules/hub.hpp"
#include "src/auth/pass_read.hpp"

namespace velk::modules::grades {

namespace {

constexpr std::string_view kLog = "velk::modules::grades";
// Ends with the opening quote of the value, so the address starts right after the marker.
constexpr std::string_view kExportMarker = "\"ExportUrlBase\":\"";
constexpr std::string_view kElementMarker = "AfficheElement('";
// Counted from the start of the marker: a unit code must appear within this many bytes for the
// link to count as that unit's.
constexpr std::size_t kSearchWindowBytes = 500;
// The bytes looked at on either side of a credit keyword. The reach before it catches "3 ECTS",
// the longer one after it catches "ECTS : 3".
constexpr std::size_t kKeywordBefore = 20;
constexpr std::size_t kKeywordAfter = 60;
constexpr std::size_t kSnippetChars = 2000;
constexpr std::size_t kLoggedExportChars = 200;
// In lower case because they are searched in a lowered copy of the page. The order counts: every
// "ects" in the page is tried before the first "crédit".
constexpr std::string_view kKeywords[] = {"ects", "crédit", "credit"};

using velk_core::err;
using Text = velk_core::Result<std::string, context::models::ApiError>;

// How a credit value reads in a log line: "3", "2.5".
std::string value_text(double v) {
  // The finite test and the bound come before the cast, because converting NaN, infinity or a
  // value beyond the range of long long is undefined. 3.0 takes this path and reads "3"; 2.5 does
  // not.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return velk_core::numbers::shortest(v);
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Lower case that keeps every character's byte length, so that offsets
// found in the copy hold in the page ("É" becomes "é"; a character whose
// lower case is longer or shorter stays as it is).
std::string lower_same_length(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    // Decoding moves the position past the character, so the bytes between start and the new
    // position are that character as written.
    const char32_t c = velk_core::unicode::next(text, at);
    const std::string_view original = text.substr(start, at - start);
    std::string lowered;
    velk_core::unicode::append_lower(lowered, c);
    out.append(lowered.size() == original.size() ? std::string_view(lowered) : original);
  }
  return out;
}

// The first number of a stretch: from its first ASCII digit, digits with
// "," and "." read as a decimal point.
std::optional<double> first_number(std::string_view window) {
  const auto first = std::find_if(window.begin(), window.end(), velk_core::ascii::is_digit);
  if (first == window.end()) return std::nullopt;
  std::string digits;
  // Stops at the first byte that is neither a digit nor a separator: "2,5 crédits" collects "2.5".
  // A run with several separators, such as "1.2.3", is collected whole and left to parse_decimal
  // to judge.
  for (auto at = first; at != window.end(); ++at) {
    const char c = *at;
    if (velk_core::ascii::is_digit(c)) {
      digits.push_back(c);
    } else if (c == ',' || c == '.') {
      digits.push_back('.');
    } else {
      break;
    }
  }
  return velk_core::numbers::parse_decimal(digits);
}

// Follows the sheet's labelled field: the label, then the next "valeur_champ", then the text
// between the following ">" and "<". For valeur_champ">2,5< this gives "2,5", then "2.5", then
// 2.5. Any missing landmark gives nothing, and the keyword search takes over.
std::optional<double> labelled_ects(std::string_view page) {
  // The label is searched without its first letters, which leaves out the accented one, so the
  // match does not depend on how the page writes it.
  const std::size_t label = page.find("dits (ECTS)");
  if (label == std::string_view::npos) return std::nullopt;
  const std::size_t block = page.find("valeur_champ", label);
  if (block == std::string_view::npos) return std::nullopt;
  const std::size_t open = page.find('>', block);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = page.find('<', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string text(velk_core::unicode::trim(page.substr(open + 1, close - open - 1)));
  std::replace(text.begin(), text.end(), ',', '.');
  const auto value = velk_core::numbers::parse_decimal(text);
  // Zero is accepted here, unlike in keyword_ects, because the value stands in the credit field
  // itself. Outside 0 to 30 the field counts as unreadable.
  if (!value || *value < 0 || *value > 30) return std::nullopt;
  return value;
}

// Looks around each keyword for a plausible number. Offsets found in the lowered copy are used on
// the page itself, which holds only because lower_same_length keeps every character's byte length.
std::optional<double> keyword_ects(std::string_view page) {
  const std::string lowered = lower_same_length(page);
  for (const std::string_view keyword : kKeywords) {
    for (std::size_t at = lowered.find(keyword); at != std::string::npos; at = lowered.find(keyword, at + 1)) {
      // The offset is unsigned, so a keyword closer than 20 bytes to the start must be clamped to
      // 0 rather than wrap round. Both ends then move back to a character boundary. An "ects" at
      // offset 100 gives the stretch from 80 to 164, before that adjustment.
      const std::size_t from =
          velk_core::unicode::floor_char_boundary(page, at >= kKeywordBefore ? at - kKeywordBefore : 0);
      const std::size_t to = velk_core::unicode::floor_char_boundary(
          page, std::min(page.size(), at + keyword.size() + kKeywordAfter));
      const auto value = first_number(page.substr(from, to - from));
      // Only the first number of the stretch is considered, so one before the keyword wins over
      // one after it. If that number is 0 or above 30, such as a year, this occurrence is passed
      // over and the search goes on to the next.
      if (value && *value > 0 && *value <= 30) return value;
    }
  }
  return std::nullopt;
}

// The transport options are applied last, over the agent, cookies, redirects and timeouts set
// here.
http::ClientOptions report_client_options(std::shared_ptr<http::CookieJar> jar, const http::ClientOptions& transport) {
  http::ClientOptions o;
  o.user_agent = std::string(http::kBrowserUserAgent);
  o.cookies = std::move(jar);
  o.redirects = http::RedirectPolicy::limited(http::kDefaultMaxRedirects);
  o.connect_timeout = http::kDefaultConnectTimeout;
  o.total_timeout = http::kDefaultTotalTimeout;
  return context::with_seams(std::move(o), transport);
}

// Sends one step of the report through its own client; a lost session in
// the answer is the failure of the whole report.
boost::asio::awaitable<Text> report_step(http::Client client, http::Request request, std::string step) {
  auto read = auth::pass_read::fetch(std::move(client), std::move(request));
  auto answer = co_await std::move(read);
  if (!answer) co_return err(context::models::ApiError(std::move(answer.error())));
  support::log::info(kLog, "Grades step " + step + ": got " + std::to_string(answer->body.size()) + " chars");
  // The loss is recognised from the text of the page, so it must be tested here: the callers would
  // otherwise search a page without a report and give a misleading error.
  if (velk_core::pass_session::is_session_lost(answer->body)) co_return err(context::models::ApiError::session_lost());
  co_return std::move(answer->body);
}

boost::asio::awaitable<std::pair<std::string, double>> lookup(http::Client client, session::AuthSession auth,
                                                              cache::Cache cache, std::string pass_base,
                                                              std::string code) {
  // The code is copied into the call, not moved, because the returned pair still needs it. The
  // pair lets the caller fill its map without relying on positions.
  auto find = fetch_ects_for_ue(std::move(client), std::move(auth), std::move(cache), std::move(pass_base), code);
  const double value = co_await std::move(find);
  co_return std::pair{std::move(code), value};
}

}  // namespace

// Only EntityIds changes from one student to the next; the other fields are sent as fixed values.
std::vector<std::pair<std::string, std::string>> report_form(std::string_view user_id) {
  return {{"EntityIds", std::string(user_id)}, {"EntityType", "26"},       {"ViewId", "134"},
          {"ReportType", "ANNUAIRE"},          {"BaseContentType", "30"}, {"ApplicationAccess", "142"},
          {"BaseObjectId", "134"}};
}

std::string search_url(std::string_view pass_base, std::string_view code, std::uint32_t catalogue_id) {
  return std::string(pass_base) + "/OpDotNet/Eplug/FPC/Offre/PaveCatalogue/resultSearch.aspx?strRecherche=" +
         auth::pass_read::query_value(code) + "&intIdCatalogue=" + std::to_string(catalogue_id);
}

std::optional<std::string> extract_export_url(std::string_view page) {
  const std::size_t marker = page.find(kExportMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::size_t from = marker + kExportMarker.size();
  const std::size_t close = page.find('"', from);
  if (close == std::string_view::npos) return std::nullopt;
  return replace_all(std::string(page.substr(from, close - from)), "\\u0026", "&");
}

// Two steps that depend on each other: the viewer page is requested by POST and names an export
// address, then that address is read for the report. The result is the raw page; build_report has
// it parsed.
boost::asio::awaitable<velk_core::Result<std::string, context::models::ApiError>> fetch_grades(
    boost::asio::io_context& io, std::string pass_base, session::UserSession session,
    http::ClientOptions transport) {
  // Checked first because the cookies are bound to this address and both request addresses are
  // built by appending to it.
  if (!boost::urls::parse_uri(pass_base)) {
    co_return err(context::models::ApiError(http::Error{http::ErrorKind::InvalidUrl, "PASS_BASE is not a valid URL"}));
  }
  // A new jar for each call, shared by both steps through one client: cookies set by the answer to
  // the first step go out with the second, and those of two students never mix.
  auto jar = std::make_shared<http::CookieJar>();
  for (const auto& [name, value] : session.auth.cookies()) jar->seed(pass_base, name + "=" + value);

  // Held in an optional so that it can be built inside the try block and used after it; a failure
  // to build becomes an ordinary error result instead of an exception for the caller.
  std::optional<http::Client> client;
  try {
    client.emplace(io, report_client_options(jar, transport));
  } catch (const std::exception&) {
    co_return err(context::models::ApiError(http::Error{http::ErrorKind::Transport, "grades client could not be built"}));
  }

  const std::string viewer = pass_base + std::string(kReportViewerPath);
  support::log::info(kLog, "Grades step 1: POST " + viewer + " (user_id=" + session.user_id + ")");
  http::Request post;
  post.method = "POST";
  post.url = viewer;
  post.form = report_form(session.user_id);
  auto first = report_step(*client, std::move(post), "1");
  auto page = co_await std::move(first);
  if (!page) co_return err(std::move(page.error()));

  const auto base = extract_export_url(*page);
  if (!base) co_return err(context::models::ApiError::service("Could not find ExportUrlBase in grades page"));
  // Only a path on the intranet itself: an empty value or a full address
  // glued to the origin would name another host.
  if (!base->starts_with('/') || base->starts_with("//")) {
    co_return err(context::models::ApiError::service("Unusable ExportUrlBase in grades page"));
  }

  http::Request get;
  // The format is appended directly, so kExportFormat has to continue the address as the page
  // gives it.
  get.url = pass_base + *base + std::string(kExportFormat);
  // The export address carries the report session in its query: the log
  // gets its path only.
  support::log::info(kLog, "Grades step 2: GET export URL: " + hub::loggable_url(get.url, kLoggedExportChars));
  auto second = report_step(*client, std::move(get), "2");
  auto report = co_await std::move(second);
  co_return report;
}

// Gives each code its credits from the first source that knows it, and leaves the intranet alone
// when the near sources cover them all. It has no failure result: a code that cannot be found gets
// the default.
boost::asio::awaitable<EctsMap> resolve_ects_map(cache::Cache cache, http::Client client, std::string pass_base,
                                                 session::AuthSession auth, std::string user_id,
                                                 std::vector<std::string> codes,
                                                 std::map<std::string, double> session_hub) {
  auto read_hub = hub::cached_ues(cache, user_id);
  auto units = co_await std::move(read_hub);
  // The stored hub units replace the session's map as a whole and are not merged with it. The
  // session's map serves only when no units are stored or the stored list is empty.
  const std::map<std::string, double> from_hub =
      units && !units->empty() ? velk_core::hub::ects_by_code(*units) : std::move(session_hub);

  EctsMap map;
  for (const auto& code : codes) {
    if (auto it = from_hub.find(code); it != from_hub.end()) {
      map.insert_or_assign(code, it->second);
      continue;
    }
    auto cheap = cheap_ects(cache, code);
    const auto value = co_await std::move(cheap);
    if (value) map.insert_or_assign(code, *value);
  }

  // Computed after the loop, so it holds only the codes that neither the hub, the cache nor the
  // fixed table could answer.
  const auto missing = velk_core::grades::missing_ects(codes, map);
  if (missing.empty()) co_return map;

  // Opened once and awaited before the lookups start, since they run side by side and each
  // searches the catalogue straight away.
  auto open = init_fpc_session(client, auth, pass_base);
  co_await std::move(open);
  std::vector<boost::asio::awaitable<std::pair<std::string, double>>> lookups;
  lookups.reserve(missing.size());
  for (const std::string_view code : missing) lookups.push_back(lookup(client, auth, cache, pass_base, std::string(code)));
  // Without a limit, so every missing code is looked up at the same time. The wait lasts as long
  // as the slowest lookup.
  auto all = gather(std::move(lookups));
  auto found = co_await std::move(all);
  // Each lookup returns a number, DEFAULT_ECTS at worst, so after this loop every missing code has
  // an entry.
  for (auto& [code, value] : found) map.insert_or_assign(std::move(code), value);
  co_return map;
}

GradesServices GradesServices::of(const context::AppState& state) {
  return {state.cache, state.http, state.config, state.io, state.transport, std::nullopt};
}

// Not a coroutine itself: it copies what it needs out of the services and returns the other
// overload's awaitable. The services therefore need not outlive the call, even if the result is
// awaited later.
boost::asio::awaitable<EctsMap> resolve_ects_map(const GradesServices& services, session::AuthSession auth,
                                                 std::string user_id, std::vector<std::string> codes,
                                                 std::map<std::string, double> session_hub) {
  return resolve_ects_map(services.cache, services.http, services.config->addresses.pass_base, std::move(auth),
                          std::move(user_id), std::move(codes), std::move(session_hub));
}

// Asks only the credits cache and the fixed table and sends nothing to the intranet. An empty
// result means that neither knows the code, not that the unit has no credits.
boost::asio::awaitable<std::optional<double>> cheap_ects(cache::Cache cache, std::string code) {
  auto read = cache.get<double>(std::string(kEctsKeyPrefix) + code);
  auto cached = co_await std::move(read);
  if (cached) co_return cached;
  co_return velk_core::grades::known_ects(code);
}

boost::asio::awaitable<void> init_fpc_session(http::Client client, session::AuthSession auth, std::string pass_base) {
  auto open = fpc::init_fpc_session(std::move(client), std::move(auth), std::move(pass_base));
  co_await std::move(open);
  support::log::debug(kLog, "FPC session initialized");
}

// Tries the cache, the fixed table, then a search of the catalogues followed by the unit's sheet.
// It always returns a number; what the outcomes differ in is whether that number is stored. A
// default born of a failed read is returned but not kept, so that the next call tries again.
boost::asio::awaitable<double> fetch_ects_for_ue(http::Client client, session::AuthSession auth, cache::Cache cache,
                                                 std::string pass_base, std::string code) {
  const std::string key = std::string(kEctsKeyPrefix) + code;
  // Read again although resolve_ects_map has already asked cheap_ects, so the function is also
  // complete when called by itself.
  auto read = cache.get<double>(key);
  const auto cached = co_await std::move(read);
  if (cached) {
    support::log::debug(kLog, "ECTS cached for " + code + ": " + value_text(*cached));
    co_return *cached;
  }
  if (const auto known = velk_core::grades::known_ects(code)) {
    support::log::debug(kLog, "ECTS known for " + code + ": " + value_text(*known));
    co_return *known;
  }
  support::log::debug(kLog, "ECTS unknown for " + code + ", fetching from FPC...");

  bool lost = false;
  // Whether every search was answered: only then does "not found" mean
  // the catalogue does not know the unit.
  bool all_answered = true;
  std::optional<std::string> element;
  // Stops at the first catalogue that lists the unit, so the order of CATALOGUE_IDS decides which
  // sheet is read.
  for (const std::uint32_t catalogue : fpc::CATALOGUE_IDS) {
    auto search = fpc::get_text(client, auth, search_url(pass_base, code, catalogue));
    auto page = co_await std::move(search);
    if (!page) {
      // The unit may be in this very catalogue, so a later "not found" would prove nothing.
      all_answered = false;
      continue;
    }
    if (velk_core::pass_session::is_session_lost(*page)) {
      lost = true;
      // The remaining searches would send the same cookies, so they are not tried.
      break;
    }
    element = extract_element_id_from_search(*page, code);
    if (element) {
      support::log::info(kLog, "FPC: found element ID " + *element + " for " + code + " in catalog " + std::to_string(catalogue));
      break;
    }
  }

  double result = DEFAULT_ECTS;
  std::string source = "default";
  // This start value matters only when no element was found. Once there is one, the sheet alone
  // decides: if the search of catalogue 70 fails but 281 lists the unit, reading its sheet sets
  // this back to true.
  bool known_answer = all_answered;
  if (!element) {
    support::log::warn(kLog, "FPC: no element ID found for " + code + " in any catalog");
  } else {
    http::Request request;
    // The sheet is requested without the student's cookies, unlike the searches above.
    request.url = fpc::fiche_url(pass_base, *element);
    auto fetch = auth::pass_read::fetch(client, std::move(request));
    auto sheet = co_await std::move(fetch);
    if (!sheet) {
      support::log::warn(kLog, "FPC fiche fetch failed for " + code + ": " + sheet.error().message);
      known_answer = false;
    } else if (const auto value = parse_ects_from_fiche(sheet->body)) {
      result = *value;
      source = "fiche";
      known_answer = true;
    } else {
      support::log::warn(kLog, "FPC fiche for " + code + " (elem " + *element + "): no ECTS found. Snippet: " +
                          hub::first_chars(sheet->body, kSnippetChars));
      // The sheet was read and states no credits, which is an answer too: the default is stored,
      // and the sheet is not fetched again on every report.
      known_answer = true;
    }
  }

  // Tested apart from known_answer, because a lost session does not clear all_answered: if it
  // shows on the first search, known_answer is still true and the default would be stored.
  if (lost) {
    support::log::warn(kLog, "ECTS for " + code + ": search hit a lost session, not caching the default");
    co_return result;
  }
  if (!known_answer) {
    support::log::warn(kLog, "ECTS for " + code + ": the catalogue could not be read, not caching the default");
    co_return result;
  }
  // Reached with the sheet's value, or with the default when the sheet names no credits or when
  // every search was answered and none listed the unit.
  auto store = cache.set(key, result, kEctsTtlSeconds);
  co_await std::move(store);
  support::log::info(kLog, "ECTS for " + code + ": " + value_text(result) + " (source: " + source + ")");
  co_return result;
}

// Finds the first link whose marker is followed, within the search window, by the unit code, and
// returns the id quoted in that link. Case is ignored. The code must not be empty, as an empty one
// matches the first link.
std::optional<std::string> extract_element_id_from_search(std::string_view page, std::string_view code) {
  const std::string wanted = velk_core::unicode::to_upper(code);
  for (std::size_t at = page.find(kElementMarker); at != std::string_view::npos;
       at = page.find(kElementMarker, at + 1)) {
    const std::size_t from = at + kElementMarker.size();
    const std::size_t quote = page.find('\'', from);
    if (quote == std::string_view::npos) continue;
    // The window starts at the marker, so a code printed before its link does not count. The end
    // is held to the page's length and moved back to a character boundary.
    const std::size_t end =
        velk_core::unicode::floor_char_boundary(page, std::min(page.size(), at + kSearchWindowBytes));
    const std::string window = velk_core::unicode::to_upper(page.substr(at, end - at));
    // The id is cut from the page and not from the upper-cased window, where its letters would be
    // changed and offsets could have shifted.
    if (window.find(wanted) != std::string::npos) return std::string(page.substr(from, quote - from));
  }
  return std::nullopt;
}

std::optional<double> parse_ects_from_fiche(std::string_view page) {
  // The labelled field goes first because it names the value exactly; the keyword search only
  // judges by nearness and could pick up an unrelated number.
  if (auto value = labelled_ects(page)) return value;
  return keyword_ects(page);
}

namespace {

// A unit without a weighted average is left out, so it is not recorded as seen and counts as new
// on the first read that gives it an average.
std::vector<std::string> graded_codes(const GradesReport& report) {
  std::vector<std::string> codes;
  for (const auto& ue : report.ues) {
    if (ue.weighted_average) codes.push_back(ue.ue_code);
  }
  return codes;
}

}  // namespace

std::string report_key(std::string_view user_id) { return "grades:report:" + std::string(user_id); }
std::string seen_key(std::string_view user_id) { return "grades:seen:" + std::string(user_id); }
// One key per user and unit, so each announcement is marked independently of the others.
std::string announced_key(std::string_view user_id, std::string_view code) {
  return "grades:announced:" + std::string(user_id) + ":" + std::string(code);
}
std::string ue_codes_key(std::string_view user_id) { return "uecodes:" + std::string(user_id); }

// The text names the unit but not the grade, which the student sees on opening the given path.
push::Payload new_grade_payload(std::string_view code) {
  return {"Nouvelle note", "Une note est tombée en " + std::string(code) + ".", "/grades"};
}

boost::asio::awaitable<velk_core::Result<GradesReport, context::models::ApiError>> build_report(
    GradesServices services, session::UserSession session) {
  // The session is copied into the call because its cookies, user id and hub credits are needed
  // again below. The io context goes by reference and must outlive the read.
  auto reading = fetch_grades(*services.io, services.config->addresses.pass_base, session, *services.transport);
  auto page = co_await std::move(reading);
  if (!page) co_return velk_core::err(std::move(page.error()));

  // The hub's units, the credits cache and the fixed table answer first; the
  // catalogue is opened and searched only for the codes none of them knows.
  auto resolving = resolve_ects_map(services, session.auth, session.user_id, velk_core::grades::extract_ue_codes(*page),
                                    session.hub_ects);
  // Has no error to test: missing credits fall back to a default, so only the reading of the
  // grades page makes the report fail.
  const auto ects = co_await std::move(resolving);
  co_return velk_core::grades::parse_grades(*page, ects);
}

boost::asio::awaitable<void> detect_new_grades(GradesServices services, std::string user_id, GradesReport report) {
  // A page that held no report at all says nothing about what is graded:
  // taking it as "nothing graded" would announce every unit again at the
  // next good read once the marks have lapsed. The previous list stays, and
  // with none the next good read is the reference.
  if (report.ues.empty()) co_return;

  const auto current = graded_codes(report);
  // The former list must be read before the new one is stored under the same key, or the report
  // would be compared with itself and nothing would ever be new.
  auto reading = services.cache.get<std::vector<std::string>>(seen_key(user_id));
  const auto previous = co_await std::move(reading);
  auto storing = services.cache.set(seen_key(user_id), current, kSeenTtlSeconds);
  co_await std::move(storing);
  // With no former list this report only sets the reference; otherwise a first read would announce
  // every grade the student already has.
  if (!previous) co_return;

  for (const auto& code : current) {
    // If the former list is A, B and the report has A, B, C, only C goes on to be marked and
    // announced.
    if (std::find(previous->begin(), previous->end(), code) != previous->end()) continue;
    // The mark is set before sending and stays whatever the sending gives,
    // so two reads at once, or a unit whose message reached no browser, are
    // never announced twice.
    auto marking = services.cache.try_lock(announced_key(user_id, code), kAnnouncedTtlSeconds);
    if (!co_await std::move(marking)) continue;
    // Comes after the marking, so a grade found while push is not set up counts as announced and
    // is not sent later, as long as its mark lasts.
    if (!services.config->push || !services.push) continue;
    auto sending = push::send_to_user(services.cache, *services.config->push, *services.push, user_id,
                                      new_grade_payload(code));
    co_await std::move(sending);
  }
}

// Keeps the codes of all units in the report, graded or not, unlike the list of seen grades. A
// report without units leaves the former list in place.
boost::asio::awaitable<void> remember_user_ue_codes(cache::Cache cache, std::string user_id, GradesReport report) {
  std::vector<std::string> codes;
  codes.reserve(report.ues.size());
  for (const auto& ue : report.ues) codes.push_back(ue.ue_code);
  if (codes.empty()) co_return;
  auto storing = cache.set(ue_codes_key(user_id), codes, kUeCodesTtlSeconds);
  co_await std::move(storing);
}

// Returns the cached report if there is one, otherwise builds it and runs what depends on a new
// read. The flag in the result tells which: true from the cache, false when just read. New grades
// are looked for only on the second path, so they are noticed once the cached report has lapsed.
boost::asio::awaitable<velk_core::Result<LoadedReport, context::models::ApiError>> load_report(
    GradesServices services, session::UserSession session) {
  // Copied first because the session is moved into build_report, while the id is still needed for
  // the keys afterwards.
  const std::string user_id = session.user_id;
  auto cached_read = services.cache.get<GradesReport>(report_key(user_id));
  if (auto cached = co_await std::move(cached_read)) co_return LoadedReport{std::move(*cached), true};

  auto building = build_report(services, std::move(session));
  auto built = co_await std::move(building);
  if (!built) co_return velk_core::err(std::move(built).error());
  GradesReport report = std::move(*built);

  // Gets a copy, since the report is still to be stored and returned. It is awaited, so the
  // messages are dealt with before the caller has its answer.
  auto detecting = detect_new_grades(services, user_id, report);
  co_await std::move(detecting);
  auto remembering = remember_user_ue_codes(services.cache, user_id, report);
  co_await std::move(remembering);
  // A report without units is returned but not cached, so the next load asks the intranet again
  // instead of showing an empty page until the entry expires.
  if (!report.ues.empty()) {
    auto storing = services.cache.set(report_key(user_id), report, services.config->grades_cache_ttl);
    co_await std::move(storing);
  }
  co_return LoadedReport{std::move(report), false};
}

}  // namespace velk::modules::grades

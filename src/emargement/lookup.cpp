/*
 * Finds a student's sheet and turns it into a cacheable outcome. student_sheet tries the cache,
 * then resolve_sheet goes through the name, the course's file list, the choice of a file, its
 * download, text extraction and header, and last the teaching units. Two kinds of failure are kept
 * apart: a missing token, name or file list is an error and leaves nothing cached, while an absent
 * or unreadable sheet is an outcome stored for a time that depends on its `transient` flag. The
 * file list is cached per course, so students share it.
 */
#include "src/emargement/lookup.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "core/emargement/contents.hpp"
#include "core/emargement/matching.hpp"
#include "core/emargement/ue.hpp"
#include "core/unicode.hpp"
#include "src/context/app_state.hpp"
#include "src/support/blocking.hpp"
#include "src/emargement/ue.hpp"
#include "src/support/log.hpp"

namespace velk::emargement {

namespace asio = boost::asio;
namespace json = velk_core::json;
namespace contents = velk_core::emargement::contents;
namespace matching = velk_core::emargement::matching;
using velk_core::Result;
using velk_core::emargement::NotPublished;
using velk_core::emargement::Unreadable;

namespace {

constexpr std::string_view kLookupLog = "velk::emargement::lookup";
// Ends inside the query string, so the token must be appended directly after it and every further
// parameter starts with "&".
constexpr std::string_view kRestPath = "/webservice/rest/server.php?wstoken=";

// What two addresses must share to count as the same site; the scheme is not kept because
// https_origin gives an Origin for https alone.
struct Origin {
  std::string host;
  std::uint16_t port = 443;
};

// The host and port of an https address; none for any other address.
std::optional<Origin> https_origin(std::string_view url) {
  // Relative addresses fail this parse, and so do addresses with a "#" fragment, which the
  // absolute-URI grammar does not include.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !velk_core::ascii::iequals(parsed->scheme(), "https") || parsed->host().empty()) return std::nullopt;
  Origin o{std::string(parsed->encoded_host()), 443};
  if (parsed->has_port()) {
    // A colon with nothing after it means the default port, so "host:" and "host" both give 443.
    if (parsed->port().empty()) return o;
    o.port = parsed->port_number();
    // port_number() is also 0 for a number that does not fit 16 bits, so ":70000" is refused here
    // along with ":0".
    if (o.port == 0) return std::nullopt;
  }
  return o;
}

bool is_pdf_name(std::string_view filename) {
  // Only the text after the last dot counts, in any case: "feuille.PDF" passes, "feuille.pdf.zip"
  // and a bare "pdf" do not.
  const auto dot = filename.rfind('.');
  return dot != std::string_view::npos && velk_core::ascii::iequals(filename.substr(dot + 1), "pdf");
}

// A transport failure that another try may not meet.
bool may_pass(http::ErrorKind kind) {
  // The kinds left out, such as a refused redirect or a body over the cap, would fail the same way
  // again; their outcome is therefore kept for the longer time.
  return kind == http::ErrorKind::Connect || kind == http::ErrorKind::Timeout || kind == http::ErrorKind::Transport ||
         kind == http::ErrorKind::Tls;
}

ApiError not_json() { return http::Error{http::ErrorKind::Transport, "answer is not JSON"}; }

// The client for file downloads: the shared client's settings, but a
// redirect is followed only to the Moodle host over https, so the token in
// the address never travels elsewhere.
http::Client download_client(const LookupServices& search) {
  http::ClientOptions options = context::general_client_options();
  // The base address is copied into the policy because the client calls it after this function has
  // returned. Too long a chain and a foreign target both end the request with an error, so a
  // redirect answer is never taken for the file.
  options.redirects = http::RedirectPolicy::custom(
      [base = search.config->addresses.moodle_base](const std::vector<std::string>& chain, const std::string& next) {
        if (chain.size() > static_cast<std::size_t>(http::kDefaultMaxRedirects)) return http::RedirectAction::Error;
        return is_moodle_address(base, next) ? http::RedirectAction::Follow : http::RedirectAction::Error;
      });
  return http::Client(*search.io, context::with_seams(std::move(options), *search.transport));
}

asio::awaitable<Result<std::string, ApiError>> get_body(http::Client client, std::string url) {
  auto sending = client.get(std::move(url));
  auto answer = co_await std::move(sending);
  if (!answer) co_return velk_core::err(ApiError(std::move(answer).error()));
  // The status is not looked at: an error page comes back as a body like any other and is rejected
  // later, when it does not parse as the expected JSON.
  co_return std::move(answer->body);
}

Result<json::Value, ApiError> read_json(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return velk_core::err(not_json());
  return std::move(*parsed);
}

void log_unreadable(const CourseFile& file, SheetProblem reason) {
  support::log::info(kLookupLog, "emargement: sheet unreadable",
            {{"file", file.filename}, {"reason", std::string(velk_core::emargement::log_name(reason))}});
}

// Guards the command below, which may be replaced while lookups run. Readers take a copy under the
// lock, so a child being started never sees a half-written command.
std::mutex extraction_lock;
std::vector<std::string>& extraction_override() {
  static std::vector<std::string> argv;
  return argv;
}
std::vector<std::string> extraction_command() {
  std::lock_guard guard(extraction_lock);
  return extraction_override();
}

std::string_view kind_name(http::ErrorKind kind) {
  switch (kind) {
    case http::ErrorKind::InvalidUrl: return "InvalidUrl";
    case http::ErrorKind::Connect: return "Connect";
    case http::ErrorKind::Timeout: return "Timeout";
    case http::ErrorKind::Tls: return "Tls";
    case http::ErrorKind::TooManyRedirects: return "TooManyRedirects";
    case http::ErrorKind::RedirectRefused: return "RedirectRefused";
    case http::ErrorKind::InsecureUrl: return "InsecureUrl";
    case http::ErrorKind::BodyTooLarge: return "BodyTooLarge";
    case http::ErrorKind::Transport: return "Transport";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so the compiler
  // can warn when a new kind is not named.
  return "Transport";
}

// The text with every "?…" cut, up to the next blank or quote.
std::string without_queries(std::string_view text) {
  std::string out;
  bool in_query = false;
  for (const char c : text) {
    if (c == '?') in_query = true;
    // Tested before the append, so the character that ends a query is kept: "/a?token=x failed"
    // becomes "/a failed". A query with no blank or quote after it is cut to the end of the text.
    if (in_query && (c == ' ' || c == '"' || c == '\'' || c == '\n')) in_query = false;
    if (!in_query) out += c;
  }
  return out;
}

}  // namespace

void set_extraction_command(std::vector<std::string> argv) {
  std::lock_guard guard(extraction_lock);
  extraction_override() = std::move(argv);
}

std::string debug_form(const ApiError& error) {
  // Both texts go through without_queries because a transport message or a service reason may
  // quote the address asked, token included.
  const ApiError::Variant& v = error.value();
  if (const auto* h = std::get_if<ApiError::Http>(&v)) {
    return "Http(" + std::string(kind_name(h->error.kind)) + ": " + without_queries(h->error.message) + ")";
  }
  if (const auto* s = std::get_if<ApiError::ServiceError>(&v)) {
    return "ServiceError(\"" + without_queries(s->reason) + "\")";
  }
  return "SessionLost";
}

LookupServices LookupServices::of(const context::AppState& state) {
  return LookupServices{state.cache, state.http, state.config, state.io, state.transport};
}

std::string header_key(std::string_view user_id) {
  std::string key(kHeaderPrefix);
  key += user_id;
  return key;
}

bool is_moodle_address(std::string_view moodle_base, std::string_view url) {
  const auto base = https_origin(moodle_base);
  const auto target = https_origin(url);
  // An address that does not parse as https makes the result false on either side, so a plain http
  // base matches nothing. Paths are not compared, and a target with ":443" matches a base without
  // a port.
  return base && target && velk_core::ascii::iequals(base->host, target->host) && base->port == target->port;
}

std::string file_address(std::string_view fileurl, std::string_view token) {
  std::string url(fileurl);
  // A "?" already present means the query has begun: "/f.pdf?forcedownload=1" continues with
  // "&token=", "/f.pdf" with "?token=".
  url += fileurl.find('?') == std::string_view::npos ? "?token=" : "&token=";
  url += token;
  return url;
}

std::string site_info_url(std::string_view moodle_base, std::string_view token) {
  std::string url(moodle_base);
  url += kRestPath;
  url += token;
  url += "&wsfunction=core_webservice_get_site_info&moodlewsrestformat=json";
  return url;
}

std::string course_contents_url(std::string_view moodle_base, std::string_view token, std::int64_t course_id) {
  std::string url(moodle_base);
  url += kRestPath;
  url += token;
  url += "&wsfunction=core_course_get_contents&courseid=" + std::to_string(course_id) + "&moodlewsrestformat=json";
  return url;
}

asio::awaitable<std::optional<SheetLookup>> cached_lookup(cache::Cache cache, std::string user_id) {
  const std::string key = header_key(user_id);
  auto reading = cache.get_raw(key);
  const std::optional<std::string> text = co_await std::move(reading);
  if (!text) co_return std::nullopt;
  auto lookup = velk_core::emargement::lookup_from_json(*text);
  if (!lookup) {
    support::log::warn(kLookupLog, "cache: stored value could not be read back", {{"key", key}, {"error", lookup.error().message}});
    co_return std::nullopt;
  }
  co_return std::move(*lookup);
}

// An error returns before anything is stored, so the next call searches again; each other outcome,
// good or bad, is stored before it is handed back.
asio::awaitable<Result<SheetLookup, ApiError>> student_sheet(LookupServices search, UserSession session) {
  auto reading = cached_lookup(search.cache, session.user_id);
  std::optional<SheetLookup> cached = co_await std::move(reading);
  if (cached) co_return std::move(*cached);

  auto resolving = resolve_sheet(search, session);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return velk_core::err(std::move(resolved).error());
  // Readiness is tested first, then the flag: a download that timed out is kept 60 seconds, a
  // sheet that is not published 3600.
  const std::uint64_t ttl = resolved->lookup.ready()   ? search.config->emargement_header_ttl
                            : resolved->transient ? kTransientTtlSeconds
                                                  : kMissTtlSeconds;
  // The JSON is built here, before the lookup is moved out in the last line; swapping the two
  // would store an emptied value.
  auto storing = search.cache.set_local(header_key(session.user_id), velk_core::emargement::to_json(resolved->lookup), ttl);
  co_await std::move(storing);
  co_return std::move(resolved->lookup);
}

asio::awaitable<Result<StudentNames, ApiError>> student_names(LookupServices search, UserSession session) {
  // The display name is enough when a last name can be drawn from it, and then no request is made;
  // Moodle is asked only when it yields none.
  std::string last = matching::last_name_of(session.display_name);
  if (!last.empty()) co_return StudentNames{std::move(last), std::string(velk_core::unicode::trim(session.display_name))};
  // The token is passed by reference and the called coroutine starts only when awaited; `session`
  // is held by value in this frame, which keeps the reference valid until then.
  auto asking = site_names(search.http, search.config->addresses.moodle_base, session.moodle_token);
  std::optional<StudentNames> names = co_await std::move(asking);
  if (!names) co_return velk_core::err(ApiError::service("no student name to search for"));
  co_return std::move(*names);
}

asio::awaitable<std::optional<StudentNames>> site_names(http::Client client, std::string moodle_base,
                                                       const std::string& token) {
  auto asking = get_body(client, site_info_url(moodle_base, token));
  auto body = co_await std::move(asking);
  if (!body) co_return std::nullopt;
  co_return read_site_names(*body);
}

std::optional<StudentNames> read_site_names(std::string_view body) {
  auto info = read_json(body);
  if (!info) return std::nullopt;
  // The last name is required because the file is searched by it; the full name is passed on
  // without a check.
  std::optional<std::string> last = velk_core::emargement::last_name_from_site_info(*info);
  if (!last) return std::nullopt;
  return StudentNames{std::move(*last), velk_core::emargement::full_name_from_site_info(*info)};
}

asio::awaitable<Result<std::vector<CourseFile>, ApiError>> fetch_course_contents(http::Client client,
                                                                                std::string moodle_base,
                                                                                const std::string& token,
                                                                                std::int64_t course_id) {
  auto asking = get_body(client, course_contents_url(moodle_base, token, course_id));
  auto body = co_await std::move(asking);
  if (!body) co_return velk_core::err(std::move(body).error());
  co_return read_course_contents(*body, course_id);
}

Result<std::vector<CourseFile>, ApiError> read_course_contents(std::string_view body, std::int64_t course_id) {
  auto answer = read_json(body);
  if (!answer) return velk_core::err(std::move(answer).error());
  // A list is the sole successful shape. An object is read as a service error: {"message":
  // "Invalid token"} for course 12 gives "course 12: Invalid token", and a message that is absent
  // or not a string leaves "unexpected answer".
  if (answer->is_array()) return contents::parse_course_contents(*answer);
  std::string message = "unexpected answer";
  if (answer->is_object()) {
    const auto found = answer->find("message");
    if (found != answer->end() && found->is_string()) message = found->get<std::string>();
  }
  return velk_core::err(ApiError::service("course " + std::to_string(course_id) + ": " + message));
}

// The key holds the course and not the student, so the list fetched with one student's token
// serves the others until it expires.
asio::awaitable<Result<std::vector<CourseFile>, ApiError>> course_files(LookupServices search, const std::string& token) {
  const std::int64_t course_id = search.config->emargement_course_id;
  const std::string key = std::string(kFilesPrefix) + std::to_string(course_id);
  const std::string lock = std::string(kFilesLockPrefix) + std::to_string(course_id);
  auto reading = search.cache.get<std::vector<CourseFile>>(key);
  std::optional<std::vector<CourseFile>> cached = co_await std::move(reading);
  if (cached) co_return std::move(*cached);

  auto locking = search.cache.try_lock(lock, kFilesLockSeconds);
  const bool holds_lock = co_await std::move(locking);
  // Another lookup is probably fetching the same list, so its result is looked for once after the
  // wait. If it is still absent, this one fetches without the lock: a slow or failed holder delays
  // it but cannot block it.
  if (!holds_lock) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wait(executor, kFilesLockWait);
    co_await wait.async_wait(asio::use_awaitable);
    auto again = search.cache.get<std::vector<CourseFile>>(key);
    cached = co_await std::move(again);
    if (cached) co_return std::move(*cached);
  }

  auto fetching = fetch_course_contents(search.http, search.config->addresses.moodle_base, token, course_id);
  auto fetched = co_await std::move(fetching);
  // Only the holder deletes the lock, since a lookup that waited would otherwise release someone
  // else's. This comes before the error check so that a failed fetch frees the lock too.
  if (holds_lock) {
    auto unlocking = search.cache.del(lock);
    co_await std::move(unlocking);
  }
  if (!fetched) co_return velk_core::err(std::move(fetched).error());
  // An empty list is returned but not stored, so the next call that needs the list asks Moodle
  // again.
  if (!fetched->empty()) {
    auto storing = search.cache.set(key, *fetched, kFilesTtlSeconds);
    co_await std::move(storing);
  }
  co_return std::move(*fetched);
}

asio::awaitable<Download> download(LookupServices search, std::string fileurl, const std::string& token) {
  // Checked again here: whatever the caller, the token goes nowhere else.
  if (!is_moodle_address(search.config->addresses.moodle_base, fileurl)) co_return Download{};
  http::Request request;
  request.url = file_address(fileurl, token);
  // A body over this cap arrives as a BodyTooLarge error, which may_pass does not count as
  // passing.
  request.body_cap = kMaxSheetBytes;
  const http::Client client = download_client(search);
  auto sending = client.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) {
    const http::Error& error = answer.error();
    if (error.kind == http::ErrorKind::BodyTooLarge) support::log::warn(kLookupLog, "emargement: file too large to be a sheet");
    co_return Download{std::nullopt, may_pass(error.kind)};
  }
  if (!answer->is_success()) {
    support::log::warn(kLookupLog, "emargement: file download refused", {{"status", http::status_line(answer->status)}});
    // A server error or a rate limit (429) may pass; another refusal, such as 403 or 404, is taken
    // as lasting.
    co_return Download{std::nullopt, answer->status >= 500 || answer->status == 429};
  }
  // An empty body would give the extraction nothing to read, so it counts as a lasting failure,
  // not as a file.
  if (answer->body.empty()) co_return Download{};
  co_return Download{std::move(answer->body), false};
}

asio::awaitable<ChildRun> extract(std::string pdf) {
  std::vector<std::string> command = extraction_command();
  if (command.empty()) command = own_extraction_command();
  // Up to the child's time limit of blocking: never on the event loop.
  auto running = support::blocking::run(
      [command = std::move(command), pdf = std::move(pdf)] { return run_child(command, pdf); },
      ChildRun{std::nullopt, true, {}});
  co_return co_await std::move(running);
}

asio::awaitable<SheetReading> read_sheet(LookupServices search, CourseFile file, const std::string& token) {
  // The cheapest test comes first: a file with another extension costs no download and no child
  // process. Each later stage likewise stops at its own problem, and only the download and the
  // extraction can mark it transient.
  if (!is_pdf_name(file.filename)) co_return SheetReading{SheetProblem::NotPdf};
  auto fetching = download(search, file.fileurl, token);
  Download got = co_await std::move(fetching);
  if (!got.bytes) co_return SheetReading{SheetProblem::Download, got.transient};
  auto extracting = extract(std::move(*got.bytes));
  ChildRun run = co_await std::move(extracting);
  if (!run.text) co_return SheetReading{SheetProblem::NoText, run.transient};
  std::optional<SheetHeader> header = velk_core::emargement::header::parse_header(
      *run.text, velk_core::emargement::header::CampusTable::of(search.config->campuses));
  if (!header) co_return SheetReading{SheetProblem::Header};
  co_return SheetReading{std::move(*header)};
}

asio::awaitable<Result<Resolution, ApiError>> resolve_sheet(LookupServices search, UserSession session) {
  // Refers into `session`, which this frame owns by value, so it outlives the steps that borrow
  // it; moving `session` into one of them would break the later ones.
  const std::string& token = session.moodle_token;
  if (token.empty()) co_return velk_core::err(ApiError::service("no Moodle token"));

  auto naming = student_names(search, session);
  auto names = co_await std::move(naming);
  if (!names) co_return velk_core::err(std::move(names).error());

  auto listing = course_files(search, token);
  auto files = co_await std::move(listing);
  if (!files) co_return velk_core::err(std::move(files).error());

  // Course modules of the "url" kind point anywhere: only files on the
  // Moodle host can be the sheet, and only they may get the token.
  std::vector<CourseFile> on_moodle;
  // Filtered into a second list because the full one is still needed: the folder names reported
  // for an unpublished sheet come from all the files.
  std::copy_if(files->begin(), files->end(), std::back_inserter(on_moodle), [&](const CourseFile& f) {
    return is_moodle_address(search.config->addresses.moodle_base, f.fileurl);
  });
  const std::string first = matching::first_name_of(names->full, names->last);
  const CourseFile* chosen = matching::pick_own_sheet(on_moodle, names->last, first);
  if (!chosen) {
    const std::string full(velk_core::unicode::trim(names->full));
    // Second try with the whole name in place of the last name, for instance "Paul Martin" after
    // "Martin". It is skipped when the two are equal, as it would repeat the same search.
    if (!full.empty() && full != names->last) chosen = matching::pick_own_sheet(on_moodle, full, first);
  }
  if (!chosen) co_return Resolution{SheetLookup{NotPublished{names->last, contents::folder_names(*files)}}};

  // `chosen` points into `on_moodle`; the copy gives the rest of the function a file that does not
  // depend on that list.
  const CourseFile file = *chosen;
  std::string folder_campus = matching::campus_from_folder(
      file.folder, velk_core::emargement::header::CampusTable::of(search.config->campuses)).value_or("");
  // A problem found here becomes a normal Unreadable outcome and not an error, so it is cached;
  // `read.transient` goes with it to choose how long.
  auto reading = read_sheet(search, file, token);
  SheetReading read = co_await std::move(reading);
  if (const auto* problem = std::get_if<SheetProblem>(&read.outcome)) {
    log_unreadable(file, *problem);
    co_return Resolution{SheetLookup{Unreadable{file.filename, std::move(folder_campus), *problem}}, read.transient};
  }

  SheetHeader header = std::get<SheetHeader>(std::move(read.outcome));
  // The campus of the folder wins over the one printed in the header: folder "A" with header "B"
  // gives "A", and the header's is used only when the folder names none.
  std::string campus = folder_campus.empty() ? header.campus : folder_campus;
  auto completing = taf_ue(search, session, std::nullopt, campus, header);
  std::pair<std::vector<velk_core::emargement::header::SheetUe>, bool> units = co_await std::move(completing);
  StudentSheet sheet;
  // Must come before `units.first` is moved into the sheet below, or the codes would be computed
  // from an emptied list. The campus is likewise taken from `header` before that is moved.
  sheet.unlabelled = velk_core::emargement::ue::unlabelled_codes(units.first);
  sheet.header = std::move(header);
  sheet.campus = std::move(campus);
  sheet.filename = file.filename;
  sheet.ue = std::move(units.first);
  sheet.ue_shared = units.second;
  sheet.composed = false;
  co_return Resolution{SheetLookup{std::move(sheet)}};
}

}  // namespace velk::emargement

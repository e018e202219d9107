#include "src/routes/annuaire.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/annuaire.hpp"
#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/numbers.hpp"
#include "core/unicode.hpp"
#include "src/auth/pass_health.hpp"
#include "src/support/log.hpp"
#include "src/auth/shib.hpp"
#include "src/context/request_helpers.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::annuaire {

namespace {

namespace asio = boost::asio;
namespace client = velk::modules::annuaire;
using auth::session::UserSession;
using velk_core::json::Object;

constexpr std::string_view kLog = "annuaire";
constexpr std::string_view kFoundInDirectory = "Résultats trouvés dans l'annuaire.";
constexpr std::string_view kAskedTheIntranet =
    "Résultats demandés directement à VAZU — l'annuaire complet n'est pas encore chargé.";
constexpr std::string_view kBusy =
    "Ton compte VAZU est déjà en train de lire l'annuaire. Cette page se remplit dès qu'il a fini.";
// Media types a photo answer may keep; anything else is labelled as a JPEG,
// which the browser never renders as a document.
constexpr std::string_view kImageTypes[] = {"image/jpeg", "image/png", "image/gif", "image/webp"};

client::Reader reader_for(const AppState& state, const UserSession& session) {
  return {state.http, state.config.addresses.pass_base, session.auth.cookie_header_str()};
}

std::vector<std::string> keys_of(const std::vector<ScanSlot>& slots) {
  std::vector<std::string> keys;
  for (const auto& slot : slots) keys.push_back(slot.key());
  return keys;
}

Answer answer(const UserSession& session, std::string mode, std::vector<AnnuaireEntry> entries, bool complete) {
  Answer a;
  a.group_id = session.group_id;
  a.mode = std::move(mode);
  a.entries = std::move(entries);
  a.complete = complete;
  return a;
}

asio::awaitable<web::Response> failure_answer(const AppState& state, const web::Request& request,
                                              models::ApiError error) {
  auto responding = auth::pass_health::respond(state.sessions, get_session_id(request.headers).value_or(""),
                                               auth::pass_health::PassFailure::from(std::move(error)), state.local);
  co_return co_await std::move(responding);
}

// The first value of a query parameter; a repeated one makes the query unreadable.
struct QueryValue {
  std::optional<std::string> value;
  bool repeated = false;
};
QueryValue query_param(const web::Request& request, std::string_view name) {
  QueryValue out;
  for (auto& [k, v] : request.query_pairs()) {
    if (k != name) continue;
    if (out.value) out.repeated = true;
    out.value = std::move(v);
  }
  return out;
}

asio::awaitable<void> run_refresh(AppState state, client::Reader reader, std::string user_id, std::string dir,
                                  std::vector<ScanSlot> slots) {
  const auto lane = state.priority.background_for(user_id);
  auto turn = lane.wait_turn();
  co_await std::move(turn);
  auto loading = client::fetch_page1(reader, dir, true);
  auto page1 = co_await std::move(loading);
  // The freshness mark stays: no new refresh of this directory for an hour.
  if (!page1) co_return;
  client::ScanProgress progress{state.cache, refresh_key(dir), keys_of(slots), kProgressSeconds};
  auto scanning = client::scan_directory(client::DirectoryScan::from_page1(reader, dir, std::move(*page1)), lane,
                                         std::move(progress));
  auto outcome = co_await std::move(scanning);
  auto publishing = publish(state.cache, dir, std::move(outcome));
  co_await std::move(publishing);
  auto dropping = state.cache.del(refresh_key(dir));
  co_await std::move(dropping);
}

asio::awaitable<void> run_first_scan(cache::Cache cache, client::DirectoryScan scan,
                                     pass_priority::BackgroundLane lane, std::vector<ScanSlot> slots) {
  const std::string dir = scan.dir;
  client::ScanProgress progress{cache, first_scan_key(dir), keys_of(slots), kProgressSeconds};
  auto scanning = client::scan_directory(std::move(scan), lane, std::move(progress));
  auto outcome = co_await std::move(scanning);
  auto publishing = publish(cache, dir, std::move(outcome));
  co_await std::move(publishing);
  auto dropping = cache.del(first_scan_key(dir));
  co_await std::move(dropping);
  auto dropping_count = cache.del(page_count_key(dir));
  co_await std::move(dropping_count);
}

// A cold directory without a term: page 1 now, the rest in the background.
asio::awaitable<web::Response> open_directory(const AppState& state, const web::Request& request,
                                              const UserSession& session, std::string dir, ScanSlot user_slot) {
  auto loading = client::fetch_page1(reader_for(state, session), dir, true);
  auto page1 = co_await std::move(loading);
  if (!page1) {
    { ScanSlot released = std::move(user_slot); }
    auto failing = failure_answer(state, request, std::move(page1).error());
    co_return co_await std::move(failing);
  }
  const std::uint64_t pages = page1->shape.total_pages;
  std::vector<AnnuaireEntry> entries = page1->entries;
  if (pages < 2) {
    auto publishing = publish(state.cache, dir, client::ScanOutcome{entries, 0});
    co_await std::move(publishing);
    co_return answer(session, "directory", std::move(entries), true).into_response();
  }
  Answer a = answer(session, "directory", entries, false);
  a.total_pages = pages;
  auto claiming = ScanSlot::take(state.cache, directory_slot_key(dir), kSlotSeconds);
  auto dir_slot = co_await std::move(claiming);
  if (!dir_slot) {
    // Another scan of this directory runs; its progress answers next time.
    co_return a.into_response();
  }
  auto storing = state.cache.set(first_scan_key(dir), entries, kProgressSeconds);
  co_await std::move(storing);
  auto counting = state.cache.set(page_count_key(dir), pages, kProgressSeconds);
  co_await std::move(counting);
  std::vector<ScanSlot> slots;
  slots.push_back(std::move(user_slot));
  slots.push_back(std::move(*dir_slot));
  auto executor = co_await asio::this_coro::executor;
  spawn_scan(state, session, dir, std::move(*page1), std::move(slots), executor);
  co_return a.into_response();
}

asio::awaitable<web::Response> search(AppState state, web::Request request) {
  auto looking = get_user_session(request.headers, state.sessions);
  auto session = co_await std::move(looking);
  if (!session) co_return web::status_only(401);

  const auto dir_param = query_param(request, "dir");
  const auto q_param = query_param(request, "q");
  if (dir_param.repeated || q_param.repeated) co_return web::text(400, "Failed to deserialize query string");
  const std::string dir = dir_param.value.value_or(std::string(client::kStudentDirectory));
  if (dir != client::kStudentDirectory && dir != client::kStaffDirectory) {
    co_return web::text(400, "Invalid directory ID");
  }
  const std::string term(velk_core::unicode::trim(q_param.value.value_or("")));
  if (velk_core::unicode::scalar_count(term) > kMaxTermChars) co_return web::text(400, "Search term too long");

  auto reading_whole = state.cache.get<std::vector<AnnuaireEntry>>(directory_key(dir));
  auto whole = co_await std::move(reading_whole);
  if (whole) {
    auto refreshing = refresh_if_stale(state, *session, dir);
    const bool started = co_await std::move(refreshing);
    Answer a;
    if (term.empty()) {
      a = answer(*session, "directory", std::move(*whole), true);
    } else {
      std::vector<AnnuaireEntry> matching;
      std::ranges::copy_if(*whole, std::back_inserter(matching),
                           [&](const AnnuaireEntry& e) { return velk_core::annuaire::entry_matches(e, term); });
      a = answer(*session, "search", std::move(matching), true);
      a.notice = std::string(kFoundInDirectory);
    }
    a.refreshing = started;
    co_return a.into_response();
  }

  auto reading_partial = state.cache.get<std::vector<AnnuaireEntry>>(first_scan_key(dir));
  auto partial = co_await std::move(reading_partial);
  if (partial) {
    auto counting = state.cache.get_raw(page_count_key(dir));
    const auto count = co_await std::move(counting);
    Answer a = answer(*session, "directory", std::move(*partial), false);
    if (count) a.total_pages = velk_core::numbers::parse_u64(*count);
    co_return a.into_response();
  }

  auto claiming = ScanSlot::take(state.cache, user_slot_key(session->user_id), kSlotSeconds);
  auto user_slot = co_await std::move(claiming);
  if (!user_slot) {
    log::info(kLog, "directory request deferred: this session already has the grid busy",
              {{"user_id", session->user_id}, {"dir", dir}});
    Answer a = answer(*session, "busy", {}, false);
    a.notice = std::string(kBusy);
    co_return a.into_response();
  }

  if (!term.empty()) {
    auto asking = client::search_directory(reader_for(state, *session), dir, term);
    auto found = co_await std::move(asking);
    { ScanSlot released = std::move(*user_slot); }
    if (!found) {
      auto failing = failure_answer(state, request, std::move(found).error());
      co_return co_await std::move(failing);
    }
    Answer a = answer(*session, "search", std::move(*found), true);
    a.notice = std::string(kAskedTheIntranet);
    co_return a.into_response();
  }

  auto opening = open_directory(state, request, *session, dir, std::move(*user_slot));
  co_return co_await std::move(opening);
}

bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The upstream type when it is a printable image type, else JPEG.
std::string photo_type(std::optional<std::string_view> upstream) {
  if (!upstream || !web::is_header_text(*upstream)) return "image/jpeg";
  const std::string media = velk_core::ascii::to_lower(velk_core::unicode::trim(upstream->substr(0, upstream->find(';'))));
  if (std::ranges::find(kImageTypes, std::string_view(media)) == std::end(kImageTypes)) return "image/jpeg";
  return std::string(*upstream);
}

asio::awaitable<web::Response> photo(AppState state, web::Request request, PhotoProxy proxy) {
  const std::string id(request.param("id_objet"));
  if (!is_ascii_digits(id)) co_return web::text(400, "Invalid ID");
  auto looking = get_user_session(request.headers, state.sessions);
  auto session = co_await std::move(looking);
  if (!session) co_return web::status_only(401);

  auto reading = state.cache.get<std::string>(photo_key(id));
  auto address = co_await std::move(reading);
  if (address && address->empty()) co_return web::status_only(404);
  if (!address) {
    auto asking = client::fetch_photo_url(reader_for(state, *session), id);
    auto found = co_await std::move(asking);
    if (!found) {
      if (found.error().is_session_lost()) {
        auto failing = failure_answer(state, request, std::move(found).error());
        co_return co_await std::move(failing);
      }
      auto remembering = state.cache.set(photo_key(id), std::string(), kNoPhotoSeconds);
      co_await std::move(remembering);
      co_return web::status_only(404);
    }
    auto remembering = state.cache.set(photo_key(id), *found, kPhotoSeconds);
    co_await std::move(remembering);
    address = std::move(*found);
  }
  auto proxying = proxy_photo(proxy, std::move(*address));
  co_return co_await std::move(proxying);
}

}  // namespace

std::string directory_key(std::string_view dir) { return "annuaire:" + std::string(dir); }
std::string first_scan_key(std::string_view dir) { return "annuaire:" + std::string(dir) + ":p1"; }
std::string page_count_key(std::string_view dir) { return "annuaire_pages:" + std::string(dir); }
std::string fresh_key(std::string_view dir) { return "annuaire_fresh:" + std::string(dir); }
std::string refresh_key(std::string_view dir) { return "annuaire_refresh:" + std::string(dir); }
std::string directory_slot_key(std::string_view dir) { return "annuaire_lock:" + std::string(dir); }
std::string user_slot_key(std::string_view user_id) { return "annuaire_scan_session:" + std::string(user_id); }
std::string photo_key(std::string_view id_objet) { return "photo_url:" + std::string(id_objet); }

web::Response Answer::into_response() const {
  Object list = Object::array();
  for (const auto& e : entries) {
    list.push_back(Object{{"email", e.email}, {"group", e.group}, {"id_objet", e.id_objet}, {"name", e.name},
                          {"photo_url", e.photo_url}});
  }
  Object body{{"complete", complete},
              {"entries", std::move(list)},
              {"group_id", group_id},
              {"mode", mode},
              {"notice", notice ? Object(*notice) : Object(nullptr)},
              {"refreshing", refreshing},
              {"total_pages", total_pages ? Object(*total_pages) : Object(nullptr)}};
  return web::json_answer(200, body);
}

asio::awaitable<std::optional<ScanSlot>> ScanSlot::take(cache::Cache cache, std::string key, std::uint64_t seconds) {
  auto locking = cache.try_lock(key, seconds);
  const bool taken = co_await std::move(locking);
  if (!taken) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  co_return ScanSlot(std::move(cache), std::move(key), std::move(executor));
}

ScanSlot::ScanSlot(ScanSlot&& other) noexcept
    : cache_(other.cache_), key_(std::move(other.key_)), executor_(std::exchange(other.executor_, {})) {}

ScanSlot& ScanSlot::operator=(ScanSlot&& other) noexcept {
  if (this != &other) {
    release();
    cache_ = other.cache_;
    key_ = std::move(other.key_);
    executor_ = std::exchange(other.executor_, {});
  }
  return *this;
}

ScanSlot::~ScanSlot() { release(); }

void ScanSlot::release() noexcept {
  if (!executor_) return;
  auto executor = std::exchange(executor_, {});
  try {
    asio::co_spawn(executor, cache_.del(std::move(key_)), asio::detached);
  } catch (...) {
    // Nothing to run the deletion on: the key expires by itself.
  }
}

asio::awaitable<bool> session_scan_running(cache::Cache cache, std::string user_id) {
  auto checking = cache.exists(user_slot_key(user_id));
  co_return co_await std::move(checking);
}

asio::awaitable<void> publish(cache::Cache cache, std::string dir, modules::annuaire::ScanOutcome outcome) {
  const bool complete = outcome.pages_missed == 0;
  auto checking = cache.exists(directory_key(dir));
  const bool existing = co_await std::move(checking);
  if (outcome.entries.empty()) {
    log::warn(kLog, "directory scan brought nothing back", {{"dir", dir}});
  } else if (!complete && existing) {
    log::error(kLog, "incomplete directory scan, keeping the previous copy",
               {{"dir", dir},
                {"pages_missed", std::to_string(outcome.pages_missed)},
                {"entries", std::to_string(outcome.entries.size())}});
  } else {
    auto storing = cache.set(directory_key(dir), outcome.entries, kDirectorySeconds);
    co_await std::move(storing);
  }
  auto marking = cache.set(fresh_key(dir), 1, complete ? kFreshAfterCompleteSeconds : kFreshOtherwiseSeconds);
  co_await std::move(marking);
}

asio::awaitable<bool> refresh_if_stale(AppState state, UserSession session, std::string dir) {
  auto checking = state.cache.exists(fresh_key(dir));
  if (co_await std::move(checking)) co_return false;
  auto claiming_dir = ScanSlot::take(state.cache, directory_slot_key(dir), kSlotSeconds);
  auto dir_slot = co_await std::move(claiming_dir);
  if (!dir_slot) co_return false;
  auto claiming_user = ScanSlot::take(state.cache, user_slot_key(session.user_id), kSlotSeconds);
  auto user_slot = co_await std::move(claiming_user);
  if (!user_slot) co_return false;
  auto marking = state.cache.set(fresh_key(dir), 1, kFreshOtherwiseSeconds);
  co_await std::move(marking);
  std::vector<ScanSlot> slots;
  slots.push_back(std::move(*dir_slot));
  slots.push_back(std::move(*user_slot));
  auto executor = co_await asio::this_coro::executor;
  auto reader = reader_for(state, session);
  asio::co_spawn(executor, run_refresh(state, std::move(reader), session.user_id, std::move(dir), std::move(slots)),
                 asio::detached);
  co_return true;
}

void spawn_scan(const AppState& state, const UserSession& session, std::string dir,
                modules::annuaire::DirectoryPage1 page1, std::vector<ScanSlot> slots,
                boost::asio::any_io_executor executor) {
  auto scan = client::DirectoryScan::from_page1(reader_for(state, session), std::move(dir), std::move(page1));
  asio::co_spawn(executor,
                 run_first_scan(state.cache, std::move(scan), state.priority.background_for(session.user_id),
                                std::move(slots)),
                 asio::detached);
}

asio::awaitable<web::Response> api_annuaire_search(AppState state, web::Request request) {
  return search(std::move(state), std::move(request));
}

PhotoProxy photo_proxy(const AppState& state) {
  http::ClientOptions options = general_client_options();
  options.redirects = http::RedirectPolicy::none();
  std::string host = velk::modules::shib::https_host(state.config.addresses.pass_base).value_or("");
  PhotoProxy proxy{std::nullopt, std::move(host)};
  if (state.io) proxy.client.emplace(*state.io, with_seams(std::move(options), state.transport));
  return proxy;
}

asio::awaitable<web::Response> proxy_photo(const PhotoProxy& proxy, std::string address) {
  const auto host = velk::modules::shib::https_host(address);
  if (!host || *host != proxy.host || !proxy.client) co_return web::status_only(404);
  http::Request req;
  req.url = std::move(address);
  req.body_cap = kPhotoBodyCap;
  auto fetching = proxy.client->send(std::move(req));
  auto res = co_await std::move(fetching);
  if (!res) co_return web::status_only(res.error().kind == http::ErrorKind::BodyTooLarge ? 502 : 404);
  if (!res->is_success()) co_return web::status_only(404);
  web::Response out;
  out.status = 200;
  out.body = std::move(res->body);
  out.set_header("Content-Type", photo_type(res->header("Content-Type")));
  out.set_header("Cache-Control", "private, max-age=604800");
  out.set_header("X-Content-Type-Options", "nosniff");
  co_return out;
}

asio::awaitable<web::Response> api_annuaire_photo(AppState state, web::Request request, PhotoProxy proxy) {
  return photo(std::move(state), std::move(request), std::move(proxy));
}

web::Handler bind_annuaire_search(const AppState& state) {
  return [state](web::Request r) { return api_annuaire_search(state, std::move(r)); };
}

web::Handler bind_annuaire_photo(const AppState& state) {
  auto proxy = photo_proxy(state);
  return [state, proxy](web::Request r) { return api_annuaire_photo(state, std::move(r), proxy); };
}

}  // namespace velk::routes::annuaire

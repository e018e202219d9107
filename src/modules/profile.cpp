/*
 * Builds a student's profile from intranet pages in a detached coroutine and lets requests follow
 * it through the cache. stored_or_build answers from the student's keys and, when they hold
 * nothing, spawns a build; the build takes the lock, reads the object id and then the tabs that
 * need it, and stores the result. Request and build share no memory, so the profile, the lock, the
 * failure mark and the re-read mark carry the whole state between them. The order in which these
 * keys are written and read decides what a poll is told.
 */
#include "src/modules/profile.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/ical.hpp"
#include "core/pass_session.hpp"
#include "core/profile/dossier.hpp"
#include "core/profile/parcours.hpp"
#include "core/regex.hpp"
#include "src/support/log.hpp"
#include "src/auth/pass_read.hpp"
#include "src/modules/annuaire_scan.hpp"
#include "src/modules/ical_feed.hpp"

namespace velk::modules::profile {

namespace {

constexpr std::string_view kLog = "velk::modules::profile";

constexpr velk_core::re::LazyRegex GOBJET_RE{
    R"(GObjet=([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}))", velk_core::re::kCaseless};

// Sent as IdAnn when looking up the object id and as IdAnnDos on each tab, so both steps ask for
// the same value.
constexpr std::string_view kDirectoryYear = "134";

// Requested in this order, one lane turn each. These five, the record entry page and the three
// tabs make the nine pages a full build can read.
constexpr std::string_view kPrimingPaths[] = {
    "/OpDotNet/eplug/Annuaire/Accueil.aspx?IdApplication=142&TypeAcces=Utilisateur&IdLien=242&groupe=31",
    "/OpDotNet/Eplug/Annuaire/AnnTop.aspx",
    "/OpDotNet/Eplug/Annuaire/Navigation/OngletsNavigation.aspx",
    "/OpDotNet/Eplug/Annuaire/Navigation/NavigationBase.aspx",
    "/OpDotNet/Eplug/Annuaire/Navigation/Recherche.aspx",
};

}  // namespace

// ExportIcs leaves the switch and shares the final return, so a value outside the enum gets that
// address too and no path ends without a result. Each trailer brings its own leading "&", because
// tab_url appends it as it stands.
TabAddress tab_address(RecordTab tab) {
  switch (tab) {
    case RecordTab::Parcours:
      return {"/OpDotNet/Eplug/FPC/Process/Annuaire/Parcours/Parcours.aspx", 63, ""};
    case RecordTab::Dossier:
      return {"/OpDotNet/eplug/Annuaire/Navigation/Dossier/BRENVOR_DossierEtudiant.opx", 96, "&Wizard=&1onglet=1"};
    case RecordTab::ExportIcs:
      break;
  }
  return {"/OpDotNet/Eplug/Annuaire/Navigation/Dossier/BRENVOR_export_ics.opx", 153, "&Wizard="};
}

std::optional<std::string> find_gobjet(std::string_view page) {
  const auto found = GOBJET_RE->captures(page);
  if (!found) return std::nullopt;
  return std::string(found->str(1));
}

boost::asio::awaitable<std::optional<std::string>> get_text(Reader reader, std::string url,
                                                            context::pass_priority::BackgroundLane lane) {
  auto turn = lane.wait_turn();
  co_await std::move(turn);
  auto read = auth::pass_read::fetch(reader.client, auth::pass_read::cookie_get(std::move(url), reader.auth));
  auto answer = co_await std::move(read);
  if (!answer) co_return std::nullopt;
  // A lost session still produces an answer, so a successful fetch is not enough: without this
  // test the page served in its place would be parsed as part of the record.
  if (velk_core::pass_session::bridge_lost_session(answer->body, answer->url)) {
    support::log::info(kLog, "profile: the VAZU session is gone, nothing read");
    co_return std::nullopt;
  }
  co_return std::move(answer->body);
}

// Values go in unescaped, so they must already be fit for a query string; the id from find_gobjet
// is, being hex digits and hyphens. For user 7, object id G and the Dossier tab, the query reads
// GObjet=G, IdObjet=7, IdTypeObjet=26, intIdUtilisateur=7, IdOnglet=96, IdAnnDos=134, then the
// trailer.
std::string tab_url(std::string_view pass_base, std::string_view user_id, std::string_view gobjet, RecordTab tab) {
  const TabAddress a = tab_address(tab);
  std::string url(pass_base);
  url.append(a.path)
      .append("?GObjet=")
      .append(gobjet)
      .append("&IdObjet=")
      .append(user_id)
      .append("&IdTypeObjet=26&intIdUtilisateur=")
      .append(user_id)
      .append("&IdOnglet=")
      .append(std::to_string(a.onglet))
      .append("&IdAnnDos=")
      .append(kDirectoryYear)
      .append(a.trailer);
  return url;
}

boost::asio::awaitable<std::optional<std::string>> fetch_tab(Reader reader, std::string user_id, std::string gobjet,
                                                             RecordTab tab, context::pass_priority::BackgroundLane lane) {
  // The address must be built first: the next line moves the reader away, and its pass_base with
  // it.
  std::string url = tab_url(reader.pass_base, user_id, gobjet, tab);
  auto read = get_text(std::move(reader), std::move(url), std::move(lane));
  auto page = co_await std::move(read);
  co_return page;
}

boost::asio::awaitable<void> prime_annuaire_frameset(Reader reader, context::pass_priority::BackgroundLane lane) {
  for (const std::string_view path : kPrimingPaths) {
    auto turn = lane.wait_turn();
    co_await std::move(turn);
    // Calls the fetch directly instead of get_text, so a lost session is neither tested nor logged
    // here. It shows at the next read, when fetch_gobjet finds no usable page.
    auto read = auth::pass_read::fetch(reader.client, auth::pass_read::cookie_get(reader.pass_base + std::string(path), reader.auth));
    auto ignored = co_await std::move(read);
    (void)ignored;
  }
}

// Absent both when the page could not be read and when it holds no object id; the caller treats
// the two alike and gives up, since every tab address needs the id.
boost::asio::awaitable<std::optional<std::string>> fetch_gobjet(Reader reader, std::string user_id,
                                                                context::pass_priority::BackgroundLane lane) {
  std::string url = reader.pass_base + "/OpDotNet/eplug/Annuaire/Navigation/Dossier/Dossier.aspx?IdObjet=" + user_id +
                    "&IdTypeObjet=25&IdApplication=142&IdAnn=" + std::string(kDirectoryYear);
  auto read = get_text(std::move(reader), std::move(url), std::move(lane));
  auto page = co_await std::move(read);
  if (!page) co_return std::nullopt;
  co_return find_gobjet(*page);
}

boost::asio::awaitable<std::optional<StudentProfile>> fetch_profile(Reader reader, std::string user_id,
                                                                    std::string login, std::string export_host,
                                                                    context::pass_priority::BackgroundLane lane, bool prime,
                                                                    std::function<std::string()> now) {
  StudentProfile profile;
  // An empty function would throw when called, hence the fallback to the real clock.
  profile.built_at = now ? now() : velk_core::rfc3339::utc_now();
  // Refers into the profile itself, so the parcours and dossier parts carry exactly the build
  // time.
  const std::string& at = profile.built_at;

  if (prime) {
    auto open = prime_annuaire_frameset(reader, lane);
    co_await std::move(open);
  }
  // Each call gets a copy of the reader, because the reads that follow need it again. The pages
  // are read strictly one after the other, and a missing required page ends the build before the
  // next is asked for.
  auto find = fetch_gobjet(reader, user_id, lane);
  const auto gobjet = co_await std::move(find);
  if (!gobjet) co_return std::nullopt;

  auto read_parcours = fetch_tab(reader, user_id, *gobjet, RecordTab::Parcours, lane);
  const auto parcours = co_await std::move(read_parcours);
  if (!parcours) co_return std::nullopt;
  auto read_dossier = fetch_tab(reader, user_id, *gobjet, RecordTab::Dossier, lane);
  const auto dossier = co_await std::move(read_dossier);
  if (!dossier) co_return std::nullopt;
  auto read_export = fetch_tab(reader, user_id, *gobjet, RecordTab::ExportIcs, lane);
  const auto exported = co_await std::move(read_export);
  // The export tab is optional: when it cannot be read, an empty page stands in for it and the
  // profile is still returned with what the other two tabs gave.
  const std::string export_page = exported.value_or("");

  profile.apply_parcours(velk_core::profile::parcours::parse_parcours(*parcours), at);
  profile.apply_dossier(velk_core::profile::dossier::parse_dossier_scolarite(*dossier), at);
  profile.ics_address = velk_core::ical::ics_address_in(export_page, export_host, login);

  support::log::info(kLog, "profil : onglet d'export iCal lu",
            {{"page", std::to_string(export_page.size())}, {"trouvee", profile.ics_address ? "true" : "false"}});
  co_return profile;
}

// --- the profile build ------------------------------------------------------------

namespace {

namespace asio = boost::asio;
using velk_core::emargement::header::SheetHeader;

std::string keyed(std::string_view prefix, std::string_view user_id) {
  std::string key(prefix);
  key += user_id;
  return key;
}

// Reads the record and stores what it gave; false when it gave nothing.
asio::awaitable<bool> build_and_store(ProfileService profiles, session::UserSession session) {
  // The session is never moved from in this coroutine, so this reference stays good across every
  // suspension.
  const std::string& user_id = session.user_id;
  auto lane = profiles.priority.background_for(user_id);
  auto checking = annuaire::session_scan_running(profiles.cache, user_id);
  const bool directory_busy = co_await std::move(checking);
  std::string domain = velk_core::ical::feed_domain(profiles.pass_base);
  // Fixed before the first page is read and handed on as a constant, so built_at tells when the
  // build began, not when it finished.
  const std::string started = profiles.services.now ? profiles.services.now() : velk_core::rfc3339::utc_now();

  Reader reader{profiles.http, session.auth, profiles.pass_base};
  auto reading = fetch_profile(std::move(reader), user_id, session.username, std::move(domain), lane, !directory_busy,
                               [started] { return started; });
  std::optional<StudentProfile> built = co_await std::move(reading);
  // Leaves before anything is written, so a profile stored earlier survives a failed re-read and
  // can still be answered as RereadFailed.
  if (!built) co_return false;

  // Remembered before the sheet lookup and the store, so the calendar address is kept even if one
  // of those throws.
  if (built->ics_address) {
    auto remembering = ical::remember_feed(profiles.cache, user_id, *built->ics_address);
    co_await std::move(remembering);
  }
  std::optional<SheetHeader> header;
  if (profiles.services.sheet_header) {
    auto looking = profiles.services.sheet_header(profiles.cache, user_id);
    header = co_await std::move(looking);
  }
  built->apply_sheet(header, built->built_at);

  auto storing = profiles.cache.set(profile_key(user_id), *built, kProfileSeconds);
  co_await std::move(storing);
  support::log::info(kLog, "profile: built and stored", {{"group_id", session.group_id}, {"user_id", user_id}});
  co_return true;
}

// A free coroutine over its own copy of the service: a detached build
// outlives whatever started it.
asio::awaitable<void> run_build_with(ProfileService profiles, session::UserSession session) {
  const cache::Cache& cache = profiles.cache;
  // Copied because the session is moved into the build below, while the logs and keys after it
  // still need both ids.
  const std::string user_id = session.user_id;
  const std::string group_id = session.group_id;
  auto locking = cache.try_lock(lock_key(user_id), kLockSeconds);
  // Another build holds the lock, and the marks are left for it to settle. A re-read asked for
  // during that build therefore ends when that build does.
  if (!co_await std::move(locking)) co_return;

  bool stored = false;
  try {
    auto building = build_and_store(profiles, std::move(session));
    stored = co_await std::move(building);
  } catch (const std::exception&) {
    // Only resource exhaustion gets here; the lock must still go.
    support::log::warn(kLog, "profile: build interrupted", {{"group_id", group_id}, {"user_id", user_id}});
  }
  // Covers both a build that returned false and one that threw; the mark is written here because a
  // catch block cannot contain co_await. It must precede the removal of the re-read mark: in the
  // reverse order a poll in between would find the old profile without a failure mark and present
  // it as freshly read.
  if (!stored) {
    support::log::warn(kLog, "profile: nothing could be read from the student record",
                       {{"group_id", group_id}, {"user_id", user_id}});
    auto marking = cache.set_local(failed_key(user_id), "1", kFailedSeconds);
    co_await std::move(marking);
  }
  // The re-read, if one was asked for, has ended either way.
  auto ending = cache.del(rereading_key(user_id));
  co_await std::move(ending);
  // Released last, so that within the lock's 120 seconds no other build of this student starts
  // while this one is still settling its marks.
  auto unlocking = cache.del(lock_key(user_id));
  co_await std::move(unlocking);
}

}  // namespace

std::string profile_key(std::string_view user_id) { return keyed("profile:v5:", user_id); }
std::string lock_key(std::string_view user_id) { return keyed("profilelock:", user_id); }
std::string failed_key(std::string_view user_id) { return keyed("profile:failed:", user_id); }
std::string rereading_key(std::string_view user_id) { return keyed("profile:rereading:", user_id); }

// The braces fill the members by position, so this order must follow their declaration in
// ProfileService.
ProfileService ProfileService::of(const context::AppState& state, BuildServices services) {
  return {state.cache, state.http, state.priority, state.config->addresses.pass_base, std::move(services)};
}

asio::awaitable<ProfileOutcome> ProfileService::stored_or_build(session::UserSession session) const {
  auto rereading = cache.exists(rereading_key(session.user_id));
  // Tested before the profile, because the old one stays stored during a re-read and would
  // otherwise be returned as the new one.
  if (co_await std::move(rereading)) co_return Building{};

  auto reading = cache.get<StudentProfile>(profile_key(session.user_id));
  std::optional<StudentProfile> stored = co_await std::move(reading);
  auto checking = cache.exists(failed_key(session.user_id));
  const bool failed = co_await std::move(checking);
  // A profile and a failure mark together: the re-read read nothing.
  if (stored && failed) co_return RereadFailed{std::move(*stored)};
  if (stored) co_return std::move(*stored);
  if (failed) co_return BuildFailed{};

  auto executor = co_await asio::this_coro::executor;
  // During a first build nothing is stored yet, so each poll gets this far and spawns again. The
  // extra coroutines end at the lock, and the answer is Building either way.
  spawn_build(std::move(session), executor);
  co_return Building{};
}

asio::awaitable<void> ProfileService::rebuild(session::UserSession session) const {
  // Marked before the build starts, so that no answer in between passes the
  // old profile off as the re-read one; it lapses with the build's lock.
  auto marking = cache.set_local(rereading_key(session.user_id), "1", kLockSeconds);
  co_await std::move(marking);
  // A successful build does not clear this mark itself. Left in place, it would make
  // stored_or_build report the new profile as RereadFailed until its 60 seconds ran out.
  auto unmarking = cache.del(failed_key(session.user_id));
  co_await std::move(unmarking);
  auto executor = co_await asio::this_coro::executor;
  spawn_build(std::move(session), executor);
}

// Not a coroutine itself: it copies the service into run_build_with's frame at the call, so the
// detached build holds no pointer to this object, which may be gone before the build ends.
asio::awaitable<void> ProfileService::run_build(session::UserSession session) const {
  return run_build_with(*this, std::move(session));
}

void ProfileService::spawn_build(session::UserSession session, asio::any_io_executor executor) const {
  asio::co_spawn(executor, run_build(std::move(session)), asio::detached);
}

}  // namespace velk::modules::profile

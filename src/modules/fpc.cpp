/*
 * Reads the intranet's course catalogue from catalogue to domain to result page, merges the units
 * found, and turns their description sheets into word lists for title matching. fetch_full_catalog
 * walks down through list_ues_from_catalog and catalog_domains with the student's cookies;
 * build_fiche_index starts from its result and reads the sheets through fetch_fiche without them.
 * Between calls the state lives in the cache under three keys: the seed, which wins, the fetched
 * catalogue and the index. A lost session ends the catalogue walk, while other failed reads only
 * leave a gap.
 */
#include "src/modules/fpc.hpp"

#include <algorithm>
#include <set>

#include "core/ascii.hpp"
#include "core/html_text.hpp"
#include "core/pass_session.hpp"
#include "core/unicode.hpp"
#include "src/support/log.hpp"
#include "src/modules/gather.hpp"
#include "src/auth/pass_read.hpp"

namespace velk::modules::fpc {

namespace {

constexpr std::string_view kLog = "velk::modules::fpc";

// Read in the order given, so a unit listed under two domains keeps the entry of the earlier one.
// Both lists are shorter than kMaxDomains and are never cut.
constexpr std::uint32_t kFallback70[] = {426, 427, 428, 429, 430, 425};
constexpr std::uint32_t kFallback159[] = {495, 496, 499, 500};

using ApiResult = velk_core::Result<std::vector<UeListEntry>, context::models::ApiError>;

// The sort is stable: units sharing a code stay in the order they were found, which decides the
// survivor when fetch_full_catalog later keeps one entry per code.
void sort_by_code(std::vector<UeListEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const UeListEntry& a, const UeListEntry& b) { return a.code < b.code; });
}

// The lane is taken by reference and the coroutine runs only once awaited, so the caller's Lane
// must outlive the wait. Every caller here passes its own by-value parameter, which lives in its
// coroutine frame.
boost::asio::awaitable<void> wait_turn(const Lane& lane) {
  auto turn = context::pass_priority::yield_if_background(lane);
  co_await std::move(turn);
}

// One sheet of the index: nothing when the sheet could not be read.
boost::asio::awaitable<std::optional<FicheMatchDoc>> index_one(http::Client client, std::string pass_base,
                                                               UeListEntry entry, Lane lane) {
  // The turn is taken for each sheet, not once for the batch, so a long index build can give way
  // between sheets.
  auto turn = wait_turn(lane);
  co_await std::move(turn);
  auto read = fetch_fiche(std::move(client), std::move(pass_base), entry.element_id);
  auto sheet = co_await std::move(read);
  // The reason of the failure is dropped. gather needs one result per task, so an empty optional
  // fills the slot and build_fiche_index skips it.
  if (!sheet) co_return std::nullopt;
  co_return FicheMatchDoc{std::move(entry.code), std::move(entry.title), build_tokens(*sheet)};
}

}  // namespace

// The spans point at static arrays and stay valid after the return. A catalogue other than 70 and
// 159 gets an empty span, which ends as an empty unit list rather than an error.
std::span<const std::uint32_t> fallback_domains(std::uint32_t catalogue_id) {
  if (catalogue_id == 70) return kFallback70;
  if (catalogue_id == 159) return kFallback159;
  return {};
}

std::string portal_url(std::string_view pass_base) {
  return std::string(pass_base) +
         "/opdotnet/eplug/fpc/Offre/Portail/PaveCatalogue.aspx?IdApplication=141&TypeAcces=ofl&IdLien=244&groupe=31";
}

std::string domains_url(std::string_view pass_base, std::uint32_t catalogue_id) {
  return std::string(pass_base) +
         "/opdotnet/eplug/fpc/Offre/Portail/catalogues.aspx?intIdCatalogue=" + std::to_string(catalogue_id);
}

std::string results_url(std::string_view pass_base, std::uint32_t catalogue_id, std::uint32_t domain_id) {
  return std::string(pass_base) + "/OpDotNet/Eplug/FPC/Offre/PaveCatalogue/resultSearch.aspx?intIdCatalogue=" +
         std::to_string(catalogue_id) + "&intIdDomaine=" + std::to_string(domain_id);
}

std::string fiche_url(std::string_view pass_base, std::string_view element_id) {
  return std::string(pass_base) +
         "/OPDotNet/ePlug/FPC/Offre/Utilisateur/eltFicheDyn.aspx?forceIEEdgeMode=true&intIdElement=" +
         auth::pass_read::query_value(element_id) + "&intIDalias=0&strMode=Fiche";
}

boost::asio::awaitable<velk_core::Result<std::string, http::Error>> get_text(http::Client client,
                                                                             session::AuthSession auth, std::string url) {
  auto read = auth::pass_read::fetch(std::move(client), auth::pass_read::cookie_get(std::move(url), auth));
  auto answer = co_await std::move(read);
  if (!answer) co_return velk_core::err(std::move(answer.error()));
  co_return std::move(answer->body);
}

boost::asio::awaitable<std::optional<std::vector<UeListEntry>>> cached_catalog(cache::Cache cache) {
  auto read_seed = cache.get<std::vector<UeListEntry>>(std::string(kSeedKey));
  auto seed = co_await std::move(read_seed);
  // The emptiness test comes before normalisation, so the fetched catalogue is looked up only when
  // the stored seed itself is missing or empty.
  if (seed && !seed->empty()) co_return velk_core::fpc::normalize_catalog_codes(std::move(*seed));
  auto read_full = cache.get<std::vector<UeListEntry>>(std::string(kCatalogKey));
  auto full = co_await std::move(read_full);
  co_return full;
}

boost::asio::awaitable<void> init_fpc_session(http::Client client, session::AuthSession auth, std::string pass_base) {
  auto read = get_text(std::move(client), std::move(auth), portal_url(pass_base));
  // Awaited to the end although the answer is dropped: callers send their searches right
  // afterwards, and these must not overtake the request that opens the application.
  auto ignored = co_await std::move(read);
  (void)ignored;
}

boost::asio::awaitable<velk_core::Result<std::vector<std::uint32_t>, context::models::ApiError>> catalog_domains(
    http::Client client, session::AuthSession auth, std::string pass_base, std::uint32_t catalogue_id, Lane lane) {
  auto turn = wait_turn(lane);
  co_await std::move(turn);
  auto read = get_text(std::move(client), std::move(auth), domains_url(pass_base, catalogue_id));
  auto page = co_await std::move(read);

  // Stays empty both when the page could not be read and when it lists no domain, so both cases
  // reach the fallback below.
  std::vector<std::uint32_t> ids;
  if (page) {
    // Tested before parsing: a page served for a lost session would otherwise pass for a catalogue
    // without domains and the fallback would hide the loss.
    if (velk_core::pass_session::is_session_lost(*page)) co_return velk_core::err(context::models::ApiError::session_lost());
    for (const auto& [id, label] : velk_core::fpc::parse_catalog_domains(*page, catalogue_id)) ids.push_back(id);
  }
  if (ids.empty()) {
    const auto fallback = fallback_domains(catalogue_id);
    ids.assign(fallback.begin(), fallback.end());
  }
  co_return ids;
}

boost::asio::awaitable<ApiResult> list_ues_from_catalog(http::Client client, session::AuthSession auth,
                                                        std::string pass_base, std::uint32_t catalogue_id, Lane lane) {
  auto find_domains = catalog_domains(client, auth, pass_base, catalogue_id, lane);
  auto domains = co_await std::move(find_domains);
  if (!domains) co_return velk_core::err(std::move(domains.error()));
  const std::string id_text = std::to_string(catalogue_id);
  if (domains->empty()) {
    support::log::warn(kLog, "FPC: aucun domaine connu pour le catalogue " + id_text);
    // An empty success, not an error: the caller simply goes on with the next catalogue.
    co_return std::vector<UeListEntry>{};
  }
  if (domains->size() > kMaxDomains) {
    support::log::warn(kLog, "FPC: catalogue " + id_text + ", " + std::to_string(domains->size()) +
                        " domaines, seuls les " + std::to_string(kMaxDomains) + " premiers sont lus");
    // With 15 domains, for instance, the first 12 are read and the last three appear only in the
    // count of the warning.
    domains->resize(kMaxDomains);
  }

  std::vector<UeListEntry> entries;
  // Domains are read one after the other, with a turn taken before each request.
  for (const std::uint32_t domain : *domains) {
    auto turn = wait_turn(lane);
    co_await std::move(turn);
    auto read = get_text(client, auth, results_url(pass_base, catalogue_id, domain));
    auto page = co_await std::move(read);
    // An unreadable page costs only the units of its own domain.
    if (!page) continue;
    // The units gathered from earlier domains are discarded with the error, so a partial list
    // never passes for the whole catalogue.
    if (velk_core::pass_session::is_session_lost(*page)) co_return velk_core::err(context::models::ApiError::session_lost());
    for (auto& entry : velk_core::fpc::parse_search_results(*page)) {
      // Units are compared by element id here, because one unit can be listed under several
      // domains. Codes are compared only later, across catalogues.
      const bool seen = std::any_of(entries.begin(), entries.end(),
                                    [&](const UeListEntry& e) { return e.element_id == entry.element_id; });
      if (!seen) entries.push_back(std::move(entry));
    }
  }
  sort_by_code(entries);
  co_return entries;
}

boost::asio::awaitable<ApiResult> fetch_full_catalog(session::AuthSession auth, http::Client client, cache::Cache cache,
                                                     std::string pass_base, Lane lane) {
  auto cached = cached_catalog(cache);
  auto known = co_await std::move(cached);
  if (known) co_return std::move(*known);

  auto turn = wait_turn(lane);
  co_await std::move(turn);
  // Opened once for all the catalogues, and only after a cache miss, so a cached answer costs no
  // intranet request.
  auto open = init_fpc_session(client, auth, pass_base);
  co_await std::move(open);

  std::vector<UeListEntry> all;
  std::set<std::string, std::less<>> seen;
  for (const std::uint32_t id : CATALOGUE_IDS) {
    auto read = list_ues_from_catalog(client, auth, pass_base, id, lane);
    auto listed = co_await std::move(read);
    if (!listed) {
      // The later catalogues would be read with the same cookies, so the walk stops here; any
      // other error costs just this catalogue.
      if (listed.error().is_session_lost()) co_return velk_core::err(std::move(listed.error()));
      support::log::warn(kLog, "FPC: catalogue " + std::to_string(id) + " illisible: " + listed.error().display());
      continue;
    }
    for (auto& entry : *listed) {
      // The code is copied into the set before the entry is moved. A code found in catalogues 70
      // and 281 keeps the entry of 70, which is read first.
      if (seen.insert(entry.code).second) all.push_back(std::move(entry));
    }
  }
  sort_by_code(all);
  // Returned without being stored, so the next call reads the intranet again instead of finding an
  // empty catalogue for a day.
  if (all.empty()) co_return all;
  auto store = cache.set(std::string(kCatalogKey), all, kCatalogTtlSeconds);
  co_await std::move(store);
  co_return all;
}

boost::asio::awaitable<velk_core::Result<UeFiche, context::models::ApiError>> fetch_fiche(http::Client client,
                                                                                std::string pass_base,
                                                                                std::string element_id) {
  http::Request request;
  request.url = fiche_url(pass_base, element_id);
  auto read = auth::pass_read::fetch(std::move(client), std::move(request));
  auto answer = co_await std::move(read);
  if (!answer) co_return velk_core::err(context::models::ApiError(std::move(answer.error())));
  co_return velk_core::fiche::parse_fiche(answer->body);
}

boost::asio::awaitable<velk_core::Result<std::vector<FicheMatchDoc>, context::models::ApiError>> build_fiche_index(
    session::AuthSession auth, http::Client client, cache::Cache cache, std::string pass_base, Lane lane) {
  auto cached = cache.get<std::vector<FicheMatchDoc>>(std::string(kFicheIndexKey));
  auto known = co_await std::move(cached);
  if (known) co_return std::move(*known);

  auto read_catalog = fetch_full_catalog(auth, client, cache, pass_base, lane);
  auto catalog = co_await std::move(read_catalog);
  if (!catalog) co_return velk_core::err(std::move(catalog.error()));

  std::vector<boost::asio::awaitable<std::optional<FicheMatchDoc>>> tasks;
  tasks.reserve(catalog->size());
  // Creating the tasks sends nothing, since an awaitable starts only when awaited. Each one holds
  // its own copy of the entry, the client and the lane.
  for (const auto& entry : *catalog) tasks.push_back(index_one(client, pass_base, entry, lane));
  auto run = gather(std::move(tasks), kSheetsAtOnce);
  auto read = co_await std::move(run);

  std::vector<FicheMatchDoc> docs;
  // gather keeps the order of the tasks, so the index follows the catalogue's order by code, less
  // the sheets that failed.
  for (auto& doc : read) {
    if (doc) docs.push_back(std::move(*doc));
  }
  support::log::info(kLog, "Built FPC fiche index: " + std::to_string(docs.size()) + " UEs indexed");
  // Not one sheet could be read: the intranet is away, not sheetless. An
  // empty index kept for a week (and shared) would stop every title match.
  if (docs.empty() && !catalog->empty()) co_return docs;
  auto store = cache.set(std::string(kFicheIndexKey), docs, kFicheIndexTtlSeconds);
  co_await std::move(store);
  co_return docs;
}

std::vector<std::string> build_tokens(const UeFiche& sheet) {
  // The spaces between the fields keep the last word of one from fusing with the first of the
  // next.
  std::string text = sheet.title + " " + sheet.keywords + " " + sheet.contents + " " + sheet.learning_outcomes + " " +
                     sheet.challenges;
  for (char& c : text) {
    // Works byte by byte, so an accented letter becomes blanks and splits its word: "Réseaux"
    // gives "r" and "seaux", of which only "seaux" is long enough to stay.
    c = velk_core::ascii::is_alnum(c) ? velk_core::ascii::lower(c) : ' ';
  }
  std::vector<std::string> tokens;
  for (const std::string_view word : velk_core::unicode::split_whitespace(text)) {
    if (word.size() < 4) continue;
    if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), word) != STOP_WORDS.end()) continue;
    if (std::find(tokens.begin(), tokens.end(), word) != tokens.end()) continue;
    // Copies the word, because the view points into the local text, which is gone after the
    // return.
    tokens.emplace_back(word);
  }
  return tokens;
}

std::vector<UeListEntry> normalize_seed(std::vector<UeListEntry> entries) {
  std::vector<UeListEntry> out = velk_core::fpc::normalize_catalog_codes(std::move(entries));
  for (auto& entry : out) entry.title = velk_core::html_text::decode_entities(entry.title);
  return out;
}

boost::asio::awaitable<std::size_t> seed_catalog(cache::Cache cache, std::vector<UeListEntry> entries) {
  const std::vector<UeListEntry> seed = normalize_seed(std::move(entries));
  if (seed.empty()) co_return 0;
  // The seed is stored before the deletions. In the other order, a read falling in between could
  // rebuild the index from the former catalogue and store it again.
  auto storing = cache.set(std::string(kSeedKey), seed, kSeedTtlSeconds);
  co_await std::move(storing);
  auto dropping_catalog = cache.del(std::string(kCatalogKey));
  co_await std::move(dropping_catalog);
  // build_fiche_index returns a cached index without looking at the catalogue, so an index left
  // here would describe the former units for up to seven days.
  auto dropping_index = cache.del(std::string(kFicheIndexKey));
  co_await std::move(dropping_index);
  co_return seed.size();
}

}  // namespace velk::modules::fpc

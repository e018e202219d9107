// The school's course catalogue, read from the intranet's catalogue
// application: every teaching unit of the six catalogues (code, full code,
// title, element id of its description sheet), and a word index of the
// description sheets for matching timetable titles to units. Neither depends
// on the student whose cookies read the pages, so both are kept under shared
// cache keys that also travel to the remote shared cache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/fiche.hpp"
#include "core/fpc.hpp"
#include "core/result.hpp"
#include "src/session/pass_session.hpp"
#include "src/cache/cache.hpp"
#include "src/http/client.hpp"
#include "src/context/models.hpp"
#include "src/context/pass_priority.hpp"

namespace velk::modules::fpc {

using velk_core::fiche::UeFiche;
using velk_core::fpc::FicheMatchDoc;
using velk_core::fpc::UeListEntry;
using Lane = std::optional<context::pass_priority::BackgroundLane>;

// The catalogues read, first one winning a code they share.
inline constexpr std::array<std::uint32_t, 6> CATALOGUE_IDS{70, 281, 159, 275, 249, 105};
// Domains read for a catalogue whose start page lists none.
std::span<const std::uint32_t> fallback_domains(std::uint32_t catalogue_id);

inline constexpr std::size_t kMaxDomains = 12;
inline constexpr std::size_t kSheetsAtOnce = 2;

inline constexpr std::string_view kSeedKey = "fpc:catalog:seed";
inline constexpr std::string_view kCatalogKey = "fpc:full_catalog";
inline constexpr std::string_view kFicheIndexKey = "fpc:fiche_index";
inline constexpr std::uint64_t kCatalogTtlSeconds = 86400;
inline constexpr std::uint64_t kFicheIndexTtlSeconds = 604800;

// Words never kept as sheet tokens.
inline constexpr std::array<std::string_view, 37> STOP_WORDS{
    "les",     "des",         "pour",    "ies",       "cours",  "avance",  "avancee", "avances",
    "avancees", "groupe",     "promo",   "micro",     "projet", "preparation", "entiere", "personnel",
    "travail", "dans",        "cette",   "plus",      "aux",    "sont",    "est",     "une",
    "avec",    "aussi",       "comme",   "tous",      "toutes", "leurs",   "leur",    "ces",
    "cet",     "cette",       "notre",   "nos",       "votre"};

// --- addresses (the intranet origin followed by fixed paths) ----------------

std::string portal_url(std::string_view pass_base);
std::string domains_url(std::string_view pass_base, std::uint32_t catalogue_id);
std::string results_url(std::string_view pass_base, std::uint32_t catalogue_id, std::uint32_t domain_id);
// The element id is percent-encoded: it comes from pages and from the
// shared cache.
std::string fiche_url(std::string_view pass_base, std::string_view element_id);

// --- reads ------------------------------------------------------------------

// One GET with the student's cookies; the body as text whatever the status,
// and no lost-session test (the callers make it).
boost::asio::awaitable<velk_core::Result<std::string, http::Error>> get_text(http::Client client,
                                                                             session::AuthSession auth, std::string url);

// The administrator's seed when it holds units (normalised), else the
// fetched catalogue as stored; none when neither is there.
boost::asio::awaitable<std::optional<std::vector<UeListEntry>>> cached_catalog(cache::Cache cache);

// Opens the catalogue application in the student's intranet session; the
// answer and any failure are ignored.
boost::asio::awaitable<void> init_fpc_session(http::Client client, session::AuthSession auth, std::string pass_base);

// The domain ids of one catalogue, its fallback list when its page lists
// none; fails only with a lost session.
boost::asio::awaitable<velk_core::Result<std::vector<std::uint32_t>, context::models::ApiError>> catalog_domains(
    http::Client client, session::AuthSession auth, std::string pass_base, std::uint32_t catalogue_id, Lane lane);

// The units of one catalogue's first 12 domains, one per element id, sorted
// by code; fails only with a lost session.
boost::asio::awaitable<velk_core::Result<std::vector<UeListEntry>, context::models::ApiError>> list_ues_from_catalog(
    http::Client client, session::AuthSession auth, std::string pass_base, std::uint32_t catalogue_id, Lane lane);

// The whole catalogue: from the cache when it holds one, otherwise read from
// the six catalogues and kept for a day when not empty. A lost session stops
// the read and nothing is kept.
boost::asio::awaitable<velk_core::Result<std::vector<UeListEntry>, context::models::ApiError>> fetch_full_catalog(
    session::AuthSession auth, http::Client client, cache::Cache cache, std::string pass_base, Lane lane);

// One unit's description sheet, read without cookies (the sheets are public).
boost::asio::awaitable<velk_core::Result<UeFiche, context::models::ApiError>> fetch_fiche(http::Client client,
                                                                                std::string pass_base,
                                                                                std::string element_id);

// The word index of every unit's sheet, two sheets read at a time; kept for
// seven days.
boost::asio::awaitable<velk_core::Result<std::vector<FicheMatchDoc>, context::models::ApiError>> build_fiche_index(
    session::AuthSession auth, http::Client client, cache::Cache cache, std::string pass_base, Lane lane);

// The words of a sheet's title, keywords, contents, learning outcomes and
// challenges: ASCII letters and digits only, lower case, at least 4 bytes,
// no stop word, each once, in order of first occurrence.
std::vector<std::string> build_tokens(const UeFiche& sheet);

// --- the administrator's seed ---------------------------------------------------

inline constexpr std::uint64_t kSeedTtlSeconds = 5184000;

// A supplied catalogue as it is stored: the event pseudo-units dropped,
// short codes derived, titles with their entities decoded; order kept.
std::vector<UeListEntry> normalize_seed(std::vector<UeListEntry> entries);

// Stores the normalised list as the seed for 60 days and deletes what was
// derived from the catalogue before; the number of entries stored. A list
// that normalisation empties stores and deletes nothing and gives 0: an
// empty seed would only drop the catalogue in use.
boost::asio::awaitable<std::size_t> seed_catalog(cache::Cache cache, std::vector<UeListEntry> entries);

}  // namespace velk::modules::fpc

// The intranet's directory of students and staff. It is a WebForms
// application inside a frameset: a search page posts back the chosen
// directory and a search text, a result grid page then shows page 1 of the
// matches, and later pages are reached only by pager postbacks of that grid.
// The intranet keeps the grid's state per intranet session, so the reader
// drives the pages in a browser's order, judges every page it gets (another
// directory, another page, nothing) and puts the grid back on its directory
// when it has moved ("re-anchoring").
//
// Of the directory feature's cache keys, this module owns the photo memo's;
// otherwise it only writes the key a caller hands it in a `ScanProgress`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/annuaire.hpp"
#include "core/result.hpp"
#include "src/cache/cache.hpp"
#include "src/http/client.hpp"
#include "src/context/app_state.hpp"
#include "src/context/models.hpp"
#include "src/context/pass_priority.hpp"

namespace velk::modules::annuaire {

using velk_core::annuaire::AnnuaireEntry;
using velk_core::annuaire::DirectoryShape;
using HiddenFields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kStudentDirectory = "134";
// Its entries get e-mail addresses derived from their names when the grid
// shows none.
inline constexpr std::string_view kStaffDirectory = "133";
inline constexpr std::string_view kStaffMailDomain = "ecole.example";

// The pages, after the intranet origin, with the letter case the intranet
// expects.
inline constexpr std::string_view kHomePath =
    "/OpDotNet/eplug/Annuaire/Accueil.aspx?IdApplication=142&TypeAcces=Utilisateur&IdLien=242&groupe=31";
inline constexpr std::string_view kTopPath = "/OpDotNet/eplug/Annuaire/AnnTop.aspx";
inline constexpr std::string_view kTabsPath = "/OpDotNet/Eplug/Annuaire/Navigation/OngletsNavigation.aspx";
inline constexpr std::string_view kNavigationPath = "/OpDotNet/Eplug/Annuaire/Navigation/NavigationBase.aspx";
inline constexpr std::string_view kSearchPath = "/OpDotNet/Eplug/Annuaire/Navigation/Recherche.aspx";
inline constexpr std::string_view kGridPath = "/OpDotNet/Eplug/Annuaire/Navigation/Contenu.aspx";
inline constexpr std::string_view kPersonPathPrefix = "/OpDotNet/eplug/Annuaire/Navigation/Dossier/Dossier.aspx?IdObjet=";
inline constexpr std::string_view kPersonPathSuffix = "&IdTypeObjet=25&IdApplication=142&TypeAcces=Utilisateur&IdAnn=134";
inline constexpr std::string_view kPhotoBasePath = "/OpDotNet/eplug/Annuaire/Navigation/Dossier/";
// Where the portal serves a person's photo.
inline constexpr std::string_view kPortalPhotoPrefix = "/api/annuaire/photo/";

// The failure reason of a person without a photo.
inline constexpr std::string_view kNoPhotoReason = "Photo not found";

inline constexpr std::string_view kPagerTarget = "objets$Objets$_dataGridPager";

// One student's way into the directory: the client every request goes
// through (the application's shared one, which keeps no cookies), the
// intranet origin and the student's intranet cookies as one header text.
// Holds the cookies: never logged.
struct Reader {
  http::Client client;
  std::string pass_base;
  std::string cookie_header;
};

using context::models::ApiError;
template <class T>
using Outcome = velk_core::Result<T, ApiError>;

// Page 1 of a whole directory, and what a scan of the rest starts from.
struct DirectoryPage1 {
  std::vector<AnnuaireEntry> entries;  // photo addresses and derived e-mails attached
  std::string post_url;                // where pager postbacks go
  HiddenFields hidden_fields;
  DirectoryShape shape;                // its page count is the directory's
};

// The input of a scan, made by the caller from a `DirectoryPage1`.
struct DirectoryScan {
  Reader reader;
  std::string dir;
  std::string post_url;
  HiddenFields hidden_fields;
  std::vector<AnnuaireEntry> entries;  // page 1's; the scan appends to them
  DirectoryShape shape;

  static DirectoryScan from_page1(Reader reader, std::string dir, DirectoryPage1 page1);
};

// Where a scan publishes what it has read so far: the entries under `key`,
// and a renewed lifetime for each of `touch_keys` (the caller's locks).
struct ScanProgress {
  cache::Cache cache;
  std::string key;
  std::vector<std::string> touch_keys;
  std::uint64_t ttl = 0;
};

struct ScanOutcome {
  std::vector<AnnuaireEntry> entries;  // the first entry of each id kept
  std::uint64_t pages_missed = 0;
};

// How reading one page of a scan ended.
struct PageRead {
  enum class Kind { Page, Missed, SessionLost };
  Kind kind = Kind::Missed;
  std::vector<AnnuaireEntry> entries;
  // Set when the read had to re-anchor (whether the page came or not): the
  // hidden fields it now uses.
  std::optional<HiddenFields> fresh_hidden_fields;
};

// --- page readers (never fail) ------------------------------------------------

// Every hidden input's (name, value) in document order; inputs without a
// name are skipped, a missing value is empty.
HiddenFields extract_all_hidden_fields(std::string_view html);
// The highest page number the grid's pager offers; none when it offers none
// above 1.
std::optional<std::uint64_t> extract_total_pages(std::string_view html);
// The src of the person page's portrait, or of an image of the directory's
// picture store.
std::optional<std::string> extract_photo_src(std::string_view html);
// Portal photo addresses for every entry; in the staff directory, derived
// e-mails for entries without one.
std::vector<AnnuaireEntry> attach_photo_and_mail(std::vector<AnnuaireEntry> entries, std::string_view dir);
// Keeps the first entry of each id, in order.
void dedup(std::vector<AnnuaireEntry>& entries);

// --- intranet reads -------------------------------------------------------------

// The four frameset pages a browser loads first; the intranet sets up the
// directory's session state on them. Answers are not read.
boost::asio::awaitable<Outcome<velk_core::Unit>> prime_frameset(Reader reader);
// Posts the search form: the grid moves to page 1 of `search` in `dir`.
boost::asio::awaitable<Outcome<velk_core::Unit>> select_directory(Reader reader, std::string dir, std::string search);
// The result grid page's text.
boost::asio::awaitable<Outcome<std::string>> read_contenu(Reader reader);

boost::asio::awaitable<Outcome<DirectoryPage1>> fetch_page1(Reader reader, std::string dir, bool prime);

// One page of a scan, up to three attempts, re-anchoring between them.
boost::asio::awaitable<PageRead> read_page(const DirectoryScan& scan, std::optional<context::pass_priority::BackgroundLane> lane,
                                           HiddenFields hidden_fields, std::uint64_t page);
// Pages 2 to the page count, then up to three retry passes over the pages
// missed; never fails.
boost::asio::awaitable<ScanOutcome> scan_directory(DirectoryScan scan, std::optional<context::pass_priority::BackgroundLane> lane,
                                                   std::optional<ScanProgress> progress);
boost::asio::awaitable<void> publish_progress(std::vector<AnnuaireEntry> entries, std::optional<ScanProgress> progress);

// The intranet's own search; asks once more after priming when the first
// answer is empty.
boost::asio::awaitable<Outcome<std::vector<AnnuaireEntry>>> search_directory(Reader reader, std::string dir,
                                                                              std::string search);
// The whole directory in one call (page 1 with the frameset primed, then
// the scan of the rest, on no lane and published nowhere); fails with page
// 1's failure.
boost::asio::awaitable<Outcome<ScanOutcome>> fetch_all_annuaire(Reader reader, std::string dir);
// The absolute address of a person's photo; "Photo not found" when the person
// page shows none or the intranet's placeholder.
boost::asio::awaitable<Outcome<std::string>> fetch_photo_url(Reader reader, std::string id_objet);

// --- the photo memo and the photo proxy ------------------------------------------
//
// A person's photo address is remembered for a week, and a person without a
// photo for a day (as the empty text), under "photo_url:{id_objet}".

inline constexpr std::uint64_t kPhotoSeconds = 604800;
inline constexpr std::uint64_t kNoPhotoSeconds = 86400;
// No portrait comes near this; a bigger answer is not a photo.
inline constexpr std::size_t kPhotoBodyCap = 5 * 1024 * 1024;

std::string photo_key(std::string_view id_objet);  // "photo_url:{id_objet}"

// Which failed lookups are remembered as "no photo": any but a lost session
// (the portal's pages), or only the intranet's own word that there is none
// (the phones, whose other failures are asked again next time).
enum class NoPhotoRule { AnyFailure, IntranetSaysNone };

// The person's photo address, remembered or looked up (and remembered);
// none when the person has no photo. Fails with a lost session, and with the
// failures `rule` does not remember.
boost::asio::awaitable<Outcome<std::optional<std::string>>> photo_address(cache::Cache cache, Reader reader,
                                                                          std::string id_objet, NoPhotoRule rule);

// The client photos are fetched with, and the one host they may come from.
// Photo addresses are read from a shared cache that other installations
// write, and the intranet's pages may name any host: only the intranet's own
// host is fetched, without following redirects.
struct PhotoProxy {
  std::optional<http::Client> client;  // none without an event loop: no photos
  std::string host;

  // On the state's event loop, with its connection seams; the intranet's
  // host from its address.
  static PhotoProxy of(const context::AppState& state);
};

struct Photo {
  std::string bytes;
  // The upstream type when it is a plain image type, else "image/jpeg".
  std::string content_type;
};
enum class PhotoMiss {
  NotFound,  // another host, a failed fetch or an error status
  TooLarge,  // a body too big to be a photo
};

// The photo at `address`.
boost::asio::awaitable<velk_core::Result<Photo, PhotoMiss>> fetch_photo(const PhotoProxy& proxy, std::string address);

}  // namespace velk::modules::annuaire

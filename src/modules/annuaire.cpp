/*
 * Reads a paged directory out of an ASP.NET web site, page by page, and finds and fetches the
 * photos of its people. The site keeps the chosen directory and the current page on its side, so
 * requests depend on order: prime the frameset, select a directory, read the grid, then post the
 * grid's hidden fields back for each further page. fetch_page1 does the first part and a
 * DirectoryScan carries its result into scan_directory, which collects, retries and publishes
 * entries. Photo addresses go through a cache, and the photos themselves through a separate client
 * bound to one host.
 */
#include "src/modules/annuaire.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/html.hpp"
#include "core/numbers.hpp"
#include "core/pass_session.hpp"
#include "core/unicode.hpp"
#include "src/auth/pass_read.hpp"
#include "src/auth/shib.hpp"
#include "src/support/log.hpp"
#include "src/web/message.hpp"

namespace velk::modules::annuaire {

namespace {

namespace asio = boost::asio;
using velk_core::err;
using velk_core::Unit;

constexpr std::string_view kAnnuaireLog = "velk::modules::annuaire";

// Matches the exact id or any image whose id contains imgUcImage, because ASP.NET puts the names
// of parent controls in front of a control's own id.
constexpr velk_core::html::LazySelector PHOTO_IMG_SEL{"#imgUcImage1, img[id*=imgUcImage]"};
constexpr velk_core::html::LazySelector HIDDEN_INPUT_SEL{"input[type=hidden]"};
constexpr velk_core::html::LazySelector IMG_SEL{"img"};

constexpr std::string_view kPagerMarker = "_dataGridPager";
// How far after the marker the pager's page numbers are looked for.
constexpr std::size_t kPagerWindow = 114;
// Larger numbers near the pager are not taken for page numbers.
constexpr std::uint64_t kHighestPage = 9999;
constexpr std::string_view kPlaceholderPhoto = "photo_defaut";
constexpr int kAttemptsPerPage = 3;
// Passes over the missed pages after the main one. With three attempts in each read, one page is
// posted at most 3 * (1 + 3) = 12 times in a scan.
constexpr int kRetryPasses = 3;
// Partial results go out after every page whose number is a multiple of this.
constexpr std::uint64_t kPublishEvery = 5;

using velk_core::ascii::is_digit;

http::Request get_request(const Reader& reader, std::string url) {
  http::Request req;
  req.url = std::move(url);
  req.headers.emplace_back("Cookie", reader.cookie_header);
  return req;
}

http::Request post_request(const Reader& reader, std::string url, HiddenFields form) {
  http::Request req = get_request(reader, std::move(url));
  req.method = "POST";
  req.form = std::move(form);
  return req;
}

// The fields of `fields` whose names are none of `dropped`, in order.
HiddenFields without(const HiddenFields& fields, std::initializer_list<std::string_view> dropped) {
  HiddenFields kept;
  for (const auto& field : fields) {
    if (std::ranges::find(dropped, std::string_view(field.first)) == dropped.end()) kept.push_back(field);
  }
  return kept;
}

// Plays the search page's own form back to it: the hidden fields must return as they were served,
// or ASP.NET does not accept the post. The three visible controls are dropped first so that none
// is sent twice. A directory "X" is sent as "X|30".
HiddenFields search_form(std::string_view search_page, const std::string& dir, std::string search) {
  HiddenFields form = without(extract_all_hidden_fields(search_page), {"ddlAnnuaires", "txtRecherche", "btnRecherche"});
  form.emplace_back("ddlAnnuaires", dir + "|30");
  form.emplace_back("txtRecherche", std::move(search));
  form.emplace_back("btnRecherche", "Chercher");
  return form;
}

// Imitates a click on a pager link, which ASP.NET reads from the event target and argument: page 7
// is sent as argument "7". The other hidden fields carry the grid's state and must come from a
// grid page of the same directory.
HiddenFields pager_form(const HiddenFields& hidden, std::uint64_t page) {
  HiddenFields form = without(hidden, {"__EVENTTARGET", "__EVENTARGUMENT"});
  form.emplace_back("__EVENTTARGET", std::string(kPagerTarget));
  form.emplace_back("__EVENTARGUMENT", std::to_string(page));
  return form;
}

// Fails only when the request itself does. Neither the status nor a lost session is tested, so
// callers that need the second test the text themselves.
asio::awaitable<Outcome<std::string>> get_text(Reader reader, std::string url) {
  auto sending = auth::pass_read::fetch(reader.client, get_request(reader, std::move(url)));
  auto res = co_await std::move(sending);
  if (!res) co_return err(ApiError(std::move(res).error()));
  co_return std::move(res->body);
}

// Without a lane this returns at once, so foreground reads never queue.
asio::awaitable<void> wait_if_lane(const std::optional<context::pass_priority::BackgroundLane>& lane) {
  if (!lane) co_return;
  auto turn = lane->wait_turn();
  co_await std::move(turn);
}

// Why a page of a scan was turned down, for the log.
std::string_view rejection(velk_core::annuaire::PageVerdict verdict, bool wrong_page) {
  return wrong_page ? std::string_view("WrongPage") : velk_core::annuaire::to_string(verdict);
}

// The grid page of `search` in `dir`, after priming the frameset when asked.
asio::awaitable<Outcome<std::string>> grid_for(Reader reader, std::string dir, std::string search, bool prime) {
  if (prime) {
    auto priming = prime_frameset(reader);
    auto primed = co_await std::move(priming);
    if (!primed) co_return err(std::move(primed).error());
  }
  auto selecting = select_directory(reader, std::move(dir), std::move(search));
  auto selected = co_await std::move(selecting);
  if (!selected) co_return err(std::move(selected).error());
  auto reading = read_contenu(std::move(reader));
  co_return co_await std::move(reading);
}

// Puts the grid back on page 1 of the scan's directory; the grid page's
// hidden fields, nothing when that failed otherwise than with a lost session.
asio::awaitable<Outcome<std::optional<HiddenFields>>> reanchor(const DirectoryScan& scan) {
  // Makes the same selection as fetch_page1 but skips the priming, which the scan's first page
  // already followed.
  auto reading = grid_for(scan.reader, scan.dir, "", false);
  auto grid = co_await std::move(reading);
  if (!grid) {
    if (grid.error().is_session_lost()) co_return err(std::move(grid).error());
    co_return std::optional<HiddenFields>();
  }
  co_return std::optional<HiddenFields>(extract_all_hidden_fields(*grid));
}

}  // namespace

// Takes the first page apart by moving it; only the shape is copied.
DirectoryScan DirectoryScan::from_page1(Reader reader, std::string dir, DirectoryPage1 page1) {
  return {std::move(reader), std::move(dir),           std::move(page1.post_url), std::move(page1.hidden_fields),
          std::move(page1.entries), page1.shape};
}

// Keeps document order and repeated names, since the fields are posted back as a form. Inputs
// without a name are skipped, as a browser would not send them; one without a value is still kept.
HiddenFields extract_all_hidden_fields(std::string_view html) {
  HiddenFields fields;
  const auto doc = velk_core::html::Document::parse(html);
  for (const auto& input : doc.select(HIDDEN_INPUT_SEL)) {
    const auto name = input.attr("name");
    if (!name || name->empty()) continue;
    fields.emplace_back(std::string(*name), std::string(input.attr("value").value_or("")));
  }
  return fields;
}

// Finds the highest page number shown by the grid's pager. In a short window from each marker it
// reads every run of digits: links 1, 2, 3 and 12 give 12. Without a marker, or with no number
// above 1, there is no answer, and fetch_page1 then counts a single page.
std::optional<std::uint64_t> extract_total_pages(std::string_view html) {
  std::uint64_t highest = 1;
  for (auto at = html.find(kPagerMarker); at != std::string_view::npos;
       at = html.find(kPagerMarker, at + kPagerMarker.size())) {
    const std::string_view window = html.substr(at, kPagerWindow);
    for (std::size_t i = 0; i < window.size();) {
      if (!is_digit(window[i])) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < window.size() && is_digit(window[end])) ++end;
      const auto number = velk_core::numbers::parse_u64(window.substr(i, end - i));
      // A run too long for 64 bits fails to parse and is passed over like one out of range.
      if (number && *number >= 1 && *number <= kHighestPage && *number > highest) highest = *number;
      // Jumps past the whole run, so that 12 is not read again as 2.
      i = end;
    }
  }
  support::log::debug(kAnnuaireLog, "extract_total_pages: max_page=" + std::to_string(highest));
  if (highest > 1) return highest;
  return std::nullopt;
}

// Tries the known image ids first, over the whole page, and only then any image whose path lies in
// the site's data folder. A known id with an empty src does not end the search.
std::optional<std::string> extract_photo_src(std::string_view html) {
  const auto doc = velk_core::html::Document::parse(html);
  for (const auto& img : doc.select(PHOTO_IMG_SEL)) {
    const auto src = img.attr("src");
    if (src && !src->empty()) return std::string(*src);
  }
  for (const auto& img : doc.select(IMG_SEL)) {
    const auto src = img.attr("src");
    if (src && (src->find("DataOp/Outils/Annuaire") != std::string_view::npos ||
                src->find("/DataOp/") != std::string_view::npos)) {
      return std::string(*src);
    }
  }
  return std::nullopt;
}

// The photo address is built from the id alone and replaces whatever the entry held. The mail
// address is derived from the name only in the staff directory, and only where the grid gave none.
std::vector<AnnuaireEntry> attach_photo_and_mail(std::vector<AnnuaireEntry> entries, std::string_view dir) {
  const bool staff = dir == kStaffDirectory;
  for (auto& entry : entries) {
    entry.photo_url = std::string(kPortalPhotoPrefix) + entry.id_objet;
    if (staff && entry.email.empty()) {
      entry.email = velk_core::annuaire::derive_keld_staff_email(entry.name, kStaffMailDomain);
    }
  }
  return entries;
}

// Keeps the first entry of each id, in order. Entries with an empty id count as one another's
// duplicates, so one of them stays. Running it again on the same list changes nothing, which lets
// a scan call it before every publication.
void dedup(std::vector<AnnuaireEntry>& entries) {
  std::unordered_set<std::string> seen;
  std::erase_if(entries, [&](const AnnuaireEntry& e) { return !seen.insert(e.id_objet).second; });
}

// Requests the four frame pages one after the other for their effect on the server's session
// state; their bodies and statuses are ignored. The first request that fails ends the sequence.
asio::awaitable<Outcome<Unit>> prime_frameset(Reader reader) {
  for (const std::string_view path : {kHomePath, kTopPath, kTabsPath, kNavigationPath}) {
    auto sending = reader.client.send(get_request(reader, reader.pass_base + std::string(path)));
    auto res = co_await std::move(sending);
    if (!res) co_return err(ApiError(std::move(res).error()));
  }
  support::log::debug(kAnnuaireLog, "annuaire frameset primed");
  co_return Unit{};
}

// Loads the search page for fresh hidden fields, then posts the choice to the same address. The
// outcome is not in that answer: the server remembers the selection, and read_contenu shows it.
// Two selections interleaved on one session would therefore overwrite each other.
asio::awaitable<Outcome<Unit>> select_directory(Reader reader, std::string dir, std::string search) {
  const std::string url = reader.pass_base + std::string(kSearchPath);
  auto loading = get_text(reader, url);
  auto page = co_await std::move(loading);
  if (!page) co_return err(std::move(page).error());
  auto posting = reader.client.send(post_request(reader, url, search_form(*page, dir, std::move(search))));
  auto answer = co_await std::move(posting);
  // The grid read that follows tells whether the session still holds.
  if (!answer) co_return err(ApiError(std::move(answer).error()));
  co_return Unit{};
}

// The first place after a selection where a lost session is noticed, so every path through
// grid_for reports it from here.
asio::awaitable<Outcome<std::string>> read_contenu(Reader reader) {
  auto loading = get_text(reader, reader.pass_base + std::string(kGridPath));
  auto page = co_await std::move(loading);
  if (!page) co_return err(std::move(page).error());
  if (velk_core::pass_session::is_session_lost(*page)) co_return err(ApiError::session_lost());
  co_return std::move(*page);
}

asio::awaitable<Outcome<DirectoryPage1>> fetch_page1(Reader reader, std::string dir, bool prime) {
  auto reading = grid_for(reader, dir, "", prime);
  auto grid = co_await std::move(reading);
  if (!grid) co_return err(std::move(grid).error());

  auto entries = velk_core::annuaire::parse_contenu_grid(*grid);
  const std::uint64_t pages = extract_total_pages(*grid).value_or(1);
  // Must be built before the entries are moved into the page below. Later pages are judged against
  // this shape.
  const auto shape = DirectoryShape::from_page1(entries, pages);
  support::log::info(kAnnuaireLog, "Annuaire dir=" + dir + " page 1: " + std::to_string(entries.size()) + " entries, " +
                      std::to_string(pages) + " total pages");
  DirectoryPage1 page1;
  page1.entries = attach_photo_and_mail(std::move(entries), dir);
  page1.post_url = reader.pass_base + std::string(kGridPath);
  page1.hidden_fields = extract_all_hidden_fields(*grid);
  page1.shape = shape;
  co_return page1;
}

// Posts for one page and accepts it only if its entries fit the shape of page 1 and the grid does
// not name another page. After a failed request or a rejected page it puts the grid back on page 1
// and tries again with the new hidden fields. A lost session ends it at once; running out of
// attempts gives Missed. The scan is held by reference and must outlive the await.
asio::awaitable<PageRead> read_page(const DirectoryScan& scan, std::optional<context::pass_priority::BackgroundLane> lane,
                                    HiddenFields hidden_fields, std::uint64_t page) {
  // Set only by a successful return to page 1. It travels with a page and with a miss alike, so
  // the caller can go on from the newest fields.
  std::optional<HiddenFields> fresh;
  for (int attempt = 0; attempt < kAttemptsPerPage; ++attempt) {
    auto posting =
        auth::pass_read::fetch(scan.reader.client, post_request(scan.reader, scan.post_url, pager_form(hidden_fields, page)));
    auto res = co_await std::move(posting);
    // A failed request is not reported: it falls through to the next attempt.
    if (res) {
      const std::string& text = res->body;
      if (velk_core::pass_session::is_session_lost(text)) co_return PageRead{PageRead::Kind::SessionLost, {}, {}};
      auto entries = velk_core::annuaire::parse_contenu_grid(text);
      const auto verdict = velk_core::annuaire::classify_page(entries, extract_total_pages(text), scan.shape);
      bool wrong_page = false;
      if (verdict == velk_core::annuaire::PageVerdict::Usable) {
        const auto shown = velk_core::annuaire::current_page(text);
        // A grid that names no current page is accepted. Asked for page 6, an answer showing page
        // 1 is refused even though its entries look usable; taking it would repeat page 1 and lose
        // page 6 unnoticed.
        wrong_page = shown && *shown != page;
        if (!wrong_page) {
          co_return PageRead{PageRead::Kind::Page, attach_photo_and_mail(std::move(entries), scan.dir), std::move(fresh)};
        }
      }
      support::log::debug(kAnnuaireLog, "page rejected",
                 {{"dir", scan.dir},
                  {"page_num", std::to_string(page)},
                  {"attempt", std::to_string(attempt)},
                  {"verdict", std::string(rejection(verdict, wrong_page))}});
    }
    // No return to page 1 after the last attempt, as nothing would use it: three attempts have at
    // most two returns between them.
    if (attempt + 1 == kAttemptsPerPage) break;

    // Going back to page 1 costs three more requests, so background work waits for its turn again.
    auto turn = wait_if_lane(lane);
    co_await std::move(turn);
    auto anchoring = reanchor(scan);
    auto anchored = co_await std::move(anchoring);
    // reanchor gives an error for a lost session only, so no other cause is possible here.
    if (!anchored) co_return PageRead{PageRead::Kind::SessionLost, {}, {}};
    // When the return failed in another way, the next attempt uses the fields it already has.
    if (*anchored) {
      // Copied before the move on the next line, because both the next attempt and the caller need
      // them.
      hidden_fields = **anchored;
      fresh = std::move(**anchored);
    }
  }
  co_return PageRead{PageRead::Kind::Missed, {}, std::move(fresh)};
}

// Writes the whole list so far under the progress key, then touches the related keys with the same
// lifetime. It takes its own copy of the entries, so the scan keeps adding to its list. Without a
// progress it does nothing.
asio::awaitable<void> publish_progress(std::vector<AnnuaireEntry> entries, std::optional<ScanProgress> progress) {
  if (!progress) co_return;
  auto writing = progress->cache.set(progress->key, entries, progress->ttl);
  co_await std::move(writing);
  for (const auto& key : progress->touch_keys) {
    auto touching = progress->cache.touch(key, progress->ttl);
    co_await std::move(touching);
  }
}

// Reads pages 2 to the last in order, starting from the entries of page 1, then goes over the
// missed pages in up to three passes. Failures never become an error: the outcome holds whatever
// was read and the number of pages that were not. A lost session stops both loops, since every
// later request would meet it too, but the partial list is still published.
asio::awaitable<ScanOutcome> scan_directory(DirectoryScan scan, std::optional<context::pass_priority::BackgroundLane> lane,
                                            std::optional<ScanProgress> progress) {
  // Leaves the scan without entries; read_page needs only its reader, directory, address and
  // shape.
  std::vector<AnnuaireEntry> entries = std::move(scan.entries);
  HiddenFields hidden = scan.hidden_fields;
  std::vector<std::uint64_t> missed;
  bool stopped = false;
  const std::uint64_t pages = scan.shape.total_pages;

  // A page read appends its entries. Fresh hidden fields serve the pages
  // after it, also when the page was missed in the end: the grid was put back
  // on them, and the fields from before would only fail the next page's
  // first attempt.
  auto take = [&](PageRead& read) {
    std::ranges::move(read.entries, std::back_inserter(entries));
    if (read.fresh_hidden_fields) hidden = std::move(*read.fresh_hidden_fields);
  };

  // Page 1 is already in the entries, so a directory of one page skips this loop.
  for (std::uint64_t page = 2; page <= pages; ++page) {
    auto turn = wait_if_lane(lane);
    co_await std::move(turn);
    auto reading = read_page(scan, lane, hidden, page);
    PageRead read = co_await std::move(reading);
    if (read.kind == PageRead::Kind::SessionLost) {
      // The page at hand and all after it count as missed: lost on page 6 of 9, the scan adds 6,
      // 7, 8 and 9.
      for (std::uint64_t rest = page; rest <= pages; ++rest) missed.push_back(rest);
      stopped = true;
      support::log::warn(kAnnuaireLog, "directory scan stopped: the VAZU session is gone",
                {{"dir", scan.dir}, {"page_num", std::to_string(page)}});
      break;
    }
    // Done for a missed page too: it brings no entries, but may bring fresh hidden fields.
    take(read);
    if (read.kind == PageRead::Kind::Missed) missed.push_back(page);
    // Pages 5, 10, 15 and so on publish, even when that page itself was missed.
    if (page % kPublishEvery == 0) {
      dedup(entries);
      auto publishing = publish_progress(entries, progress);
      co_await std::move(publishing);
    }
  }

  // With pages 4 and 9 missed, the first pass reads both; if 9 fails again, the second pass reads
  // 9 alone. Entries recovered here go to the end of the list, out of page order.
  for (int pass = 0; pass < kRetryPasses && !stopped && !missed.empty(); ++pass) {
    // Emptied first, so that the list collects only what this pass misses.
    const std::vector<std::uint64_t> again = std::exchange(missed, {});
    for (std::size_t i = 0; i < again.size(); ++i) {
      auto turn = wait_if_lane(lane);
      co_await std::move(turn);
      auto reading = read_page(scan, lane, hidden, again[i]);
      PageRead read = co_await std::move(reading);
      if (read.kind == PageRead::Kind::SessionLost) {
        // The pages this pass had not reached are just as unread.
        missed.insert(missed.end(), again.begin() + static_cast<std::ptrdiff_t>(i), again.end());
        stopped = true;
        support::log::warn(kAnnuaireLog, "directory scan stopped: the VAZU session is gone",
                  {{"dir", scan.dir}, {"page_num", std::to_string(again[i])}});
        break;
      }
      take(read);
      if (read.kind == PageRead::Kind::Missed) missed.push_back(again[i]);
    }
  }

  // Recovered pages may repeat people already listed, and this publication replaces the last
  // partial one.
  dedup(entries);
  auto publishing = publish_progress(entries, progress);
  co_await std::move(publishing);
  support::log::info(kAnnuaireLog, "directory scan finished",
            {{"dir", scan.dir},
             {"entries", std::to_string(entries.size())},
             {"pages", std::to_string(pages)},
             {"pages_missed", std::to_string(missed.size())}});
  co_return ScanOutcome{std::move(entries), missed.size()};
}

// Searches first without priming, which saves four requests when the frameset is already set up.
// Only an empty result leads to a second, primed round, whose answer stands even if it is empty.
// An error in either round is returned at once.
asio::awaitable<Outcome<std::vector<AnnuaireEntry>>> search_directory(Reader reader, std::string dir,
                                                                      std::string search) {
  for (int round = 0; round < 2; ++round) {
    auto reading = grid_for(reader, dir, search, round == 1);
    auto grid = co_await std::move(reading);
    if (!grid) co_return err(std::move(grid).error());
    auto entries = velk_core::annuaire::parse_contenu_grid(*grid);
    // An empty first answer often means the frameset's state was never set up.
    if (!entries.empty() || round == 1) co_return attach_photo_and_mail(std::move(entries), dir);
  }
  co_return std::vector<AnnuaireEntry>{};
}

// Runs without a lane or progress: it never waits for a turn and publishes nothing. A session lost
// on page 1 is an error, while one lost later shows only in the count of missed pages.
asio::awaitable<Outcome<ScanOutcome>> fetch_all_annuaire(Reader reader, std::string dir) {
  auto loading = fetch_page1(reader, dir, true);
  auto page1 = co_await std::move(loading);
  if (!page1) co_return err(std::move(page1).error());
  auto scanning = scan_directory(DirectoryScan::from_page1(std::move(reader), std::move(dir), std::move(*page1)),
                                 std::nullopt, std::nullopt);
  co_return co_await std::move(scanning);
}

// Reads the person's page and turns its image source into a full address. A person without a photo
// is a service error with a fixed reason, which remembered_as_none recognises by comparing that
// same constant.
asio::awaitable<Outcome<std::string>> fetch_photo_url(Reader reader, std::string id_objet) {
  const std::string url =
      reader.pass_base + std::string(kPersonPathPrefix) + id_objet + std::string(kPersonPathSuffix);
  auto loading = get_text(reader, url);
  auto page = co_await std::move(loading);
  if (!page) co_return err(std::move(page).error());
  if (velk_core::pass_session::is_session_lost(*page)) co_return err(ApiError::session_lost());
  const auto src = extract_photo_src(*page);
  // The site shows a default picture for people without a photo, which counts as none.
  if (!src || src->find(kPlaceholderPhoto) != std::string::npos) {
    co_return err(ApiError::service(std::string(kNoPhotoReason)));
  }
  std::string address;
  // Three forms are possible: a full address is kept, "/a/b.jpg" is put after the site's base, and
  // a bare "b.jpg" also gets the photo folder in between.
  if (src->size() > 3 && src->starts_with("http")) {
    address = *src;
  } else if (src->starts_with("/")) {
    address = reader.pass_base + *src;
  } else {
    address = reader.pass_base + std::string(kPhotoBasePath) + *src;
  }
  // The address itself stays out of the log, as every address does.
  support::log::debug(kAnnuaireLog, "Photo URL for " + id_objet + " found");
  co_return address;
}

// --- the photo memo and the photo proxy ------------------------------------------

namespace {

// Media types a photo answer may keep; anything else is labelled as a JPEG,
// which the browser never renders as a document.
constexpr std::string_view kImageTypes[] = {"image/jpeg", "image/png", "image/gif", "image/webp"};

// The upstream type when it is a printable image type, else JPEG.
std::string photo_type(std::optional<std::string_view> upstream) {
  // The value ends up as the type of this program's own answer, so it must be fit for a header.
  if (!upstream || !web::is_header_text(*upstream)) return "image/jpeg";
  // Only the part before ';' is compared, trimmed and in lower case, but an accepted value is
  // returned as received: "Image/PNG; a=b" passes as image/png and keeps its parameter.
  const std::string media =
      velk_core::ascii::to_lower(velk_core::unicode::trim(upstream->substr(0, upstream->find(';'))));
  if (std::ranges::find(kImageTypes, std::string_view(media)) == std::end(kImageTypes)) return "image/jpeg";
  return std::string(*upstream);
}

// Under the AnyFailure rule every error counts as "no photo"; otherwise only the fixed reason from
// fetch_photo_url does, so that a passing failure is asked again next time.
bool remembered_as_none(const ApiError& error, NoPhotoRule rule) {
  if (rule == NoPhotoRule::AnyFailure) return true;
  const auto* said = std::get_if<ApiError::ServiceError>(&error.value());
  return said && said->reason == kNoPhotoReason;
}

}  // namespace

std::string photo_key(std::string_view id_objet) { return "photo_url:" + std::string(id_objet); }

// Answers from the cache when it can. An empty cached string means the person is known to have no
// photo, which differs from a missing key, where the site is asked. Both kinds of answer are then
// stored, each with its own lifetime.
asio::awaitable<Outcome<std::optional<std::string>>> photo_address(cache::Cache cache, Reader reader,
                                                                   std::string id_objet, NoPhotoRule rule) {
  const std::string key = photo_key(id_objet);
  auto reading = cache.get<std::string>(key);
  auto address = co_await std::move(reading);
  if (address) {
    if (address->empty()) co_return std::optional<std::string>();
    co_return std::move(address);
  }
  auto asking = fetch_photo_url(std::move(reader), std::move(id_objet));
  auto found = co_await std::move(asking);
  if (!found) {
    // The lost session is tested first because AnyFailure would accept it too, and a person would
    // be stored as having no photo merely because the session had ended.
    if (found.error().is_session_lost() || !remembered_as_none(found.error(), rule)) {
      co_return err(std::move(found).error());
    }
    auto remembering = cache.set(key, std::string(), kNoPhotoSeconds);
    co_await std::move(remembering);
    co_return std::optional<std::string>();
  }
  auto remembering = cache.set(key, *found, kPhotoSeconds);
  co_await std::move(remembering);
  co_return std::optional<std::string>(std::move(*found));
}

// Fixes the one host photos may come from and a client that follows no redirects, so an answer
// cannot lead a fetch away from that host. Without an I/O context there is no client, and
// fetch_photo then gives NotFound.
PhotoProxy PhotoProxy::of(const context::AppState& state) {
  http::ClientOptions options = context::general_client_options();
  options.redirects = http::RedirectPolicy::none();
  std::string host = auth::shib::https_host(state.config->addresses.pass_base).value_or("");
  PhotoProxy proxy{std::nullopt, std::move(host)};
  if (state.io) proxy.client.emplace(*state.io, context::with_seams(std::move(options), *state.transport));
  return proxy;
}

asio::awaitable<velk_core::Result<Photo, PhotoMiss>> fetch_photo(const PhotoProxy& proxy, std::string address) {
  const auto host = auth::shib::https_host(address);
  // Tested before anything is sent: the address must be https and on the proxy's host.
  if (!host || *host != proxy.host || !proxy.client) co_return err(PhotoMiss::NotFound);
  http::Request req;
  req.url = std::move(address);
  // Passing this cap is the one failure reported as TooLarge; the others become NotFound.
  req.body_cap = kPhotoBodyCap;
  auto fetching = proxy.client->send(std::move(req));
  auto res = co_await std::move(fetching);
  if (!res) co_return err(res.error().kind == http::ErrorKind::BodyTooLarge ? PhotoMiss::TooLarge : PhotoMiss::NotFound);
  if (!res->is_success()) co_return err(PhotoMiss::NotFound);
  co_return Photo{std::move(res->body), photo_type(res->header("Content-Type"))};
}

}  // namespace velk::modules::annuaire

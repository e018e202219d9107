/*
 * Acts out a stateful WebForms site through handlers registered on a FakeServer. A search POST
 * rewrites the Grid kept under the request's Cookie header, a GET of the grid page renders it, and
 * a pager POST moves it. A client therefore searches first, reads the view state from the grid,
 * and sends it back to turn pages. Rendering goes through selection, which filters the people, and
 * page_count. The handlers run on the server's worker threads, so session state, queued faults and
 * the lost flag are used under mutex_.
 */
#include "tests/fakes/directory.hpp"

#include <algorithm>
#include <cctype>

#include "core/percent.hpp"

namespace velk::fakes {

namespace {

// Goes out with status 200 like other pages, so only the text tells a client that its session is
// gone.
constexpr const char* kLostPage = "<html><body>Session perdue, reconnectez-vous.</body></html>";
constexpr const char* kPagerTarget = "objets$Objets$_dataGridPager";

// The first pair of that name wins, and an absent field looks the same as an empty one.
std::string form_value(const Pairs& form, const std::string& name) {
  for (const auto& [k, v] : form) {
    if (k == name) return v;
  }
  return "";
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// of accented letters can be where char is signed.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string query_value(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return "";
  for (const auto& [k, v] : velk_core::percent::form_decode(std::string_view(target).substr(q + 1))) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace

// The handlers capture this and stay registered on the server, so this object must live for as
// long as requests can arrive.
FakeDirectory::FakeDirectory(FakeServer& server) : server_(server) {
  const auto prime = [this](const Recorded& r) {
    std::lock_guard lock(mutex_);
    grids_[r.header("Cookie")].primed = true;
    return html("<html><frameset></frameset></html>");
  };
  // Routes compare paths exactly, so the mix of eplug and Eplug is significant.
  for (const char* path : {"/OpDotNet/eplug/Annuaire/Accueil.aspx", "/OpDotNet/eplug/Annuaire/AnnTop.aspx",
                           "/OpDotNet/Eplug/Annuaire/Navigation/OngletsNavigation.aspx",
                           "/OpDotNet/Eplug/Annuaire/Navigation/NavigationBase.aspx"}) {
    server.route(kHost, "GET", path, prime);
  }
  server.route(kHost, "GET", kSearchPath, [this](const Recorded&) { return search_page(); });
  // Raising the generation makes view states from before this search stale. The primed flag
  // survives, as it belongs to the session and not to the search.
  server.route(kHost, "POST", kSearchPath, [this](const Recorded& r) {
    std::lock_guard lock(mutex_);
    Grid& grid = grids_[r.header("Cookie")];
    const std::string choice = form_value(r.form, "ddlAnnuaires");
    // "134|30" selects directory "134"; without a bar, find gives npos and the whole value is
    // taken.
    grid.dir = choice.substr(0, choice.find('|'));
    grid.search = form_value(r.form, "txtRecherche");
    grid.page = 1;
    ++grid.generation;
    return html("<html><body>ok</body></html>");
  });
  server.route(kHost, "GET", kGridPath, [this](const Recorded& r) {
    std::lock_guard lock(mutex_);
    if (lost_) return html(kLostPage);
    return grid_page(grids_[r.header("Cookie")]);
  });
  server.route(kHost, "POST", kGridPath, [this](const Recorded& r) { return pager(r); });
  server.route(kHost, "GET", kPersonPath, [this](const Recorded& r) {
    std::lock_guard lock(mutex_);
    if (lost_) return html(kLostPage);
    const auto src = photo_src.find(query_value(r.target, "IdObjet"));
    // The logo comes first, so a reader that takes the first image instead of looking at the id
    // gets the wrong one.
    std::string body = "<html><body><img src=\"/images/logo.png\">";
    if (src != photo_src.end()) body += "<img id=\"ctl00_imgUcImage1\" src=\"" + src->second + "\">";
    return html(body + "</body></html>");
  });
  server.route(kHost, "GET", kPhotoPath, [this](const Recorded&) {
    std::lock_guard lock(mutex_);
    Pairs headers;
    // With an empty photo_content_type no header is added here, and the server falls back to its
    // default, text/html.
    if (!photo_content_type.empty()) headers.emplace_back("Content-Type", photo_content_type);
    return Script{200, headers, "\xff\xd8\xff-jpeg-bytes"};
  });
}

Script FakeDirectory::html(std::string body) const {
  return Script{200, {{"Content-Type", content_type}}, head + std::move(body)};
}

std::vector<FakeDirectory::Person> FakeDirectory::people(int count, int first_id, bool with_email) {
  std::vector<Person> out;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(first_id + i);
    out.push_back({n, "NOM" + n, "Prenom" + n, with_email ? "p" + n + "@etu.example" : ""});
  }
  return out;
}

// Callers hold mutex_. An unknown directory gives nobody, which is how the name "none" yields a
// grid without rows. An empty search lists everyone even in an unprimed session.
std::vector<FakeDirectory::Person> FakeDirectory::selection(const Grid& grid) const {
  const auto found = directories.find(grid.dir);
  if (found == directories.end()) return {};
  if (grid.search.empty()) return found->second;
  if (search_needs_priming && !grid.primed) return {};
  std::vector<Person> out;
  const std::string wanted = lower(grid.search);
  for (const auto& p : found->second) {
    // The given name comes first, so "prenom5 nom5" finds Prenom5 NOM5 but "nom5 prenom5" does
    // not.
    if (lower(p.given + " " + p.family).find(wanted) != std::string::npos) out.push_back(p);
  }
  return out;
}

std::uint64_t FakeDirectory::page_count(const Grid& grid) const {
  const std::size_t n = selection(grid).size();
  // Rounds up: 7 people at 3 a page make (7 + 2) / 3 = 3 pages. An empty selection still counts as
  // one page, and page_size must not be 0.
  return n == 0 ? 1 : (n + page_size - 1) / page_size;
}

Script FakeDirectory::grid_page(const Grid& grid) const {
  std::string body = "<html><body><form id=\"objets\">";
  body += "<input type=\"hidden\" name=\"__EVENTTARGET\" value=\"\">";
  body += "<input type=\"hidden\" name=\"__EVENTARGUMENT\" value=\"\">";
  body += "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"grid-" + std::to_string(grid.generation) + "\">";
  body += "<table id=\"objets_Objets\">";
  const auto people = selection(grid);
  // Pages count from 1, so page 3 at 3 a page starts at index 6. A page past the end starts beyond
  // the last person and gets no rows.
  const std::size_t from = (grid.page - 1) * page_size;
  for (std::size_t i = from; i < std::min(people.size(), from + page_size); ++i) {
    const Person& p = people[i];
    const std::string call = "ouvrirDossierObjet(" + p.id + ");return false;";
    body += "<tr><td><a href=\"#\" onclick=\"" + call + "\">" + p.family + "</a></td><td><a href=\"#\" onclick=\"" +
            call + "\">" + p.given + "</a></td><td>";
    if (!p.email.empty()) body += "<a href=\"mailto:" + p.email + "\">" + p.email + "</a>";
    body += "</td></tr>";
  }
  const std::uint64_t pages = page_count(grid);
  if (pages > 1) {
    body += "<tr class=\"DataGridPager\"><td colspan=\"3\">";
    for (std::uint64_t n = 1; n <= pages; ++n) {
      const std::string num = std::to_string(n);
      // The current page is a span and not a link; a page number past the last one leaves every
      // number a link.
      if (n == grid.page) {
        body += "<span class=\"DataGridPagerCurrentPage\">" + num + "</span> ";
      } else {
        body += "<a href=\"javascript:__doPostBack('" + std::string(kPagerTarget) + "','" + num + "')\">" + num + "</a> ";
      }
    }
    body += "</td></tr>";
  }
  return html(body + "</table></form></body></html>");
}

// The form holds awkward inputs: one without a name, one without a value, and a hidden
// ddlAnnuaires ahead of the select. As form_value takes the first match, posting "stale" before
// the real choice selects a directory of that name.
Script FakeDirectory::search_page() const {
  return html(
      "<html><body><form id=\"recherche\">"
      "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"search-vs\">"
      "<input type=\"hidden\" value=\"nameless\">"
      "<input type=\"hidden\" name=\"ddlAnnuaires\" value=\"stale\">"
      "<input type=\"hidden\" name=\"__EVENTVALIDATION\">"
      "<select name=\"ddlAnnuaires\"><option value=\"134|30\">Etudiants</option></select>"
      "<input type=\"text\" name=\"txtRecherche\"><input type=\"submit\" name=\"btnRecherche\" value=\"Chercher\">"
      "</form></body></html>");
}

// The order of checks counts: a lost session answers before the view state is compared, and a
// refused postback leaves the queued faults untouched.
Script FakeDirectory::pager(const Recorded& r) {
  std::lock_guard lock(mutex_);
  Grid& grid = grids_[r.header("Cookie")];
  // The leading "0" turns a missing argument into page 0 instead of an exception; "7" becomes
  // "07", read in base 10 as 7.
  const std::uint64_t wanted = std::stoull("0" + form_value(r.form, "__EVENTARGUMENT"));
  if (lose_session_at_page && wanted >= *lose_session_at_page) lost_ = true;
  if (lost_) return html(kLostPage);
  if (form_value(r.form, "__EVENTTARGET") != kPagerTarget ||
      form_value(r.form, "__VIEWSTATE") != "grid-" + std::to_string(grid.generation)) {
    // A postback of another view: WebForms answers the grid without rows.
    Grid stale = grid;
    // Only the copy changes, so the session keeps its directory and page, and the answer carries
    // the current view state.
    stale.dir = "none";
    return grid_page(stale);
  }
  auto& queued = faults[wanted];
  if (!queued.empty()) {
    const Fault fault = queued.front();
    queued.pop_front();
    switch (fault) {
      case Fault::WrongPage:
        // The stored grid moves too, so a later GET shows this same page. The generation stays, so
        // the client can post again with the view state it has.
        grid.page = wanted - 1;
        return grid_page(grid);
      case Fault::Foreign:
        // The switch lasts: asking again for the page still reads the other directory, until a new
        // search or another such fault changes it.
        grid.dir = grid.dir == "134" ? "133" : "134";
        grid.page = wanted;
        return grid_page(grid);
      case Fault::Empty: {
        Grid empty = grid;
        empty.dir = "none";
        return grid_page(empty);
      }
      case Fault::Lost:
        return html(kLostPage);
    }
  }
  grid.page = wanted;
  return grid_page(grid);
}

// The flag is never cleared, and it covers all sessions, not just one cookie.
void FakeDirectory::lose_session() {
  std::lock_guard lock(mutex_);
  lost_ = true;
}

// Read from the server's log and not from the grids, so postbacks that were refused or hit a fault
// count too, and clearing the log empties the list.
std::vector<std::uint64_t> FakeDirectory::pager_posts() const {
  std::vector<std::uint64_t> out;
  for (const auto& r : server_.requests_to(kHost, kGridPath)) {
    if (r.method == "POST") out.push_back(std::stoull("0" + form_value(r.form, "__EVENTARGUMENT")));
  }
  return out;
}

std::vector<Pairs> FakeDirectory::search_posts() const {
  std::vector<Pairs> out;
  for (const auto& r : server_.requests_to(kHost, kSearchPath)) {
    if (r.method == "POST") out.push_back(r.form);
  }
  return out;
}

}  // namespace velk::fakes

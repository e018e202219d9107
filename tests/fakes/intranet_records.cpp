/*
 * Serves scripted student-record pages from a FakeServer and builds the HTML for them. Routes turn
 * query parameters into map keys, `find` looks up the page, and `answer` converts it, or its
 * absence, into a Script. Lookups happen when a request arrives, so pages may be changed after
 * construction, but the object has to outlive the requests. Separate helpers read a query
 * parameter, build a session with a cookie and count log lines.
 */
#include "tests/fakes/intranet_records.hpp"

#include <algorithm>

#include "core/numbers.hpp"
#include "core/percent.hpp"
#include "src/http/client.hpp"

namespace velk::fakes {

namespace {

// Text that is no valid number, including a missing parameter, becomes 0 and is then looked up
// under key 0.
std::uint32_t number(const std::string& text) { return velk_core::numbers::parse_u32(text).value_or(0); }

// Returns a pointer into the map, valid as long as the entry stays there, or null for an unknown
// key, which `answer` turns into a 404.
template <class Map, class Key>
const Page* find(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// Returns the decoded value of the first parameter with that name. A missing parameter and an
// empty one both give an empty string.
std::string query_param(const Recorded& request, const std::string& name) {
  const auto q = request.target.find('?');
  if (q == std::string::npos) return "";
  for (const auto& [k, v] : velk_core::percent::form_decode(std::string_view(request.target).substr(q + 1))) {
    if (k == name) return v;
  }
  return "";
}

session::AuthSession student_cookies() {
  session::AuthSessionInner inner;
  inner.cookies = {{"ASP.NET_SessionId", "abc123"}};
  inner.base_url = "https://vazu.test";
  // The header is refreshed once the cookies are set and before the inner state is moved into the
  // session.
  inner.update_cookie_header();
  return session::AuthSession(std::move(inner));
}

// Counts lines, not occurrences: a line that holds the fragment twice adds one. An empty fragment
// counts every line.
std::size_t lines_with(const support::log::Capture& capture, const std::string& fragment) {
  const auto lines = capture.lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; }));
}

std::string FakeRecords::domains_page(std::uint32_t catalogue, const std::vector<std::uint32_t>& domains) {
  std::string out = "<html><body><ul>";
  for (const auto d : domains) {
    // The ampersand is escaped as in real HTML. Catalogue 7 and domain 3 give
    // "intIdCatalogue=7&amp;intIdDomaine=3", and a client that follows it without unescaping would
    // send a parameter named "amp;intIdDomaine".
    out += "<li><a href=\"resultSearch.aspx?intIdCatalogue=" + std::to_string(catalogue) +
           "&amp;intIdDomaine=" + std::to_string(d) + "\">Domaine " + std::to_string(d) + "</a></li>";
  }
  return out + "</ul></body></html>";
}

std::string FakeRecords::results_page(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out = "<html><body><table>";
  for (const auto& [element, label] : rows) {
    // The element's id appears only in the onclick script, as the href is just "#". It is inserted
    // as it is, so an apostrophe in it would end the script's string early.
    out += "<tr><td><a href=\"#\" onclick=\"AfficheElement('" + element + "');return false;\">UE : " + label +
           "</a></td></tr>";
  }
  return out + "</table></body></html>";
}

std::string FakeRecords::sheet_page(const std::string& title, const std::string& keywords, const std::string& credits) {
  std::string out = "<html><body><h2><span>" + title + "</span></h2>";
  // An empty value leaves out the label along with it, which gives a sheet without that field
  // rather than one with a blank field.
  if (!credits.empty()) {
    out += "<div class=\"champ\"><div class=\"libelle_champ\">Crédits (ECTS)</div><div class=\"valeur_champ\">" +
           credits + "</div></div>";
  }
  if (!keywords.empty()) {
    out += "<div class=\"champ\"><div class=\"libelle_champ\">Mots clés</div><div class=\"valeur_champ\">" +
           keywords + "</div></div>";
  }
  return out + "</body></html>";
}

// The checks run from the strongest case down: no page, a redirect to the request's own target
// with its query, a redirect elsewhere, then the page itself. Both redirects carry only a
// Location, so the page's status, headers and delay apply to the last case alone.
Script FakeRecords::answer(const Page* page, const Recorded& request) const {
  if (!page) return Script{404, {}, ""};
  if (page->redirect_loop) return Script{302, {{"Location", request.target}}, ""};
  if (!page->redirect_to.empty()) return Script{302, {{"Location", page->redirect_to}}, ""};
  return Script{page->status, page->headers, page->body, page->delay};
}

FakeRecords::FakeRecords(FakeServer& server) : server_(server) {
  const std::string host = kHost;
  server_.route(host, "GET", kPortalPath, [this](const Recorded& r) { return answer(&portal, r); });
  server_.route(host, "GET", kDomainsPath, [this](const Recorded& r) {
    return answer(find(domains, number(query_param(r, "intIdCatalogue"))), r);
  });
  server_.route(host, "GET", kResultsPath, [this](const Recorded& r) {
    const std::uint32_t catalogue = number(query_param(r, "intIdCatalogue"));
    const std::string code = query_param(r, "strRecherche");
    // A search code takes precedence over the domain. The keys are ordered differently: code then
    // catalogue for `searches`, catalogue then domain for `results`.
    if (!code.empty()) return answer(find(searches, std::pair{code, catalogue}), r);
    return answer(find(results, std::pair{catalogue, number(query_param(r, "intIdDomaine"))}), r);
  });
  server_.route(host, "GET", kSheetPath,
                [this](const Recorded& r) {
                  // The hook runs before the lookup, so a sheet it adds or changes is already used
                  // for this same request.
                  if (on_sheet) on_sheet(r);
                  return answer(find(sheets, query_param(r, "intIdElement")), r);
                });

  // Any method: a redirect turns the post into a GET.
  server_.route(host, "*", kViewerPath, [this](const Recorded& r) {
    Script s = answer(&viewer, r);
    // Added to the Script and not to the stored page, so repeated requests do not pile up cookies.
    // It goes out with redirects too.
    s.headers.emplace_back("Set-Cookie", std::string(kReportCookie) + "; Path=/; Secure");
    return s;
  });
  server_.route(host, "GET", kExportPath, [this](const Recorded& r) { return answer(&exported, r); });

  server_.route(host, "GET", kEntryPath, [this](const Recorded& r) { return answer(&entry, r); });
  server_.route(host, "GET", kParcoursPath, [this](const Recorded& r) { return answer(&parcours, r); });
  server_.route(host, "GET", kDossierPath, [this](const Recorded& r) { return answer(&dossier, r); });
  server_.route(host, "GET", kExportIcsPath, [this](const Recorded& r) { return answer(&export_ics, r); });
  // These five addresses share the one `frame` page, so changing it changes the answer of them
  // all.
  for (const char* path : {"/OpDotNet/eplug/Annuaire/Accueil.aspx", "/OpDotNet/Eplug/Annuaire/AnnTop.aspx",
                           "/OpDotNet/Eplug/Annuaire/Navigation/OngletsNavigation.aspx",
                           "/OpDotNet/Eplug/Annuaire/Navigation/NavigationBase.aspx",
                           "/OpDotNet/Eplug/Annuaire/Navigation/Recherche.aspx"}) {
    server_.route(host, "GET", path, [this](const Recorded& r) { return answer(&frame, r); });
  }
}

}  // namespace velk::fakes

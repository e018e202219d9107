// The intranet pages behind the catalogue, the grades report and the
// student's record, played on a FakeServer for vazu.test: the catalogue's
// portal, domains, result and search pages and the public unit sheets; the
// report viewer and its export; the record entry page, the three record tabs
// and the directory frames. Each page is a `Page` the test sets before the
// requests start; a page that is not set answers 404 with an empty body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "src/session/pass_session.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"

namespace velk::fakes {

struct Page {
  std::string body;
  int status = 200;
  Pairs headers{};
  std::chrono::milliseconds delay{0};
  // Redirects to itself until the client gives up: a transport failure
  // that costs no waiting.
  bool redirect_loop = false;
  // Redirects once to this address (path and query on the same host).
  std::string redirect_to{};

  static Page lost() { return Page{"<html><body>Session perdue</body></html>"}; }
  static Page broken() { return Page{.body = "", .redirect_loop = true}; }
};

class FakeRecords {
 public:
  static constexpr const char* kHost = "vazu.test";

  static constexpr const char* kPortalPath = "/opdotnet/eplug/fpc/Offre/Portail/PaveCatalogue.aspx";
  static constexpr const char* kDomainsPath = "/opdotnet/eplug/fpc/Offre/Portail/catalogues.aspx";
  static constexpr const char* kResultsPath = "/OpDotNet/Eplug/FPC/Offre/PaveCatalogue/resultSearch.aspx";
  static constexpr const char* kSheetPath = "/OPDotNet/ePlug/FPC/Offre/Utilisateur/eltFicheDyn.aspx";
  static constexpr const char* kViewerPath = "/OpDotNet/Commun/Assistant/Reporting/MSReportViewer.aspx";
  static constexpr const char* kExportPath = "/OpDotNet/Reserved.ReportViewerWebControl.axd";
  static constexpr const char* kEntryPath = "/OpDotNet/eplug/Annuaire/Navigation/Dossier/Dossier.aspx";
  static constexpr const char* kParcoursPath = "/OpDotNet/Eplug/FPC/Process/Annuaire/Parcours/Parcours.aspx";
  static constexpr const char* kDossierPath =
      "/OpDotNet/eplug/Annuaire/Navigation/Dossier/BRENVOR_DossierEtudiant.opx";
  static constexpr const char* kExportIcsPath = "/OpDotNet/Eplug/Annuaire/Navigation/Dossier/BRENVOR_export_ics.opx";

  // The cookie the report viewer sets, which the export must carry back.
  static constexpr const char* kReportCookie = "ReportSession=rs-77";

  explicit FakeRecords(FakeServer& server);
  FakeRecords(const FakeRecords&) = delete;
  FakeRecords& operator=(const FakeRecords&) = delete;

  std::string pass_base() const { return "https://vazu.test"; }

  // A domains page linking `domains` of `catalogue`; a results page
  // listing (element id, "UE : full code - title") rows.
  static std::string domains_page(std::uint32_t catalogue, const std::vector<std::uint32_t>& domains);
  static std::string results_page(const std::vector<std::pair<std::string, std::string>>& rows);
  // A unit sheet with a title and the five blocks the word index reads
  // (empty ones left out) and, when given, a credits block.
  static std::string sheet_page(const std::string& title, const std::string& keywords = "",
                                const std::string& credits = "");

  // --- catalogue ---------------------------------------------------------
  Page portal{"<html><body>Catalogue</body></html>"};
  std::map<std::uint32_t, Page> domains;                                 // by intIdCatalogue
  std::map<std::pair<std::uint32_t, std::uint32_t>, Page> results;     // by (catalogue, domain)
  std::map<std::string, Page> sheets;                                  // by intIdElement
  // Called on the server's thread with each sheet read, before it is
  // answered; it may hold the answer back.
  std::function<void(const Recorded&)> on_sheet;
  std::map<std::pair<std::string, std::uint32_t>, Page> searches;      // by (strRecherche, catalogue)

  // --- grades report -------------------------------------------------------
  // Answers with `kReportCookie` in Set-Cookie besides its own headers.
  Page viewer{R"(<script>var r={"ExportUrlBase":"/OpDotNet/Reserved.ReportViewerWebControl.axd?ReportSession=rs\u0026Format=","x":1};</script>)"};
  Page exported{"<html><body>rapport</body></html>"};

  // --- student record -------------------------------------------------------
  Page entry{"<a href=\"Onglets.aspx?GObjet=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0&amp;x=1\">dossier</a>"};
  Page parcours;
  Page dossier;
  Page export_ics;
  Page frame{"<html><body>cadre</body></html>"};  // every directory frame

 private:
  Script answer(const Page* page, const Recorded& request) const;

  FakeServer& server_;
};

// The value of `name` in a request target's query (decoded), "" when absent.
std::string query_param(const Recorded& request, const std::string& name);

// A signed-in student's intranet cookie set, and the Cookie header it makes.
inline constexpr const char* kStudentCookie = "ASP.NET_SessionId=abc123";
session::AuthSession student_cookies();

// How many captured lines hold `fragment`.
std::size_t lines_with(const support::log::Capture& capture, const std::string& fragment);

}  // namespace velk::fakes

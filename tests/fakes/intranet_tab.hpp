// The intranet as a student's own browser tab sees it, on the intranet's
// real host name: a landing page that signs the tab in with a session
// cookie, and the three addresses the grades bookmarklet reads with that
// cookie (the context script, the report viewer and its HTML export).
// Requests without the cookie get what a signed-out tab gets. The landing
// page is in windows-1252, as the intranet's older pages are.
#pragma once

#include <memory>
#include <string>

#include "tests/fakes/fake_server.hpp"

namespace velk::fakes {

class FakeIntranetTab {
 public:
  static constexpr const char* kHost = "vazu.ecole.example";
  static constexpr const char* kCookie = "ASP.NET_SessionId=tab-session-5";
  static constexpr const char* kContextPath = "/OpDotNet/Context/context.jsx";
  static constexpr const char* kViewerPath = "/OpDotNet/Commun/Assistant/Reporting/MSReportViewer.aspx";
  static constexpr const char* kExportPath = "/OpDotNet/Reserved.ReportViewerWebControl.axd";

  explicit FakeIntranetTab(FakeServer& server);
  FakeIntranetTab(const FakeIntranetTab&) = delete;
  FakeIntranetTab& operator=(const FakeIntranetTab&) = delete;

  std::string origin() const { return std::string("https://") + kHost; }

  // The export's HTML from now on.
  void set_report_html(std::string html);

  static constexpr const char* kUserId = "4711";

  // What the routes read, on the server's own threads: shared with them, so
  // that a request still in flight never reads a fake already gone, and
  // kept under a lock.
  struct State;

 private:
  FakeServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace velk::fakes

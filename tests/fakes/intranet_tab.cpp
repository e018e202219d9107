/*
 * Plays the signed-in tab's requests as four fixed routes that the constructor registers on the
 * shared server. Being signed in is judged from each request's own cookie, so no login is
 * remembered between requests. The grades path runs from the context script's user id to the
 * viewer's form, and then to the export address cut from the viewer's page. The report HTML is the
 * one thing that can change, and it sits in a locked State that the export route co-owns.
 */
#include "tests/fakes/intranet_tab.hpp"

#include <mutex>
#include <utility>

namespace velk::fakes {

struct FakeIntranetTab::State {
  std::string report_html() const {
    std::lock_guard guard(lock);
    return export_html;
  }

  mutable std::mutex lock;
  std::string export_html = "<html><body>rapport</body></html>";  // the HTML4.0 export
};

namespace {

// A substring search, so the cookie may stand anywhere among others in the header.
bool signed_in(const Recorded& r) { return r.header("cookie").find(FakeIntranetTab::kCookie) != std::string::npos; }

std::string form_value(const Recorded& r, const std::string& name) {
  for (const auto& [k, v] : r.form)
    if (k == name) return v;
  return {};
}

}  // namespace

FakeIntranetTab::FakeIntranetTab(FakeServer& server) : server_(server), state_(std::make_shared<State>()) {
  server_.answer(kHost, "GET", "/",
                 Script{200,
                        {{"Content-Type", "text/html; charset=windows-1252"},
                         {"Set-Cookie", std::string(kCookie) + "; Path=/; Secure; HttpOnly"}},
                        "<!DOCTYPE html><html lang=\"fr\"><head><title>VAZU</title></head>"
                        "<body><h1>Bienvenue sur VAZU</h1></body></html>"});

  server_.route(kHost, "GET", kContextPath, [](const Recorded& r) {
    return Script{200, {{"Content-Type", "application/javascript"}},
                  signed_in(r) ? "var Op={};Op.CurrentUserId = \"" + std::string(kUserId) + "\";Op.CurrentGroupId=\"678\";"
                               : std::string("var Op={};Op.CurrentUserId=0;")};
  });

  // All seven fields must match, or the answer is the lost-session page, still with status 200: a
  // reader has to look at the body to notice.
  server_.route(kHost, "POST", kViewerPath, [](const Recorded& r) {
    const bool asked = form_value(r, "EntityIds") == kUserId && form_value(r, "EntityType") == "26" &&
                       form_value(r, "ViewId") == "134" && form_value(r, "ReportType") == "ANNUAIRE" &&
                       form_value(r, "BaseContentType") == "30" && form_value(r, "ApplicationAccess") == "142" &&
                       form_value(r, "BaseObjectId") == "134";
    if (!signed_in(r) || !asked) return Script{200, {{"Content-Type", "text/html"}}, "<html>Session perdue</html>"};
    return Script{200,
                  {{"Content-Type", "text/html"}},
                  std::string("<script>var r={\"ExportUrlBase\":\"") + kExportPath +
                      "?ReportSession=rs\\u0026ControlID=c1\\u0026Format=\",\"x\":1};</script>"};
  });

  // Captures the shared state and not `this`, so the route stays valid after the fake is
  // destroyed.
  server_.route(kHost, "GET", kExportPath, [state = state_](const Recorded& r) {
    const bool whole = r.target.find("ReportSession=rs&ControlID=c1&Format=HTML4.0") != std::string::npos;
    if (!signed_in(r) || !whole) return Script{404, {}, ""};
    return Script{200, {{"Content-Type", "text/html; charset=utf-8"}}, state->report_html()};
  });
}

void FakeIntranetTab::set_report_html(std::string html) {
  std::lock_guard guard(state_->lock);
  state_->export_html = std::move(html);
}

}  // namespace velk::fakes

#include "tests/fakes/intranet_tab.hpp"

namespace velk::fakes {

namespace {

bool signed_in(const Recorded& r) { return r.header("cookie").find(FakeIntranetTab::kCookie) != std::string::npos; }

std::string form_value(const Recorded& r, const std::string& name) {
  for (const auto& [k, v] : r.form)
    if (k == name) return v;
  return {};
}

}  // namespace

FakeIntranetTab::FakeIntranetTab(FakeServer& server) : server_(server) {
  server_.answer(kHost, "GET", "/",
                 Script{200,
                        {{"Content-Type", "text/html; charset=windows-1252"},
                         {"Set-Cookie", std::string(kCookie) + "; Path=/; Secure; HttpOnly"}},
                        "<!DOCTYPE html><html lang=\"fr\"><head><title>VAZU</title></head>"
                        "<body><h1>Bienvenue sur VAZU</h1></body></html>"});

  server_.route(kHost, "GET", kContextPath, [this](const Recorded& r) {
    return Script{200, {{"Content-Type", "application/javascript"}},
                  signed_in(r) ? "var Op={};Op.CurrentUserId = \"" + user_id + "\";Op.CurrentGroupId=\"678\";"
                               : std::string("var Op={};Op.CurrentUserId=0;")};
  });

  server_.route(kHost, "POST", kViewerPath, [this](const Recorded& r) {
    const bool asked = form_value(r, "EntityIds") == user_id && form_value(r, "EntityType") == "26" &&
                       form_value(r, "ViewId") == "134" && form_value(r, "ReportType") == "ANNUAIRE" &&
                       form_value(r, "BaseContentType") == "30" && form_value(r, "ApplicationAccess") == "142" &&
                       form_value(r, "BaseObjectId") == "134";
    if (!signed_in(r) || !asked) return Script{200, {{"Content-Type", "text/html"}}, "<html>Session perdue</html>"};
    return Script{200,
                  {{"Content-Type", "text/html"}},
                  std::string("<script>var r={\"ExportUrlBase\":\"") + kExportPath +
                      "?ReportSession=rs\\u0026ControlID=c1\\u0026Format=\",\"x\":1};</script>"};
  });

  server_.route(kHost, "GET", kExportPath, [this](const Recorded& r) {
    const bool whole = r.target.find("ReportSession=rs&ControlID=c1&Format=HTML4.0") != std::string::npos;
    if (!signed_in(r) || !whole) return Script{404, {}, ""};
    return Script{200, {{"Content-Type", "text/html; charset=utf-8"}}, report_html()};
  });
}

void FakeIntranetTab::set_report_html(std::string html) {
  std::lock_guard guard(lock_);
  report_html_ = std::move(html);
}

std::string FakeIntranetTab::report_html() const {
  std::lock_guard guard(lock_);
  return report_html_;
}

}  // namespace velk::fakes

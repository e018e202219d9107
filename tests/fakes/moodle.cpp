/*
 * Answers the Moodle side of a sign-in and the REST calls that follow it. An unsigned visitor goes
 * from the Shibboleth entry to the WAYF, comes back with a SAML post, receives the signed session
 * cookie and ends on /my/. With that cookie the launch page hands over the wrapped token, and the
 * REST route then checks the bare token alone, without the cookie. The public fields are read on
 * each request, so a test can change them after construction.
 */
#include "tests/fakes/moodle.hpp"

#include "core/percent.hpp"

namespace velk::fakes {

namespace {

Script redirect(const std::string& location, Pairs more = {}) {
  Script s{302, std::move(more), ""};
  s.headers.emplace_back("Location", location);
  return s;
}

Script html(std::string body) { return Script{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)}; }

// Returns the first match. An absent parameter and an empty one both give "".
std::string query_value(const Recorded& r, const std::string& name) {
  auto q = r.target.find('?');
  if (q == std::string::npos) return {};
  for (const auto& [k, v] : velk_core::percent::form_decode(std::string_view(r.target).substr(q + 1))) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace

FakeMoodle::FakeMoodle(FakeServer& s, FakeSchool& sc)
    : FakeServiceProvider(s, sc, "https://moodle.test/Shibboleth.sso/SAML2/POST") {
  const char* host = kHost;
  const std::string session = std::string("MoodleSession=") + kSessionCookie;
  // Holds the cookie text by value, since the routes outlive the constructor. The anonymous cookie
  // set by the launch page does not contain that text, so it never counts as signed in.
  auto signed_in = [session](const Recorded& r) { return r.header("Cookie").find(session) != std::string::npos; };

  server.route(host, "GET", "/admin/tool/mobile/launch.php", [this, signed_in](const Recorded& r) {
    if (!signed_in(r)) {
      return redirect("/login/index.php", {{"Set-Cookie", "MoodleSession=anonymous-sid; Path=/; Secure"}});
    }
    const std::string address = std::string("moodlemobile://token=") + kWrapped;
    switch (launch) {
      case Launch::Redirect: return redirect(address);
      case Launch::Link:
        return html("<html><body><a href=\"" + address + "\">Ouvrir l'application</a></body></html>");
      case Launch::Script:
        // The scheme is in mixed case here, so a reader that matches "moodlemobile"
        // case-sensitively misses this token.
        return html(std::string("<html><script>\nwindow.location = 'MoodleMobile://token=") + kWrapped +
                    "';\n</script></html>");
      case Launch::Nothing: return html("<html><body>Accès refusé.</body></html>");
    }
    // Reached only if `launch` holds a value outside the enum.
    return Script{500, {}, ""};
  });
  server.route(host, "GET", "/auth/shibboleth/index.php", [this, signed_in](const Recorded& r) {
    if (signed_in(r)) return redirect("/my/");
    if (wayf_hop) return redirect("/Shibboleth.sso/Login?target=https://moodle.test/auth/shibboleth/index.php");
    return redirect(wayf_url());
  });
  server.route(host, "GET", "/Shibboleth.sso/Login", [](const Recorded&) { return redirect(wayf_url()); });
  server.route(host, "POST", "/Shibboleth.sso/SAML2/POST", [this, session](const Recorded& r) {
    bool assertion = false;
    // Only the presence of the field counts; the assertion's content is not examined.
    for (const auto& [k, v] : r.form) assertion = assertion || k == "SAMLResponse";
    if (!assertion) return Script{400, {}, "no assertion"};
    Pairs cookie{{"Set-Cookie", session + "; Path=/; Secure; HttpOnly"}};
    // The signed cookie goes out with this redirect too, so a client that keeps it is signed in
    // wherever the Location leads.
    if (!acs_location.empty()) return redirect(acs_location, std::move(cookie));
    return redirect("/auth/shibboleth/index.php", std::move(cookie));
  });
  server.route(host, "GET", "/my/", [](const Recorded&) { return html("<html><body>Tableau de bord</body></html>"); });
  server.route(host, "GET", "/webservice/rest/server.php", [this](const Recorded& r) {
    Pairs type{{"Content-Type", "application/json"}};
    if (query_value(r, "wstoken") != kToken) {
      // Errors come back with status 200 and an "exception" member, so callers must inspect the
      // JSON and not the status.
      return Script{200, type, R"({"exception":"moodle_exception","errorcode":"invalidtoken","message":"Invalid token"})"};
    }
    const std::string call = query_value(r, "wsfunction");
    if (call == "core_webservice_get_site_info") return Script{200, type, site_info_body};
    if (call == "core_course_get_contents" && query_value(r, "courseid") == contents_course) {
      return Script{200, type, contents_body, contents_delay};
    }
    // Tied to the userid in the default `site_info_body`: a test that changes the id there gets
    // the invalid-parameter answer here.
    if (call == "core_enrol_get_users_courses" && query_value(r, "userid") == "42") return Script{200, type, courses_body};
    return Script{200, type, R"({"exception":"invalid_parameter_exception","errorcode":"invalidparameter"})"};
  });
}

}  // namespace velk::fakes

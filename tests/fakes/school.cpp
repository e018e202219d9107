/*
 * Plays the three hosts of a sign-on by registering one handler per route in the constructor; each
 * answer is a redirect, a page read from disk or a bare status, and the client's own requests
 * drive it from step to step. Many handlers capture the object and read its public settings at
 * each request, so a test can change a setting between requests, and the object must outlive the
 * last request. The settings have no lock, so set them while no request is running; only the two
 * page counters are atomic.
 */
#include "tests/fakes/school.hpp"

#include <fstream>
#include <sstream>

namespace velk::fakes {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kSamlRequestPath = "/OpDotNet/Noyau/SamlRequest.aspx";
constexpr const char* kCasLoginUrl = "https://cas.test/cas/login?service=https%3A%2F%2Fidp.test%2Fidp%2Fcallback";
constexpr const char* kAfterCasUrl = "https://idp.test/idp/callback?ticket=ST-1-secretticket";

Script redirect(const std::string& location, Pairs more = {}) {
  Script s{302, std::move(more), ""};
  s.headers.emplace_back("Location", location);
  return s;
}

// The number after "k=" in the query, 0 when absent.
int hop_of(const Recorded& r) {
  auto at = r.target.find("k=");
  return at == std::string::npos ? 0 : std::atoi(r.target.c_str() + at + 2);
}

// The first field of that name wins. A missing field and an empty one both give "", which the
// assertion check relies on.
std::string field(const Recorded& r, const std::string& name) {
  for (const auto& [k, v] : r.form) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace

// A file that cannot be opened gives an empty string rather than an error, so a wrong name shows
// up as a 200 with no body.
std::string FakeSchool::page(const std::string& file) const {
  std::ifstream in(pages_ + "/" + file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Script FakeSchool::page_script(const std::string& file, Pairs headers) const {
  headers.emplace_back("Content-Type", kHtml);
  return Script{200, std::move(headers), page(file)};
}

Script FakeSchool::numbered(const std::string& file, int n) const {
  std::string body = page(file);
  // Replaces every marker, five characters long, searching from the start each time; it ends
  // because a number never contains the marker.
  for (auto at = body.find("{{n}}"); at != std::string::npos; at = body.find("{{n}}")) {
    body.replace(at, 5, std::to_string(n));
  }
  return Script{200, {{"Content-Type", kHtml}}, body};
}

FakeSchool::FakeSchool(FakeServer& server, std::string pages) : server_(server), pages_(std::move(pages)) {
  auto& s = server_;

  // The intranet.
  s.route(kIntranetHost, "GET", "/", [this](const Recorded&) {
    Pairs cookies;
    if (front_sets_session) cookies.emplace_back("Set-Cookie", "ASP.NET_SessionId=front-sid-1; Path=/; HttpOnly");
    // Holding the answer takes precedence over the redirect, and the cookie is then not sent.
    if (front_never_answers) {
      Script hold;
      hold.never_answer = true;
      return hold;
    }
    if (front_redirects) return redirect("/OpDotNet/Noyau/Elsewhere.aspx", std::move(cookies));
    return page_script("front.html", std::move(cookies));
  });
  s.route(kIntranetHost, "GET", "/OpDotNet/Noyau/Login.aspx", [this](const Recorded&) {
    // With status 302 and `entry_location` false this sends a 302 without a Location; other
    // statuses never carry one.
    if (entry_status != 302 || !entry_location) return Script{entry_status, {}, ""};
    Pairs state{{"Set-Cookie", "sp_state=sp-1; Path=/OpDotNet"}};
    if (sp_redirects <= 1) return redirect(kSamlRequestPath, std::move(state));
    return redirect("/OpDotNet/Noyau/Hop.aspx?k=1", std::move(state));
  });
  s.route(kIntranetHost, "GET", "/OpDotNet/Noyau/Hop.aspx", [this](const Recorded& r) {
    int k = hop_of(r);
    // With `sp_redirects` at 3, the entry sends k=1, k=1 sends k=2, and k=2 is not below 2, so it
    // goes to the SAML page: three redirects in all. The Location is relative, so the client must
    // resolve it against the current path.
    if (k < sp_redirects - 1) return redirect("Hop.aspx?k=" + std::to_string(k + 1));
    return redirect(kSamlRequestPath);
  });
  s.route(kIntranetHost, "GET", kSamlRequestPath, [this](const Recorded&) { return page_script(saml_request_page); });
  s.route(kIntranetHost, "POST", "/OpDotNet/Noyau/SamlRelay.aspx", [](const Recorded&) {
    return redirect("https://idp.test/idp/profile/SAML2/POST/SSO");
  });
  s.route(kIntranetHost, "POST", "/OpDotNet/Noyau/SamlAcs.aspx", [this](const Recorded& r) {
    // Only the field's presence is checked, not its content, and a refused post gets no cookies.
    if (field(r, "SAMLResponse").empty()) return Script{400, {}, "no assertion"};
    Pairs cookies;
    if (acs_sets_session) cookies.emplace_back("Set-Cookie", "ASP.NET_SessionId=acs-sid-2; Path=/; Secure; HttpOnly");
    if (acs_sets_auth) cookies.emplace_back("Set-Cookie", ".ASPXAUTH=aspx-auth-secret; Path=/; Secure; HttpOnly");
    switch (after_acs) {
      case AfterAcs::Home: return redirect("/OpDotNet/Noyau/Accueil.aspx", std::move(cookies));
      case AfterAcs::Loop: return redirect("/OpDotNet/Noyau/Loop.aspx", std::move(cookies));
      case AfterAcs::RejectOnly: return redirect("https://idp.test/idp/consent", std::move(cookies));
      case AfterAcs::Chain: return redirect("/OpDotNet/Noyau/Chain.aspx", std::move(cookies));
    }
    // Reached only if `after_acs` holds a value outside the enumerators.
    return Script{500, {}, ""};
  });
  s.route(kIntranetHost, "GET", "/OpDotNet/Noyau/Accueil.aspx", [this](const Recorded&) { return page_script("home.html"); });
  // The first page is numbered 1, and the count runs on for the life of the object, across
  // sign-ons.
  s.route(kIntranetHost, "*", "/OpDotNet/Noyau/Loop.aspx", [this](const Recorded&) { return numbered("loop.html", ++loop_count_); });
  s.route(kIntranetHost, "*", "/OpDotNet/Noyau/Chain.aspx", [this](const Recorded&) { return numbered("chain.html", ++chain_count_); });

  // The identity provider: two redirects from the SAML request to the CAS.
  s.route(kIdpHost, "*", "/idp/profile/SAML2/POST/SSO", [](const Recorded&) {
    return redirect("/idp/flow?s=1", {{"Set-Cookie", "idp_session=idp-secret; Path=/; Secure"}});
  });
  s.route(kIdpHost, "GET", "/idp/flow", [](const Recorded&) { return redirect(kCasLoginUrl); });
  s.route(kIdpHost, "GET", "/idp/callback", [this](const Recorded&) { return page_script("saml_response.html"); });
  s.route(kIdpHost, "GET", "/idp/consent", [this](const Recorded&) { return page_script("reject_only.html"); });

  // The CAS login form.
  s.route(kCasHost, "GET", "/cas/login", [this](const Recorded&) {
    return page_script(cas_page, {{"Set-Cookie", "cas_flow=cas-flow-secret; Path=/cas; Secure"}});
  });
  s.route(kCasHost, "POST", "/cas/login", [this](const Recorded& r) {
    // Wrong credentials get a page with status 200, so the client has to recognise the failure
    // from the body.
    if (field(r, "username") != username || field(r, "password") != password) {
      return page_script("cas_login_failed.html");
    }
    if (cas_redirects <= 1) return redirect(kAfterCasUrl);
    return redirect("/cas/hop?k=1");
  });
  s.route(kCasHost, "GET", "/cas/hop", [this](const Recorded& r) {
    int k = hop_of(r);
    // Counts as the intranet hops do, the credentials post being the first: with `cas_redirects`
    // at 2, the post leads to k=1, which goes straight to the callback.
    if (k < cas_redirects - 1) return redirect("/cas/hop?k=" + std::to_string(k + 1));
    return redirect(kAfterCasUrl);
  });
}

}  // namespace velk::fakes

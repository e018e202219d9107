/*
 * Scripts the HTTP side of a SAML sign-on as route handlers on a FakeServer, plus helpers that
 * search the recorded requests and logs for leaks. The base constructor registers the identity
 * provider's routes, then the hub's constructor adds its own. Handlers capture `this` and read the
 * knobs when a request arrives, so a test may change them after construction, but the object has
 * to outlive the traffic. A login redirect leads through the WAYF or straight to the sign-on
 * entry. The callback's form then posts to the hub, which sets the session cookie that its landing
 * page and login API look for.
 */
#include "tests/fakes/hub.hpp"

#include <algorithm>

#include "core/percent.hpp"

namespace velk::fakes {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json";

Script redirect(const std::string& location, Pairs more = {}) {
  Script s{302, std::move(more), ""};
  s.headers.emplace_back("Location", location);
  return s;
}

Script html(std::string body, Pairs more = {}) {
  more.emplace_back("Content-Type", kHtml);
  return Script{200, std::move(more), std::move(body)};
}

Script json(int status, std::string body) { return Script{status, {{"Content-Type", kJson}}, std::move(body)}; }

// Reads the number after the first "k=" in the target, so "/idp/hop?k=2" gives 2. A target without
// it counts as hop 0, and atoi also gives 0 when no digits follow.
int hop_of(const Recorded& r) {
  auto at = r.target.find("k=");
  return at == std::string::npos ? 0 : std::atoi(r.target.c_str() + at + 2);
}

// The page submits itself by script, so a client without JavaScript has to find the form and post
// its two hidden fields. `acs` goes into the attribute unescaped and must not hold a double quote.
std::string saml_answer(const std::string& acs) {
  return "<!DOCTYPE html><html><body onload=\"document.forms[0].submit()\">"
         "<form method=\"post\" action=\"" + acs + "\">"
         "<input type=\"hidden\" name=\"SAMLResponse\" value=\"PHNhbWxwOlJlc3BvbnNlIElEPSJfNDU2Ij4=\">"
         "<input type=\"hidden\" name=\"RelayState\" value=\"relay-state-token-77\">"
         "<input type=\"submit\" value=\"Continuer\"></form></body></html>";
}

}  // namespace

std::vector<std::string> password_leaks(const FakeServer& server, const std::string& password) {
  // The password is compared in its encoded form, as it would travel: "a&b" is searched as
  // "a%26b". Encoding needs a named pair, so substr(2) drops the leading "p=". An empty password
  // would match every request.
  const std::string encoded = velk_core::percent::form_encode({{"p", password}}).substr(2);
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    const bool carries = r.body.find(encoded) != std::string::npos || r.target.find(encoded) != std::string::npos;
    // Only the method and the host exempt a request, so a GET to the CAS with the password in its
    // query is still reported.
    if (carries && (r.host != FakeSchool::kCasHost || r.method != "POST")) out.push_back(r.method + " " + r.host + r.target);
  }
  return out;
}

// `secrets` is taken by value because the school's own secrets are appended to it. An event that
// holds two of them appears twice in the result, and an empty secret would match every event.
std::vector<std::string> secrets_logged(const std::vector<support::log::Event>& events, std::vector<std::string> secrets) {
  for (const char* s : FakeSchool::kSecrets) secrets.emplace_back(s);
  std::vector<std::string> out;
  for (const auto& e : events) {
    // Message and fields are joined into one text, such as "sent user=bob", so one search covers
    // the message, the field names and their values.
    std::string all = e.message;
    for (const auto& [k, v] : e.fields) all += " " + k + "=" + v;
    for (const auto& secret : secrets) {
      if (all.find(secret) != std::string::npos) out.push_back(all);
    }
  }
  return out;
}

bool has_line(const support::log::Capture& capture, const std::string& line) {
  // The comparison is with the whole line, so a fragment of a line does not count as a match.
  auto lines = capture.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t count_requests(const FakeServer& server, const std::string& host, const std::string& method,
                           const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : server.requests_to(host, path)) n += r.method == method;
  return n;
}

FakeServiceProvider::FakeServiceProvider(FakeServer& s, FakeSchool& sc, std::string acs)
    : server(s), school(sc), acs_(std::move(acs)) {
  const char* idp = FakeSchool::kIdpHost;
  server.route(idp, "GET", "/idp/wayf", [](const Recorded&) {
    return html("<!DOCTYPE html><html><body><h1>Choisissez votre établissement</h1>"
                "<form method=\"post\" action=\"/idp/wayf?choice=1&amp;lang=fr\">"
                "<select name=\"user_idp\"><option value=\"https://idp.test/idp/shibboleth\">École</option></select>"
                "<input type=\"submit\" name=\"Select\" value=\"Select\"></form></body></html>");
  });
  server.route(idp, "POST", "/idp/wayf", [this](const Recorded&) {
    // With wayf_hops at 2, the post leads to k=1, that hop to k=2, and k=2 is no longer below 2,
    // so it goes on to the sign-on entry: two visits to /idp/hop. Zero or less skips the hops.
    if (wayf_hops <= 0) return redirect("/idp/profile/SAML2/POST/SSO");
    return redirect("/idp/hop?k=1");
  });
  server.route(idp, "GET", "/idp/hop", [this](const Recorded& r) {
    int k = hop_of(r);
    if (k < wayf_hops) return redirect("/idp/hop?k=" + std::to_string(k + 1));
    return redirect("/idp/profile/SAML2/POST/SSO");
  });
  // Replaces the school's own answer, which posts to the intranet.
  server.route(idp, "GET", "/idp/callback", [this](const Recorded&) {
    // The order of these checks decides when several knobs are set: the page without a form wins
    // over the foreign address, and both win over the consent page.
    if (callback_without_form) return html("<html><body>Service indisponible.</body></html>");
    if (post_elsewhere) return html(saml_answer("https://b.test/acs"));
    if (consent) {
      return html("<!DOCTYPE html><html><body><form method=\"post\" action=\"/idp/consent-sp\">"
                  "<input type=\"submit\" name=\"_eventId_proceed\" value=\"Accepter\">"
                  "<input type=\"submit\" name=\"_eventId_AttributeReleaseRejected\" value=\"Refuser\">"
                  "</form></body></html>");
    }
    return html(saml_answer(acs_));
  });
  server.route(idp, "POST", "/idp/consent-sp", [this](const Recorded& r) {
    // One field with "Reject" in its name is enough for a refusal, even if the proceed button was
    // sent too. A client that posts every submit button of the consent form therefore gets no SAML
    // answer.
    for (const auto& [k, v] : r.form) {
      if (k.find("Reject") != std::string::npos) return html("<html><body>Refusé.</body></html>");
    }
    return html(saml_answer(acs_));
  });
}

// The two units differ in shape on purpose of coverage: the first has its credits as the string
// "5" under `credit_presente` and carries `chrono_semestre`, the second has the number 2.5 under
// `credit_calcule` and no `chrono_semestre`.
std::string FakeHub::two_units() {
  return R"({"status_code":200,"data":[)"
         R"({"code":"UE-INF101-2024","nom":"Algorithmique","credit_presente":"5","semestre":"Semestre 7","chrono_semestre":3,"annee":"2024","valide":"V"},)"
         R"({"code":"UE-MAT201-2024","nom":"Analyse","credit_calcule":2.5,"semestre":"Semestre 8","annee":"2024","valide":"NV"}]})";
}

// The address given to the base class has to match the POST route registered below, since the SAML
// form is posted there.
FakeHub::FakeHub(FakeServer& s, FakeSchool& sc) : FakeServiceProvider(s, sc, "https://hub.test/Shibboleth.sso/SAML2/POST") {
  const char* hub = kHost;
  const std::string shib_cookie = std::string("_shibsession_hub=") + kShibCookie;
  // The cookie text is captured by value because the handlers that copy this lambda run after the
  // constructor's locals are gone.
  auto signed_in = [shib_cookie](const Recorded& r) { return r.header("Cookie").find(shib_cookie) != std::string::npos; };

  // First: later routes win, and this one takes every path.
  server.route(hub, "GET", "*", [this](const Recorded& r) {
    if (!r.path.starts_with("/comp2/back/api/resultat_ue/")) return Script{404, {}, "no route"};
    // The token is checked before the knobs, so `results_redirect` and `results_status` show only
    // to a request with the right bearer token.
    if (r.header("Authorization") != std::string("Bearer ") + kToken) return json(401, R"({"status_code":401})");
    if (results_redirect) return redirect("/Shibboleth.sso/Login?target=https://hub.test/comp2/");
    // An empty `results_body` selects the two units, but the scripted status still applies to
    // them.
    Script s = json(results_status, results_body.empty() ? two_units() : results_body);
    s.delay = results_delay;
    return s;
  });
  server.route(hub, "GET", "/comp2/back/api/login", [this](const Recorded&) {
    if (login_redirects) return redirect("/Shibboleth.sso/Login?target=https://hub.test/comp2/");
    // The refusal is only in the JSON: the HTTP status is 200 while `status_code` says 401, so a
    // client has to read the body to see that it is not signed in.
    return json(200, R"({"status_code":401,"message":"Unauthorized"})");
  });
  server.route(hub, "GET", "/Shibboleth.sso/Login", [this](const Recorded&) {
    return redirect(wayf ? wayf_url() : sso_url(), {{"Set-Cookie", "_shibstate_1=hub-state; Path=/; Secure"}});
  });
  server.route(hub, "POST", "/Shibboleth.sso/SAML2/POST", [this, shib_cookie](const Recorded& r) {
    bool assertion = false;
    // Only the presence of the field counts; its value is not examined.
    for (const auto& [k, v] : r.form) assertion = assertion || k == "SAMLResponse";
    if (!assertion) return Script{400, {}, "no assertion"};
    // The session cookie goes out with either answer below, so the session exists before any
    // further forms have been posted.
    Pairs cookie{{"Set-Cookie", shib_cookie + "; Path=/; Secure; HttpOnly"}};
    // With acs_forms at 2, this answer holds the form for k=1, the post of k=1 returns the form
    // for k=2, and the post of k=2 redirects to the landing page. Zero or less redirects at once.
    if (acs_forms <= 0) return redirect("/comp2/", std::move(cookie));
    return html("<html><body><form method=\"post\" action=\"/Shibboleth.sso/SAML2/Artifact?k=1\">"
                "<input type=\"hidden\" name=\"artifact\" value=\"a1\"></form></body></html>",
                std::move(cookie));
  });
  server.route(hub, "POST", "/Shibboleth.sso/SAML2/Artifact", [this](const Recorded& r) {
    int k = hop_of(r);
    if (k >= acs_forms) return redirect("/comp2/");
    return html("<html><body><form method=\"post\" action=\"/Shibboleth.sso/SAML2/Artifact?k=" +
                std::to_string(k + 1) + "\"><input type=\"hidden\" name=\"artifact\" value=\"a" +
                std::to_string(k + 1) + "\"></form></body></html>");
  });
  server.route(hub, "GET", "/comp2/", [this, signed_in](const Recorded& r) {
    if (!signed_in(r)) return redirect("/Shibboleth.sso/Login?target=https://hub.test/comp2/");
    // Here `status_code` is the string "200", whereas the login API sends the number 200, so a
    // reader of both has to accept either type.
    if (landing_token) return json(200, std::string(R"({"status_code":"200","token":")") + kToken + "\"}");
    return html("<!DOCTYPE html><html><body><div id=\"app\">Hub</div></body></html>");
  });
  server.route(hub, "POST", "/comp2/back/api/login", [this, signed_in](const Recorded& r) {
    if (!signed_in(r)) return redirect("/Shibboleth.sso/Login?target=https://hub.test/comp2/");
    switch (after_saml) {
      case LoginAfterSaml::Token: return json(200, std::string(R"({"status_code":200,"token":")") + kToken + "\"}");
      case LoginAfterSaml::Redirect: return redirect("/Shibboleth.sso/Login?target=https://hub.test/comp2/");
      case LoginAfterSaml::NoToken: return json(403, R"({"status_code":403,"message":"Forbidden"})");
    }
    // Each enumerator returns inside the switch, so this is reached only with a value outside the
    // enum.
    return Script{500, {}, ""};
  });
}

}  // namespace velk::fakes

// The school hub on hub.test, behind the fake school's identity provider and
// CAS form. `FakeServiceProvider` adds what every SAML service provider of
// the school needs on the identity provider (the WAYF choice, an optional
// consent page and the SAML answer that posts back to the provider); the hub
// and Moodle fakes build on it. One provider per FakeServer: the last one
// built receives the SAML answers.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "src/support/log.hpp"

#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/school.hpp"

namespace velk::fakes {

// Requests that carry `password` (form-encoded, in the body or the target)
// other than a POST to the CAS: a sign-on must leave this empty.
std::vector<std::string> password_leaks(const FakeServer& server, const std::string& password);
// Events whose message or fields hold one of `secrets`, or one of the fake
// school's own secrets.
std::vector<std::string> secrets_logged(const std::vector<support::log::Event>& events, std::vector<std::string> secrets);

// Whether the capture holds the "LEVEL message" line.
bool has_line(const support::log::Capture& capture, const std::string& line);
// The requests of one method to one path of a host.
std::size_t count_requests(const FakeServer& server, const std::string& host, const std::string& method,
                           const std::string& path);

class FakeServiceProvider {
 public:
  // `acs`: the absolute address the SAML answer is posted to.
  FakeServiceProvider(FakeServer& server, FakeSchool& school, std::string acs);
  FakeServiceProvider(const FakeServiceProvider&) = delete;
  FakeServiceProvider& operator=(const FakeServiceProvider&) = delete;

  static constexpr const char* kEntityId = "https://idp.test/idp/shibboleth";
  // The WAYF page's address, to which the provider sends the browser.
  static std::string wayf_url() { return "https://idp.test/idp/wayf"; }
  // The identity provider's sign-on entry (no WAYF).
  static std::string sso_url() { return "https://idp.test/idp/profile/SAML2/POST/SSO"; }

  // Redirects between the WAYF post and the sign-on entry.
  int wayf_hops = 0;
  // A consent page with a refusal field before the SAML answer.
  bool consent = false;
  // After the credentials: a page without a form, or a SAML answer posted
  // to a host that is no part of the sign-on.
  bool callback_without_form = false;
  bool post_elsewhere = false;

  FakeServer& server;
  FakeSchool& school;

 protected:
  std::string acs_;
};

class FakeHub : public FakeServiceProvider {
 public:
  static constexpr const char* kHost = "hub.test";
  static constexpr const char* kToken = "hub-bearer-secret-1";
  static constexpr const char* kShibCookie = "hub-shib-secret";

  enum class LoginAfterSaml { Token, Redirect, NoToken };

  FakeHub(FakeServer& server, FakeSchool& school);

  std::string base() const { return "https://hub.test"; }

  // The login API answers 302 to the service provider (else 200, no Location).
  bool login_redirects = true;
  // The service provider shows the WAYF choice (else straight to the CAS).
  bool wayf = true;
  // Forms on hub.test under "/Shibboleth.sso" after the SAML answer, before
  // the hub's own page.
  int acs_forms = 0;
  // The hub's landing page holds the token JSON itself.
  bool landing_token = false;
  LoginAfterSaml after_saml = LoginAfterSaml::Token;
  // The results answer; `results_body` empty: two units.
  std::string results_body;
  int results_status = 200;
  bool results_redirect = false;
  std::chrono::milliseconds results_delay{0};

  static std::string two_units();

 private:
  std::atomic<int> acs_count_{0};
};

}  // namespace velk::fakes

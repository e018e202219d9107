// The school's single sign-on played on a FakeServer: the intranet (a SAML
// service provider) on vazu.test, its identity provider on idp.test and the
// CAS login form on cas.test. Pages come from small files; the knobs below
// turn the good path into each failure a sign-on must survive.
#pragma once

#include <atomic>
#include <string>

#include "tests/fakes/fake_server.hpp"

namespace velk::fakes {

class FakeSchool {
 public:
  static constexpr const char* kIntranetHost = "vazu.test";
  static constexpr const char* kIdpHost = "idp.test";
  static constexpr const char* kCasHost = "cas.test";

  enum class AfterAcs {
    Home,        // the intranet's home page, no form
    Loop,        // a page whose form leads back to the same form
    RejectOnly,  // a consent page with refusal buttons only
    Chain,       // a new, different form on every post
  };

  // `pages`: the directory of the page files.
  FakeSchool(FakeServer& server, std::string pages);
  FakeSchool(const FakeSchool&) = delete;
  FakeSchool& operator=(const FakeSchool&) = delete;

  std::string intranet() const { return "https://vazu.test"; }
  std::string page(const std::string& file) const;

  // The student the CAS knows.
  std::string username = "jdupont";
  std::string password = "Sésame-ouvre-toi 42!";

  // Intranet front page.
  bool front_sets_session = true;
  bool front_redirects = false;
  bool front_never_answers = false;
  // Service-provider entry: the number of 3xx answers before the page that
  // carries the SAML request (the entry's own answer counts), or an entry
  // answering `entry_status` without a Location.
  int sp_redirects = 1;
  int entry_status = 302;
  bool entry_location = true;
  std::string saml_request_page = "saml_request.html";
  // CAS.
  std::string cas_page = "cas_login.html";
  int cas_redirects = 1;  // 3xx answers after a good credentials post
  // Assertion consumer service.
  bool acs_sets_session = true;
  bool acs_sets_auth = true;
  AfterAcs after_acs = AfterAcs::Home;

  // Secret values the fakes hand out, to check that no log shows them.
  static constexpr const char* kSecrets[] = {
      "front-sid-1", "acs-sid-2", "aspx-auth-secret", "idp-secret", "cas-flow-secret", "ST-1-secretticket",
      "PHNhbWxwOkF1dGhuUmVxdWVzdCBJRD0iXzEyMyI+", "PHNhbWxwOlJlc3BvbnNlIElEPSJfNDU2Ij4=", "relay-state-token-77",
      "e1s1-flow-token"};

 private:
  Script page_script(const std::string& file, Pairs headers = {}) const;
  Script numbered(const std::string& file, int n) const;

  FakeServer& server_;
  std::string pages_;
  std::atomic<int> loop_count_{0};
  std::atomic<int> chain_count_{0};
};

}  // namespace velk::fakes

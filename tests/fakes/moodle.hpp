// The school's Moodle on moodle.test, behind the fake school's identity
// provider and CAS form: the mobile launch page that hands the token over
// once signed in, the Shibboleth entry, and the REST web services.
#pragma once

#include <chrono>
#include <string>

#include "tests/fakes/hub.hpp"

namespace velk::fakes {

class FakeMoodle : public FakeServiceProvider {
 public:
  static constexpr const char* kHost = "moodle.test";
  static constexpr const char* kToken = "moodle-ws-secret-token";
  // base64 of "sig-abc:::moodle-ws-secret-token:::priv-xyz"
  static constexpr const char* kWrapped = "c2lnLWFiYzo6Om1vb2RsZS13cy1zZWNyZXQtdG9rZW46Ojpwcml2LXh5eg==";
  static constexpr const char* kSessionCookie = "moodle-sid-signed";

  // How the signed-in launch page hands the token over.
  enum class Launch {
    Redirect,  // 302 to "moodlemobile://token=…" only
    Link,      // a page with a "moodlemobile://token=…" link
    Script,    // a page whose script writes "MoodleMobile://token=…"
    Nothing,   // a page without a token
  };

  FakeMoodle(FakeServer& server, FakeSchool& school);

  std::string base() const { return "https://moodle.test"; }

  Launch launch = Launch::Redirect;
  // The Shibboleth entry sends to a page on Moodle that redirects once more
  // to the WAYF.
  bool wayf_hop = false;
  // The answer to the SAML post, instead of signing in and redirecting home:
  // a 3xx whose Location is this text.
  std::string acs_location;
  // REST answers.
  std::string site_info_body = R"({"sitename":"Moodle","userid":42,"username":"jdupont"})";
  // core_course_get_contents, for the course id `contents_course` only.
  std::string contents_course = "2579";
  std::string contents_body = "[]";
  std::chrono::milliseconds contents_delay{0};
  std::string courses_body =
      R"([{"id":7,"fullname":"Algorithmique","shortname":"INF101"},{"id":9,"fullname":"Analyse","shortname":"MAT201"}])";
};

}  // namespace velk::fakes

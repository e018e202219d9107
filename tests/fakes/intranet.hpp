// The intranet's pages a sign-in reads after the single sign-on, played on
// a FakeServer: the context script (keyed by the ASP.NET cookies the fake
// school hands out), the classic-ASP bridge's hand-over page and its post,
// and the hub's calendar-location service. Knobs turn each into the failures
// a sign-in must survive.
#pragma once

#include <string>

#include "tests/fakes/fake_server.hpp"

namespace velk::fakes {

class FakeIntranet {
 public:
  static constexpr const char* kHubHost = "hub.test";
  static constexpr const char* kBridgePath = "/OpDotnet/commun/Login/aspxtoasp.aspx";
  static constexpr const char* kHandOverPath = "/commun/aspxtoasp.asp";
  static constexpr const char* kLocationPath = "/passtools/export-ics/ws-getICSlocation.php";
  // The cookie the hand-over post sets, and the token of its form.
  static constexpr const char* kAspCookie = "ASPSESSIONIDQQ=asp-cookie-3";
  static constexpr const char* kAspToken = "asp-token-secret-9";

  enum class Bridge {
    Form,          // a form with the token and a relative action
    FormNoAction,  // the same without an action (the default target)
    NoForm,        // a page without any form
    LostBody,      // the lost-session wording
    LostRedirect,  // a redirect to the ASP.NET error page for an unknown session
    Down,          // no answer at all (connection held until the end)
  };
  enum class Hub { Address, Empty, Number, NotJson };

  explicit FakeIntranet(FakeServer& server);
  FakeIntranet(const FakeIntranet&) = delete;
  FakeIntranet& operator=(const FakeIntranet&) = delete;

  std::string pass_base() const { return "https://vazu.test"; }
  std::string hub_base() const { return "https://hub.test"; }

  // The context script a signed-in student gets (other cookies get "=0;").
  std::string context_script = "var Op={};Op.CurrentUserId= '12345' ;Op.CurrentGroupId=\"678\";";
  Bridge bridge = Bridge::Form;
  int hand_over_status = 200;
  Hub hub = Hub::Address;
  std::string calendar_address = "https://hub.test/ics/12345.ics";

 private:
  FakeServer& server_;
};

}  // namespace velk::fakes

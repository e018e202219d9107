/*
 * Registers the intranet's pages and the hub's location service on a FakeServer, with the answers
 * picked by the public knobs when a request arrives. The context script and the bridge page depend
 * on the session cookie, the hand-over post on its status knob, and the location service on the
 * request's origin and login. The handlers capture `this`, so the object has to outlive the
 * requests.
 */
#include "tests/fakes/intranet.hpp"

namespace velk::fakes {

namespace {

bool signed_in(const Recorded& r) { return r.header("cookie").find(".ASPXAUTH=aspx-auth-secret") != std::string::npos; }

}  // namespace

FakeIntranet::FakeIntranet(FakeServer& server) : server_(server) {
  server_.route("vazu.test", "GET", "/OpDotNet/Context/context.jsx", [this](const Recorded& r) {
    return Script{200, {{"Content-Type", "application/javascript"}},
                  signed_in(r) ? context_script : "Op.CurrentUserId=0;Op.CurrentGroupId=0;"};
  });

  server_.route("vazu.test", "GET", kBridgePath, [this](const Recorded& r) {
    // A missing session and the LostBody knob give the same page with status 200, so only the text
    // tells a client that the session is gone. This comes before the switch, so without the cookie
    // the other knob values have no effect.
    if (!signed_in(r) || bridge == Bridge::LostBody) {
      return Script{200, {}, "<html><body>Session perdue</body></html>"};
    }
    switch (bridge) {
      case Bridge::Form:
        return Script{200, {}, std::string("<html><body><form method=post action=\"") + kHandOverPath +
                                   "\"><input type=hidden name=token value=\"" + kAspToken +
                                   "\"><input type=hidden name=url value=\"/EPlug/Agenda/Agenda.asp\"><input "
                                   "type=submit></form></body></html>"};
      case Bridge::FormNoAction:
        return Script{200, {}, std::string("<form method=post><input name=token value=\"") + kAspToken + "\"></form>"};
      case Bridge::NoForm:
        return Script{200, {}, "<html><body>Maintenance</body></html>"};
      case Bridge::LostRedirect:
        return Script{302, {{"Location", "/OpDotNet/Noyau/OPErreur.aspx?errCode=1"}}, ""};
      case Bridge::Down:
        {
        Script held;
        held.never_answer = true;
        return held;
      }
      // Already answered above; the case keeps the switch complete over the enum.
      case Bridge::LostBody:
        break;
    }
    return Script{};
  });
  // Where LostRedirect leads: a client that follows the redirect ends on a 200 page, not on an
  // error status.
  server_.answer("vazu.test", "GET", "/OpDotNet/Noyau/OPErreur.aspx", Script{200, {}, "Erreur"});

  server_.route("vazu.test", "POST", kHandOverPath, [this](const Recorded&) {
    // A status of 400 or more leaves out the cookie, so a failed hand-over gives the client no ASP
    // session.
    if (hand_over_status >= 400) return Script{hand_over_status, {}, "Erreur serveur"};
    return Script{hand_over_status, {{"Set-Cookie", std::string(kAspCookie) + "; path=/"}}, "<html>ok</html>"};
  });

  server_.route(kHubHost, "POST", kLocationPath, [this](const Recorded& r) {
    bool known_login = false;
    for (const auto& [k, v] : r.form) known_login = known_login || (k == "login" && v.find('@') != std::string::npos);
    if (r.header("origin") != pass_base() || !known_login) return Script{403, {}, "{\"error\":\"refused\"}"};
    switch (hub) {
      case Hub::Address:
        return Script{200, {{"Content-Type", "application/json"}}, "{\"answer\":\"" + calendar_address + "\"}"};
      case Hub::Empty:
        return Script{200, {{"Content-Type", "application/json"}}, "{\"answer\":\"\"}"};
      case Hub::Number:
        return Script{200, {{"Content-Type", "application/json"}}, "{\"answer\":42}"};
      case Hub::NotJson:
        break;
    }
    // NotJson ends here with status 200 and HTML, so a client finds out only when it parses the
    // body.
    return Script{200, {}, "<html>oops</html>"};
  });
}

}  // namespace velk::fakes

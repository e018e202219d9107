/*
 * Runs three session-loss checks over one table of response bodies and final URLs. The plain check
 * sees the body alone, while the bridge and agenda checks also recognise an error page of their
 * own by URL.
 */
#include "core/pass_session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace velk_core::pass_session;

// A file that cannot be opened yields an empty string, which is why the caller asserts on the
// result before using it.
std::string fixture(const char* name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/agenda/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LostSession, EachTestKnowsItsOwnErrorPageOnly) {
  const std::string lost_page = fixture("session_lost.html");
  ASSERT_FALSE(lost_page.empty());
  struct Case {
    std::string body;
    std::string url;
    bool plain, bridge, agenda;
  };
  // Matching is exact: "does not exist" without its final s, or a URL in another letter case, does
  // not count. A link to the error page inside a body does not count either.
  const Case cases[] = {
      {lost_page, "https://vazu.example/agenda/semaine.asp", true, true, true},
      {"<p>Erreur : Session variable does not exists</p>", "", true, true, true},
      {"<p>session perdue</p>", "", false, false, false},
      {"<p>SESSION PERDUE</p>", "", false, false, false},
      {"Session variable does not exist", "", false, false, false},
      {"", "https://vazu.example/OPErreur.aspx?errCode=1", false, true, false},
      {"", "https://vazu.example/OPErreur.aspx?errCode=2", false, false, false},
      {"", "https://vazu.example/operreur.aspx?errcode=1", false, false, false},
      {"", "https://vazu.example/commun/erreur.asp?msg=x", false, false, true},
      {"", "https://vazu.example/Commun/Erreur.asp", false, false, false},
      {"<html>Agenda</html>", "https://vazu.example/agenda/semaine.asp", false, false, false},
      {"<a href=\"/commun/erreur.asp\">retour</a>", "https://vazu.example/agenda/semaine.asp", false, false, false},
      {"", "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60) + " @ " + c.url);
    EXPECT_EQ(is_session_lost(c.body), c.plain);
    EXPECT_EQ(bridge_lost_session(c.body, c.url), c.bridge);
    EXPECT_EQ(agenda_lost_session_for_sure(c.body, c.url), c.agenda);
  }
}

}  // namespace

// The attendance page and the signature recording page through the whole
// hosted route table: who gets which page, the cross-site token made on
// demand, and the signature parts only for students who may sign.
#include "src/routes/pages/emargement.hpp"
#include "src/routes/pages/signature.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/html.hpp"
#include "tests/support/hosted_app.hpp"
#include "velk/templates.hpp"
#include "tests/support/edit_config.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own app and configuration, so edits to signers or administrators do not leak
// into the next.
struct AttendancePages : ::testing::Test {
  velk::testing::HostedApp app;

  // A star opens signing to everyone only when it stands alone. "*nobody" is here to show that it
  // is not a prefix pattern: u7 must still be refused.
  void SetUp() override { velk::testing::edit_config(app.state).signature_users = {"u42", "*nobody"}; }

  // An empty cookie sends no Cookie header at all, which differs from naming a session that does
  // not exist.
  velk::web::Response get(const std::string& path, const std::string& cookie, std::string method = "GET") {
    velk::web::Headers headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    return app.call(std::move(method), path, headers);
  }
  // Reads the token from the session store, not from the page, so the two can be compared. A
  // missing session gives "?", which would then fail the comparison with the page.
  std::string stored_token(const std::string& user_id) {
    auto task = app.state.sessions.get("session-" + user_id);
    auto session = app.run(std::move(task));
    return session ? session->csrf_token : "?";
  }
};

// Lists the navigation links in page order and adds a star to the active one, such as
// "/emargement*". One comparison thus covers the links, their order and the highlighted entry.
std::vector<std::string> sidebar(const std::string& page) {
  auto doc = velk_core::html::Document::parse(page);
  auto links = velk_core::html::Selector::compile(".sidebar-nav a");
  std::vector<std::string> out;
  for (const auto& a : doc.select(*links)) {
    out.push_back(std::string(a.attr("href").value_or("")) + (a.attr("class") == "sidebar-link active" ? "*" : ""));
  }
  return out;
}

// A missing cookie and a cookie for an unknown session are treated alike.
TEST_F(AttendancePages, AttendancePageGoesToLoginWithoutASession) {
  for (const std::string& cookie : {std::string(), std::string("velk_session=gone")}) {
    const auto res = get("/emargement", cookie);
    EXPECT_EQ(res.status, 303) << cookie;
    EXPECT_EQ(res.header("location"), "/") << cookie;
  }
}

// Signer entries match whole ids with case respected: neither "U7" nor "u70" admits u7, while a
// lone star admits anyone and an empty list no one.
TEST_F(AttendancePages, AttendancePageGetsATokenAndSignaturePartsOnlyForSigners) {
  const struct {
    std::string user;
    std::vector<std::string> signers;
    bool signs;
  } cases[] = {
      {"u42", {"u42"}, true},
      {"u7", {"*"}, true},
      {"u7", {"U7", "u70"}, false},  // exact, case-sensitive
      {"u7", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    velk::testing::edit_config(app.state).signature_users = c.signers;
    // Drops the router used for the previous case, so that the changed signer list takes effect.
    app.router.reset();
    const std::string cookie = app.sign_in(c.user);
    const auto res = get("/emargement", cookie);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(res.body, HasSubstr("<title>VELK - Émargement</title>"));
    // Must be read after the page was served, because that request is what creates the token.
    const std::string token = stored_token(c.user);
    ASSERT_FALSE(token.empty());
    EXPECT_THAT(res.body, HasSubstr("<meta name=\"csrf-token\" content=\"" + token + "\">"));
    // The same list is expected for signers and others: here the signature link sits in the page
    // body, not in the navigation.
    EXPECT_EQ(sidebar(res.body), (std::vector<std::string>{"/planning", "/grades", "/emargement*", "/annuaire", "/carte",
                                                            "/stats", "/profil"}));
    for (const char* id : {"em-status", "em-gaps", "em-pair", "em-pair-close", "em-pair-open", "em-pair-done",
                           "em-pair-done-sum", "em-pair-answered", "em-loading", "em-error", "em-weeks"}) {
      EXPECT_THAT(res.body, HasSubstr("id=\"" + std::string(id) + "\"")) << id;
    }
    // The link, style rules, script and label must appear or vanish together; a script left
    // without its markup would have nothing to act on.
    const auto sig = [&](const char* text) { return res.body.find(text) != std::string::npos; };
    EXPECT_EQ(sig("href=\"/signature\""), c.signs);
    EXPECT_EQ(sig(".em-sig-strip"), c.signs);       // the style rules
    EXPECT_EQ(sig("signing = (function"), c.signs);  // the script part
    EXPECT_EQ(sig("Signature manuscrite ›"), c.signs);
  }
}

TEST_F(AttendancePages, SignaturePageIsABare404ForEveryoneWhoMayNotSign) {
  const std::string outsider = app.sign_in("u7");
  const std::string signer = app.sign_in("u42");
  // Without a session this page gives 404, not the redirect to login that the attendance page
  // gives, so the answer does not tell that the page exists. HEAD must agree with GET.
  for (const auto& [method, cookie] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"GET", "velk_session=gone"}, {"GET", outsider}, {"HEAD", outsider}}) {
    const auto res = get("/signature", cookie, method);
    EXPECT_EQ(res.status, 404) << method << " " << cookie;
    EXPECT_TRUE(res.body.empty());
  }
  // Not a page method: 404, or the cross-site guard's 403 before it.
  for (const char* method : {"POST", "DELETE", "PUT"}) {
    // Sent as a signer, so the refusal can only come from the method or the missing token.
    const auto res = get("/signature", signer, method);
    EXPECT_TRUE(res.status == 404 || res.status == 403) << method << " " << res.status;
    EXPECT_TRUE(res.body.empty() || res.status == 403) << method;
  }
}

TEST_F(AttendancePages, SignaturePageForASignerIsUncachedAndCarriesItsToken) {
  // Also made an administrator, which adds "/admin" at the end of the navigation checked below.
  velk::testing::edit_config(app.state).admins = {"u42"};
  const std::string cookie = app.sign_in("u42");
  const auto res = get("/signature", cookie);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("cache-control"), "no-store, must-revalidate");
  EXPECT_EQ(res.header("content-type"), "text/html; charset=utf-8");
  const std::string token = stored_token("u42");
  ASSERT_FALSE(token.empty());
  EXPECT_THAT(res.body, HasSubstr("<meta name=\"csrf-token\" content=\"" + token + "\">"));
  EXPECT_THAT(res.body, HasSubstr("<title>VELK - Signature</title>\n<meta name=\"robots\" content=\"noindex, nofollow\">"));
  EXPECT_THAT(res.body, Not(HasSubstr("manifest.json")));
  // Matches the script text literally, line breaks and indentation included, so reformatting the
  // template breaks this check as much as changing a limit does.
  EXPECT_THAT(res.body, HasSubstr("var VERSION = 1;\n  var MAX_POINTS = 8000;\n  var MAX_CAPTURES = 5;\n"));
  EXPECT_EQ(sidebar(res.body), (std::vector<std::string>{"/planning", "/grades", "/emargement", "/signature*",
                                                          "/annuaire", "/carte", "/stats", "/profil", "/admin"}));
  // The second page keeps the token it was given.
  EXPECT_THAT(get("/signature", cookie).body, HasSubstr(token));
  EXPECT_EQ(get("/signature", cookie, "HEAD").status, 200);
}

}  // namespace

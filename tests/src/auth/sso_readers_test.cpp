/*
 * Tests the sign-on readers that report failures as an AuthError, so that the reason for a refusal
 * can be checked and not only the refusal. The SAML readers find a form by the message field it
 * holds and return its action as written. The CAS and automatic form readers are given the page
 * address and return a resolved action. A relative SAML action therefore still has to go through
 * resolve_url before it can be requested.
 */
#include <gtest/gtest.h>

#include "tests/support/sso_pages.hpp"


#include "src/auth/sso.hpp"
#include "src/support/log.hpp"

namespace {

namespace auth = velk::auth;

using velk::testing::field_value;
std::string fixture(const std::string& name) { return velk::testing::sso_page(name); }

TEST(SignOnResolve, AbsoluteHttpPassesByteForByteAndTheRestIsJoined) {
  // The first row keeps its `..` and its space, although normalising would shorten the path to
  // `/b`. An empty reference gives the page address without its fragment, `?only=query` replaces
  // the query, and `#top` is simply appended.
  struct Case {
    const char* reference;
    const char* page;
    const char* expected;
  } cases[] = {
      {"https://x.test/a/../b?q= 1", "https://a.test/", "https://x.test/a/../b?q= 1"},
      {"HTTPS://CAS.test", "https://a.test/", "https://cas.test/"},
      {"/cas/login", "https://cas.test/idp/x?y=1", "https://cas.test/cas/login"},
      {"", "https://a.test/p?q=1#frag", "https://a.test/p?q=1"},
      {"?only=query", "https://a.test/p?q=1", "https://a.test/p?only=query"},
      {"#top", "https://a.test/p", "https://a.test/p#top"},
  };
  for (const auto& c : cases) {
    auto r = auth::resolve_url(c.reference, c.page);
    ASSERT_TRUE(r) << c.reference;
    EXPECT_EQ(*r, c.expected) << c.reference;
  }
  // An unusable page address is an error here, where shib::resolve_url would hand the link back.
  auto bad = auth::resolve_url("/x", "relative/page");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, auth::AuthError::Kind::Parse);
}

TEST(SignOnErrors, DisplayTexts) {
  EXPECT_EQ(auth::AuthError::parse("Too many redirects").display(), "Parse error: Too many redirects");
  EXPECT_EQ(auth::AuthError::failed("x").display(), "Auth failed: x");
  // The HTTP error's kind does not show up in the text, only its message does.
  EXPECT_EQ(auth::AuthError::from_http({velk::http::ErrorKind::Timeout, "operation timed out"}).display(),
            "HTTP error: operation timed out");
}

TEST(SignOnSamlForms, TheFormHoldingTheMessageWithItsActionAsWritten) {
  auto form = auth::extract_saml_request_form(fixture("saml_request.html"));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->action, "https://idp.test/idp/profile/SAML2/POST/SSO");
  EXPECT_EQ(form->fields.size(), 2u);
  EXPECT_EQ(field_value(form->fields, "RelayState"), "relay-state-token-77");

  // This reader gets no page address, so it has nothing to join a relative action with.
  auto relative = auth::extract_saml_request_form(fixture("saml_request_relative.html"));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->action, "SamlRelay.aspx");

  auto response = auth::extract_saml_response_form(fixture("saml_response.html"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->action, "https://vazu.test/OpDotNet/Noyau/SamlAcs.aspx");
}

TEST(SignOnSamlForms, Failures) {
  // The flag picks the reader. `saml_request.html` is good for one reader and refused by the
  // other, because the name of the message field decides. In the last row the input has no value
  // but still counts as found, so the error is about the missing action.
  struct Case {
    std::string page;
    bool response;
    const char* text;
  } cases[] = {
      {fixture("no_saml.html"), false, "No SAMLRequest form found in HTML"},
      {R"(<form><input type="hidden" name="SAMLRequest" value="x"></form>)", false, "SAML form has no action"},
      {fixture("saml_request.html"), true, "No SAMLResponse form found in HTML"},
      {R"(<form><input type="hidden" name="SAMLResponse"></form>)", true, "SAMLResponse form has no action"},
  };
  for (const auto& c : cases) {
    auto r = c.response ? auth::extract_saml_response_form(c.page) : auth::extract_saml_request_form(c.page);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), std::string("Parse error: ") + c.text);
  }
}

TEST(SignOnCasForm, HiddenFieldsEventAndResolvedAction) {
  auto form = auth::extract_cas_form(fixture("cas_login.html"), "https://cas.test/cas/login?service=x");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->action, "https://cas.test/cas/login?service=https%3A%2F%2Fidp.test%2Fidp%2Fcallback&renew=false");
  EXPECT_EQ(field_value(form->fields, "_eventId"), "submit");
  EXPECT_EQ(field_value(form->fields, "execution"), "e1s1-flow-token");
  EXPECT_EQ(form->fields.size(), 2u);

  // The page's own event is kept and the default is not added over it.
  auto own = auth::extract_cas_form(fixture("cas_login_eventid.html"), "https://cas.test/cas/login");
  ASSERT_TRUE(own);
  EXPECT_EQ(field_value(own->fields, "_eventId"), "proceed");

  auto none = auth::extract_cas_form(fixture("no_form.html"), "https://cas.test/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "No CAS login form found");
  // No action: the page address itself.
  auto bare = auth::extract_cas_form(R"(<form id="fm1"></form>)", "https://cas.test/cas/login?s=1#f");
  ASSERT_TRUE(bare);
  // The query survives and the fragment does not: `?s=1#f` becomes `?s=1`.
  EXPECT_EQ(bare->action, "https://cas.test/cas/login?s=1");
}

TEST(SignOnAutoForm, RefusalSubmitButtonsAreSkipped) {
  // Has to exist before the reader runs, or its debug lines would be missed.
  velk::support::log::Capture capture;
  auto form = auth::extract_form_with_fields(fixture("auto_form_mixed.html"), "https://idp.test/idp/x");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->action, "https://idp.test/idp/consent?a=1&b=2");
  // Two of the five named inputs fall away, one more than with shib::drop_reject_fields, since
  // `GoBack` counts as a refusal here. `rollback_note` stays although its name contains `back`.
  auth::Fields expected{{"rollback_note", "kept"}, {"proceed", "Accepter"}, {"remember", "on"}};
  EXPECT_EQ(form->fields, expected);
  auto lines = capture.lines();
  // The logged action has lost its query and the fields appear by name only, so no field value
  // shows up in these lines.
  std::vector<std::string> want{"DEBUG Skipping reject submit button: _eventId_REJECT",
                                "DEBUG Skipping reject submit button: GoBack",
                                R"(DEBUG Extracted form: action=https://idp.test/idp/consent, fields=["rollback_note", "proceed", "remember"])"};
  EXPECT_EQ(lines, want);

  // A form left with nothing to send is still a success with an empty field list; the error is for
  // a page that has no form.
  auto only_refusals = auth::extract_form_with_fields(fixture("reject_only.html"), "https://idp.test/idp/consent");
  ASSERT_TRUE(only_refusals);
  EXPECT_TRUE(only_refusals->fields.empty());
  EXPECT_EQ(auth::extract_form_with_fields("<p>x</p>", "https://a.test/").error().text, "No form found in HTML");
}

}  // namespace

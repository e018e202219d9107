/*
 * Covers the rules a sign-on through CAS and an identity provider rests on: which hosts are
 * trusted, how links are joined to their page, which form fields are sent back and when a redirect
 * is followed. The functions work on text and fixture pages, so no network is involved. The form
 * readers return an action already resolved against the page address. Refusal fields are removed
 * in a separate step, after extract_auto_form has collected the named inputs.
 */
#include "src/auth/shib.hpp"

#include <gtest/gtest.h>

#include "tests/support/sso_pages.hpp"


namespace {

namespace shib = velk::auth::shib;
using velk::http::RedirectAction;

// The first host is the CAS one; the second is trusted as well, but is_cas does not accept it.
const shib::SsoHosts kHosts{"cas.test", "idp.test"};

using velk::testing::field_value;
std::string fixture(const std::string& name) { return velk::testing::sso_page(name); }

// Port and letter case do not matter, but the whole host must match. `sub.cas.test` and
// `cas.test.evil.example` both contain `cas.test` and are still refused.
TEST(ShibHosts, OnlyHttpsAddressesOnTheExactHostsAreTrusted) {
  struct Case {
    const char* url;
    bool trusted;
    bool cas;
  } cases[] = {
      {"https://cas.test/cas/login", true, true},
      {"https://cas.test:8443/cas/login", true, true},
      {"https://CAS.test/x", true, true},
      {"http://cas.test/cas/login", false, false},
      {"https://sub.cas.test/cas/login", false, false},
      {"https://cas.test.evil.example/x", false, false},
      {"https://idp.test/idp", true, false},
      {"https://hub.test/comp2/", true, false},
      {"moodlemobile://token=abc", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    // `hub.test` is trusted through the extra list given here; is_cas takes no such list.
    EXPECT_EQ(shib::is_trusted(c.url, kHosts, {"hub.test"}), c.trusted) << c.url;
    EXPECT_EQ(shib::is_cas(c.url, kHosts), c.cas) << c.url;
  }
  EXPECT_FALSE(shib::https_host("http://cas.test/").has_value());
  EXPECT_EQ(shib::https_host("https://cas.test:444/a").value_or(""), "cas.test");
}

TEST(ShibResolve, LinksJoinThePageAsABrowserDoes) {
  struct Case {
    const char* link;
    const char* base;
    const char* expected;
  } cases[] = {
      {"/cas/login?x=1", "https://cas.test/idp/page", "https://cas.test/cas/login?x=1"},
      {"login?service=a", "https://cas.test/cas/", "https://cas.test/cas/login?service=a"},
      {"../up", "https://a.test/x/y/z", "https://a.test/x/up"},
      {"HTTPS://CAS.test", "https://a.test/", "https://cas.test/"},
      {"https://kept as is", "https://a.test/", "https://kept as is"},
      {"//b.test/p", "https://a.test/", "https://b.test/p"},
      {"/p", "not a url", "/p"},
      {"a b", "https://a.test/dir/", "https://a.test/dir/a%20b"},
  };
  for (const auto& c : cases) EXPECT_EQ(shib::resolve_url(c.link, c.base), c.expected) << c.link;
}

TEST(ShibLocation, UsableLocationsOnly) {
  // Header names match in any letter case, and the first of two Location headers wins.
  EXPECT_EQ(shib::get_location({{"LOCATION", "/next"}}, "https://a.test/x").value_or(""), "https://a.test/next");
  EXPECT_EQ(shib::get_location({{"Location", "/a"}, {"Location", "/b"}}, "https://a.test/").value_or(""),
            "https://a.test/a");
  // Bytes outside ASCII make the header count as absent; they are not percent-encoded the way
  // resolve_url treats a space.
  EXPECT_FALSE(shib::get_location({{"Location", "/caf\xC3\xA9"}}, "https://a.test/").has_value());
  EXPECT_FALSE(shib::get_location({{"Content-Type", "text/html"}}, "https://a.test/").has_value());
}

TEST(ShibCasForm, LoginFormWithHiddenFieldsAndDefaultEvent) {
  auto form = shib::extract_cas_form(fixture("cas_login.html"), "https://cas.test/cas/login?service=x");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->action, "https://cas.test/cas/login?service=https%3A%2F%2Fidp.test%2Fidp%2Fcallback&renew=false");
  EXPECT_EQ(field_value(form->fields, "execution"), "e1s1-flow-token");
  // `submit` is the fallback; an event named by the page itself, as in the second fixture, takes
  // precedence.
  EXPECT_EQ(field_value(form->fields, "_eventId"), "submit");
  EXPECT_EQ(form->fields.size(), 2u);  // the unnamed input and the visible ones are not taken

  auto own_event = shib::extract_cas_form(fixture("cas_login_eventid.html"), "https://cas.test/cas/login");
  ASSERT_TRUE(own_event);
  EXPECT_EQ(field_value(own_event->fields, "_eventId"), "proceed");
}

TEST(ShibCasForm, SelectorAndActionRules) {
  const char* base = "https://cas.test/cas/";
  // The id `fm1` is enough to select the form, even without fields; a hidden input alone is not.
  EXPECT_TRUE(shib::extract_cas_form(R"(<form id="fm1" action="/auth"></form>)", base));
  EXPECT_FALSE(shib::extract_cas_form(R"(<form action="/auth"><input type=hidden name=a></form>)", base));
  EXPECT_FALSE(shib::extract_cas_form(R"(<form id="fm1"></form>)", base));  // no action
  // The action is unescaped twice: the HTML parser turns `&amp;amp;` into `&amp;`, and a further
  // pass leaves `&`. A hidden input without a value reads as an empty string.
  auto escaped = shib::extract_cas_form(R"(<form id="fm1" action="login?a=1&amp;amp;b=2"><input type="hidden" name="v"></form>)", base);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->action, "https://cas.test/cas/login?a=1&b=2");
  EXPECT_EQ(field_value(escaped->fields, "v"), "");
}

TEST(ShibAutoForm, FirstFormWithEveryNamedInput) {
  auto form = shib::extract_auto_form(fixture("auto_form_mixed.html"), "https://idp.test/idp/x");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->action, "https://idp.test/idp/consent?a=1&b=2");
  shib::Fields expected{{"rollback_note", "kept"}, {"proceed", "Accepter"}, {"_eventId_REJECT", "Refuser"},
                        {"GoBack", "Retour"}, {"remember", "on"}};
  EXPECT_EQ(form->fields, expected);
  // One of the five fields goes, `_eventId_REJECT`. `GoBack` stays, because this filter does not
  // count it as a refusal.
  EXPECT_EQ(shib::drop_reject_fields(form->fields).size(), 4u);

  // Only the first form is considered. Its input has no name, so extract_auto_form gives nothing
  // and does not move on to the second form, while extract_form_action can still read `/a`.
  const char* unnamed_first = R"(<form action="/a"><input value="x"></form><form action="/b"><input name="n"></form>)";
  EXPECT_FALSE(shib::extract_auto_form(unnamed_first, "https://a.test/"));
  EXPECT_EQ(shib::extract_form_action(unnamed_first, "https://a.test/").value_or(""), "https://a.test/a");
  EXPECT_FALSE(shib::extract_form_action("<p>none</p>", "https://a.test/"));
}

TEST(ShibRejectFields, RefusalFieldsGoInAnyLetterCase) {
  shib::Fields fields{{"_eventId_proceed", ""}, {"_eventId_ReJeCt", ""}, {"SAMLResponse", "x"}};
  shib::Fields expected{{"_eventId_proceed", ""}, {"SAMLResponse", "x"}};
  EXPECT_EQ(shib::drop_reject_fields(fields), expected);
}

TEST(ShibRedirectPolicy, FollowsTrustedHttpsUpToTwentyRequests) {
  auto policy = shib::sso_redirect_policy(kHosts, {"hub.test"});
  // Twenty entries in the chain still allow a Follow; the twenty-first turns the same target into
  // a Stop.
  std::vector<std::string> chain(20, "https://cas.test/x");
  EXPECT_EQ(policy.decide(chain, "https://hub.test/comp2/"), RedirectAction::Follow);
  chain.push_back("https://cas.test/x");  // a 21st redirect is handed back
  EXPECT_EQ(policy.decide(chain, "https://hub.test/comp2/"), RedirectAction::Stop);
  // With a single entry the count cannot be the reason, so each Stop below comes from the target:
  // an unlisted host, plain http, or an app scheme.
  std::vector<std::string> one{"https://cas.test/x"};
  EXPECT_EQ(policy.decide(one, "https://other.test/"), RedirectAction::Stop);
  EXPECT_EQ(policy.decide(one, "http://cas.test/"), RedirectAction::Stop);
  EXPECT_EQ(policy.decide(one, "moodlemobile://token=abc"), RedirectAction::Stop);
}

}  // namespace

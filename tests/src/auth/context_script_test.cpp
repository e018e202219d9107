/*
 * Runs page scripts through two readers and compares the results with tables. extract_js_var needs
 * a closing semicolon and answers nullopt on failure; context_value does without the semicolon and
 * answers an empty string. User ids are then held to one rule, a non-zero unsigned 64-bit number,
 * and stored in one canonical spelling.
 */
#include "src/auth/context_script.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace context_script = velk::auth::context_script;

TEST(ExtractJsVar, TheLoginsRuleWantsTheSemicolon) {
  struct Case {
    std::string script;
    std::optional<std::string> value;
  };
  // The first assignment decides: in the third row both layers of quotes come off and the later
  // `=1` is ignored, so the value is 9.
  const std::vector<Case> cases{
      {"Op.CurrentUserId= '12345' ;", "12345"},
      {"Op.CurrentUserId=\"77\";", "77"},
      {"x;Op.CurrentUserId='\"9\"';Op.CurrentUserId=1;", "9"},
      {"Op.CurrentUserId ='1';", std::nullopt},
      {"Op.CurrentUserId=0;", std::nullopt},
      {"Op.CurrentUserId='';", std::nullopt},
      {"Op.CurrentUserId='12'", std::nullopt},
      {"op.currentuserid=5;", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(context_script::extract_js_var(c.script, "Op.CurrentUserId"), c.value) << c.script;
}

TEST(UserContext, StoresTheCanonicalUserIdAndNeedsAGroup) {
  struct Case {
    std::string script;
    std::optional<std::string> user;
  };
  // `+4711` and `04711` both become `4711`, so one user does not end up under two ids. An empty
  // group fails just as a missing one does.
  const std::vector<Case> cases{
      {"Op.CurrentUserId='4711';Op.CurrentGroupId='2';", "4711"},
      {"Op.CurrentUserId='+4711';Op.CurrentGroupId='2';", "4711"},
      {"Op.CurrentUserId='04711';Op.CurrentGroupId='2';", "4711"},
      {"Op.CurrentUserId='00';Op.CurrentGroupId='2';", std::nullopt},
      {"Op.CurrentUserId='abc';Op.CurrentGroupId='2';", std::nullopt},
      {"Op.CurrentUserId='4711';Op.CurrentGroupId='';", std::nullopt},
      {"Op.CurrentUserId='4711';", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = context_script::parse_user_context(c.script);
    EXPECT_EQ(got ? std::optional(got->user_id) : std::nullopt, c.user) << c.script;
  }
}

TEST(ContextValue, ThePhonesRule) {
  // An empty result stands both for an absent name and for an empty value; a caller cannot tell
  // them apart.
  struct Case {
    std::string script, name, value;
  } cases[] = {
      {"Op.CurrentUserId= '12345' ;", "Op.CurrentUserId", "12345"},
      {"Op.CurrentUserId='4711';Op.CurrentGroupId=\"\";", "Op.CurrentGroupId", ""},
      {"Op.CurrentUserId=\"'+7'\"", "Op.CurrentUserId", "+7"},
      {"x=1;", "Op.CurrentUserId", ""},
      {"Op.CurrentUserId =5;", "Op.CurrentUserId", ""},  // a space before '=' is another name
  };
  for (const auto& c : cases) EXPECT_EQ(context_script::context_value(c.script, c.name), c.value) << c.script;
  // The upper bound is 2^64 - 1; the first bad value above it is one more and would overflow.
  for (std::string_view ok : {"1", "+4711", "18446744073709551615"}) EXPECT_TRUE(context_script::is_signed_in_user_id(ok));
  for (std::string_view bad : {"", "0", "+0", "-1", "18446744073709551616", "12a", " 1"})
    EXPECT_FALSE(context_script::is_signed_in_user_id(bad)) << bad;
}


// The phone's rule keeps the canonical id the sign-in keeps.
TEST(ContextValue, CanonicalUserIds) {
  // Plus sign and leading zero are removed together: `+04711` becomes `4711`.
  struct Case {
    std::string_view text;
    std::optional<std::string> id;
  } cases[] = {{"4711", "4711"}, {"+04711", "4711"}, {"0", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(context_script::canonical_user_id(c.text), c.id) << c.text;
}

}  // namespace

/*
 * Pins the text that values turn into when they are added to a page. append_escaped handles text
 * in HTML, write picks a form from its argument's type, and append_js_string makes a quoted
 * literal for a script. They append to a string the caller owns, so the tests compare that whole
 * string.
 */
#include "src/context/template_output.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using velk::context::templates::append_escaped;
using velk::context::templates::append_js_string;

TEST(TemplateOutput, EscapesExactlyFiveCharactersAsDecimalReferences) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a&b", "a&#38;b"},
      {"<script>", "&#60;script&#62;"},
      {"\"quoted\"", "&#34;quoted&#34;"},
      {"l'école", "l&#39;école"},
      {"&amp;", "&#38;amp;"},  // never taken for a reference already made
      {"/=`{}#;%+ é — \xF0\x9F\x98\x80", "/=`{}#;%+ é — \xF0\x9F\x98\x80"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Appended after what the page holds, which stays as it was.
    std::string out = "<p>";
    append_escaped(out, c.in);
    EXPECT_EQ(out, "<p>" + c.out) << c.in;
  }
}

TEST(TemplateOutput, TypeChoosesTheForm) {
  std::string out;
  velk::context::templates::write(out, std::string("<b>"));
  velk::context::templates::write(out, true);
  velk::context::templates::write(out, false);
  // Integers come out as plain decimal digits with no separator, so the "8-3" below is 8 followed
  // by -3.
  velk::context::templates::write(out, std::uint32_t{8});
  velk::context::templates::write(out, -3);
  velk::context::templates::write(out, "'");
  velk::context::templates::write_raw(out, "<i>");
  EXPECT_EQ(out, "&#60;b&#62;truefalse8-3&#39;<i>");
}

TEST(TemplateOutput, JsStringCannotCloseTheStringOrTheScript) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"</script><script>", R"("\u003c/script\u003e\u003cscript\u003e")"},
      {"a\"b'c\\d", R"("a\"b\u0027c\\d")"},
      {"x\ny\r\tz\x01", R"("x\ny\r\tz\u0001")"},
      {"a&b", R"("a\u0026b")"},
      {"\xE2\x80\xA8\xE2\x80\xA9é", "\"\\u2028\\u2029é\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_js_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace

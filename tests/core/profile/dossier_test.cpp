/*
 * Checks how the administrative record is read out of saved and hand-built HTML. A field is
 * located by its id, then through a content child and a value child, and the text of that value
 * element is cleaned before it is stored. Whatever is absent, blank or misplaced ends as nullopt,
 * so the parser has no separate error result.
 */
#include "core/profile/dossier.hpp"

#include <gtest/gtest.h>

#include "tests/core/profile/fixture.hpp"

namespace {

using namespace velk_core;
using velk_test::profile::read_fixture;
using profile::dossier::DossierScolarite;
using profile::dossier::parse_dossier_scolarite;

// A page holding the campus form field with `value_markup` in its value element.
std::string campus_page(std::string_view value_markup) {
  // These three nested levels are the shape the parser requires, so the cases using this helper
  // vary the value text and nothing else.
  return "<html><body><div id=\"BRENVOR_CAMPUS_COUR\"><div class=\"form_fieldContent\"><span "
         "class=\"form_fieldValue\">" +
         std::string(value_markup) + "</span></div></div></body></html>";
}

TEST(AdministrativeRecord, FixtureGivesTheSevenFields) {
  // The fixture mixes filled fields with near misses, so a parser that searched more loosely would
  // fill exit_date or taf_a3 and fail here.
  const auto record = parse_dossier_scolarite(read_fixture("dossier.html"));
  EXPECT_EQ(record.campus, "Brest Iroise");
  EXPECT_EQ(record.entry_date, "01/09/2022");
  EXPECT_EQ(record.exit_date, std::nullopt);  // only in an input's value attribute
  EXPECT_EQ(record.lv2, "Allemand");          // the script's own text is not a value
  EXPECT_EQ(record.taf_a2, "Data Science & IA");
  EXPECT_EQ(record.taf_a3, std::nullopt);  // value element nested one level too deep
  EXPECT_EQ(record.cursus, "Ingénieur généraliste FISE");  // the first of two fields with that id
}

TEST(AdministrativeRecord, ValueTextIsTheFieldsTextWithWhiteSpaceCollapsed) {
  const struct {
    const char* markup;
    std::optional<std::string> expected;
  } cases[] = {
      {"<a href=\"/c\">Brest</a> <b>Iroise</b>", "Brest Iroise"},
      {"Data<br>Science", "DataScience"},
      {"<b>Data</b><i>Science</i>", "DataScience"},
      {"Data\nScience", "Data Science"},
      {"&nbsp; Brest &nbsp;&nbsp;\t Iroise&#160;", "Brest Iroise"},
      {"<script>var a = 1;</script>Rennes", "Rennes"},
      {"<SCRIPT type=\"text/javascript\">\nvar a = '<b>x</b>';\nfoo();\n</Script>", std::nullopt},
      {"<script>a()</script> Nantes <script>b()</script>", "Nantes"},
      {"", std::nullopt},
      {" &nbsp; ", std::nullopt},
      {"<input type=\"text\" value=\"Brest\">", std::nullopt},
      {"<!-- Brest -->", std::nullopt},
      {"Saint-Malo &amp; Rennes", "Saint-Malo & Rennes"},
  };
  // Tags add no separator of their own: "Data<br>Science" becomes "DataScience", while a newline
  // or a no-break space counts as white space and collapses to one space. Script content is
  // removed whatever the tag's case, even when it contains markup, and text that ends up empty
  // becomes nullopt.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_dossier_scolarite(campus_page(c.markup)).campus, c.expected) << c.markup;
  }
}

TEST(AdministrativeRecord, FieldIsFoundOnlyThroughDirectChildren) {
  const struct {
    const char* page;
    std::optional<std::string> expected;
  } cases[] = {
      {"<div id=\"BRENVOR_ENTREE\"><div class=\"form_fieldContent\"><div class=\"form_fieldValue\">01/09/2022"
       "</div></div></div>",
       "01/09/2022"},
      {"<div id=\"BRENVOR_ENTREE\"><div><div class=\"form_fieldContent\"><div class=\"form_fieldValue\">01/09/2022"
       "</div></div></div></div>",
       std::nullopt},
      {"<div id=\"BRENVOR_ENTREE\"><div class=\"form_fieldContent\"><p><span class=\"form_fieldValue\">01/09/2022"
       "</span></p></div></div>",
       std::nullopt},
      {"<div id=\"BRENVOR_ENTREE_BIS\"><div class=\"form_fieldContent\"><div class=\"form_fieldValue\">01/09/2022"
       "</div></div></div>",
       std::nullopt},
      {"<div class=\"BRENVOR_ENTREE\"><div class=\"form_fieldContent\"><div class=\"form_fieldValue\">01/09/2022"
       "</div></div></div>",
       std::nullopt},
      // An empty first match hides a later filled one.
      {"<div id=\"BRENVOR_ENTREE\"><div class=\"form_fieldContent\"><div class=\"form_fieldValue\"></div></div></div>"
       "<div id=\"BRENVOR_ENTREE\"><div class=\"form_fieldContent\"><div class=\"form_fieldValue\">01/09/2022"
       "</div></div></div>",
       std::nullopt},
  };
  // An extra wrapper at either level breaks the child chain, and the id must match in full and as
  // an id, not as a class.
  for (const auto& c : cases) EXPECT_EQ(parse_dossier_scolarite(c.page).entry_date, c.expected) << c.page;
}

TEST(AdministrativeRecord, ForeignPagesGiveNothing) {
  for (const char* page : {"", "<html><body><form><input name=\"login\"></form></body></html>", "<<<>>>\x01",
                           "<div id=\"CURS_PRI_INSC\">FISE</div>"}) {
    // The last page has a known id but holds its text directly, without the content and value
    // elements, so even that field stays empty.
    EXPECT_EQ(parse_dossier_scolarite(page), DossierScolarite{}) << page;
  }
}

}  // namespace

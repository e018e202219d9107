/*
 * Checks how the HTML sheet of a teaching unit becomes a UeFiche record, from the whole page down
 * to the readers of single fields. The stored sheet is parsed once to pin every expected value,
 * then short inline pages isolate one rule at a time: where the code comes from, how credits read,
 * where the French part ends and which links count as people. The last test cuts the stored sheet
 * at random places and only asks that the text coming out is whole. The tests share no state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "core/fiche.hpp"
#include "core/unicode.hpp"

namespace {

using namespace velk_core;
using fiche::PersonRef;

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string rather
// than an error, which then shows up as failed comparisons in FixtureGivesEveryField.
std::string read_sheet() {
  std::ifstream in(std::string(VELK_FIXTURES) + "/fiche/sheet.html", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UnitSheet, FixtureGivesEveryField) {
  const fiche::UeFiche f = fiche::parse_fiche(read_sheet());
  EXPECT_EQ(f.code, "INF101");
  EXPECT_EQ(f.full_code, "UE-INF101-2024");
  EXPECT_EQ(f.title, "Algorithmique et programmation");
  EXPECT_EQ(f.offered_by, "Département Informatique");
  EXPECT_EQ(f.coordinators, (std::vector<PersonRef>{{"4521", "Élise KARVOSE"}, {"88", "Marc O'MARVEN"}}));
  // Links without digits or without a name add nobody.
  EXPECT_EQ(f.teaching_team, (std::vector<PersonRef>{{"4521", "Élise KARVOSE"}, {"313", "Zoé LIN"}}));
  EXPECT_EQ(f.ects, 2.5);
  // Entities stay as written in the page: the reader gives "&amp;" here and "&gt;" in the
  // challenges, not the decoded characters.
  EXPECT_EQ(f.keywords, "tri, graphes &amp; arbres");
  // "<br>" becomes a line break; the upper-case self-closing form is only a tag.
  EXPECT_EQ(f.contents, "Structures de données\nComplexitéRécursivité");
  EXPECT_EQ(f.prerequisites, "Bases de Python");
  EXPECT_EQ(f.challenges, "Concevoir des programmes sûrs &gt; rapides");
  EXPECT_EQ(f.learning_outcomes, "Choisir une structure\nProuver un algorithme");
  // A field without a usable value is an empty string in the record, even where the single-field
  // readers would give nullopt.
  EXPECT_EQ(f.learning_situations, "");
  // The first "</div>" closes the block, even a nested one's.
  EXPECT_EQ(f.assessment, "Examen écritcoef 2");
  EXPECT_EQ(f.title_en, "Algorithms and programming");
  EXPECT_EQ(f.keywords_en, "sorting, graphs");
  EXPECT_EQ(f.contents_en, "Data structures\nComplexity");
  EXPECT_EQ(f.prerequisites_en, "Python basics");
  EXPECT_EQ(f.challenges_en, "Writing safe programs");
  EXPECT_EQ(f.learning_outcomes_en, "Pick a structure");
}

TEST(UnitSheet, NotASheetGivesEmptyFields) {
  // A page that is no sheet is not an error: the result equals a default-constructed record, so a
  // caller has to look at the fields to notice.
  EXPECT_EQ(fiche::parse_fiche("<html><body>Session expirée</body></html>"), fiche::UeFiche{});
  EXPECT_EQ(fiche::parse_fiche(""), fiche::UeFiche{});
}

TEST(UnitSheet, CodeComesFromTheHeadingOrElseTheCodeSpan) {
  // The heading wins as soon as it is there and closed, even when blank, so the first case gives
  // no code although the span holds one. The span is used only without a heading, and its text is
  // trimmed and shortened: " UE-MAT201-2024 " gives "MAT201".
  const std::pair<const char*, const char*> cases[] = {
      {R"(<h1 class="code"> </h1><span class="code">UE-MAT201-2024</span>)", ""},
      {R"(<span class="code"> UE-MAT201-2024 </span>)", "MAT201"},
      {R"(<h1 class="code">UE-INF101-2024</h1><span class="code">UE-MAT201-2024</span>)", "INF101"},
      {R"(<h1 class="code">UE-INF101-2024)", ""},
  };
  for (const auto& [page, code] : cases) EXPECT_EQ(fiche::parse_fiche(page).code, code) << page;
}

TEST(UnitSheet, CreditsReadAsADecimalNumberOrZero) {
  // The whole trimmed value must be a finite number, with a comma or a point: "5 ECTS" fails on
  // its trailing word and "1e999" overflows, so both give 0.
  const std::pair<const char*, double> cases[] = {
      {"2,5", 2.5}, {"6", 6.0}, {" 4.0 ", 4.0}, {"5 ECTS", 0.0}, {"1e999", 0.0}, {"", 0.0}, {"inf", 0.0},
  };
  for (const auto& [value, ects] : cases) {
    const std::string page = std::string(R"(<div>Crédits (ECTS)</div><div class="valeur_champ">)") + value + "</div>";
    EXPECT_EQ(fiche::parse_fiche(page).ects, ects) << value;
  }
  EXPECT_EQ(fiche::parse_fiche("<p>pas de crédits</p>").ects, 0.0);
}

TEST(UnitSheet, FrenchPrerequisitesAreReadOnlyBeforeTheEnglishPart) {
  const std::string english = R"(<div>Prerequisites</div><div class="valeur_champ">Python basics</div>)";
  const auto with_marker = fiche::parse_fiche("<h3>Description en anglais</h3>" + english);
  // With the heading present, the French search stops before it and finds no block. Without it,
  // both searches cover the whole page and the same block fills both fields.
  EXPECT_EQ(with_marker.prerequisites, "");
  EXPECT_EQ(with_marker.prerequisites_en, "Python basics");
  const auto without_marker = fiche::parse_fiche(english);
  EXPECT_EQ(without_marker.prerequisites, "Python basics");
  EXPECT_EQ(without_marker.prerequisites_en, "Python basics");
  // The French block must close before the English part starts.
  const auto unclosed =
      fiche::parse_fiche(R"(<div>Prérequis</div><div class="valeur_champ">Bases <h3>Description en anglais</h3></div>)");
  // The closing tag lies after the English heading, so the French part ends inside an open block
  // and "Bases" is not taken.
  EXPECT_EQ(unclosed.prerequisites, "");
}

TEST(UnitSheet, FieldReadersGiveNothingForMissingParts) {
  // An empty span between the markers is a value, while a missing end marker is not. The end is
  // looked for after the start, so the earlier "</b>" in the third case does not count.
  EXPECT_EQ(fiche::extract_between("<b></b>", "<b>", "</b>"), std::optional<std::string>(""));
  EXPECT_EQ(fiche::extract_between("<b>x", "<b>", "</b>"), std::nullopt);
  EXPECT_EQ(fiche::extract_between("x</b><b>", "<b>", "</b>"), std::nullopt);

  EXPECT_EQ(fiche::extract_field_value(R"(L <i class="valeur_champ"> v </i>)", "L"), std::optional<std::string>("v"));
  // Blank text counts as no value here, unlike in extract_between.
  EXPECT_EQ(fiche::extract_field_value(R"(L <i class="valeur_champ">  </i>)", "L"), std::nullopt);
  EXPECT_EQ(fiche::extract_field_value(R"(L <i class="valeur_champ">v)", "L"), std::nullopt);
  EXPECT_EQ(fiche::extract_field_value(R"(<i class="valeur_champ">v</i> L)", "L"), std::nullopt);

  EXPECT_EQ(fiche::extract_field_div(R"(L <div class="valeur_champ"> </div>)", "L"), std::nullopt);
  EXPECT_EQ(fiche::extract_field_div(R"(L <div class="valeur_champ">a<br/>b)", "L"), std::nullopt);
  // A lone line break trims to nothing and yet gives a value, unlike the blank block two lines up.
  EXPECT_EQ(fiche::extract_field_div(R"(L <div class="valeur_champ"><br> </div>)", "L"), std::optional<std::string>(""));
  // All-lower and all-upper "<br>" become line breaks, but the mixed-case "<Br>" is dropped like
  // another tag, which joins "e" and "f".
  EXPECT_EQ(fiche::extract_field_div(R"(L <div class="valeur_champ">a<BR>b<br>c<br/>d<br />e<Br>f</div>)", "L"),
            std::optional<std::string>("a\nb\nc\nd\nef"));
  // A stray ">" is dropped and leaves both spaces around it; an unclosed "<" swallows the rest of
  // the text.
  EXPECT_EQ(fiche::extract_field_div(R"(L <div class="valeur_champ">x > y <i>z</div>)", "L"),
            std::optional<std::string>("x  y z"));
  EXPECT_EQ(fiche::extract_field_div(R"(L <div class="valeur_champ">x <unclosed</div>)", "L"),
            std::optional<std::string>("x"));
}

// The id sits in the call and the name follows ";return false;\">". The hand-written link in the
// test below leaves that part out on purpose, to have an id without a name marker.
std::string person(const std::string& id, const std::string& name) {
  return "<a onclick=\"showUsrDossier(" + id + ");return false;\">" + name + "</a>";
}

TEST(UnitSheet, PeopleAreReadWithinTheBlockOrItsFirst1500Bytes) {
  const std::string head = R"(<div>Responsable(s)</div><div class="valeur_champ">)";
  // No "</div>" before the end of the page: read to the end.
  EXPECT_EQ(fiche::extract_people(head + person("12", "Ana") + person("34", "Bo"), "Responsable(s)"),
            (std::vector<PersonRef>{{"12", "Ana"}, {"34", "Bo"}}));
  // People after the block's end belong to another block.
  EXPECT_EQ(fiche::extract_people(head + person("12", "Ana") + "</div>" + person("34", "Bo"), "Responsable(s)"),
            (std::vector<PersonRef>{{"12", "Ana"}}));
  // Beyond 1500 bytes of the block's start nothing is read, even in the block.
  const std::string far = head + std::string(1500, ' ') + person("56", "Cy") + "</div>";
  // The 1500 spaces fill the whole window, so the link starts past it.
  EXPECT_TRUE(fiche::extract_people(far, "Responsable(s)").empty());
  // The name marker of a later link is taken when a link has none.
  EXPECT_EQ(fiche::extract_people(head + "<a onclick=\"showUsrDossier(7)\">X</a>" + person("8", "Dee"), "Responsable(s)"),
            (std::vector<PersonRef>{{"7", "Dee"}, {"8", "Dee"}}));
  // A person needs both an id and a name that is not blank; otherwise the link is skipped.
  EXPECT_TRUE(fiche::extract_people(head + person("", "Nobody") + person("9", " "), "Responsable(s)").empty());
  EXPECT_TRUE(fiche::extract_people(person("12", "Ana"), "Responsable(s)").empty());
}

TEST(UnitSheet, RandomCutsOfTheSheetStayReadable) {
  const std::string page = read_sheet();
  // The fixed seed makes a failing cut come back on the next run with the same standard library.
  std::mt19937 rng(115);
  std::uniform_int_distribution<std::size_t> pick(0, page.size());
  for (int round = 0; round < 200; ++round) {
    // Cuts are moved back to a character boundary, so a U+FFFD in the output can only come from
    // the parser splitting a character itself.
    const std::size_t a = unicode::floor_char_boundary(page, pick(rng));
    const std::size_t b = unicode::floor_char_boundary(page, pick(rng));
    const auto f = fiche::parse_fiche(std::string_view(page).substr(std::min(a, b), std::max(a, b) - std::min(a, b)));
    for (const std::string* s : {&f.full_code, &f.title, &f.offered_by, &f.keywords, &f.contents, &f.assessment}) {
      // The loop header has no step because unicode::next moves i forward.
      for (std::size_t i = 0; i < s->size();) ASSERT_NE(unicode::next(*s, i), U'\uFFFD') << *s;
    }
    for (const auto& p : f.coordinators) {
      EXPECT_FALSE(p.id.empty() || p.name.empty());
      for (std::size_t i = 0; i < p.name.size();) ASSERT_NE(unicode::next(p.name, i), U'\uFFFD') << p.name;
    }
  }
}

}  // namespace

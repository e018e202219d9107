/*
 * Checks how a student's own sheet is found among the files of a course. parse_course_contents
 * flattens the JSON answer into course files, and the site info gives the student's full and last
 * name. Matching then folds names and file names to a common form, ranks the files that carry the
 * sheet marker and the name, and picks one or none. When several students share a word,
 * pick_own_sheet uses the first name to decide and prefers no answer to another student's file.
 */
#include "core/emargement/matching.hpp"

#include <gtest/gtest.h>

#include "core/emargement/contents.hpp"

namespace {

using namespace velk_core::emargement;
using velk_core::json::Value;

// The name comes first because most tests vary nothing else; the struct itself starts with the
// folder, hence the swapped order.
CourseFile file(std::string name, std::string folder = "F") { return {std::move(folder), std::move(name), "u"}; }

// Ranked results point into the caller's vector, so that vector must outlive them and must not be
// resized in between. Copying the names out gives a readable list to compare.
std::vector<std::string> names_of(const std::vector<const CourseFile*>& ranked) {
  std::vector<std::string> out;
  for (const auto* f : ranked) out.push_back(f->filename);
  return out;
}

TEST(SheetMatching, FoldCollapsesAccentsCaseHyphensAndBlanks) {
  // Hyphens, underscores and runs of blanks, the no-break space included, become one space, while
  // apostrophes and dots stay. The ligature in Œuvre is lower-cased but not split into two
  // letters. A text made of separators folds to nothing, which callers have to treat as no name.
  EXPECT_EQ(matching::fold("  Émilie-Anne  DE_LA TOUR "), "emilie anne de la tour");
  EXPECT_EQ(matching::fold("Œuvre"), "œuvre");
  EXPECT_EQ(matching::fold("D'Arbois\u00a0J.-P."), "d'arbois j. p.");
  EXPECT_EQ(matching::fold(" - _ "), "");
}

TEST(SheetMatching, LastNameIsTheWordsInCapitals) {
  // Words in capitals are kept in order and joined with a space, so the lower-case de drops out of
  // D'ARBOIS de LA TOUR. With no such word the first word is used, whether or not it really is the
  // last name.
  const std::pair<const char*, const char*> cases[] = {
      {"Lou RUVORAV-PETIT", "RUVORAV-PETIT"},
      {"Lou D'ARBOIS de LA TOUR", "D'ARBOIS LA TOUR"},
      {"lou ruvorav", "lou"},
      {"Élise ÉTIENNE", "ÉTIENNE"},
      {"Lou 2024 Ruvorav", "Lou"},  // digits alone are no capital word
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [name, last] : cases) EXPECT_EQ(matching::last_name_of(name), last) << name;
}

TEST(SheetMatching, RankingPrefersExactThenPdfAndKeepsCourseOrder) {
  const std::vector<CourseFile> files{file("RUVORAV_Lou_feuille_emargement.xlsx"),
                                      file("RUVORAV_Lou_feuille_emargement.PDF"),
                                      file("RUVORAV_feuille_emargement_v2.xlsx"),
                                      file("RUVORAV_feuille_emargement.pdf"),
                                      file("RUVORAVX_feuille_emargement.pdf"),
                                      file("RUVORAV_Lou.pdf"),
                                      file("RUVORAV_feuille_emargement")};
  // Files whose name before the marker is just the searched name come first, then those with
  // further words. Within each group a PDF leads, whatever the case of its extension, and the rest
  // keep their list order. RUVORAVX is a different word and RUVORAV_Lou.pdf lacks the marker, so
  // both are left out.
  EXPECT_EQ(names_of(matching::rank_candidates(files, "ruvorav")),
            (std::vector<std::string>{"RUVORAV_feuille_emargement.pdf", "RUVORAV_feuille_emargement_v2.xlsx",
                                      "RUVORAV_feuille_emargement", "RUVORAV_Lou_feuille_emargement.PDF",
                                      "RUVORAV_Lou_feuille_emargement.xlsx"}));
  EXPECT_EQ(names_of(matching::rank_candidates(files, "RUVORAV LOU")),
            (std::vector<std::string>{"RUVORAV_Lou_feuille_emargement.PDF", "RUVORAV_Lou_feuille_emargement.xlsx"}));
  // A name that folds to nothing must match no file; treated as an empty prefix it would match
  // them all.
  EXPECT_TRUE(matching::rank_candidates(files, " - ").empty());
}

TEST(SheetMatching, PickFallsBackToTheOneMatchingWord) {
  const std::vector<CourseFile> two{file("RUVORAV_Lou_feuille_emargement.xlsx"),
                                    file("RUVORAV_Lou_feuille_emargement.PDF")};
  // The files put the last name first, so the full name in this order is not found as such and a
  // single word of it has to lead to the file.
  const CourseFile* chosen = matching::pick_sheet(two, "Lou RUVORAV");
  ASSERT_NE(chosen, nullptr);
  // Compares addresses: the result is an element of the vector passed in, not a copy.
  EXPECT_EQ(chosen, &two[1]);

  const std::vector<CourseFile> twins{file("Le Gall_feuille_emargement.pdf"), file("LE-GALL_feuille_emargement.pdf")};
  // Both names fold to le gall and both are PDFs, so the tie goes to the first in the list.
  EXPECT_EQ(matching::pick_sheet(twins, "LE GALL"), &twins[0]);

  const std::vector<CourseFile> others{file("MARTIN_Paul_feuille_emargement.pdf"),
                                       file("PETIT_Claire_feuille_emargement.pdf")};
  // MARTIN and PETIT each lead to a different student's file, so no choice is made. In Jean PETIT
  // just one word matches, which settles it.
  EXPECT_EQ(matching::pick_sheet(others, "MARTIN PETIT"), nullptr);
  EXPECT_EQ(matching::pick_sheet(others, "DURAND"), nullptr);
  EXPECT_EQ(matching::pick_sheet(others, "Jean PETIT"), &others[1]);
}

TEST(SheetMatching, FirstNameIsWhatTheLastNameLeaves) {
  EXPECT_EQ(matching::first_name_of("Lou RUVORAV", "RUVORAV"), "lou");
  // The result is in folded form, fit for comparing but not for display. It is empty when the last
  // name is the whole name.
  EXPECT_EQ(matching::first_name_of("  Jean-Pierre  LE GALL ", "LE GALL"), "jean pierre");
  EXPECT_EQ(matching::first_name_of("MARTIN", "MARTIN"), "");
}

// The student's own sheet among files of other students who share a word
// of the name: each case is (files, searched name, first name, chosen).
TEST(SheetMatching, OwnSheetIsNeverAnotherStudents) {
  const std::vector<CourseFile> martins{file("MARTIN_Paul_feuille_emargement.pdf"),
                                        file("MARTIN_Claire_feuille_emargement.pdf")};
  EXPECT_EQ(matching::pick_own_sheet(martins, "MARTIN", "Paul"), &martins[0]);
  EXPECT_EQ(matching::pick_own_sheet(martins, "MARTIN", "Claire"), &martins[1]);
  // Both files belong to a MARTIN but neither confirms Luc, and an empty first name confirms
  // nothing either. Returning the best-ranked file here would hand out someone else's sheet.
  EXPECT_EQ(matching::pick_own_sheet(martins, "MARTIN", "Luc"), nullptr);
  EXPECT_EQ(matching::pick_own_sheet(martins, "MARTIN", ""), nullptr);
  EXPECT_EQ(matching::pick_own_sheet(martins, "Claire MARTIN", "Claire"), &martins[1]);
  // A student whose first name is another student's last name.
  EXPECT_EQ(matching::pick_own_sheet(martins, "Martin DUPONT", "Martin"), nullptr);

  // The usual case still chooses the PDF through the fallback.
  const std::vector<CourseFile> lou{file("RUVORAV_Lou_feuille_emargement.xlsx"),
                                    file("RUVORAV_Lou_feuille_emargement.PDF")};
  EXPECT_EQ(matching::pick_own_sheet(lou, "Lou RUVORAV", "Lou"), &lou[1]);

  // A file of the last name alone serves, unless one confirms the first name.
  const std::vector<CourseFile> bare{file("DUPONT_feuille_emargement.pdf"), file("DUPONT_Jean_feuille_emargement.pdf")};
  // The bare file would rank first for DUPONT, so the first name has to be weighed before the
  // rank. For Luc the bare file is left, since the other one names Jean.
  EXPECT_EQ(matching::pick_own_sheet(bare, "DUPONT", "Jean"), &bare[1]);
  EXPECT_EQ(matching::pick_own_sheet(bare, "DUPONT", "Luc"), &bare[0]);

  // Two words of the last name each matching someone: no choice.
  const std::vector<CourseFile> split{file("LA_Lou_feuille_emargement.pdf"), file("TOUR_Lou_feuille_emargement.pdf")};
  EXPECT_EQ(matching::pick_own_sheet(split, "Lou LA TOUR", "Lou"), nullptr);
}

TEST(SheetMatching, CampusFollowsTheTableOrder) {
  EXPECT_EQ(matching::campus_from_folder("Feuilles – site-Centre_2026"), "CENTRE");
  // NORD wins although SUD stands first in the folder name, because the table is walked in order,
  // not the words. Whole words are compared without regard to case, so Nordique gives nothing.
  EXPECT_EQ(matching::campus_from_folder("SUD et Nord"), "NORD");
  EXPECT_EQ(matching::campus_from_folder("Nordique"), std::nullopt);
  EXPECT_EQ(matching::campus_from_folder(""), std::nullopt);
}

TEST(CourseContents, FilesInDocumentOrderAndOddShapesDropped) {
  // One odd entry must not cost its neighbours: the file with an empty name, the one without a
  // name and the one with a numeric address are dropped, as is the section whose modules is a
  // string. A module without a name still gives its files, with an empty folder.
  const Value answer = Value::parse(R"([
    {"modules":[
      {"name":"Campus NORD ","contents":[
        {"filename":"A_feuille_emargement.pdf","fileurl":"https://m.test/a"},
        {"filename":"","fileurl":"https://m.test/empty"},
        {"fileurl":"https://m.test/noname"},
        {"filename":"n.pdf","fileurl":7},
        {"filename":"B.pdf","fileurl":"https://m.test/b"}]},
      {"contents":[{"filename":"C.pdf","fileurl":"https://m.test/c"}]},
      {"name":"no contents"}]},
    {"modules":"nope"},
    {"modules":[{"name":"Campus NORD ","contents":[{"filename":"D.pdf","fileurl":"https://m.test/d"}]}]}
  ])");
  const auto files = contents::parse_course_contents(answer);
  EXPECT_EQ(files, (std::vector<CourseFile>{{"Campus NORD ", "A_feuille_emargement.pdf", "https://m.test/a"},
                                            {"Campus NORD ", "B.pdf", "https://m.test/b"},
                                            {"", "C.pdf", "https://m.test/c"},
                                            {"Campus NORD ", "D.pdf", "https://m.test/d"}}));
  // Repeated folders are listed once and the empty one is left out. The trailing blank is kept, so
  // names still equal those in the files.
  EXPECT_EQ(contents::folder_names(files), std::vector<std::string>{"Campus NORD "});
  // An error answer is an object instead of a list and reads as a course without files.
  EXPECT_TRUE(contents::parse_course_contents(Value::parse(R"({"exception":"x","errorcode":"y"})")).empty());
}

TEST(SiteInfoNames, FallBackToTheFullName) {
  struct Case {
    const char* json;
    const char* full;
    std::optional<std::string> last;
  } cases[] = {
      {R"({"firstname":"Lou","lastname":" RUVORAV ","fullname":"x"})", "Lou RUVORAV", "RUVORAV"},
      {R"({"firstname":" ","lastname":"Ruvorav","fullname":" Lou Ruvorav "})", "Lou Ruvorav", "Ruvorav"},
      {R"({"lastname":"","fullname":"lou ruvorav"})", "lou ruvorav", "lou"},
      {R"({"lastname":""})", "", std::nullopt},
      {R"({"firstname":1,"lastname":2,"fullname":3})", "", std::nullopt},
      {R"({})", "", std::nullopt},
      {R"([])", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const Value v = Value::parse(c.json);
    EXPECT_EQ(full_name_from_site_info(v), c.full) << c.json;
    EXPECT_EQ(last_name_from_site_info(v), c.last) << c.json;
  }
}

}  // namespace

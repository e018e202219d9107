/*
 * Covers three parts of the Moodle code: choosing a course link for a timetable title, extracting
 * courses from a server answer, and the JSON form of MoodleCourse itself. match_course scores a
 * title's words against each course and returns the best course's link or nothing. parse_courses
 * is lenient, dropping unusable rows and giving an empty list for an unusable body, whereas
 * json::from_string on the record reports an error for similar input. The course and url helpers
 * build the same link form, so expected matches can be named by id alone.
 */
#include "core/moodle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace {

using namespace velk_core;
using moodle::MoodleCourse;

// The link is the base address, then /course/view.php?id= and the id. The base has to equal the
// one passed to parse_courses where the two are compared.
MoodleCourse course(std::int64_t id, std::string fullname, std::string shortname) {
  return {id, std::move(fullname), std::move(shortname), "https://moodle.example/course/view.php?id=" + std::to_string(id)};
}

std::optional<std::string> url(std::int64_t id) { return "https://moodle.example/course/view.php?id=" + std::to_string(id); }

TEST(MoodleMatching, ShareOfTitleWordsFoundInTheCourseDecidesAtFortyPercent) {
  const std::vector<MoodleCourse> courses{course(1, "Réseaux informatiques", "RES301")};
  struct Case {
    const char* title;
    std::optional<std::string> expected;
  };
  // Words shorter than three bytes are dropped before the share is taken, so "TP - A1" has no
  // words left and matches nothing, like an empty title. The bound is inclusive: 2 of 5 is exactly
  // forty percent. "des" has three bytes and counts, which leaves "Sécurité des réseaux" at 1 of
  // 3.
  const Case cases[] = {
      // "et" is two bytes and dropped: 1 of 2.
      {"Réseaux et protocoles", url(1)},
      // 2 of 5 is enough, 1 of 3 is not.
      {"Réseaux RES301 alpha bravo charlie", url(1)},
      {"Réseaux alpha bravo", std::nullopt},
      // Case never counts, accents always do.
      {"RÉSEAUX", url(1)},
      {"Reseaux", std::nullopt},
      // Substrings count, the short name too.
      {"info", url(1)},
      {"res301", url(1)},
      {"Sécurité des réseaux", std::nullopt},
      // A repeated word weighs each time: 2 of 3, then 1 of 3.
      {"réseaux réseaux sport", url(1)},
      {"réseaux sport sport", std::nullopt},
            {"TP - A1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(moodle::match_course(c.title, courses), c.expected) << c.title;
}

TEST(MoodleMatching, WordsAreSplitAtEverythingButLettersAndDigits) {
  const std::vector<MoodleCourse> courses{course(2, "Anglais B2", "ANG-B2"), course(3, "Initiation au dé", "DE")};
  EXPECT_EQ(moodle::match_course("ANGLAIS", courses), url(2));
  // "l'anglais" gives "anglais" alone ("l" is too short).
  EXPECT_EQ(moodle::match_course("TD l'anglais", courses), url(2));
  // Length is counted in bytes: "de" has two and is dropped, "dé" has three and stays. With "jeu"
  // not found, that makes 1 of 2.
  EXPECT_EQ(moodle::match_course("Jeu de dé", courses), url(3));
  // Letters and digits run together: "AngB2" is one word, not in "ang-b2".
  EXPECT_EQ(moodle::match_course("AngB2", courses), std::nullopt);
  // No-break spaces and a dash separate words too, giving "anglais" and "oral", 1 of 2. Taken as
  // letters, they would join everything into one word that is not found.
  EXPECT_EQ(moodle::match_course("Anglais\u00a0\u2014\u00a0oral", courses), url(2));
}

TEST(MoodleMatching, FirstOfEqualBestCoursesWinsAndZeroNeverMatches) {
  const std::vector<MoodleCourse> courses{course(4, "Sport", "SPO"), course(5, "Anglais", "ANG1"),
                                          course(6, "Anglais renforcé", "ANG2"), course(7, "Anglais oral", "ANG3")};
  // Courses 5, 6 and 7 all score 1 of 1, so the earliest in the list wins. With "oral" added,
  // course 7 scores 2 of 2 against 1 of 2 and wins despite coming last.
  EXPECT_EQ(moodle::match_course("Anglais", courses), url(5));
  EXPECT_EQ(moodle::match_course("Anglais oral", courses), url(7));
  EXPECT_EQ(moodle::match_course("Chimie", courses), std::nullopt);
  EXPECT_EQ(moodle::match_course("Anglais", {}), std::nullopt);
  // Invalid UTF-8 only separates words.
  EXPECT_EQ(moodle::match_course("\xff\xfeSport\xc3", courses), url(4));
}

TEST(MoodleCourseList, ReadsTheEnrolledCoursesAnswerInOrder) {
  // If the fixture cannot be opened the body stays empty, which parses to no courses, so the
  // comparison below fails instead of passing unnoticed.
  std::ifstream in(std::string(VELK_FIXTURES) + "/moodle/courses.json", std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  // A text id, a float id and a null name are skipped; Moodle's other keys are ignored.
  EXPECT_EQ(moodle::parse_courses(body.str(), "https://moodle.example"),
            (std::vector<MoodleCourse>{course(2579, "Algorithmique et programmation", "INF101"),
                                       course(2614, "Analyse numérique", "MAT201"),
                                       course(2750, "Sport — escalade", "SPO100")}));
}

TEST(MoodleCourseList, KeepsOnlyRowsWithAnI64IdAndTextNames) {
  struct Case {
    const char* body;
    std::vector<std::int64_t> ids;
  };
  // The ids reach both ends of the signed 64-bit range, and one past the top drops the row. 1e3 is
  // dropped as well, being a float despite its whole value. Unusable rows do not affect their
  // neighbours, as id 3 shows, and an array nested among the rows is not searched. A repeated key,
  // by contrast, empties the whole result.
  const Case cases[] = {
      {R"([{"id":-6,"fullname":"F","shortname":"S"}])", {-6}},
      {R"([{"id":9223372036854775807,"fullname":"F","shortname":"S"}])", {9223372036854775807}},
      {R"([{"id":9223372036854775808,"fullname":"F","shortname":"S"}])", {}},
      {R"([{"id":-9223372036854775808,"fullname":"F","shortname":"S"}])", {std::numeric_limits<std::int64_t>::min()}},
      {R"([{"id":1e3,"fullname":"F","shortname":"S"}])", {}},
      {R"([{"id":true,"fullname":"F","shortname":"S"}])", {}},
      {R"([{"id":1,"fullname":"F"},{"id":2,"shortname":"S"},{"fullname":"F","shortname":"S"}])", {}},
      {R"([{"id":1,"fullname":"F","shortname":7},{"id":2,"fullname":["F"],"shortname":"S"}])", {}},
      {R"([17,"course",null,[{"id":1,"fullname":"F","shortname":"S"}],{"id":3,"fullname":"","shortname":""}])", {3}},
      {R"([])", {}},
      // Not an array (Moodle's error object), not JSON, a repeated key.
      {R"({"exception":"moodle_exception","errorcode":"invalidtoken"})", {}},
      {R"({"id":1,"fullname":"F","shortname":"S"})", {}},
      {"not json", {}},
      {"", {}},
      {R"([{"id":1,"id":2,"fullname":"F","shortname":"S"}])", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> ids;
    for (const auto& course : moodle::parse_courses(c.body, "https://m.test")) {
      // Every kept row must have its link built from the base address given to this call, with
      // negative ids written as they are.
      EXPECT_EQ(course.viewurl, "https://m.test/course/view.php?id=" + std::to_string(course.id)) << c.body;
      ids.push_back(course.id);
    }
    EXPECT_EQ(ids, c.ids) << c.body;
  }
}

TEST(MoodleCourseRecord, WritesFourKeysInOrderAndReadsStrictly) {
  const MoodleCourse c = course(42, "Algorithmique \"avancée\"", "INF101");
  const std::string text = json::to_string(c);
  EXPECT_EQ(text,
            R"({"id":42,"fullname":"Algorithmique \"avancée\"","shortname":"INF101",)"
            R"("viewurl":"https://moodle.example/course/view.php?id=42"})");
  const auto back = json::from_string<MoodleCourse>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // The keys come in reverse order with an unknown one among them, and the record still reads.
  const auto list = json::from_string<std::vector<MoodleCourse>>(
      R"([{"viewurl":"u","extra":[1],"shortname":"S","fullname":"F","id":-3}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<MoodleCourse>{{-3, "F", "S", "u"}}));

  // The reader converts nothing: the text "1" and the number 1.5 are both refused for id, and a
  // null name is an error here, where parse_courses would skip the row.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"id":1,"fullname":"F","shortname":"S"})", "missing field `viewurl`"},
      {R"({"id":1,"id":2,"fullname":"F","shortname":"S","viewurl":"u"})", "duplicate field `id`"},
      {R"({"id":"1","fullname":"F","shortname":"S","viewurl":"u"})", "invalid type: string \"1\", expected i64"},
      {R"({"id":1.5,"fullname":"F","shortname":"S","viewurl":"u"})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":1,"fullname":null,"shortname":"S","viewurl":"u"})", "invalid type: null, expected a string"},
      {R"("course")", "invalid type: string \"course\", expected struct MoodleCourse"},
  };
  for (const auto& [body, message] : refused) {
    const auto r = json::from_string<MoodleCourse>(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message, message) << body;
  }
}

}  // namespace

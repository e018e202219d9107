/*
 * Checks the campus table: the built-in rows, the parser for its one-line setting, and the lookup
 * from a room code to a campus key. A setting is rows separated by commas with fields separated by
 * bars, and it yields either a full table or a message naming the first fault. The lookup reads
 * the prefixes held in that table.
 */
#include "core/campus.hpp"

#include <gtest/gtest.h>

namespace {

namespace campus = velk_core::campus;

// Row order is part of the contract, since sheet_names returns the names in the order of the rows.
TEST(CampusTable, DefaultsAreTheDefaultSettingsRows) {
  const auto& t = campus::defaults();
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[1].key, "centre");
  EXPECT_EQ(t.rows[1].sheet_name, "CENTRE");
  EXPECT_EQ(t.rows[1].prefixes, (std::vector<std::string>{"BV", "BR"}));
  EXPECT_EQ(t.rows[2].prefixes.size(), 3u);
  EXPECT_EQ(campus::sheet_names(t), (std::vector<std::string>{"NORD", "CENTRE", "SUD"}));
}

// The doubled comma and the trailing one leave empty pieces that do not count towards the three
// campuses. Prefixes are split at spaces, however many. The range ends 90 and -180 are valid.
TEST(CampusTable, FieldsAreTrimmedAndEmptyRowsSkipped) {
  const auto t = campus::parse(" a | SAINT-ÉTIENNE |  K1  Z9 | Saint-Étienne (haut) | -45.5 | 179 ,,"
                               "b|B|BB|B|0|0, c|C|CC|C|90|-180,");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t.value().rows[0], (campus::Campus{"a", "SAINT-ÉTIENNE", {"K1", "Z9"}, "Saint-Étienne (haut)", -45.5, 179}));
  EXPECT_EQ(t.value().rows[2].lat, 90);
}

TEST(CampusTable, MalformedSettingsAreRefusedWithTheirFault) {
  // Two valid rows with a leading comma, so a case can put its fault in the first row alone.
  const std::string b = ",b|B|BB|Bee|1|1,c|C|CC|Cee|1|1";
  struct Case {
    std::string setting;
    std::string message;
  };
  // Rows are counted before fields are read: the decimal comma in "1,5" splits its row and is
  // reported as four campuses. A repeated value is blamed on the later row, so CC in row 1 is
  // reported for campus 3.
  const std::vector<Case> cases = {
      {"", "expected 3 campuses separated by ',', found 0"},
      {"a|A|AA|A|1|1,b|B|BB|B|1|1", "expected 3 campuses separated by ',', found 2"},
      {"a|A|AA|A|1|1" + b + ",d|D|DD|D|1|1", "expected 3 campuses separated by ',', found 4"},
      {"a|A|AA|A|1" + b, "campus 1: expected 6 fields separated by '|', found 5"},
      {"a|A|AA|A|1|1|x" + b, "campus 1: expected 6 fields separated by '|', found 7"},
      {"|A|AA|A|1|1" + b, "campus 1: key must be lower-case letters, digits, '-' or '_'"},
      {"Nord|A|AA|A|1|1" + b, "campus 1: key must be lower-case letters, digits, '-' or '_'"},
      {"a|Nord|AA|A|1|1" + b, "campus 1: sheet name must be a non-empty name in capitals"},
      {"a||AA|A|1|1" + b, "campus 1: sheet name must be a non-empty name in capitals"},
      {"a|A|ke|A|1|1" + b, "campus 1: room-code prefix \"ke\" must be two upper-case letters or digits"},
      {"a|A|KEX|A|1|1" + b, "campus 1: room-code prefix \"KEX\" must be two upper-case letters or digits"},
      {"a|A| |A|1|1" + b, "campus 1: at least one room-code prefix is needed"},
      {"a|A|AA||1|1" + b, "campus 1: label must not be empty"},
      {"a|A|AA|A|91|1" + b, "campus 1: latitude and longitude must be decimal degrees within range"},
      {"a|A|AA|A|1|-180.5" + b, "campus 1: latitude and longitude must be decimal degrees within range"},
      {"a|A|AA|A|1,5|1" + b, "expected 3 campuses separated by ',', found 4"},
      {"a|A|AA|A|nan|1" + b, "campus 1: latitude and longitude must be decimal degrees within range"},
      {"b|A|AA|A|1|1" + b, "campus 2: key repeated"},
      {"a|B|AA|A|1|1" + b, "campus 2: sheet name repeated"},
      {"a|A|AA CC|A|1|1" + b, "campus 3: room-code prefix CC repeated"},
  };
  for (const auto& c : cases) {
    const auto t = campus::parse(c.setting);
    // Ends the test before error() is read from a successful result.
    ASSERT_FALSE(t) << c.setting;
    EXPECT_EQ(t.error(), c.message) << c.setting;
  }
}

// The code's leading run must equal a prefix in full, ignoring case: "BR" alone matches, "KEX-1"
// does not match KE. "é-1" has two bytes before the hyphen in UTF-8, yet names no campus.
TEST(CampusTable, RoomCodesNameTheirCampusByPrefix) {
  const auto& t = campus::defaults();
  struct Case {
    std::string code;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"KE-101", "nord"}, {"bv 12", "centre"}, {"BR", "centre"}, {"ln-A2 amphi", "sud"},
      {"", std::nullopt}, {"-KE", std::nullopt}, {"KEX-1", std::nullopt}, {"ZZ-1", std::nullopt},
      {"é-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(campus::key_of_room_code(t, c.code), c.key) << c.code;
}

}  // namespace

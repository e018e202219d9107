// One campus setting read by every reader of the campus table: the sheet
// header, the composed header, the course folder, the room code and the map.
#include <gtest/gtest.h>

#include <map>

#include "core/campus.hpp"
#include "core/emargement/composed.hpp"
#include "core/emargement/header.hpp"
#include "core/emargement/matching.hpp"
#include "core/json.hpp"
#include "src/context/config.hpp"
#include "tests/support/profile_shape.hpp"

namespace {

using velk::context::config::Config;
namespace emargement = velk_core::emargement;
using namespace velk::testing::profile_shape;

// Answers for VELK_CAMPUSES alone, so every other setting reads as unset; nullopt leaves this one
// unset too and gives the default campuses.
Config with_campuses(std::optional<std::string> setting) {
  return Config::from_env([setting](std::string_view name) -> std::optional<std::string> {
    if (name == "VELK_CAMPUSES") return setting;
    return std::nullopt;
  });
}

std::string sheet(std::string_view campus) {
  return "NOM\tDUPONT\nPRENOM\tLéa\nFORMATION\tFISE A2\nTAF\tILSD\nCAMPUS\t" + std::string(campus);
}

TEST(CampusSetting, EveryReaderTakesItsColumnFromTheOneSetting) {
  struct Case {
    std::optional<std::string> setting;
    std::string profile_campus;  // as the student profile writes it
    std::string sheet_name;      // as sheets print it
    std::string folder;          // a course folder naming that campus
    std::string room;            // a room code of that campus
    std::string key, label;      // the campus key and its map label
    std::string gone;            // a default sheet name the setting dropped, or empty
  };
  // Rows are split by commas and fields by "|": key, sheet name, room prefixes separated by
  // spaces, label and two numbers. In the second case "qx 12" matches the second prefix of "KE QX"
  // whatever its case, giving "ouest". In the third the profile writes "ile" while sheets print
  // "ÎLE", so the accent must not matter there.
  const std::vector<Case> cases = {
      {std::nullopt, "centre", "CENTRE", "Feuilles - site Centre 2026", "BR-204", "centre", "Centre", ""},
      {"ouest|OUEST|KE QX|Campus de l'Ouest|48.4|-4.5, centre|CENTRE|BV BR|Centre|47|2, sud|SUD|LM|Sud|44|4",
       "Ouest", "OUEST", "Emargement OUEST", "qx 12", "ouest", "Campus de l'Ouest", "NORD"},
      {"n|NORD|KE|Nord|50|3, c|CENTRE|BV|Centre|47|2, ile|ÎLE|LM|<b>Île</b>|44|4", "ile", "ÎLE",
       "Feuilles Île 2026", "LM-1", "ile", "<b>Île</b>", "SUD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sheet_name);
    const Config config = with_campuses(c.setting);
    // Built once from the parsed setting and passed to the three sheet readers; the room code and
    // map readers take config.campuses directly.
    const auto names = emargement::header::CampusTable::of(config.campuses);

    const auto header = emargement::header::parse_header(sheet(c.sheet_name), names);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->campus, c.sheet_name);
    // A setting replaces the default table instead of adding to it, so a sheet naming a dropped
    // campus no longer parses.
    if (!c.gone.empty()) {
      EXPECT_FALSE(emargement::header::parse_header(sheet(c.gone), names));
    }

    Profile p{read("2024-2025 - FISE A2"), read("ilsd - Ingénierie logicielle"), read("DCL"), read(c.profile_campus)};
    const auto composed = emargement::composed::compose_header(p, "Léa", "DUPONT", names);
    ASSERT_TRUE(composed.ok());
    EXPECT_EQ(composed->campus, c.sheet_name);

    EXPECT_EQ(emargement::matching::campus_from_folder(c.folder, names), c.sheet_name);
    // This reader returns the campus key, such as "ouest", where the ones above return the sheet
    // name, "OUEST".
    EXPECT_EQ(velk_core::campus::campus_from_room_code(config.campuses, c.room), c.key);

    const auto map = velk_core::json::Object::parse(velk_core::campus::campus_map_json(config.campuses));
    ASSERT_EQ(map.size(), 3u);
    bool found = false;
    for (const auto& row : map) {
      if (row["key"] == c.key) {
        found = true;
        // The label is compared after parsing the JSON, so "<b>Île</b>" must come back unchanged
        // however it was escaped.
        EXPECT_EQ(row["label"], c.label);
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST(CampusSetting, ASettingWithoutThreeGoodRowsStopsTheStart) {
  // In turn: one row instead of three, a last field that is not a number, and an accented key,
  // although an accented sheet name is accepted above.
  for (std::string bad : {"nord|NORD|KE|Nord|50|3", "a|A|AA|A|1|1,b|B|BB|B|1|1,c|C|CC|C|1|north",
                          "a|A|AA|A|1|1,b|B|BB|B|1|1,île|C|CC|C|1|1"}) {
    try {
      with_campuses(bad);
      ADD_FAILURE() << bad;
    } catch (const velk::context::config::SettingError& e) {
      // rfind from position 0 tests the start of the message, which has to name the variable to
      // correct.
      EXPECT_EQ(std::string(e.what()).rfind("VELK_CAMPUSES: ", 0), 0u) << e.what();
    }
  }
  // A blank setting counts as unset and gives the defaults; it is not an error.
  EXPECT_EQ(with_campuses("  ").campuses, velk_core::campus::defaults());
}

}  // namespace

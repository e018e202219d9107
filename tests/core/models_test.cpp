/*
 * Pins the JSON form of the two timetable records, AgendaEvent and EventDetail: which keys are
 * written and in what order, which may be missing on reading, and which inputs are refused. Tests
 * start from sample_event, either writing it and reading it back or altering its JSON through
 * written before reading. Since both helpers return fresh objects, one case cannot affect the
 * next. Whole records are compared with ==, so a field lost on the way shows up.
 */
#include "core/models.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk_core;
using models::AgendaEvent;
using models::EventDetail;

AgendaEvent sample_event() {
  // Values are given by position, so they must follow the declaration order of AgendaEvent. The
  // apostrophe, slashes and accented letters are there to be written unescaped.
  return {"1001", "Algorithmique", "CM",   "08:00:00", "09:30:00", "B02",   {"Yann LE GALL", "Anne O'MARVEN"},
          "Cours", "#99CCFF",      "20240916", "https://moodle.example/course/view.php?id=7", "INF101", {"Zoé KARVOSE"}};
}

// Every key of a fully written event, for building objects with one key taken out.
json::Value written(const AgendaEvent& ev) { return *json::parse(json::to_string(ev)); }

TEST(TimetableRecords, EventWritesEveryKeyInFieldOrderAndReadsBack) {
  const auto ev = sample_event();
  const auto text = json::to_string(ev);
  EXPECT_EQ(text,
            R"({"id":"1001","title":"Algorithmique","subtitle":"CM","start":"08:00:00","end":"09:30:00",)"
            R"("location":"B02","teachers":["Yann LE GALL","Anne O'MARVEN"],"event_type":"Cours",)"
            R"("color":"#99CCFF","date":"20240916","moodle_url":"https://moodle.example/course/view.php?id=7",)"
            R"("ue_code":"INF101","learners":["Zoé KARVOSE"]})");
  // Writing directly and writing through a value have to agree byte for byte.
  EXPECT_EQ(json::dump(json::to_value(ev)), text);
  auto back = json::from_string<AgendaEvent>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ev);
}

TEST(TimetableRecords, EmptyRecordsStillWriteEveryKey) {
  // Empty texts and lists are written as "" and [], not dropped, so readers find the full set of
  // keys.
  EXPECT_EQ(json::to_string(AgendaEvent{}),
            R"({"id":"","title":"","subtitle":"","start":"","end":"","location":"","teachers":[],)"
            R"("event_type":"","color":"","date":"","moodle_url":"","ue_code":"","learners":[]})");
  EXPECT_EQ(json::to_string(EventDetail{}),
            R"({"teachers":[],"location":"","room_id":"","description":"","start":"","end":"","learners":[]})");
}

TEST(TimetableRecords, EventKeysDefaultOrFailAsDeclared) {
  struct Case {
    const char* key;
    bool readable;
  };
  // Three of the thirteen keys may be missing; leaving out one of the other ten fails the read.
  const Case cases[] = {{"teachers", true}, {"ue_code", true},  {"learners", true}, {"id", false},
                        {"title", false},   {"subtitle", false}, {"start", false},   {"end", false},
                        {"location", false}, {"event_type", false}, {"color", false}, {"date", false},
                        {"moodle_url", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Rebuilt for each case, so exactly one key is missing at a time.
    auto obj = written(sample_event());
    obj.erase(c.key);
    auto read = json::from_value<AgendaEvent>(obj);
    ASSERT_EQ(read.ok(), c.readable);
    if (c.readable) {
      auto expected = sample_event();
      // Only the removed field may fall back to empty; the rest must equal the sample. The
      // string_view makes == compare characters, since two const char pointers would compare
      // addresses.
      if (std::string_view(c.key) == "teachers") expected.teachers.clear();
      if (std::string_view(c.key) == "ue_code") expected.ue_code.clear();
      if (std::string_view(c.key) == "learners") expected.learners.clear();
      EXPECT_EQ(*read, expected);
    } else {
      EXPECT_EQ(read.error().message, std::string("missing field `") + c.key + "`");
    }
  }
}

TEST(TimetableRecords, DetailNeedsOnlyLocationAndDescription) {
  auto read = json::from_string<EventDetail>(R"({"description":"Debut: 08:00","location":"B02"})");
  ASSERT_TRUE(read);
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(*read, (EventDetail{.location = "B02", .description = "Debut: 08:00"}));

  // Both required keys are missing here, and location is the one named. In the next case an empty
  // location counts as present, so the error moves on to description.
  auto empty = json::from_string<EventDetail>("{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "missing field `location`");
  auto no_description = json::from_string<EventDetail>(R"({"location":""})");
  ASSERT_FALSE(no_description);
  EXPECT_EQ(no_description.error().message, "missing field `description`");

  // The learner "A" appears twice to show that list entries are not merged.
  const EventDetail full{{"Yann LE GALL"}, "B02", "123", "08:00 - 09:30", "08:00:00", "09:30:00", {"A", "A"}};
  auto back = json::from_string<EventDetail>(json::to_string(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(TimetableRecords, UnreadableValuesAreRefusedWhole) {
  const std::string detail_cases[] = {
      R"({"location":"B02","description":"","location":"B03"})",  // repeated key
      R"({"location":7,"description":""})",                       // text given a number
      R"({"location":"","description":"","teachers":"Yann"})",     // list given a text
      R"({"location":"","description":"","learners":[1]})",        // list of the wrong items
      R"("B02")",                                                 // not an object
  };
  for (const auto& text : detail_cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::from_string<EventDetail>(text));
  }
  auto repeated = json::to_string(sample_event());
  // Position 1 is just after the opening brace, so the added date comes first and the event's own
  // date becomes the repeat. The two values differ, yet neither is picked: the read fails.
  repeated.insert(1, R"("date":"20240917",)");
  auto read = json::from_string<AgendaEvent>(repeated);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("date"), std::string::npos) << read.error().message;
}

TEST(TimetableRecords, UnknownKeysAreSkippedAndDroppedOnRewrite) {
  auto obj = written(sample_event());
  // An unknown key does not fail the read, but the record has nowhere to keep it, so it is gone
  // from the rewritten text.
  obj["room_capacity"] = 120;
  auto read = json::from_value<AgendaEvent>(obj);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, sample_event());
  EXPECT_EQ(json::to_string(*read), json::to_string(sample_event()));
}

}  // namespace

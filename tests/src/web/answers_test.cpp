/*
 * Pins the exact text and headers of the answer helpers. Bodies from json_answer are compared as
 * whole strings, so key order, spacing and escaping all count, and no_store is run on an answer
 * that already carries a cache header.
 */
#include "src/web/answers.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ascii.hpp"

namespace {

struct Slot {
  std::string room;
  int seats = 0;
  static constexpr std::string_view json_name = "Slot";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("room", &Slot::room), field("seats", &Slot::seats)};
  }
};

TEST(JsonAnswer, ExactTextOfObjectsAndRecords) {
  // The keys go in as ready, a and come out as a, ready; the two UTF-8 bytes and the < stay
  // unescaped.
  const auto object = velk::web::json_answer(202, {{"ready", false}, {"a", "\xC3\xA9<"}});
  EXPECT_EQ(object.status, 202);
  EXPECT_EQ(object.header("content-type"), "application/json");
  EXPECT_EQ(object.body, "{\"a\":\"\xC3\xA9<\",\"ready\":false}");
  const auto records = velk::web::json_answer(200, std::vector<Slot>{{"B101", 30}});
  EXPECT_EQ(records.body, R"([{"room":"B101","seats":30}])");
}

TEST(NoStore, ReplacesAnyEarlierCacheControl) {
  velk::web::Response cached = velk::web::text(200, "x");
  cached.set_header("Cache-Control", "public, max-age=900");
  const auto answer = velk::web::no_store(std::move(cached));
  EXPECT_EQ(answer.header("cache-control"), "no-store, must-revalidate");
  // Looking up one value would not reveal a second header left beside it, so the matching names
  // are counted.
  EXPECT_EQ(std::count_if(answer.headers.begin(), answer.headers.end(),
                          [](const auto& h) { return velk_core::ascii::iequals(h.first, "cache-control"); }),
            1);
}

}  // namespace

/*
 * Checks that a sheet header is written with its keys in field order, empty strings and nested
 * course list included, and reads back equal. An empty value is accepted, but a missing key is an
 * error that names the field.
 */
#include <gtest/gtest.h>

#include "core/emargement/header.hpp"

namespace {

using namespace velk_core;
using emargement::header::SheetHeader;

TEST(SheetHeaderRecord, RoundTripsInFieldOrderAndRequiresEveryKey) {
  SheetHeader h{"DUPONT", "Léa", "FISE A2", "", "BREST", "", {{"Maths", "MA101"}, {"", "PH2"}}};
  const std::string text = json::to_string(h);
  EXPECT_EQ(text,
            R"({"last_name":"DUPONT","first_name":"Léa","formation":"FISE A2","taf":"","campus":"BREST",)"
            R"("contract":"","ue":[{"label":"Maths","code":"MA101"},{"label":"","code":"PH2"}]})");
  auto back = json::from_string<SheetHeader>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  auto missing = json::from_string<SheetHeader>(R"({"last_name":"","first_name":"","formation":"","taf":"","campus":"","ue":[]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `contract`");
}

}  // namespace

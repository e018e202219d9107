#include "core/qr.hpp"

#include <gtest/gtest.h>

namespace {

using velk_core::qr::Matrix;
using velk_core::qr::svg;

// One dark module of 27 px (ceil(240 / 9)) behind four light ones.
TEST(QrSvg, DrawsDarkModulesBehindTheQuietZone) {
  EXPECT_EQ(svg(Matrix{1, {true}}),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"243\" height=\"243\" viewBox=\"0 0 243 243\" "
            "shape-rendering=\"crispEdges\"><rect width=\"243\" height=\"243\" fill=\"#fff\"/>"
            "<path fill=\"#000\" d=\"M108 108h27v27h-27z\"/></svg>");
  const std::string two = svg(Matrix{2, {false, true, true, false}});
  EXPECT_NE(two.find("d=\"M120 96h24v24h-24zM96 120h24v24h-24z\""), std::string::npos) << two;
}

TEST(QrSvg, NothingForAMalformedMatrix) {
  EXPECT_EQ(svg(Matrix{}), "");
  EXPECT_EQ(svg(Matrix{2, {true}}), "");
  EXPECT_EQ(svg(Matrix{-1, {}}), "");
}

// A code too big for a page still draws: modules never shrink below 1 px.
TEST(QrSvg, ModulesAreAtLeastOnePixel) {
  Matrix big{300, std::vector<bool>(300 * 300, false)};
  EXPECT_NE(svg(big).find("width=\"308\""), std::string::npos);
}

}  // namespace

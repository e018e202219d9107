#include "core/signature/deal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using velk_core::signature::deal::deal;
using Indices = std::vector<std::size_t>;

TEST(Deal, OneOrNoItemGivesZeros) {
  EXPECT_EQ(deal(7, 1, 5), Indices(5, 0));
  EXPECT_EQ(deal(7, 0, 3), Indices(3, 0));
  EXPECT_TRUE(deal(7, 4, 0).empty());
  EXPECT_TRUE(deal(7, 1, 0).empty());
}

// Worked by hand from the generator's published first outputs for seed 0
// (0xe220a8397b1dcdaf, 0x6e789e6aa1b965f4, ...); seed 1 has its second deck
// start with the index its first deck ended on, so the repeat is swapped away.
TEST(Deal, KnownDealsFollowTheShuffleAndTheRepeatSwap) {
  EXPECT_EQ(deal(0, 2, 4), (Indices{0, 1, 0, 1}));
  EXPECT_EQ(deal(0, 3, 7), (Indices{2, 0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(deal(1, 3, 9), (Indices{0, 1, 2, 0, 1, 2, 1, 2, 0}));
  EXPECT_EQ(deal(42, 5, 12), (Indices{1, 2, 0, 4, 3, 0, 4, 1, 2, 3, 1, 4}));
}

TEST(Deal, EveryDeckIsAPermutationAndNoIndexFollowsItself) {
  for (std::size_t n : {2u, 3u, 5u, 8u}) {
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
      const std::size_t count = 4 * n + 1;
      const Indices got = deal(seed * 0x1234567ULL, n, count);
      ASSERT_EQ(got.size(), count);
      for (std::size_t start = 0; start + n <= count; start += n) {
        Indices deck(got.begin() + start, got.begin() + start + n);
        std::sort(deck.begin(), deck.end());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(deck[i], i) << "n " << n << " seed " << seed;
      }
      EXPECT_LT(got.back(), n);
      for (std::size_t i = 1; i < count; ++i) ASSERT_NE(got[i], got[i - 1]) << "n " << n << " seed " << seed;
    }
  }
}

// A preview deals three lines and the sheet all of them; the preview must
// show the sheet's first signatures.
TEST(Deal, FirstEntriesDoNotDependOnTheCount) {
  for (std::size_t n : {2u, 3u, 4u, 7u}) {
    for (std::uint64_t seed : {0ULL, 1ULL, 99ULL, 0xFFFFFFFFFFFFFFFFULL}) {
      const Indices full = deal(seed, n, 40);
      for (std::size_t count = 0; count <= full.size(); ++count) {
        ASSERT_EQ(deal(seed, n, count), Indices(full.begin(), full.begin() + count)) << n << " " << count;
      }
    }
  }
}

TEST(Deal, TheSeedChoosesTheOrder) {
  EXPECT_EQ(deal(5, 6, 30), deal(5, 6, 30));
  EXPECT_NE(deal(5, 6, 30), deal(6, 6, 30));
}

}  // namespace

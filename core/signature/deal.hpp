// Which recorded gesture signs which sheet line. Gestures are dealt like
// cards from shuffled decks, so each is used about as often as the others,
// and a line never repeats the gesture of the line above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk_core::signature::deal {

// `count` indices in 0 .. n - 1 (all 0 when n <= 1): whole decks, each a
// permutation of the n indices, then the first part of one more. The decks
// follow each other from one generator, so the first entries of a deal do
// not depend on `count`: a preview of three lines shows the sheet's first
// three.
std::vector<std::size_t> deal(std::uint64_t seed, std::size_t n, std::size_t count);

}  // namespace velk_core::signature::deal

#include "core/signature/deal.hpp"

#include <numeric>
#include <utility>

#include "core/signature/variation.hpp"

namespace velk_core::signature::deal {

std::vector<std::size_t> deal(std::uint64_t seed, std::size_t n, std::size_t count) {
  if (n <= 1) return std::vector<std::size_t>(count, 0);

  std::vector<std::size_t> out;
  out.reserve(count);
  std::vector<std::size_t> deck(n);
  variation::SplitMix64 random(seed);
  while (out.size() < count) {
    std::iota(deck.begin(), deck.end(), std::size_t{0});
    for (std::size_t j = n - 1; j >= 1; --j) std::swap(deck[j], deck[random.next() % (j + 1)]);
    // Only the deck's first entry can repeat the last one dealt; its last
    // entry differs from its first, so the swap removes the repeat.
    if (!out.empty() && out.back() == deck.front()) std::swap(deck.front(), deck.back());
    for (std::size_t k = 0; k < n && out.size() < count; ++k) out.push_back(deck[k]);
  }
  return out;
}

}  // namespace velk_core::signature::deal

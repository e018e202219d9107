// The in-process backend: the text store and the collection store, side by
// side. A key may live in both at once; neither looks at the other.
#pragma once

#include <memory>

#include "src/cache/mem/clock.hpp"
#include "src/cache/mem/collections.hpp"
#include "src/cache/mem/strings.hpp"

namespace velk::cache::mem {

struct MemStore {
  explicit MemStore(std::shared_ptr<const Clock> c = steady_clock()) : clock(c), strings(c), collections(c) {}

  std::shared_ptr<const Clock> clock;
  strings::StringStore strings;
  collections::CollectionStore collections;
};

}  // namespace velk::cache::mem

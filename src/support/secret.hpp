// Overwriting secrets (passwords, form bodies that carry them) before their
// memory goes back to the allocator.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace velk::support::secret {

// Zeroes the whole allocated capacity, not only the current length: an
// earlier, longer value may still sit past the end. Volatile stores keep the
// compiler from dropping writes to memory that is about to be freed.
inline void wipe(std::string& s) {
  s.resize(s.capacity());  // within the capacity: no reallocation
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

inline void wipe(std::vector<std::pair<std::string, std::string>>& pairs) {
  for (auto& [name, value] : pairs) {
    wipe(name);
    wipe(value);
  }
  pairs.clear();
}

}  // namespace velk::support::secret

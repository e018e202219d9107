// Which cache keys hold data that is the same for every student, decided from
// the key's text alone.
#pragma once

#include <cstdint>
#include <string_view>

namespace velk::cache::scope {

enum class CacheScope : std::uint8_t {
  Local = 0,    // never leaves this installation
  Shared = 1,   // may travel to the remote shared cache
  PerUser = 2,  // one student's own data; stays local like Local
};

CacheScope cache_scope(std::string_view key) noexcept;

}  // namespace velk::cache::scope

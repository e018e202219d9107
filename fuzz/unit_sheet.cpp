// A teaching unit's sheet in the course catalogue: any page gives a sheet.
#include "core/fiche.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velk_core::fiche::parse_fiche(velk::fuzz::text_of(data, size));
  return 0;
}

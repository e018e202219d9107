// What the directory module reads off the intranet's directory pages besides
// the grid: the hidden fields posted back (each named), the pager's page
// count (none, or 2 to 9999) and a person's photo address (none, or some
// text).
#include "fuzz/check.hpp"
#include "src/modules/annuaire.hpp"

namespace annuaire = velk::modules::annuaire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html = velk::fuzz::text_of(data, size);
  for (const auto& [name, value] : annuaire::extract_all_hidden_fields(html)) VELK_FUZZ_CHECK(!name.empty());
  if (const auto pages = annuaire::extract_total_pages(html)) VELK_FUZZ_CHECK(*pages >= 2 && *pages <= 9999);
  if (const auto src = annuaire::extract_photo_src(html)) VELK_FUZZ_CHECK(!src->empty());
  return 0;
}

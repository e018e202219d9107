// The intranet directory's result grid: any page gives entries (possibly
// none), each writable and searchable.
#include "core/annuaire.hpp"
#include "core/json.hpp"
#include "fuzz/check.hpp"

namespace annuaire = velk_core::annuaire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html = velk::fuzz::text_of(data, size);
  const auto entries = annuaire::parse_contenu_grid(html);
  for (const auto& entry : entries) {
    VELK_FUZZ_CHECK(annuaire::entry_matches(entry, ""));
    (void)annuaire::entry_matches(entry, html.substr(0, 16));
  }
  (void)annuaire::extract_ouvrir_dossier_id(html);
  (void)velk_core::json::to_string(entries);
  return 0;
}

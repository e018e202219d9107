// The student record's tabs: any page reads as an enrolment path (its current
// enrolment one of its own), an administrative record (present values
// non-blank, white space collapsed) and a record id; from a page of valid
// UTF-8 (as every page is once decoded), the profile they fill is written
// and read back unchanged.
#include "core/json.hpp"
#include "core/profile.hpp"
#include "core/unicode.hpp"
#include "fuzz/check.hpp"
#include "src/modules/profile.hpp"

namespace profile = velk_core::profile;

namespace {

constexpr std::string_view kToday = "15/03/2024";
constexpr std::string_view kReadAt = "2024-03-15T08:00:00Z";

bool collapsed(const std::optional<std::string>& value) {
  if (!value) return true;
  if (value->empty() || value->front() == ' ' || value->back() == ' ') return false;
  return value->find("  ") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page = velk::fuzz::text_of(data, size);
  const auto parcours = profile::parcours::parse_parcours_at(page, kToday);
  if (parcours.current) VELK_FUZZ_CHECK(*parcours.current < parcours.inscriptions.size());
  for (const auto& inscription : parcours.inscriptions) VELK_FUZZ_CHECK(!inscription.level.empty());
  (void)profile::parcours::formation_name(page);

  const auto dossier = profile::dossier::parse_dossier_scolarite(page);
  for (const auto* value : {&dossier.campus, &dossier.entry_date, &dossier.exit_date, &dossier.lv2, &dossier.taf_a2,
                            &dossier.taf_a3, &dossier.cursus}) {
    VELK_FUZZ_CHECK(collapsed(*value));
  }
  if (const auto id = velk::modules::profile::find_gobjet(page)) VELK_FUZZ_CHECK(page.find(*id) != std::string_view::npos);

  if (!velk_core::unicode::is_valid_utf8(page)) return 0;
  profile::StudentProfile built;
  built.built_at = std::string(kReadAt);
  built.apply_parcours(parcours, kReadAt);
  built.apply_dossier(dossier, kReadAt);
  const auto again = velk_core::json::from_string<profile::StudentProfile>(velk_core::json::to_string(built));
  VELK_FUZZ_CHECK(again.ok());
  VELK_FUZZ_CHECK(*again == built);
  return 0;
}

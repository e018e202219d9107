// The administrative-record tab of a student's intranet record: a form page
// whose fields are read by their intranet ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk_core::profile::dossier {

// Seven values of the tab, as the page shows them (dates stay text). A value
// is absent when the page has no such field or shows it blank; a present one
// has its white space collapsed to single spaces.
struct DossierScolarite {
  std::optional<std::string> campus;      // BRENVOR_CAMPUS_COUR
  std::optional<std::string> entry_date;  // BRENVOR_ENTREE
  std::optional<std::string> exit_date;   // BRENVOR_SORTIE
  std::optional<std::string> lv2;         // KELD_LV2_CHOIX
  std::optional<std::string> taf_a2;      // BRENVOR_CHOIX_TAF1
  std::optional<std::string> taf_a3;      // BRENVOR_CHOIX_TAF2
  std::optional<std::string> cursus;      // CURS_PRI_INSC

  friend bool operator==(const DossierScolarite&, const DossierScolarite&) = default;
};

// Any page reads: one that is not the tab gives a record with nothing present.
DossierScolarite parse_dossier_scolarite(std::string_view html);

}  // namespace velk_core::profile::dossier

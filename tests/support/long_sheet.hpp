// A week's attendance sheet with values as long as the school's real ones
// get: a FORMATION and a TAF of 100 characters, a name of three words and a
// teaching-unit title of 145. The workbook test reads what its XML says of
// them; scripts/check-sheet-render (through build/bench/sheet_workbook)
// measures them in LibreOffice's PDF.
#pragma once

#include <vector>

#include "core/emargement/header.hpp"

namespace velk::testing {

inline velk_core::emargement::header::SheetHeader long_sheet_header() {
  return {"DE LA TOUR D'AUVERGNE-LAURAGUAIS",
          "Marie-Amélie Françoise",
          "Ingénieur diplômé de l'école, spécialité génie industriel et logistique, par la voie de l'alternance",
          "Ingénierie logicielle, sciences des données et systèmes d'information pour l'industrie du futur ILSD",
          "NORD",
          "Contrat d'apprentissage",
          {}};
}

inline std::vector<velk_core::emargement::header::SheetUe> long_sheet_units() {
  return {{"Projet d'ingénierie des systèmes d'information et de communication : conception, réalisation, "
           "déploiement et conduite du changement en entreprise",
           "RES110"},
          {"Mathématiques pour l'ingénieur", "MTS110"},
          {"Anglais", "LV1"}};
}

}  // namespace velk::testing

// One student's answer for an event title that has no teaching-unit code:
// the answer's body and what it does to the student's own list, the test by
// which a picked code stands, the limits on answering, and the gaps as the
// attendance page reads them (the pairing route's answer and the overview's
// list).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/emargement/gaps.hpp"
#include "core/emargement/header.hpp"
#include "core/emargement/pairing.hpp"
#include "core/json.hpp"

namespace velk::emargement::ue_pairing {

using velk_core::emargement::header::SheetUe;
using velk_core::emargement::pairing::TitleGap;
using velk_core::emargement::pairing::TitlePairing;

inline constexpr std::string_view kWritesPrefix = "emarg:ue-pairing:writes:";
inline constexpr std::uint64_t kWritesWindowSeconds = 3'600;
inline constexpr std::uint64_t kWritesPerWindow = 120;
inline constexpr std::size_t kMaxOwnAnswers = 60;

inline constexpr std::string_view kUnreadable = "réponse illisible";
inline constexpr std::string_view kNoTitle = "intitulé vide";
inline constexpr std::string_view kBadShape =
    "un code UE s'écrit avec des lettres, des chiffres, un tiret ou un souligné, 32 caractères au plus";
inline constexpr std::string_view kNotOnSheet = "ce code n'est pas sur ta fiche";
inline constexpr std::string_view kTooManyWrites = "trop de modifications d'affilée";
inline constexpr std::string_view kTooManyTitles = "trop d'intitulés appariés : détache-en un avant d'en ajouter";

// The request body. An empty code with `blank` states that no code applies;
// without `blank` it drops the student's own answer (the track's answer then
// applies).
struct Answer {
  std::string title;
  std::string code;
  bool blank = false;
  bool typed = false;

  static constexpr std::string_view json_name = "Answer";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("title", &Answer::title), field("code", &Answer::code).or_default(),
                      field("blank", &Answer::blank).or_default(), field("typed", &Answer::typed).or_default()};
  }

  // The own list once this answer is taken into account.
  std::vector<TitlePairing> applied_to(const std::vector<TitlePairing>& own) const;
};

// Whether the sheet's unit block prints the code (letter case and accents
// aside): the same test by which a student's answer stands.
bool block_prints(const std::vector<SheetUe>& rows, std::string_view code);

// One gap as the page reads it, keys in name order.
velk_core::json::Object gap_object(const TitleGap& gap);
// {"ue_gaps": [...]}, the list always present.
std::string gaps_answer(const std::vector<TitleGap>& gaps);

}  // namespace velk::emargement::ue_pairing

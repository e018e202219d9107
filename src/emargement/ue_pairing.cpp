#include "src/emargement/ue_pairing.hpp"

#include <utility>

#include "core/unicode.hpp"

namespace velk::emargement::ue_pairing {

namespace json = velk_core::json;
namespace core_pairing = velk_core::emargement::pairing;

std::vector<TitlePairing> Answer::applied_to(const std::vector<TitlePairing>& own) const {
  const std::string_view clean = velk_core::unicode::trim(code);
  if (clean.empty() && !blank) return core_pairing::without_pairing(own, title);
  if (clean.empty()) return core_pairing::answered(own, title, "", false);
  return core_pairing::answered(own, title, clean, typed);
}

bool block_prints(const std::vector<SheetUe>& rows, std::string_view code) {
  const std::vector<TitlePairing> probe{TitlePairing{"x", std::string(code), false}};
  return !core_pairing::honoured(probe, rows).empty();
}

json::Object gap_object(const TitleGap& gap) {
  json::Object o = json::Object::object();
  o["answered"] = gap.answered;
  o["code"] = gap.code;
  o["key"] = gap.key;
  o["mine"] = gap.mine;
  o["shared"] = gap.shared;
  o["shared_typed"] = gap.shared_typed;
  o["slots"] = gap.slots;
  o["title"] = gap.title;
  o["typed"] = gap.typed;
  o["voters"] = gap.voters;
  return o;
}

std::string gaps_answer(const std::vector<TitleGap>& gaps) {
  json::Object list = json::Object::array();
  for (const TitleGap& g : gaps) list.push_back(gap_object(g));
  json::Object answer = json::Object::object();
  answer["ue_gaps"] = std::move(list);
  return json::dump(answer);
}

}  // namespace velk::emargement::ue_pairing

// The timetable titles still without a teaching unit after automatic
// matching: the questions put to the student on the attendance page, with
// the answer that applies and the cohort's proposal.
//
// Matching and the answers' rules belong to the title-pairing code; the
// functions here take them through an `Ops` type with these static members
// (Event is a timetable event with text `title`, `date`, `ue_code`; Pairing
// is an answer {title, code, typed}; Shared is a settled cohort answer with
// `title`, `code`, `votes`, `typed`):
//   using Pairing = ...;
//   std::optional<std::string> title_key(std::string_view title);
//   std::vector<Event> resolve_ue_codes(const std::vector<Event>&, const std::vector<SheetUe>&);
//   standing(const std::vector<Pairing>&, const std::vector<SheetUe>&)
//       -> an ordered map from title key to a (code, typed) pair or struct;
//   standing_keys(const std::vector<Pairing>&, const std::vector<SheetUe>&)
//       -> an ordered set of title keys;
//   std::vector<Pairing> effective_pairings(const std::vector<Pairing>& own,
//       const std::vector<Shared>& shared, const std::vector<SheetUe>&);
// `PairingRules` at the end is that type for the real rules, and the plain
// overloads there run the templates with it on timetable events.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/emargement/header.hpp"
#include "core/emargement/pairing.hpp"
#include "core/emargement/ue_match.hpp"
#include "core/emargement/week.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"

namespace velk_core::emargement::pairing {

using header::SheetUe;

struct TitleGap {
  std::string title;
  std::string key;
  std::size_t slots = 0;
  std::string code;  // the code the effective answers give, empty when none
  bool mine = false;  // the student's own answer stands, "no code" included
  bool typed = false;
  std::string shared;  // the cohort's proposal, empty when none
  std::size_t voters = 0;
  bool shared_typed = false;
  bool answered = false;

  static constexpr std::string_view json_name = "TitleGap";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("title", &TitleGap::title),   field("key", &TitleGap::key),
                      field("slots", &TitleGap::slots),   field("code", &TitleGap::code),
                      field("mine", &TitleGap::mine),     field("typed", &TitleGap::typed),
                      field("shared", &TitleGap::shared), field("voters", &TitleGap::voters),
                      field("shared_typed", &TitleGap::shared_typed), field("answered", &TitleGap::answered)};
  }
  friend bool operator==(const TitleGap&, const TitleGap&) = default;
};

struct Proposal {
  std::string code;
  std::size_t votes = 0;
  bool typed = false;
  friend bool operator==(const Proposal&, const Proposal&) = default;
};

// Display order: unanswered first, then the most frequent, then by key.
void sort_gaps(std::vector<TitleGap>& gaps);

bool has_sheet_code(const std::vector<SheetUe>& rows);

// The cohort's answers whose code stands for this sheet, by title key; for a
// repeated key the later answer wins.
template <class Ops, class Shared>
std::map<std::string, Proposal> proposals(const std::vector<Shared>& shared, const std::vector<SheetUe>& rows) {
  std::vector<typename Ops::Pairing> as_pairings;
  as_pairings.reserve(shared.size());
  for (const Shared& s : shared) as_pairings.push_back(typename Ops::Pairing{s.title, s.code, s.typed});
  const auto standing = Ops::standing(as_pairings, rows);
  std::map<std::string, Proposal> out;
  for (const Shared& s : shared) {
    const std::optional<std::string> key = Ops::title_key(s.title);
    if (!key) continue;
    const auto it = standing.find(*key);
    if (it == standing.end()) continue;
    const auto& [code, typed] = it->second;
    out[*key] = Proposal{std::string(code), s.votes, s.typed};
  }
  return out;
}

// The titles left without a code by automatic matching, with their event
// counts, in order of first appearance. Titles met only during the
// integration week are left out: that week's sessions get their own labels.
template <class Ops, class Event>
std::vector<TitleGap> uncoded_titles(const std::vector<Event>& events, const std::vector<SheetUe>& rows,
                                     const std::optional<std::string>& integration_key) {
  const std::vector<Event> resolved = Ops::resolve_ue_codes(events, rows);
  std::vector<TitleGap> gaps;
  std::map<std::string, std::size_t, std::less<>> at;
  std::set<std::string, std::less<>> outside;
  for (const Event& e : resolved) {
    std::optional<std::string> key = Ops::title_key(e.title);
    if (!key || !unicode::trim(e.ue_code).empty()) continue;
    bool first_week = false;
    if (integration_key) {
      const auto w = week::iso_week(e.date);
      first_week = w && w->key == *integration_key;
    }
    if (!first_week) outside.insert(*key);
    if (auto found = at.find(*key); found != at.end()) {
      ++gaps[found->second].slots;
      continue;
    }
    at.emplace(*key, gaps.size());
    TitleGap gap;
    gap.title = std::string(unicode::trim(e.title));
    gap.key = std::move(*key);
    gap.slots = 1;
    gaps.push_back(std::move(gap));
  }
  std::erase_if(gaps, [&](const TitleGap& g) { return !outside.contains(g.key); });
  return gaps;
}

template <class Ops, class Event, class Pairing, class Shared>
std::vector<TitleGap> title_gaps(const std::vector<Event>& events, const std::vector<SheetUe>& rows,
                                 const std::vector<Pairing>& own, const std::vector<Shared>& shared,
                                 const std::optional<std::string>& integration_key) {
  if (!has_sheet_code(rows)) return {};
  const auto effective = Ops::standing(Ops::effective_pairings(own, shared, rows), rows);
  const auto own_standing = Ops::standing_keys(own, rows);
  const std::map<std::string, Proposal> offered = proposals<Ops>(shared, rows);

  std::vector<TitleGap> gaps = uncoded_titles<Ops>(events, rows, integration_key);
  for (TitleGap& g : gaps) {
    if (const auto it = effective.find(g.key); it != effective.end()) {
      const auto& [code, typed] = it->second;
      g.code = std::string(code);
      g.typed = typed;
    }
    g.mine = own_standing.find(g.key) != own_standing.end();
    if (const auto it = offered.find(g.key); it != offered.end()) {
      g.shared = it->second.code;
      g.voters = it->second.votes;
      g.shared_typed = it->second.typed;
    }
    g.answered = g.mine || !g.code.empty();
  }
  sort_gaps(gaps);
  return gaps;
}

// The title-pairing and matching rules of this module, for the templates.
struct PairingRules {
  using Pairing = TitlePairing;
  static std::optional<std::string> title_key(std::string_view title) { return pairing::title_key(title); }
  static std::vector<AgendaEvent> resolve_ue_codes(const std::vector<AgendaEvent>& events,
                                                   const std::vector<SheetUe>& rows) {
    return ue_match::resolve_ue_codes(events, rows);
  }
  static std::map<std::string, StandingCode> standing(const std::vector<TitlePairing>& list,
                                                      const std::vector<SheetUe>& rows) {
    return pairing::standing(list, rows);
  }
  static std::set<std::string> standing_keys(const std::vector<TitlePairing>& list,
                                             const std::vector<SheetUe>& rows) {
    return pairing::standing_keys(list, rows);
  }
  static std::vector<TitlePairing> effective_pairings(const std::vector<TitlePairing>& own,
                                                      const std::vector<SharedAnswer>& shared,
                                                      const std::vector<SheetUe>& rows) {
    return pairing::effective_pairings(own, shared, rows);
  }
};

std::map<std::string, Proposal> proposals(const std::vector<SharedAnswer>& shared, const std::vector<SheetUe>& rows);

std::vector<TitleGap> uncoded_titles(const std::vector<AgendaEvent>& events, const std::vector<SheetUe>& rows,
                                     const std::optional<std::string>& integration_key);

// The questions for a school year, in display order; `integration_key` is the
// week key of the year's first week, when known.
std::vector<TitleGap> title_gaps(const std::vector<AgendaEvent>& events, const std::vector<SheetUe>& rows,
                                 const std::vector<TitlePairing>& own, const std::vector<SharedAnswer>& shared,
                                 const std::optional<std::string>& integration_key);

}  // namespace velk_core::emargement::pairing

/*
 * Joins two lists of names through a common key: the directory is indexed by it, and each listed
 * name is looked up by it. Because both sides go through name_key, any change to the key rules
 * applies to both at once. The same key also removes repeats from the listed names, while the
 * displayed spelling is only tidied.
 */
#include "core/roster.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velk_core::roster {

namespace {

bool is_name_separator(char32_t c) { return unicode::is_white_space(c) || c == U'\'' || c == U'\u2019' || c == U'-'; }

template <class Words>
std::string join_with_spaces(const Words& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// The key's words hold no blank, so one space between them keeps distinct
// keys distinct and gives a hashable form.
std::string joined_key(std::string_view name) { return join_with_spaces(name_key(name)); }

}  // namespace

std::string tidy(std::string_view name) { return join_with_spaces(unicode::split_whitespace(name)); }

// Folding comes first, so separators are sought in the folded text. Sorting the words is what
// makes their order irrelevant: the folded text "martin jean-paul" gives {"jean", "martin",
// "paul"}.
std::vector<std::string> name_key(std::string_view name) {
  const std::string folded = text::fold(name);
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < folded.size();) {
    const std::size_t start = i;
    const char32_t c = unicode::next(folded, i);
    if (is_name_separator(c)) {
      // The clear() below gives the moved-from string a known empty state before the next word;
      // runs of separators add no empty words.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(folded, start, i - start);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::ranges::sort(words);
  return words;
}

RosterIndex RosterIndex::build(std::span<const AnnuaireEntry> entries) {
  RosterIndex index;
  for (const auto& entry : entries) {
    if (entry.id_objet.empty()) continue;
    std::string key = joined_key(entry.name);
    if (key.empty()) continue;
    auto [it, inserted] = index.ids_.try_emplace(std::move(key), entry.id_objet);
    // A repeat with the same id changes nothing. A different id empties the slot but leaves the
    // key in the map, so a third entry cannot claim the name again.
    if (!inserted && it->second && *it->second != entry.id_objet) it->second.reset();
  }
  return index;
}

// The view points into this index and must not outlive it; resolve_roster copies it into a string
// for that reason.
std::optional<std::string_view> RosterIndex::resolve(std::string_view name) const {
  const auto it = ids_.find(joined_key(name));
  if (it == ids_.end() || !it->second) return std::nullopt;
  return std::string_view(*it->second);
}

std::vector<RosterMember> resolve_roster(std::span<const std::string> names, std::span<const AnnuaireEntry> entries) {
  const RosterIndex index = RosterIndex::build(entries);
  std::vector<RosterMember> members;
  std::unordered_set<std::string> seen_keys;
  for (const auto& listed : names) {
    std::string name = tidy(listed);
    if (name.empty() || !seen_keys.insert(joined_key(name)).second) continue;
    std::string id(index.resolve(name).value_or(""));
    members.push_back({std::move(name), std::move(id)});
  }

  std::vector<std::string> folded;
  folded.reserve(members.size());
  for (const auto& m : members) folded.push_back(text::fold(m.name));
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts positions instead of members, so folded[i] keeps matching members[i] during the
  // comparisons. The result is a permutation, so each member is moved from exactly once below.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return folded[a] < folded[b]; });

  std::vector<RosterMember> sorted;
  sorted.reserve(members.size());
  for (const auto i : order) sorted.push_back(std::move(members[i]));
  return sorted;
}

}  // namespace velk_core::roster

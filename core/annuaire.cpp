/*
 * Reads a page of the directory's HTML grid into person records, judges whether a later page
 * belongs to the same listing, matches entries against a search and builds staff addresses from
 * names. Grid reading passes each table row through `read_row`, which rejects what does not
 * describe one person, then keeps the first row per id. A scan takes a `DirectoryShape` from page
 * 1 first and hands it to `classify_page` with the entries of each later page.
 */
#include "core/annuaire.hpp"

#include <algorithm>
#include <unordered_set>

#include <unicode/uchar.h>

#include "core/ascii.hpp"
#include "core/html.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velk_core::annuaire {

namespace {

constexpr html::LazySelector A_SEL{"a"};
constexpr html::LazySelector TD_SEL{"td"};
constexpr html::LazySelector TR_SEL{"tr"};

constexpr std::string_view kPersonCall = "ouvrirDossierObjet(";
constexpr std::string_view kPersonRowMarker = "ouvrirDossierObjet";
constexpr std::string_view kMailtoPrefix = "mailto:";
constexpr std::string_view kPagerCurrentMarker = "DataGridPagerCurrentPage";
constexpr std::string_view kHeaderText = "nom";
// Placeholder and withdrawn accounts carry these words in their names.
constexpr std::string_view kDroppedWords[] = {"SUPPRIMER", "TEST"};

// The result is a view into `text`, empty when the first character is no digit: "42, 1)" gives
// "42".
std::string_view leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && ascii::is_digit(text[n])) ++n;
  return text.substr(0, n);
}

std::optional<std::string> link_id(const html::Node& link) {
  return extract_ouvrir_dossier_id(link.attr("onclick").value_or(""));
}

// Links without a person id are skipped and a repeated id is still one person: ids 7, 7, 9 give
// true at the 9.
bool names_several_people(const std::vector<html::Node>& links) {
  std::optional<std::string> seen;
  for (const auto& link : links) {
    auto id = link_id(link);
    if (!id) continue;
    if (!seen) {
      seen = std::move(id);
    } else if (*id != *seen) {
      return true;
    }
  }
  return false;
}

bool is_placeholder_name(std::string_view name) {
  const std::string upper = unicode::to_upper(name);
  return std::ranges::any_of(kDroppedWords,
                             [&](std::string_view word) { return upper.find(word) != std::string::npos; });
}

std::optional<AnnuaireEntry> read_row(const html::Node& row) {
  const auto cells = row.select(TD_SEL);
  if (cells.size() <= 1) return std::nullopt;
  // Without the handler's name in its markup a row can yield no id, so it is dropped before its
  // links are read.
  if (row.outer_html().find(kPersonRowMarker) == std::string::npos) return std::nullopt;
  // Reading on would join the name of one person to the id of another.
  if (names_several_people(row.select(A_SEL))) return std::nullopt;

  std::optional<std::string> id;
  std::string primary;
  std::string secondary;
  std::string email;
  // The grid puts the family name and the given name in separate links to
  // the same person. A link inside nested cells lies beneath every enclosing
  // cell; reading it again would turn a one-link name "X" into "X X".
  std::unordered_set<const myhtml_tree_node*> met;
  for (const auto& cell : cells) {
    for (const auto& link : cell.select(A_SEL)) {
      if (!met.insert(link.raw()).second) continue;
      if (auto link_person = link_id(link)) {
        // The check on several people has already run, so later ids in the row equal this one.
        if (!id) id = std::move(link_person);
        const std::string text = link.text();
        const std::string_view trimmed = unicode::trim(text);
        // Blank link texts take neither slot. The first text goes to `primary`, the second to
        // `secondary`, and further ones are ignored.
        if (!trimmed.empty()) {
          if (primary.empty()) {
            primary = trimmed;
          } else if (secondary.empty()) {
            secondary = trimmed;
          }
        }
      }
      // Tested for links with and without a person id. The address is the link's visible text, not
      // its target, and the last mailto link of the row wins.
      const auto href = link.attr("href").value_or("");
      if (href.size() >= kMailtoPrefix.size() && href.starts_with(kMailtoPrefix)) {
        email = unicode::trim(link.text());
      }
    }
  }
  if (!id) return std::nullopt;
  // The grid's first text goes last: "MARLOW" then "Ines" gives "Ines MARLOW", while a lone
  // "MARLOW" stays as it is.
  std::string name = secondary.empty() ? primary : secondary + " " + primary;
  if (name.empty() || ascii::iequals(primary, kHeaderText) || is_placeholder_name(name)) {
    return std::nullopt;
  }
  return AnnuaireEntry{std::move(*id), std::move(name), std::move(email), {}, {}};
}

// Twice the number of entries with an e-mail above the number of entries:
// exactly half is not "mostly".
bool more_than_half_with_email(std::span<const AnnuaireEntry> entries) {
  const auto with_email = std::ranges::count_if(entries, [](const AnnuaireEntry& e) { return !e.email.empty(); });
  // Doubling avoids a rounded division: 3 of 5 gives 6 > 5, true; 2 of 4 gives 4 > 4, false. An
  // empty list gives false.
  return 2 * static_cast<std::size_t>(with_email) > entries.size();
}

// The address part of a group of name words: accents and case folded away,
// blanks, apostrophes, hyphens and underscores turned into hyphens, anything
// else dropped.
std::string address_part(const std::vector<std::string_view>& words) {
  std::string joined;
  for (const auto word : words) {
    if (!joined.empty()) joined += '-';
    joined += word;
  }
  std::string out;
  // Folding comes first so that accented letters and capitals survive the ASCII filter: "VAN" and
  // "KARVOSE" give "van-karvose".
  for (const char c : text::fold_untrimmed(joined)) {
    if (ascii::is_digit(c) || ascii::is_lower(c)) {
      out += c;
    } else if (c == ' ' || c == '\'' || c == '-' || c == '_') {
      out += '-';
    }
  }
  return out;
}

// True when the word has a letter and all its letters are capitals; other characters are skipped.
// "O'NEIL" passes, "Zoé-Lin" fails at the "o", and "-" fails for want of a letter.
bool is_family_name_word(std::string_view word) {
  bool any_letter = false;
  for (std::size_t i = 0; i < word.size();) {
    // `next` moves `i` past the character it decodes, which is why the loop header has no
    // increment.
    const char32_t c = unicode::next(word, i);
    if (!unicode::is_alphabetic(c)) continue;
    if (!u_isUUppercase(static_cast<UChar32>(c))) return false;
    any_letter = true;
  }
  return any_letter;
}

}  // namespace

std::optional<std::string> extract_ouvrir_dossier_id(std::string_view onclick) {
  const auto at = onclick.find(kPersonCall);
  if (at == std::string_view::npos) return std::nullopt;
  // Digits must touch the parenthesis: "ouvrirDossierObjet(512, 3)" gives "512", but a quote or
  // blank before the number gives nothing.
  const auto digits = leading_digits(onclick.substr(at + kPersonCall.size()));
  if (digits.empty()) return std::nullopt;
  return std::string(digits);
}

std::vector<AnnuaireEntry> parse_contenu_grid(std::string_view html) {
  const auto doc = html::Document::parse(html);
  std::vector<AnnuaireEntry> entries;
  std::unordered_set<std::string> seen;
  for (const auto& row : doc.select(TR_SEL)) {
    auto entry = read_row(row);
    // The set copies the id before the entry is moved out; the order matters, as a moved entry no
    // longer holds a dependable id.
    if (entry && seen.insert(entry->id_objet).second) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::uint64_t> current_page(std::string_view html) {
  const auto marker = html.find(kPagerCurrentMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  // The first ">" after the marker is taken as the end of its tag, and the number must follow at
  // once: `DataGridPagerCurrentPage">3<` gives 3.
  const auto close = html.find('>', marker + kPagerCurrentMarker.size());
  if (close == std::string_view::npos) return std::nullopt;
  const auto digits = leading_digits(html.substr(close + 1));
  if (digits.empty()) return std::nullopt;
  return numbers::parse_u64(digits);
}

DirectoryShape DirectoryShape::from_page1(std::span<const AnnuaireEntry> entries, std::uint64_t total_pages) {
  return {total_pages, more_than_half_with_email(entries)};
}

std::string_view to_string(PageVerdict verdict) {
  switch (verdict) {
    case PageVerdict::Usable: return "Usable";
    case PageVerdict::Empty: return "Empty";
    case PageVerdict::Foreign: return "Foreign";
  }
  return "Usable";
}

PageVerdict classify_page(std::span<const AnnuaireEntry> entries, std::optional<std::uint64_t> page_count,
                          const DirectoryShape& shape) {
  // Tested first, because an empty list counts as not mostly with e-mail and would otherwise be
  // judged on that.
  if (entries.empty()) return PageVerdict::Empty;
  // An unknown page count decides nothing, and a lower one is accepted; with 12 pages in the
  // shape, a count of 40 is foreign.
  if (page_count && *page_count > shape.total_pages) return PageVerdict::Foreign;
  if (more_than_half_with_email(entries) != shape.mostly_with_email) return PageVerdict::Foreign;
  return PageVerdict::Usable;
}

bool entry_matches(const AnnuaireEntry& entry, std::string_view search) {
  // The blank between name and e-mail keeps a term from matching across the two.
  const std::string haystack = text::fold_untrimmed(entry.name + " " + entry.email);
  return std::ranges::all_of(unicode::split_whitespace(search), [&](std::string_view term) {
    return haystack.find(text::fold_untrimmed(term)) != std::string::npos;
  });
}

std::string derive_keld_staff_email(std::string_view full_name, std::string_view staff_mail_domain) {
  const auto words = unicode::split_whitespace(full_name);
  if (words.size() < 2) return {};
  std::vector<std::string_view> given;
  std::vector<std::string_view> family;
  // Words are sorted by their capitals, not their position, and keep their order within each
  // group, so "KARVOSE Zoé-Lin" and "Zoé-Lin KARVOSE" both give "zoe-lin.karvose".
  for (const auto word : words) (is_family_name_word(word) ? family : given).push_back(word);
  if (given.empty() || family.empty()) return {};
  const std::string given_part = address_part(given);
  const std::string family_part = address_part(family);
  // A group can hold words and still end up empty, when none of its characters survive
  // `address_part`; an address needs both sides of the dot.
  if (given_part.empty() || family_part.empty()) return {};
  return given_part + "." + family_part + "@" + std::string(staff_mail_domain);
}

}  // namespace velk_core::annuaire

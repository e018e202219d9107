/*
 * Finds units and domains in catalogue pages by searching for fixed text inside links, then
 * reading the visible text that follows. Both page readers take a match as lying inside an opening
 * tag, so link_label_after first skips to that tag's end. For units the label is then split into
 * full code and title, and the short code is derived from the full one. Markup that does not fit
 * is skipped without an error, so a changed page gives fewer entries or none.
 */
#include "core/fpc.hpp"

#include <algorithm>
#include <set>

#include "core/ascii.hpp"
#include "core/html_text.hpp"
#include "core/numbers.hpp"
#include "core/regex.hpp"
#include "core/unicode.hpp"

namespace velk_core::fpc {
namespace {

// Ends with the opening quote, so the call's argument starts right after a match.
constexpr std::string_view kElementMarker = "AfficheElement('";
// How far past a marker a link's label is looked for.
constexpr std::size_t kLinkLabelWindowBytes = 600;
constexpr int kLinkLabelTries = 4;
// How far past "AfficheElement('" the anchor holding the unit's text may lie.
constexpr std::size_t kAnchorWindowBytes = 500;

// The ampersand is accepted both raw and written as an entity; the two parameters must come in
// this order.
constexpr re::LazyRegex kDomainLinkRe{R"(resultSearch\.aspx\?intIdCatalogue=(\d+)&(?:amp;)?intIdDomaine=(\d+))",
                                      re::kNone, "valid domain link regex"};

// The first `max_bytes` of `text` from `from`, never ending inside a character.
std::string_view window(std::string_view text, std::size_t from, std::size_t max_bytes) {
  // `from` must be within `text` and on a character boundary: beyond the end substr throws, and
  // inside a character the cut could fall before `from`.
  const std::size_t end = unicode::floor_char_boundary(text, std::min(text.size(), from + max_bytes));
  return text.substr(from, end - from);
}

// Four ASCII digits are enough; the value is not checked, so "0000" counts too.
bool is_year(std::string_view part) {
  return part.size() == 4 && std::all_of(part.begin(), part.end(), ascii::is_digit);
}

bool has_ascii_digit(std::string_view part) {
  return std::any_of(part.begin(), part.end(), ascii::is_digit);
}

// The anchor text of the first link opening within `win`: its first non-empty
// text, looked for in the anchor's own text and then after one more tag.
std::optional<std::string> anchor_text(std::string_view win) {
  const std::size_t lower = win.find("<a ");
  const std::size_t upper = win.find("<A ");
  // npos is the largest size_t, so the minimum is whichever spelling was found, or npos when
  // neither was.
  std::size_t pos = std::min(lower, upper);
  if (pos == std::string_view::npos) return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::size_t gt = win.find('>', pos);
    if (gt == std::string_view::npos) return std::nullopt;
    const std::size_t lt = win.find('<', gt + 1);
    // Text must be closed by a tag inside the window; a label cut by the window's end is refused,
    // not returned short.
    if (lt == std::string_view::npos) return std::nullopt;
    const std::string_view text = unicode::trim(win.substr(gt + 1, lt - gt - 1));
    if (!text.empty()) return html_text::decode_entities(text);
    pos = lt;
  }
  return std::nullopt;
}

// "… : FULL-CODE - Title" into the code and title, or nothing.
std::optional<std::pair<std::string, std::string>> split_label(std::string_view label) {
  label = unicode::trim(label);
  const std::size_t colon = label.find(" : ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = label.substr(colon + 3);
  // The spaces around the dash matter: in "UE : UE-INF101-2024 - Réseaux" the code keeps its own
  // hyphens, and a later " - " stays in the title.
  const std::size_t dash = rest.find(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view code = unicode::trim(rest.substr(0, dash));
  const std::string_view title = unicode::trim(rest.substr(dash + 3));
  if (code.empty() || title.empty() || code.find(' ') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(code), std::string(title)};
}

}  // namespace

std::string short_ue_code(std::string_view full_code) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `<=` lets an empty last part be visited; `start` then passes the size and the loop ends.
  while (start <= full_code.size()) {
    std::size_t dash = full_code.find('-', start);
    if (dash == std::string_view::npos) dash = full_code.size();
    const std::string_view part = unicode::trim(full_code.substr(start, dash - start));
    if (!part.empty()) parts.push_back(part);
    start = dash + 1;
  }
  // Dropped first, since a year has digits and would win the backward search below. A lone "2024"
  // is kept.
  if (parts.size() >= 2 && is_year(parts.back())) parts.pop_back();
  const std::size_t n = parts.size();
  if (n >= 2) {
    // Searches from the end: "UE-INF101-RES-A" passes over "A" and "RES" and gives "INF101". The
    // leading part is left out, so it is returned only when nothing else remains.
    for (std::size_t i = n - 1; i >= 1; --i) {
      if (parts[i].size() > 3 || has_ascii_digit(parts[i])) return std::string(parts[i]);
    }
  }
  switch (n) {
    case 0:
      return {};
    case 1:
      return std::string(parts[0]);
    case 2:
      return std::string(parts[1]);
    default:
      // Reached when every part after the first is short and without digits. "UE-ANG-FR" gives
      // "ANG"; in "UE-ANG-B-FR" the single-byte "B" is stepped over, giving "ANG" again.
      if (n >= 4 && parts[n - 2].size() == 1) return std::string(parts[n - 3]);
      return std::string(parts[n - 2]);
  }
}

bool is_event_code(std::string_view full_code) { return unicode::trim_start(full_code).starts_with("EVE-"); }

std::string link_label_after(std::string_view after_marker) {
  const std::string_view win = window(after_marker, 0, kLinkLabelWindowBytes);
  std::size_t pos = 0;
  for (int attempt = 0; attempt < kLinkLabelTries; ++attempt) {
    const std::size_t gt = win.find('>', pos);
    if (gt == std::string_view::npos) return {};
    pos = gt + 1;
    std::size_t lt = win.find('<', pos);
    // Here the window's end closes the text, so a very long label comes back cut.
    if (lt == std::string_view::npos) lt = win.size();
    const std::string_view text = unicode::trim(win.substr(pos, lt - pos));
    if (!text.empty()) return html_text::decode_entities(text);
    // Stops at the link's own end; otherwise a link holding just an image would take the text
    // after it as its label.
    if (unicode::trim_start(win.substr(pos)).starts_with("</a")) return {};
  }
  return {};
}

std::vector<UeListEntry> parse_search_results(std::string_view html) {
  std::vector<UeListEntry> entries;
  std::size_t search = 0;
  while (true) {
    const std::size_t j = html.find(kElementMarker, search);
    if (j == std::string_view::npos) break;
    // Advanced before any `continue`, so a skipped marker is not found again.
    search = j + 1;
    const std::size_t s = j + kElementMarker.size();
    const std::size_t quote = html.find('\'', s);
    if (quote == std::string_view::npos) continue;

    std::optional<std::pair<std::string, std::string>> split = split_label(link_label_after(html.substr(s)));
    if (!split) {
      // When the marker's own link has no label of the expected form, the next link opening nearby
      // is tried.
      if (auto anchor = anchor_text(window(html, j, kAnchorWindowBytes))) split = split_label(*anchor);
    }
    if (!split || is_event_code(split->first)) continue;
    // Must come before the moves below, which empty the full code it reads.
    std::string code = short_ue_code(split->first);
    if (code.empty()) continue;
    entries.push_back(UeListEntry{std::move(code), std::move(split->first), std::move(split->second),
                                  std::string(html.substr(s, quote - s))});
  }
  return entries;
}

std::vector<CatalogDomain> parse_catalog_domains(std::string_view html, std::uint32_t catalogue_id) {
  std::vector<CatalogDomain> domains;
  std::set<std::uint32_t> seen;
  for (const auto& m : kDomainLinkRe->captures_all(html)) {
    const auto catalogue = numbers::parse_u32(m.str(1));
    const auto domain = numbers::parse_u32(m.str(2));
    // Numbers that do not fit 32 bits are skipped. Other catalogues are filtered out before
    // `seen`, so they cannot hide a domain of this one.
    if (!catalogue || !domain || *catalogue != catalogue_id) continue;
    // The first link wins even if its label is empty; a later one does not fill it in.
    if (!seen.insert(*domain).second) continue;
    domains.emplace_back(*domain, link_label_after(html.substr(m[0]->end)));
  }
  return domains;
}

std::vector<UeListEntry> normalize_catalog_codes(std::vector<UeListEntry> entries) {
  std::erase_if(entries, [](const UeListEntry& e) { return is_event_code(e.full_code); });
  for (auto& e : entries) {
    // A full code without a hyphen has no parts to choose from, so the stored short code stays, as
    // it does when the recomputed one is empty.
    if (e.full_code.find('-') == std::string::npos) continue;
    std::string code = short_ue_code(e.full_code);
    if (!code.empty()) e.code = std::move(code);
  }
  return entries;
}

}  // namespace velk_core::fpc

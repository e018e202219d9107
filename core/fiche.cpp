/*
 * Reads a unit's sheet by plain text search, without building an HTML tree. Each field is looked
 * up independently from the top of the text, so the order of fields on the page matters only where
 * a label fragment occurs more than once. Most lookups find a label, then the next value block,
 * and cut the value out of it; the code and title are taken between fixed tags instead. A failed
 * lookup leaves its own field empty and does not stop the others.
 */
#include "core/fiche.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/fpc.hpp"
#include "core/numbers.hpp"
#include "core/unicode.hpp"

namespace velk_core::fiche {
namespace {

constexpr std::string_view kValueClass = "valeur_champ";
constexpr std::string_view kBlockEnd = "</div>";
// The English half of a sheet starts here; the French "requis" label also
// occurs inside ">Prerequisites<", so it is only searched before this.
constexpr std::string_view kEnglishPart = "Description en anglais";
// A people block is read no further than this past its start.
constexpr std::size_t kPeopleWindowBytes = 1500;
constexpr std::string_view kPersonMarker = "showUsrDossier(";
constexpr std::string_view kPersonNameMarker = "return false;\">";

// Only these spellings become line feeds; any other form is removed like an ordinary tag.
constexpr std::string_view kLineBreaks[] = {"<BR>", "<br>", "<br/>", "<br />"};

// Where the value block of `label` starts, at its "valeur_champ".
std::optional<std::size_t> block_start(std::string_view html, std::string_view label) {
  // Takes the first occurrence of the label, then the next value block at whatever distance. A
  // label fragment must therefore occur first right before its own block, or another field's value
  // is returned.
  const std::size_t at = html.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t block = html.find(kValueClass, at);
  if (block == std::string_view::npos) return std::nullopt;
  return block;
}

// Inserted text is not searched again. `from` must not be empty: the position would never advance
// and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  for (std::size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, last)) {
    out.append(text.substr(last, pos - last));
    out.append(to);
    last = pos + from.size();
  }
  out.append(text.substr(last));
  return out;
}

// A "<" that is never closed drops the rest of the text, and a ">" outside a tag is dropped as
// well.
std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

std::string value_or_empty(std::optional<std::string> v) { return v ? std::move(*v) : std::string(); }

double read_ects(std::string_view html) {
  auto text = extract_field_value(html, "dits (ECTS)");
  if (!text) return 0;
  // A decimal comma is turned into a point before parsing: "2,5" gives 2.5. A missing or
  // unreadable value gives 0.
  std::replace(text->begin(), text->end(), ',', '.');
  return numbers::parse_decimal(*text).value_or(0);
}

}  // namespace

std::optional<std::string> extract_between(std::string_view html, std::string_view start, std::string_view end) {
  const std::size_t open = html.find(start);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t from = open + start.size();
  // The end mark is searched only after the start mark, so an earlier one cannot match.
  const std::size_t close = html.find(end, from);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(unicode::trim(html.substr(from, close - from)));
}

std::optional<std::string> extract_field_value(std::string_view html, std::string_view label) {
  const auto block = block_start(html, label);
  if (!block) return std::nullopt;
  // The block position is inside the opening tag, at its class name; the value starts after the
  // ">" that closes that tag and runs to the next tag of any kind.
  const std::size_t gt = html.find('>', *block);
  if (gt == std::string_view::npos) return std::nullopt;
  const std::size_t lt = html.find('<', gt + 1);
  if (lt == std::string_view::npos) return std::nullopt;
  const std::string_view value = unicode::trim(html.substr(gt + 1, lt - gt - 1));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> extract_field_div(std::string_view html, std::string_view label) {
  const auto block = block_start(html, label);
  if (!block) return std::nullopt;
  const std::size_t gt = html.find('>', *block);
  if (gt == std::string_view::npos) return std::nullopt;
  // The first closing div ends the value, even if it belongs to a div nested in the block.
  const std::size_t end = html.find(kBlockEnd, gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string text(unicode::trim(html.substr(gt + 1, end - gt - 1)));
  if (text.empty()) return std::nullopt;
  // Line breaks must be replaced before the tags are stripped, or they would vanish with them and
  // join the lines. A block holding only tags passes the empty test above and gives an empty
  // string, not none.
  for (std::string_view br : kLineBreaks) text = replace_all(text, br, "\n");
  return std::string(unicode::trim(strip_tags(text)));
}

std::vector<PersonRef> extract_people(std::string_view html, std::string_view label) {
  std::vector<PersonRef> people;
  const auto block = block_start(html, label);
  if (!block) return people;
  std::size_t end = std::min(html.size(), *block + kPeopleWindowBytes);
  // A missing end gives npos, the largest value, so the minimum keeps the earlier limit.
  end = std::min(end, html.find(kBlockEnd, *block));
  // The byte limit may fall inside a multi-byte character; moving back to a boundary keeps the
  // window valid text.
  end = unicode::floor_char_boundary(html, end);
  const std::string_view win = html.substr(*block, end - *block);

  std::size_t pos = 0;
  while (pos < win.size()) {
    const std::size_t at = win.find(kPersonMarker, pos);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + kPersonMarker.size();
    // The id is the run of digits right after the parenthesis; anything else there leaves it empty
    // and the person is skipped below.
    std::size_t digits_end = after;
    while (digits_end < win.size() && ascii::is_digit(win[digits_end])) ++digits_end;
    const std::string_view id = win.substr(after, digits_end - after);
    const std::size_t name_marker = win.find(kPersonNameMarker, after);
    if (name_marker != std::string_view::npos) {
      const std::size_t name_start = name_marker + kPersonNameMarker.size();
      // A name cut off by the end of the window has no "<" after it and is left out rather than
      // stored in part.
      const std::size_t lt = win.find('<', name_start);
      if (lt != std::string_view::npos) {
        const std::string_view name = unicode::trim(win.substr(name_start, lt - name_start));
        if (!id.empty() && !name.empty()) people.push_back(PersonRef{std::string(id), std::string(name)});
      }
    }
    // Moves past the marker whether or not a person was stored, so the loop always advances.
    pos = after + 1;
  }
  return people;
}

UeFiche parse_fiche(std::string_view html) {
  UeFiche f;
  // The choice depends on the opening h1 tag alone; the span is read only when that tag is absent.
  auto full_code = html.find("<h1 class=\"code\">") != std::string_view::npos
                       ? extract_between(html, "<h1 class=\"code\">", "</h1>")
                       : extract_between(html, "<span class=\"code\">", "</span>");
  f.full_code = value_or_empty(std::move(full_code));
  f.code = fpc::short_ue_code(f.full_code);
  f.title = value_or_empty(extract_between(html, "<h2><span>", "</span></h2>"));
  // The label fragments are plain ASCII, so they match however the page writes the accented
  // letters next to them.
  f.offered_by = value_or_empty(extract_field_value(html, "UE propos"));
  f.coordinators = extract_people(html, "Responsable(s)");
  f.teaching_team = extract_people(html, "quipe p");
  f.keywords = value_or_empty(extract_field_div(html, "Mots cl"));
  f.contents = value_or_empty(extract_field_div(html, "Contenus de l"));
  // When the English heading is absent, find returns npos and substr keeps the whole page.
  const std::string_view french = html.substr(0, html.find(kEnglishPart));
  f.prerequisites = value_or_empty(extract_field_div(french, "requis"));
  f.challenges = value_or_empty(extract_field_div(html, "Enjeux pour"));
  f.learning_outcomes = value_or_empty(extract_field_div(html, "sultats d"));
  // The angle brackets require the label to fill the text between two tags, so the same word
  // within a sentence does not match.
  f.title_en = value_or_empty(extract_field_div(html, ">Title<"));
  f.keywords_en = value_or_empty(extract_field_div(html, ">Keywords<"));
  f.contents_en = value_or_empty(extract_field_div(html, ">Content<"));
  f.prerequisites_en = value_or_empty(extract_field_div(html, ">Prerequisites<"));
  f.challenges_en = value_or_empty(extract_field_div(html, ">Challenge<"));
  f.learning_outcomes_en = value_or_empty(extract_field_div(html, ">Learning outcomes<"));
  f.learning_situations = value_or_empty(extract_field_div(html, "Situations d"));
  f.assessment = value_or_empty(extract_field_div(html, "valuation"));
  f.ects = read_ects(html);
  return f;
}

}  // namespace velk_core::fiche

#include "core/profile/dossier.hpp"

#include "core/html.hpp"
#include "core/regex.hpp"
#include "core/unicode.hpp"

namespace velk_core::profile::dossier {

namespace {

// The tab puts inline scripts inside some value elements; their code is no value.
constexpr re::LazyRegex SCRIPT_BLOCK_RE{R"((?is)<script.*?</script>)"};

std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (const auto word : unicode::split_whitespace(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// The value element must be a child of the content element, itself a child
// of the element carrying the id; looser nestings belong to other widgets.
std::optional<std::string> read_field(const html::Document& doc, std::string_view id) {
  auto selector = html::Selector::compile("#" + std::string(id) + " > .form_fieldContent > .form_fieldValue");
  if (!selector) return std::nullopt;
  const auto value = doc.select_first(*selector);
  if (!value) return std::nullopt;
  const std::string markup = SCRIPT_BLOCK_RE->replace_all(value->inner_html(), "");
  const auto fragment = html::Document::parse_fragment(markup);
  std::string text = collapse_white_space(fragment.root().text());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

DossierScolarite parse_dossier_scolarite(std::string_view html) {
  const auto doc = html::Document::parse(html);
  DossierScolarite out;
  out.campus = read_field(doc, "BRENVOR_CAMPUS_COUR");
  out.entry_date = read_field(doc, "BRENVOR_ENTREE");
  out.exit_date = read_field(doc, "BRENVOR_SORTIE");
  out.lv2 = read_field(doc, "KELD_LV2_CHOIX");
  out.taf_a2 = read_field(doc, "BRENVOR_CHOIX_TAF1");
  out.taf_a3 = read_field(doc, "BRENVOR_CHOIX_TAF2");
  out.cursus = read_field(doc, "CURS_PRI_INSC");
  return out;
}

}  // namespace velk_core::profile::dossier

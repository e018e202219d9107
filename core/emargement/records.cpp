/*
 * Turns the outcome of a sheet search into JSON and back. Writing puts the status name in front of
 * the active record's own fields, in one flat object; reading takes that name first and lets it
 * choose which record to parse. Both directions take the names from one table, and reading from
 * text ends in the same reader as reading from a parsed value.
 */
#include "core/emargement/records.hpp"

#include <array>

namespace velk_core::emargement {
namespace {

// Same order as the alternatives of SheetLookup::outcome, because status() indexes this table by
// the variant's index. Reordering one without the other would mislabel records.
constexpr std::array<std::string_view, 3> kStatusNames{"ready", "not_published", "unreadable"};

template <class R>
bool read_outcome(const json::Value& body, SheetLookup& out, json::Error& e) {
  // Parsed into a local first, so a failed read leaves `out` as it was.
  R record{};
  if (!json::read_value(body, record, e)) return false;
  out.outcome = std::move(record);
  return true;
}

// The variant named `status`, read from `body` (the object itself, whose
// "status" member the record reader skips, or the array of the fields).
bool read_status(std::string_view status, const json::Value& body, SheetLookup& out, json::Error& e) {
  if (status == kStatusNames[0]) return read_outcome<StudentSheet>(body, out, e);
  if (status == kStatusNames[1]) return read_outcome<NotPublished>(body, out, e);
  if (status == kStatusNames[2]) return read_outcome<Unreadable>(body, out, e);
  e = json::unknown_variant(status, {kStatusNames.begin(), kStatusNames.end()});
  return false;
}

}  // namespace

std::string_view log_name(SheetProblem problem) {
  switch (problem) {
    case SheetProblem::NotPdf: return "NotPdf";
    case SheetProblem::Download: return "Download";
    case SheetProblem::NoText: return "NoText";
    case SheetProblem::Header: return "Header";
  }
  // Reached only by a value outside the named enumerators.
  return "";
}

std::string_view SheetLookup::status() const { return kStatusNames[outcome.index()]; }

std::string to_json(const SheetLookup& lookup) {
  std::string fields;
  std::visit([&](const auto& record) { json::write_value(fields, record); }, lookup.outcome);
  // Every variant has fields, so `fields` is "{...}" with at least one member.
  std::string out = "{\"status\":";
  json::write_string(out, lookup.status());
  out.push_back(',');
  // Copying from position 1 drops the record's opening brace: {"filename":"a.pdf"} goes on as
  // "filename":"a.pdf"} after the status and its comma.
  out.append(fields, 1);
  return out;
}

// Takes an object with a "status" member, in any position, or an array whose first element is the
// status and whose remainder holds the fields. An empty array falls through to the type error.
Result<SheetLookup, json::Error> lookup_from_value(const json::Value& value) {
  SheetLookup out;
  json::Error e;
  if (value.is_object()) {
    const auto status = value.find("status");
    if (status == value.end()) return err(json::missing_field("status"));
    if (!status->is_string()) return err(json::invalid_type(*status, "a string"));
    if (!read_status(status->get_ref<const std::string&>(), value, out, e)) return err(std::move(e));
    return out;
  }
  if (value.is_array() && !value.empty()) {
    if (!value[0].is_string()) return err(json::invalid_type(value[0], "a string"));
    json::Value rest = json::Value::array();
    for (std::size_t i = 1; i < value.size(); ++i) rest.push_back(value[i]);
    if (!read_status(value[0].get_ref<const std::string&>(), rest, out, e)) return err(std::move(e));
    return out;
  }
  return err(json::invalid_type(value, "struct SheetLookup"));
}

Result<SheetLookup, json::Error> lookup_from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return err(std::move(doc).error());
  return lookup_from_value(*doc);
}

json::Object lookup_value(const std::optional<SheetLookup>& lookup) {
  if (!lookup) return nullptr;
  return json::Object::parse(to_json(*lookup));
}

}  // namespace velk_core::emargement

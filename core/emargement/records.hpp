// What the search for a student's official attendance sheet finds, in the
// form it is cached in ("emarg:header:" + user id) and carried by the weeks
// answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/emargement/header.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace velk_core::emargement {

// One downloadable file of the attendance course.
struct CourseFile {
  std::string folder;    // the Moodle module holding the file; may be empty
  std::string filename;  // as Moodle names it
  std::string fileurl;   // download address, without any token

  static constexpr std::string_view json_name = "CourseFile";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("folder", &CourseFile::folder), field("filename", &CourseFile::filename),
                      field("fileurl", &CourseFile::fileurl)};
  }
  friend bool operator==(const CourseFile&, const CourseFile&) = default;
};

// Why a file that was found cannot be used.
enum class SheetProblem {
  NotPdf,    // not named .pdf, so never downloaded
  Download,  // failed, refused, empty or too large
  NoText,    // the extraction child gave no usable text
  Header,    // the text holds no recognisable header
};

// "NotPdf", "Download", "NoText", "Header": the name in log fields.
std::string_view log_name(SheetProblem problem);

// What the system knows of the student's sheet once read (or composed).
struct StudentSheet {
  header::SheetHeader header;
  std::string campus;    // the folder's campus, else the header's
  std::string filename;  // empty for a composed sheet
  std::vector<header::SheetUe> ue;
  bool ue_shared = false;               // `ue` is the cohort's list, not the sheet's own
  std::vector<std::string> unlabelled;  // codes of the rows without a label
  bool composed = false;                // no official sheet could be used

  static constexpr std::string_view json_name = "StudentSheet";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("header", &StudentSheet::header),
                      field("campus", &StudentSheet::campus),
                      field("filename", &StudentSheet::filename),
                      field("ue", &StudentSheet::ue),
                      field("ue_shared", &StudentSheet::ue_shared),
                      field("unlabelled", &StudentSheet::unlabelled),
                      // Lookups cached before composed sheets existed lack it.
                      field("composed", &StudentSheet::composed).or_default()};
  }
  friend bool operator==(const StudentSheet&, const StudentSheet&) = default;
};

struct NotPublished {
  std::string searched_name;         // the student's last name
  std::vector<std::string> folders;  // distinct folders of the course's files

  static constexpr std::string_view json_name = "NotPublished";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("searched_name", &NotPublished::searched_name),
                      field("folders", &NotPublished::folders)};
  }
  friend bool operator==(const NotPublished&, const NotPublished&) = default;
};

struct Unreadable {
  std::string filename;
  std::string campus;  // named by the file's folder, or empty
  SheetProblem reason = SheetProblem::Download;

  static constexpr std::string_view json_name = "Unreadable";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("filename", &Unreadable::filename), field("campus", &Unreadable::campus),
                      field("reason", &Unreadable::reason)};
  }
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

// Ready (found and read), not published, or found but unusable. Its JSON is
// one flat object: "status" first, then the variant's fields.
struct SheetLookup {
  std::variant<StudentSheet, NotPublished, Unreadable> outcome;

  bool ready() const { return outcome.index() == 0; }
  const StudentSheet* sheet() const { return std::get_if<StudentSheet>(&outcome); }

  // "ready", "not_published" or "unreadable".
  std::string_view status() const;

  friend bool operator==(const SheetLookup&, const SheetLookup&) = default;
};

std::string to_json(const SheetLookup& lookup);
Result<SheetLookup, json::Error> lookup_from_json(std::string_view text);
Result<SheetLookup, json::Error> lookup_from_value(const json::Value& value);

// The lookup inside a generic answer: null when absent, else the object with
// its members in name order.
json::Object lookup_value(const std::optional<SheetLookup>& lookup);


}  // namespace velk_core::emargement

template <>
struct velk_core::json::EnumText<velk_core::emargement::SheetProblem> {
  using P = velk_core::emargement::SheetProblem;
  static constexpr std::pair<P, std::string_view> items[] = {
      {P::NotPdf, "not_pdf"}, {P::Download, "download"}, {P::NoText, "no_text"}, {P::Header, "header"}};
};

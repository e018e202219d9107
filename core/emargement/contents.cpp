/*
 * Reads names and course files out of loosely typed JSON, where a missing or wrongly typed member
 * is skipped instead of raising an error. The small member readers check types and hand back
 * either a trimmed copy or a pointer into the document. The name functions try the separate name
 * members before falling back on "fullname". The course walk goes down three nested levels and
 * leaves out whatever lacks the expected array at its level.
 */
#include "core/emargement/contents.hpp"

#include <algorithm>

#include "core/emargement/matching.hpp"
#include "core/unicode.hpp"

namespace velk_core::emargement {
namespace {

// The trimmed text of a member; none when absent or not a text.
std::optional<std::string> text_member(const json::Value& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string(unicode::trim(it->get_ref<const std::string&>()));
}

const std::string* untrimmed_text(const json::Value& object, const char* name) {
  // Unlike its neighbours this does not check that `object` is an object, so callers must have
  // done so. The pointer refers to text inside the JSON value and is good only while that value
  // lives.
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const json::Value* array_member(const json::Value& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::string full_name_from_site_info(const json::Value& site_info) {
  const auto first = text_member(site_info, "firstname");
  const auto last = text_member(site_info, "lastname");
  // Half a name is not used: if either part is missing or blank, "fullname" decides.
  if (first && last && !first->empty() && !last->empty()) return *first + " " + *last;
  return text_member(site_info, "fullname").value_or("");
}

std::optional<std::string> last_name_from_site_info(const json::Value& site_info) {
  if (auto last = text_member(site_info, "lastname"); last && !last->empty()) return last;
  if (site_info.is_object()) {
    if (const std::string* full = untrimmed_text(site_info, "fullname")) {
      if (std::string name = matching::last_name_of(*full); !name.empty()) return name;
    }
  }
  return std::nullopt;
}

}  // namespace velk_core::emargement

namespace velk_core::emargement::contents {

std::vector<CourseFile> parse_course_contents(const json::Value& answer) {
  std::vector<CourseFile> files;
  if (!answer.is_array()) return files;
  for (const auto& section : answer) {
    const json::Value* modules = array_member(section, "modules");
    if (!modules) continue;
    for (const auto& module : *modules) {
      const json::Value* entries = array_member(module, "contents");
      if (!entries) continue;
      // `module` is known to be an object here, since array_member found "contents" in it.
      const std::string* name = untrimmed_text(module, "name");
      for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        const std::string* filename = untrimmed_text(entry, "filename");
        const std::string* fileurl = untrimmed_text(entry, "fileurl");
        if (!filename || !fileurl || filename->empty() || fileurl->empty()) continue;
        // A module without a name does not lose its files; they get an empty string instead.
        files.push_back({name ? *name : std::string(), *filename, *fileurl});
      }
    }
  }
  return files;
}

std::vector<std::string> folder_names(const std::vector<CourseFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files)
    if (!f.folder.empty() && std::find(out.begin(), out.end(), f.folder) == out.end()) out.push_back(f.folder);
  return out;
}

}  // namespace velk_core::emargement::contents

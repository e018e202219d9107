/*
 * Reads a student's course list from JSON and picks the course whose names best cover an event
 * title. parse_courses builds the list; match_course cuts the title into words with title_words
 * and scores each course by the share of those words it holds. Nothing is kept between calls, and
 * input that yields no course or no word gives an empty result rather than an error.
 */
#include "core/moodle.hpp"

#include "core/unicode.hpp"

namespace velk_core::moodle {
namespace {

static_assert(json::Record<MoodleCourse>);

constexpr std::size_t kMinWordBytes = 3;
constexpr double kMinWordShare = 0.4;

bool is_word_char(char32_t c) { return unicode::is_alphabetic(c) || unicode::is_numeric(c); }

// The lower-cased title words, repeats kept: a repeated word weighs once per
// occurrence.
std::vector<std::string> title_words(std::string_view title) {
  std::vector<std::string> words;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  auto close = [&](std::size_t end) {
    if (in_word && end - start >= kMinWordBytes) words.push_back(unicode::to_lower(title.substr(start, end - start)));
    in_word = false;
  };
  while (i < title.size()) {
    // unicode::next moves i past the character, so its first byte is noted beforehand: a word that
    // begins here is cut from that offset.
    const std::size_t at = i;
    const char32_t c = unicode::next(title, i);
    if (is_word_char(c)) {
      if (!in_word) start = at;
      in_word = true;
    } else {
      close(at);
    }
  }
  // A title that ends inside a word has no separator left to close it: for "TP Info" this call
  // adds "info", while "TP" was dropped earlier for its 2 bytes.
  close(title.size());
  return words;
}

}  // namespace

std::vector<MoodleCourse> parse_courses(std::string_view body, std::string_view moodle_base) {
  std::vector<MoodleCourse> courses;
  const auto doc = json::parse(body);
  if (!doc || !doc->is_array()) return courses;
  for (const auto& row : *doc) {
    if (!row.is_object()) continue;
    const auto id = row.find("id");
    const auto fullname = row.find("fullname");
    const auto shortname = row.find("shortname");
    if (id == row.end() || fullname == row.end() || shortname == row.end()) continue;
    if (!fullname->is_string() || !shortname->is_string()) continue;
    const auto number = json::from_value<std::int64_t>(*id);
    if (!number) continue;
    const std::string page = std::string(moodle_base) + "/course/view.php?id=" + std::to_string(*number);
    courses.push_back(MoodleCourse{*number, fullname->get<std::string>(), shortname->get<std::string>(), page});
  }
  return courses;
}

std::optional<std::string> match_course(std::string_view title, const std::vector<MoodleCourse>& courses) {
  if (courses.empty()) return std::nullopt;
  const auto words = title_words(title);
  if (words.empty()) return std::nullopt;

  double best_score = 0.0;
  const MoodleCourse* best = nullptr;
  for (const auto& course : courses) {
    // The space keeps a word from matching across the end of one name and the start of the other.
    const std::string text = unicode::to_lower(course.fullname + " " + course.shortname);
    std::size_t found = 0;
    for (const auto& word : words) {
      if (text.find(word) != std::string::npos) ++found;
    }
    const double score = static_cast<double>(found) / static_cast<double>(words.size());
    if (score > best_score) {
      best_score = score;
      best = &course;
    }
  }
  // With 5 title words, 2 found give 0.4 and pass; 1 of 3 gives 0.33 and is refused. best is still
  // null when no course held a single word.
  if (best == nullptr || best_score < kMinWordShare) return std::nullopt;
  return best->viewurl;
}

}  // namespace velk_core::moodle
